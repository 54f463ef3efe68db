/*
 * Offers the stream codec to Python without a Reader: deframe turns stream bytes into a list of
 * frames and a count of bytes used, and encode turns four fields into stream bytes.
 */
#include "codec_functions.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "arguments.h"
#include "frame_type.h"
#include "gil.h"
#include "quelm_schema/transport/framing.h"
#include "quelm_schema/wire/message.h"
#include "quelm_schema/wire/time.h"

namespace creader_binding {

namespace {

namespace py = pybind11;

std::pair<py::list, uint64_t> Deframe(ByteVector data) {
  std::vector<uint8_t> rx = std::move(data.bytes);
  const size_t total = rx.size();
  std::vector<Message> messages;
  {
    // The bytes are already a private copy, so extraction can run without the GIL. The scope ends
    // before FramesToList, which builds Python objects.
    GilRelease release;
    messages = quelm_schema::transport::ExtractFrames(rx);
  }
  // ExtractFrames leaves the unused tail in rx: 100 bytes in and 12 left gives 88.
  const uint64_t consumed = total - rx.size();
  return {FramesToList(std::move(messages)), consumed};
}

// The stream bytes of one message as the Reader sends it: the encoded
// frame and its zero delimiter.
py::bytes Encode(IntArg<uint32_t> stream_id, IntArg<uint32_t> seq,
                 IntArg<int64_t> ts_ns, ByteString payload) {
  Message msg;
  msg.stream_id = stream_id.value;
  msg.seq = seq.value;
  quelm_schema::SetTimestampNs(&msg.timestamp, ts_ns.value);
  // Borrowing is enough because `payload` outlives msg within this call.
  msg.payload = quelm_schema::wire::Payload::Unowned(payload.bytes);
  const std::vector<uint8_t> framed =
      quelm_schema::transport::EncodeFramed(msg);
  return py::bytes(reinterpret_cast<const char*>(framed.data()),
                   framed.size());
}

}  // namespace

void AddCodecFunctions(py::module_& m) {
  m.def("deframe", &Deframe, py::arg("data"));
  m.def("encode", &Encode, py::arg("stream_id"), py::arg("seq"),
        py::arg("ts_ns"), py::arg("payload"));
}

}  // namespace creader_binding
