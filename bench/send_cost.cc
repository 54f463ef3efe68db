// What one outbound frame costs the endpoint on a pseudo-terminal, for
// strace and callgrind (bench/README.md, "One system call per write"):
//
//   send_cost send       one FramedFdEndpoint::Send of a 16-byte message on
//                        a pty, between two marker lines on standard error:
//                          strace -f -e trace=write,sendto,rt_sigprocmask,writev \
//                              build/cxx/bench/send_cost send
//                        shows the system calls of that one send between
//                        "send: begin" and "send: end"
//   send_cost write N    N encoded 16-byte frames written to a pty one at a
//                        time through the LinkDescriptor, as the endpoint's
//                        I/O thread writes them; only MeasuredWrite does the
//                        work to be counted:
//                          valgrind --tool=callgrind --toggle-collect='*Measured*' \
//                              build/cxx/bench/send_cost write N
//                        (the difference between N and 2N, divided by N, is
//                        the user-space instructions of one write)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quelm_schema/transport/framed_fd.h"
#include "quelm_schema/transport/framing.h"
#include "quelm_schema/transport/link.h"
#include "quelm_schema/transport/link_descriptor.h"
#include "quelm_schema/transport/write_policy.h"
#include "quelm_schema/wire/message.h"

namespace {

namespace qt = quelm_schema::transport;
namespace wire = quelm_schema::wire;

struct Pty {
  int master = -1;
  int slave = -1;
};

Pty OpenPty() {
  Pty pty;
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (pty.master < 0 || ::grantpt(pty.master) != 0 ||
      ::unlockpt(pty.master) != 0) {
    std::perror("pty");
    std::exit(1);
  }
  char name[128];
  if (::ptsname_r(pty.master, name, sizeof(name)) != 0) std::exit(1);
  pty.slave = qt::OpenSerialFd(name);
  if (pty.slave < 0) {
    std::perror("open pty slave");
    std::exit(1);
  }
  return pty;
}

wire::Message SampleMessage(uint32_t seq) {
  wire::Message msg;
  msg.stream_id = 7;
  msg.seq = seq;
  msg.payload = std::string(16, 'x');
  return msg;
}

// Reads from the non-blocking `fd` until `n` bytes came, for at most 10 s.
bool ReadBytes(int fd, size_t n) {
  uint8_t buf[4096];
  size_t got = 0;
  while (got < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) return false;
    const ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r > 0) got += static_cast<size_t>(r);
  }
  return true;
}

void Marker(std::string_view line) {
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

int OneSend() {
  const Pty pty = OpenPty();
  qt::FramedFdEndpoint ep(pty.slave, qt::WritePolicy::drop_oldest(64));
  ep.Start(nullptr, nullptr);
  const size_t frame_bytes = qt::EncodeFramed(SampleMessage(0)).size();
  // The first send pays for what happens once per descriptor.
  ep.Send(SampleMessage(0));
  if (!ReadBytes(pty.master, frame_bytes)) return 1;
  Marker("send: begin\n");
  ep.Send(SampleMessage(1));
  const bool ok = ReadBytes(pty.master, frame_bytes);
  Marker("send: end\n");
  ep.Stop();
  ::close(pty.master);
  return ok ? 0 : 1;
}

[[gnu::noinline]] long MeasuredWrite(qt::LinkDescriptor& link,
                                     const std::vector<uint8_t>& f) {
  return link.Write(f.data(), f.size());
}

int Writes(size_t n) {
  const Pty pty = OpenPty();
  const std::vector<uint8_t> frame = qt::EncodeFramed(SampleMessage(1));
  // Adopting decides the write method once, as the endpoint's does.
  qt::LinkDescriptor link;
  if (!link.Adopt(pty.slave, /*lead_zero=*/false)) return 1;
  for (size_t i = 0; i < n; ++i) {
    if (MeasuredWrite(link, frame) != static_cast<long>(frame.size())) {
      return 1;
    }
    if (!ReadBytes(pty.master, frame.size())) return 1;
  }
  (void)link.Close();
  ::close(pty.master);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view work = argc > 1 ? argv[1] : "";
  if (work == "send" && argc == 2) return OneSend();
  if (work == "write" && argc == 3) return Writes(std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: send_cost send | send_cost write N\n");
  return 2;
}
