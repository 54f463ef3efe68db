// Differential fuzz target: every form of the CRC against the byte table.
//
// Each input is checked whole and from each of its first 16 byte offsets, so
// the folded path of Crc16 meets the input at every alignment and its block
// and tail boundaries at every position.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "quelm_schema/wire/codec/crc16.h"
#include "fuzz_check.h"

namespace {

namespace wire = quelm_schema::wire;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t offset = 0; offset <= std::min<size_t>(size, 15); ++offset) {
    const uint8_t* p = data + offset;
    const size_t n = size - offset;
    const uint16_t expected = wire::Crc16Bytewise(p, n);
    Check(wire::Crc16(p, n) == expected, "Crc16 == Crc16Bytewise");
    Check(wire::Crc16Sliced(p, n) == expected, "Crc16Sliced == Crc16Bytewise");
  }
  return 0;
}
