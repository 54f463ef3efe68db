// CRC-16/CCITT-FALSE: width 16, polynomial 0x1021, initial value 0xFFFF,
// most significant bit first, no reflection, no final XOR. Check value over
// "123456789" is 0x29B1; over no bytes it is 0xFFFF.
//
// Thread safety: pure functions over constant tables; call from any thread.
#ifndef QUELM_SCHEMA_WIRE_CODEC_CRC16_H_
#define QUELM_SCHEMA_WIRE_CODEC_CRC16_H_

#include <cstddef>
#include <cstdint>

namespace quelm_schema::wire {

// CRC of n bytes at data; the result equals Crc16Bytewise on every input.
// On x86-64 processors with carry-less multiplication and AVX (checked
// once, when the library is loaded) inputs of 16 bytes or more are folded:
// 64 bytes per step from 64 bytes on, 16 bytes per step below. Shorter
// inputs, and every input elsewhere, take Crc16Sliced.
// REQUIRES: data points at n readable bytes (data may be null when n == 0).
uint16_t Crc16(const void* data, size_t n);

// The same CRC, 16 bytes per step with slicing tables derived from the byte
// table. The portable form behind Crc16; public so that tests and benchmarks
// reach it on machines where Crc16 takes the other path.
// REQUIRES: as for Crc16.
uint16_t Crc16Sliced(const void* data, size_t n);

// Whether Crc16 folds inputs of 16 bytes or more with carry-less
// multiplication on this machine.
bool Crc16UsesClmul();

// The same CRC, one 256-entry table lookup per byte. Kept as the reference
// form for tests and benchmarks.
// REQUIRES: as for Crc16.
uint16_t Crc16Bytewise(const void* data, size_t n);

}  // namespace quelm_schema::wire

#endif  // QUELM_SCHEMA_WIRE_CODEC_CRC16_H_
