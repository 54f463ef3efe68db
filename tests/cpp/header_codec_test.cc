/*
 * Holds the header encoder and decoders to the behaviour of their nanopb counterparts, byte for
 * byte and record for record. Tables pair records with their expected bytes, and byte strings with
 * their expected verdicts; two more tests walk the varint length boundaries and the cuts of one
 * long header. DecodeCanonicalHeader takes only the bytes the encoder would write, while
 * DecodeHeader must also take the other valid forms. The inputs of the last two tests are decoded
 * once more in place, with different bytes behind them.
 */
#include "quelm_schema/wire/codec/header_codec.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quelm_schema/wire/codec/frame_format.h"
#include "support/hex_bytes.h"

namespace quelm_schema::wire {
namespace {

using test::HexString;

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// Starts from nanopb's zero initialiser, so nothing is left undefined. Seconds and nanos are
// stored even when has_timestamp is false, which lets a test fill a record with marks.
HeaderRecord Record(uint32_t stream_id, uint32_t seq, bool has_timestamp,
                    int64_t seconds = 0, int32_t nanos = 0) {
  HeaderRecord h = quelm_schema_v1_wire_Header_init_zero;
  h.stream_id = stream_id;
  h.seq = seq;
  h.has_timestamp = has_timestamp;
  h.timestamp.seconds = seconds;
  h.timestamp.nanos = nanos;
  return h;
}

// Compares seconds and nanos even without a timestamp. The tests pass uninitialised records to the
// decoders, so a successful decode has to set all five values, with zeros for what the header
// leaves out.
void ExpectSameRecord(const HeaderRecord& a, const HeaderRecord& b) {
  EXPECT_EQ(a.stream_id, b.stream_id);
  EXPECT_EQ(a.seq, b.seq);
  EXPECT_EQ(a.has_timestamp, b.has_timestamp);
  EXPECT_EQ(a.timestamp.seconds, b.timestamp.seconds);
  EXPECT_EQ(a.timestamp.nanos, b.timestamp.nanos);
}

// The returned count sets the length of the string, since a header may contain zero bytes, as 1A
// 00 does.
std::string Encoded(const HeaderRecord& h, bool nanopb) {
  uint8_t buf[kMaxHeaderSize];
  const size_t n = nanopb ? EncodeHeaderNanopb(h, buf) : EncodeHeader(h, buf);
  return std::string(reinterpret_cast<const char*>(buf), n);
}

// Both encoders write the expected bytes, and the fast decoder takes them
// back to the same record.
TEST(HeaderCodecTest, EncodersWriteTheSameCanonicalBytes) {
  struct Case {
    const char* what;
    HeaderRecord header;
    const char* hex;
  };
  // Fields with value zero are left out, but a present timestamp is written even when its body is
  // empty. In "seq only", 10 is the key of field 2 and 300 becomes AC 02: its low seven bits, 2C,
  // with the continuation bit set, then 300 >> 7 = 2. A negative number is sign-extended to 64
  // bits and takes ten bytes, so with its key the timestamp body is 0B, or eleven, bytes long.
  const Case cases[] = {
      {"nothing at all", Record(0, 0, false), ""},
      {"zero timestamp still travels", Record(0, 0, true), "1A 00"},
      {"ids without timestamp", Record(1, 2, false), "08 01 10 02"},
      {"worked example", Record(1, 2, true, 3, 4),
       "08 01 10 02 1A 04 08 03 10 04"},
      {"seq only", Record(0, 300, true), "10 AC 02 1A 00"},
      {"one-byte varint limit", Record(127, 128, true, 0, 0),
       "08 7F 10 80 01 1A 00"},
      {"largest uint32", Record(kU32Max, 0, true), "08 FF FF FF FF 0F 1A 00"},
      {"nanos only", Record(0, 0, true, 0, 5), "1A 02 10 05"},
      {"negative nanos sign-extended", Record(0, 0, true, 0, -1),
       "1A 0B 10 FF FF FF FF FF FF FF FF FF 01"},
      {"negative seconds", Record(0, 0, true, -2, 0),
       "1A 0B 08 FE FF FF FF FF FF FF FF FF 01"},
      {"largest header",
       Record(kU32Max, kU32Max, true, kI64Min, kI32Min),
       "08 FF FF FF FF 0F 10 FF FF FF FF 0F 1A 16"
       " 08 80 80 80 80 80 80 80 80 80 01"
       " 10 80 80 80 80 F8 FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = HexString(c.hex);
    // Each encoder is compared with the literal bytes, so a mistake shared by both would show as
    // well.
    EXPECT_EQ(Encoded(c.header, /*nanopb=*/false), expected);
    EXPECT_EQ(Encoded(c.header, /*nanopb=*/true), expected);
    HeaderRecord back;
    ASSERT_TRUE(DecodeCanonicalHeader(expected, &back));
    ExpectSameRecord(back, c.header);
  }
  // Six bytes for each id, two for the timestamp's key and length, and eleven each for seconds and
  // nanos make 36, so the size limit is reached exactly and not merely respected.
  EXPECT_EQ(Encoded(Record(kU32Max, kU32Max, true, kI64Min, kI32Min), false)
                .size(),
            kMaxHeaderSize);
}

// Values at every varint length boundary of each field: the encoders agree
// and the fast decoder takes every result.
TEST(HeaderCodecTest, VarintBoundariesRoundTripOnTheFastPath) {
  // Mostly pairs on both sides of a length change: 127 takes one byte and 128 two, and
  // 34359738367, which is 2^35 - 1, is the last value that fits in five. From 2^63 on a varint
  // takes ten.
  const uint64_t boundaries[] = {0,          1,           127,        128,
                                 16383,      16384,       2097151,    2097152,
                                 268435455,  268435456,   2147483647, 2147483648,
                                 4294967295, 34359738367, 34359738368,
                                 uint64_t{1} << 62, uint64_t{1} << 63,
                                 std::numeric_limits<uint64_t>::max()};
  for (uint64_t v : boundaries) {
    SCOPED_TRACE(v);
    // Keeps the low 32 bits, so 34359738368 becomes 0 here while the seconds still get the full
    // value.
    const uint32_t u32 = static_cast<uint32_t>(v);
    // The row with negated seconds clears the top bit first, because negating the smallest int64
    // would overflow; 2^63 therefore gives 0. The last row mixes v with its complement, so long
    // and short varints stand next to each other.
    const HeaderRecord records[] = {
        Record(u32, 0, false),
        Record(0, u32, true),
        Record(0, 0, true, static_cast<int64_t>(v), 0),
        Record(0, 0, true, -static_cast<int64_t>(v & (~uint64_t{0} >> 1)), 0),
        Record(0, 0, true, 0, static_cast<int32_t>(u32)),
        Record(u32, ~u32, true, static_cast<int64_t>(~v),
               static_cast<int32_t>(~u32)),
    };
    for (const HeaderRecord& h : records) {
      const std::string fast = Encoded(h, /*nanopb=*/false);
      ASSERT_EQ(fast, Encoded(h, /*nanopb=*/true));
      HeaderRecord back;
      ASSERT_TRUE(DecodeCanonicalHeader(fast, &back));
      ExpectSameRecord(back, h);
    }
  }
}

// The frame decoder's fast path reads the header in place, with the rest
// of the frame behind it as slack: a varint cut short at the header's end
// must not be completed by the bytes after it (continuation bytes, or a
// terminating 01), whether the slack is long enough to read in place or
// short enough to need the padded copy.
void ExpectInPlaceDecodesAlike(std::string_view bytes) {
  // The call that is given the header alone sets the verdict and the values that each in-place
  // call must repeat.
  HeaderRecord padded;
  const bool padded_ok = DecodeCanonicalHeader(bytes, &padded);
  for (const size_t slack : {size_t{0}, size_t{2}, kHeaderSlack}) {
    // 1A is also the key of the timestamp, so a decoder running past the end would see another
    // field begin there.
    for (const char fill : {'\x80', '\x01', '\x1A'}) {
      SCOPED_TRACE(testing::Message() << "slack " << slack << " of "
                                      << static_cast<int>(fill & 0xFF));
      const std::string frame = std::string(bytes) + std::string(slack, fill);
      HeaderRecord in_place;
      // The view covers only the header, while the frame size tells the decoder how many bytes may
      // be read from the view's start.
      ASSERT_EQ(DecodeCanonicalHeaderIn(
                    std::string_view(frame).substr(0, bytes.size()),
                    frame.size(), &in_place),
                padded_ok);
      if (padded_ok) ExpectSameRecord(in_place, padded);
    }
  }
}

// Every input decodes as nanopb decodes it; the fast path takes exactly the
// canonical ones.
TEST(HeaderCodecTest, DecoderAgreesWithNanopb) {
  struct Case {
    const char* what;
    const char* hex;
    bool valid;
    bool canonical;
  };
  // A key is the field number times 8 plus the wire type, so 78, 79, 7A and 7D are all field 15,
  // with types 0, 1, 2 and 5. The valid column is the verdict of both nanopb and DecodeHeader. The
  // canonical column belongs to DecodeCanonicalHeader, and no row sets it without valid.
  const Case cases[] = {
      {"empty", "", true, true},
      {"worked example", "08 01 10 02 1A 04 08 03 10 04", true, true},
      {"negative nanos", "1A 0B 10 FF FF FF FF FF FF FF FF FF 01", true, true},
      // Valid but not what the encoder writes: the fallback decodes them.
      {"fields out of order", "10 02 08 01 1A 00", true, false},
      {"timestamp first", "1A 02 08 03 08 01", true, false},
      {"timestamp body out of order", "1A 04 10 04 08 03", true, false},
      {"explicit zero stream_id", "08 00 1A 00", true, false},
      {"explicit zero seconds", "1A 02 08 00", true, false},
      {"padded varint", "08 81 00 1A 00", true, false},
      {"ten-byte varint for 1", "08 81 80 80 80 80 80 80 80 80 00", true,
       false},
      {"padded timestamp length", "1A 80 00", true, false},
      {"repeated stream_id, last wins", "08 01 08 02", true, false},
      {"repeated timestamp merges", "1A 02 08 05 1A 02 10 06", true, false},
      {"unknown varint field", "08 05 78 2A", true, false},
      {"unknown field after timestamp", "1A 00 7A 02 01 02", true, false},
      {"unknown field in timestamp", "1A 02 18 07", true, false},
      {"unknown fixed32 field", "7D 01 02 03 04", true, false},
      {"unknown fixed64 field", "79 01 02 03 04 05 06 07 08", true, false},
      {"nanos -1 as 32-bit varint", "1A 06 10 FF FF FF FF 0F", true, false},
      {"nanos above 32 bits, truncated", "1A 06 10 80 80 80 80 10", true,
       false},
      // Invalid: both decoders refuse them.
      {"lone key", "08", false, false},
      {"unterminated varint", "08 80", false, false},
      {"stream_id above 32 bits", "08 80 80 80 80 10", false, false},
      {"seq above 32 bits", "10 FF FF FF FF FF 01", false, false},
      {"eleven-byte varint", "08 80 80 80 80 80 80 80 80 80 80 00", false,
       false},
      {"tenth varint byte above 1", "1A 0B 08 FF FF FF FF FF FF FF FF FF 02",
       false, false},
      {"field number 0", "00 01", false, false},
      {"stream_id as length-delimited", "0A 00", false, false},
      {"timestamp as varint", "18 01", false, false},
      {"group wire type", "0B", false, false},
      {"timestamp runs past header", "1A 05 08 01", false, false},
      {"timestamp length missing", "1A", false, false},
      {"truncated timestamp body", "1A 02 08 80", false, false},
      {"seconds as length-delimited", "1A 02 0A 00", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = HexString(c.hex);
    HeaderRecord reference;
    ASSERT_EQ(DecodeHeaderNanopb(bytes, &reference), c.valid);
    HeaderRecord decoded;
    ASSERT_EQ(DecodeHeader(bytes, &decoded), c.valid);
    if (c.valid) ExpectSameRecord(decoded, reference);
    // Filled with nines so that a refusal which had already written some field would be noticed.
    HeaderRecord fast = Record(9, 9, false, 9, 9);
    ASSERT_EQ(DecodeCanonicalHeader(bytes, &fast), c.canonical);
    if (c.canonical) {
      ExpectSameRecord(fast, reference);
    } else {
      ExpectSameRecord(fast, Record(9, 9, false, 9, 9));  // untouched
    }
    ExpectInPlaceDecodesAlike(bytes);
  }
}

// A canonical header cut short anywhere decodes as nanopb decodes it; the
// fast path takes a prefix only where it is itself a canonical header.
TEST(HeaderCodecTest, TruncatedCanonicalHeadersFollowNanopb) {
  // The ids take 6 and 4 bytes and the timestamp 2 + 16, 28 in all, so most cuts fall inside a
  // varint or the timestamp body. Only the prefixes of 0, 6 and 10 bytes end where a whole header
  // could end.
  const std::string full =
      Encoded(Record(kU32Max, 70000, true, kI64Max, kI32Max), false);
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string_view prefix = std::string_view(full).substr(0, n);
    HeaderRecord reference;
    HeaderRecord decoded;
    const bool valid = DecodeHeaderNanopb(prefix, &reference);
    ASSERT_EQ(DecodeHeader(prefix, &decoded), valid);
    if (valid) ExpectSameRecord(decoded, reference);
    HeaderRecord fast;
    if (DecodeCanonicalHeader(prefix, &fast)) {
      ASSERT_TRUE(valid);
      ExpectSameRecord(fast, reference);
      // Encoding the record again must give back the very same bytes; that is what makes a prefix
      // canonical.
      EXPECT_EQ(Encoded(fast, false), prefix);
    }
    ExpectInPlaceDecodesAlike(prefix);
  }
}

}  // namespace
}  // namespace quelm_schema::wire
