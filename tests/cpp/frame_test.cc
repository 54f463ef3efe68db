/*
 * Pins the wire layout of a frame in both directions: a length byte, that many header bytes, the
 * payload, then a CRC of two bytes. Encoding is compared with literal bytes, and decoding is fed
 * both encoder output and hand-built frames. FrameWithHeader seals odd headers with a valid CRC,
 * while the damaged frames are written out or altered in place. The tests share no state; each
 * builds its own messages, often prefilled so that a field the decoder skips or wrongly touches
 * shows up.
 */
#include "quelm_schema/wire/codec/frame.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quelm_schema/wire/codec/crc16.h"
#include "quelm_schema/wire/codec/frame_format.h"
#include "quelm_schema/wire/message.h"
#include "support/hex_bytes.h"

namespace quelm_schema::wire {
namespace {

using test::HexString;

// A frame with the given header bytes and payload and a correct CRC, so the
// decoder gets past the CRC check to the header.
std::string FrameWithHeader(std::string_view header_hex,
                            std::string_view payload = "") {
  const std::string header = HexString(header_hex);
  // The length goes into a single byte, so the header must stay within 255 bytes.
  std::string frame(1, static_cast<char>(header.size()));
  frame += header;
  frame += payload;
  // The CRC covers the length byte, header and payload, so it is computed before its own bytes are
  // appended, low byte first.
  const uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  return frame;
}

Message WorkedExample() {
  Message msg;
  msg.stream_id = 1;
  msg.seq = 2;
  msg.timestamp = {3, 4};
  msg.payload = "abc";
  return msg;
}

TEST(FrameTest, WorkedExampleBothWays) {
  // 0A counts ten header bytes: 08 01 is stream_id 1, 10 02 is seq 2, and 1A 04 opens a four-byte
  // timestamp holding 3 and 4. Then come "abc" and CRC 0x8A60, low byte first.
  const std::string frame =
      HexString("0A 08 01 10 02 1A 04 08 03 10 04 61 62 63 60 8A");
  EXPECT_EQ(EncodeFrame(WorkedExample()), frame);

  Message decoded;
  ASSERT_EQ(DecodeFrame(frame, &decoded), FrameStatus::kOk);
  EXPECT_EQ(decoded.stream_id, 1u);
  EXPECT_EQ(decoded.seq, 2u);
  EXPECT_EQ(decoded.timestamp.seconds, 3);
  EXPECT_EQ(decoded.timestamp.nanos, 4);
  EXPECT_EQ(decoded.payload.str(), "abc");
}

// Zero stream_id and seq are left out, but the timestamp is written even when empty, as 1A 00. The
// old payload must be cleared by a frame that carries none.
TEST(FrameTest, DefaultMessageStillCarriesTimestampField) {
  const std::string frame = HexString("02 1A 00 44 4E");
  EXPECT_EQ(EncodeFrame(Message()), frame);
  Message decoded;
  decoded.payload = "old";
  ASSERT_EQ(DecodeFrame(frame, &decoded), FrameStatus::kOk);
  EXPECT_TRUE(decoded.payload.empty());
}

TEST(FrameTest, EncoderIgnoresHintsAndCache) {
  Message msg = WorkedExample();
  msg.bulk = msg.keyframe = msg.decimatable = msg.no_degrade = true;
  const uint8_t nine = 9;
  // A cached byte that is no valid frame: an encoder that reused the cache would return it instead
  // of the real encoding.
  msg.framed = SharedBytes::Copy(&nine, 1);
  EXPECT_EQ(EncodeFrame(msg), EncodeFrame(WorkedExample()));
}

struct StatusCase {
  const char* what;
  std::string frame;
  FrameStatus status;
};

TEST(FrameTest, DecodeStatusForEachKindOfInput) {
  std::string flipped = EncodeFrame(WorkedExample());
  // Index 12 is the 'b': one length byte and ten header bytes put the payload at 11.
  flipped[12] ^= 0x01;  // a payload bit
  std::string bad_crc_byte = HexString("02 1A 00 44 4E");
  bad_crc_byte[4] ^= 0x80;
  // The rows follow the order of the checks: size, header length, CRC, then header fields. "01 00
  // 00" has the minimum three bytes, but a one-byte header needs four. In the 32-bit row the fifth
  // varint byte, 10, contributes 16 << 28, which is 2^32, one past the limit. Tags 78 and 7A are
  // both field 15, as varint and length-delimited, and must be skipped.
  const StatusCase cases[] = {
      {"empty", "", FrameStatus::kFrameTooShort},
      {"two bytes", HexString("00 F0"), FrameStatus::kFrameTooShort},
      {"H past end", HexString("05 00 00"), FrameStatus::kHeaderLenOverflow},
      {"H eats the CRC", HexString("01 00 00"),
       FrameStatus::kHeaderLenOverflow},
      {"H = 255", HexString("FF 00 00 00"), FrameStatus::kHeaderLenOverflow},
      {"payload bit flipped", flipped, FrameStatus::kCrcMismatch},
      {"CRC byte flipped", bad_crc_byte, FrameStatus::kCrcMismatch},
      {"unterminated varint", HexString("01 FF CE 30"),
       FrameStatus::kHeaderParseError},
      {"field number 0", FrameWithHeader("00 01"),
       FrameStatus::kHeaderParseError},
      {"stream_id as length-delimited", FrameWithHeader("0A 00"),
       FrameStatus::kHeaderParseError},
      {"timestamp as varint", FrameWithHeader("18 01"),
       FrameStatus::kHeaderParseError},
      {"timestamp runs past header", FrameWithHeader("1A 05 08 01"),
       FrameStatus::kHeaderParseError},
      {"stream_id above 32 bits", FrameWithHeader("08 80 80 80 80 10"),
       FrameStatus::kHeaderParseError},
      {"seq above 32 bits", FrameWithHeader("10 FF FF FF FF FF 01"),
       FrameStatus::kHeaderParseError},
      {"truncated timestamp body", FrameWithHeader("1A 02 08 80"),
       FrameStatus::kHeaderParseError},
      {"empty header and payload", HexString("00 F0 E1"), FrameStatus::kOk},
      {"unknown varint field", FrameWithHeader("08 05 78 2A"),
       FrameStatus::kOk},
      {"unknown length-delimited field", FrameWithHeader("08 05 7A 02 01 02"),
       FrameStatus::kOk},
      {"header and payload without timestamp", FrameWithHeader("08 05", "xy"),
       FrameStatus::kOk},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    Message out;
    EXPECT_EQ(DecodeFrame(c.frame, &out), c.status);
  }
}

TEST(FrameTest, FailedDecodeLeavesMessageUnchanged) {
  // One frame for each failure status, in the order the decoder can hit them; the last fails only
  // after its CRC has passed.
  const std::string bad_frames[] = {
      HexString("00"), HexString("05 00 00"), HexString("00 F0 E2"),
      FrameWithHeader("08 80 80 80 80 10", "payload")};
  for (const std::string& frame : bad_frames) {
    Message out;
    out.stream_id = 11;
    out.seq = 12;
    out.timestamp = {13, 14};
    out.payload = "keep";
    // Comparing the pointer later also catches a payload that was replaced by an equal copy.
    const char* payload_bytes = out.payload.data();
    ASSERT_NE(DecodeFrame(frame, &out), FrameStatus::kOk);
    EXPECT_EQ(out.stream_id, 11u);
    EXPECT_EQ(out.seq, 12u);
    EXPECT_EQ(out.timestamp.seconds, 13);
    EXPECT_EQ(out.timestamp.nanos, 14);
    EXPECT_EQ(out.payload.data(), payload_bytes);
  }
}

TEST(FrameTest, MissingTimestampDecodesLikeZeroTimestamp) {
  Message without;
  // Nonzero start values prove that an absent timestamp is reset, not left over from the message's
  // earlier use.
  without.timestamp = {5, 6};
  ASSERT_EQ(DecodeFrame(FrameWithHeader("08 05", "xy"), &without),
            FrameStatus::kOk);
  Message with_zero;
  ASSERT_EQ(DecodeFrame(FrameWithHeader("08 05 1A 00", "xy"), &with_zero),
            FrameStatus::kOk);
  for (const Message* m : {&without, &with_zero}) {
    EXPECT_EQ(m->stream_id, 5u);
    EXPECT_EQ(m->timestamp.seconds, 0);
    EXPECT_EQ(m->timestamp.nanos, 0);
    EXPECT_EQ(m->payload.str(), "xy");
  }
}

TEST(FrameTest, DecodeSetsOnlyWireFieldsAndCopiesPayload) {
  std::string frame = EncodeFrame(WorkedExample());
  Message out;
  out.bulk = out.keyframe = out.decimatable = out.no_degrade = true;
  const uint8_t nine = 9;
  const SharedBytes cache = SharedBytes::Copy(&nine, 1);
  out.framed = cache;
  ASSERT_EQ(DecodeFrame(frame, &out), FrameStatus::kOk);
  EXPECT_TRUE(out.bulk && out.keyframe && out.decimatable && out.no_degrade);
  EXPECT_TRUE(out.framed.SameBlock(cache));
  frame.assign(frame.size(), 'Z');  // the payload must not alias the input
  EXPECT_EQ(out.payload.str(), "abc");
}

// Extreme field values give the largest header; each must round-trip.
TEST(FrameTest, ExtremeFieldsRoundTripWithinMaxHeader) {
  constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
  // header_size is the value of the length byte, which does not count itself.
  struct Case {
    uint32_t stream_id;
    uint32_t seq;
    int64_t seconds;
    int32_t nanos;
    size_t header_size;
  };
  // A negative number takes a ten-byte varint even for 32-bit nanos, so with its tag it costs 11.
  // The largest header is thus 6 + 6 + 2 + 11 + 11 = 36. In the third row seq is 0 and omitted,
  // the largest positive seconds need nine bytes plus a tag, and nanos five plus a tag.
  const Case cases[] = {
      {kU32Max, kU32Max, kI64Min, -1, kMaxHeaderSize},
      {kU32Max, kU32Max, -1, kI32Min, kMaxHeaderSize},
      {kU32Max, 0, kI64Max, 999999999, 6 + 2 + 10 + 6},
      {0, 0, 0, -1, 2 + 11},
      {0, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    Message msg;
    msg.stream_id = c.stream_id;
    msg.seq = c.seq;
    msg.timestamp = {c.seconds, c.nanos};
    // The explicit length keeps the leading zero byte, which would otherwise end the string.
    msg.payload = std::string("\0\x01\xFF", 3);
    const std::string frame = EncodeFrame(msg);
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), c.header_size);
    EXPECT_EQ(frame.size(), kHeaderLengthSize + c.header_size + 3 + kCrcSize);
    Message out;
    ASSERT_EQ(DecodeFrame(frame, &out), FrameStatus::kOk);
    EXPECT_EQ(out.stream_id, c.stream_id);
    EXPECT_EQ(out.seq, c.seq);
    EXPECT_EQ(out.timestamp.seconds, c.seconds);
    EXPECT_EQ(out.timestamp.nanos, c.nanos);
    EXPECT_EQ(out.payload.str(), msg.payload.str());
  }
}

TEST(FrameTest, StatusNames) {
  struct Case {
    FrameStatus status;
    const char* name;
  };
  // Values outside the named statuses must still yield a string; a new status numbered 5 would
  // need its own name in that row.
  const Case cases[] = {
      {FrameStatus::kOk, "ok"},
      {FrameStatus::kFrameTooShort, "frame_too_short"},
      {FrameStatus::kHeaderLenOverflow, "header_len_overflow"},
      {FrameStatus::kCrcMismatch, "crc_mismatch"},
      {FrameStatus::kHeaderParseError, "header_parse_error"},
      {static_cast<FrameStatus>(5), "unknown"},
      {static_cast<FrameStatus>(255), "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(FrameStatusName(c.status), c.name);
  }
}

}  // namespace
}  // namespace quelm_schema::wire
