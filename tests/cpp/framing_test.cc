#include "quelm_schema/transport/framing.h"

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quelm_schema/wire/codec/cobs.h"
#include "quelm_schema/wire/codec/frame.h"
#include "quelm_schema/wire/message.h"
#include "support/hex_bytes.h"
#include "transport/diagnostics.h"

namespace quelm_schema::transport {
namespace {

using test::AsView;
using test::HexBytes;
using test::HexString;
using wire::Message;

constexpr char kCobsLinePrefix[] = "quelm-schema: COBS decode failed (";
constexpr char kDropLinePrefix[] = "quelm-schema: frame decode dropped: ";

Message Sample(uint32_t seq, std::string payload) {
  Message msg;
  msg.stream_id = 9;
  msg.seq = seq;
  msg.timestamp = {1700000000, static_cast<int32_t>(seq)};
  msg.payload = std::move(payload);
  return msg;
}

void Append(std::vector<uint8_t>* buf, const std::vector<uint8_t>& bytes) {
  buf->insert(buf->end(), bytes.begin(), bytes.end());
}

// A raw frame (no COBS) as it would appear on the stream.
std::vector<uint8_t> Stuffed(const std::string& frame) {
  std::vector<uint8_t> out = wire::CobsEncode(frame);
  out.push_back(0);
  return out;
}

void ExpectSameWireFields(const Message& got, const Message& want) {
  EXPECT_EQ(got.stream_id, want.stream_id);
  EXPECT_EQ(got.seq, want.seq);
  EXPECT_EQ(got.timestamp.seconds, want.timestamp.seconds);
  EXPECT_EQ(got.timestamp.nanos, want.timestamp.nanos);
  EXPECT_EQ(got.payload.str(), want.payload.str());
}

struct Extracted {
  std::vector<Message> messages;
  std::string diagnostics;  // what went to stderr
};

Extracted ExtractCapturingStderr(std::vector<uint8_t>& buf) {
  testing::internal::CaptureStderr();
  Extracted result;
  result.messages = ExtractFrames(buf);
  EXPECT_TRUE(FlushDiagnostics(std::chrono::seconds(20)));
  result.diagnostics = testing::internal::GetCapturedStderr();
  return result;
}

TEST(EncodeFramedTest, WorkedExampleAndDefaultMessage) {
  Message example;
  example.stream_id = 1;
  example.seq = 2;
  example.timestamp = {3, 4};
  example.payload = "abc";
  EXPECT_EQ(EncodeFramed(example),
            HexBytes("11 0A 08 01 10 02 1A 04 08 03 10 04 61 62 63 60 8A 00"));
  EXPECT_EQ(EncodeFramed(Message()), HexBytes("03 02 1A 03 44 4E 00"));
}

TEST(EncodeFramedTest, EndsWithTheOnlyZeroByte) {
  std::mt19937 rng(3);
  for (size_t len : {0, 1, 253, 254, 255, 1000, 5000}) {
    std::string payload(len, '\0');
    for (char& c : payload) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    const std::vector<uint8_t> stream = EncodeFramed(Sample(1, payload));
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream.back(), 0);
    for (size_t i = 0; i + 1 < stream.size(); ++i) ASSERT_NE(stream[i], 0);
  }
}

// Small frames are stuffed where they are built, larger ones from a copy:
// both give what the plain COBS encoder makes of the frame, around the size
// where one path hands over to the other and where groups become full,
// with zeros nowhere, everywhere, first and last.
TEST(EncodeFramedTest, BothStuffingPathsMatchTheCobsEncoder) {
  std::mt19937 rng(5);
  for (size_t len : {0, 1, 16, 200, 213, 214, 215, 216, 250, 254, 1024}) {
    for (const char* zeros : {"none", "all", "first", "last", "random"}) {
      SCOPED_TRACE(testing::Message() << len << " bytes, zeros " << zeros);
      std::string payload(len, '\0');
      for (size_t i = 0; i < len; ++i) {
        const bool zero =
            zeros == std::string_view("all") ||
            (zeros == std::string_view("first") && i == 0) ||
            (zeros == std::string_view("last") && i + 1 == len) ||
            (zeros == std::string_view("random") && rng() % 8 == 0);
        payload[i] = zero ? '\0' : static_cast<char>(rng() % 255 + 1);
      }
      const Message msg = Sample(70000, payload);
      std::vector<uint8_t> want = wire::CobsEncode(wire::EncodeFrame(msg));
      want.push_back(0);
      EXPECT_EQ(EncodeFramed(msg), want);
      const wire::SharedBytes shared = EncodeFramedShared(msg);
      EXPECT_EQ(std::vector<uint8_t>(shared.begin(), shared.end()), want);
    }
  }
}

TEST(ExtractFramesTest, WorkedExampleStreamDecodes) {
  std::vector<uint8_t> buf =
      HexBytes("11 0A 08 01 10 02 1A 04 08 03 10 04 61 62 63 60 8A 00");
  const Extracted got = ExtractCapturingStderr(buf);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].stream_id, 1u);
  EXPECT_EQ(got.messages[0].payload.str(), "abc");
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(got.diagnostics, "");
}

// Payloads of one call share storage; each must stay intact for as long as
// it is held, whatever happened to the others, across many frames, large
// and empty ones, and damaged segments in between.
TEST(ExtractFramesTest, PayloadsOutliveTheirNeighbours) {
  const size_t sizes[] = {0, 1, 15, 16, 17, 300, 70000};
  std::vector<Message> sent;
  std::vector<uint8_t> buf;
  for (uint32_t i = 0; i < 700; ++i) {
    std::string payload(sizes[i % std::size(sizes)], '\0');
    for (size_t j = 0; j < payload.size(); ++j) {
      payload[j] = static_cast<char>(i * 31 + j);
    }
    sent.push_back(Sample(i, payload));
    Append(&buf, EncodeFramed(sent.back()));
    if (i % 50 == 0) Append(&buf, HexBytes("05 11 00"));  // damaged
  }
  std::vector<Message> kept;
  {
    const Extracted got = ExtractCapturingStderr(buf);
    ASSERT_EQ(got.messages.size(), sent.size());
    for (size_t i = 0; i < got.messages.size(); i += 97) {
      kept.push_back(got.messages[i]);
    }
  }
  std::vector<std::string> churn(200, std::string(64, 'x'));  // reuse freed memory
  for (size_t k = 0; k < kept.size(); ++k) {
    SCOPED_TRACE(k * 97);
    ExpectSameWireFields(kept[k], sent[k * 97]);
  }
}

// Where one call's payloads are stored: the small ones side by side in one
// block (one allocation per read), in stream order, a large one apart from
// them (a kept small payload must not pin it). Every payload is a copy: it
// survives the read buffer being reused and the other messages dropped.
struct StorageCase {
  const char* name;
  std::vector<size_t> sizes;  // payload sizes, in stream order
  friend void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }
};

class ExtractFramesStorageTest : public testing::TestWithParam<StorageCase> {};

TEST_P(ExtractFramesStorageTest, PayloadsAreCopiesSmallOnesShareOneBlock) {
  constexpr size_t kLarge = 4096;  // above this a payload is stored alone
  const StorageCase& c = GetParam();
  std::vector<Message> sent;
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    std::string payload(c.sizes[i], '\0');
    for (size_t j = 0; j < payload.size(); ++j) {
      payload[j] = static_cast<char>('a' + (i * 7 + j) % 26);
    }
    sent.push_back(Sample(static_cast<uint32_t>(i), payload));
    Append(&buf, EncodeFramed(sent.back()));
  }
  const size_t stream_bytes = buf.size();
  std::vector<Message> got = ExtractFrames(buf);
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(buf.empty());

  const char* small_begin = nullptr;  // where the small payloads lie
  const char* small_end = nullptr;
  for (const Message& m : got) {
    if (m.payload.empty() || m.payload.size() > kLarge) continue;
    if (small_begin == nullptr) {
      small_begin = m.payload.data();
    } else {
      EXPECT_EQ(m.payload.data(), small_end) << "seq " << m.seq;
    }
    small_end = m.payload.data() + m.payload.size();
  }
  for (const Message& m : got) {
    if (m.payload.size() <= kLarge || small_begin == nullptr) continue;
    const char* p = m.payload.data();
    EXPECT_TRUE(p + m.payload.size() <= small_begin || p >= small_end)
        << "seq " << m.seq;
  }

  // The read buffer's memory is overwritten, then each message is kept
  // alone while the others go.
  buf.assign(stream_bytes, 0xEE);
  for (size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<Message> round = got;
    const Message kept = round[k];
    round.clear();
    std::vector<std::string> churn(64, std::string(48, 'x'));
    ExpectSameWireFields(kept, sent[k]);
    EXPECT_NE(kept.payload.data(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExtractFramesStorageTest,
    testing::Values(
        StorageCase{"SmallOnly", {16, 16, 1, 300, 16}},
        StorageCase{"LargeBetweenSmall", {16, 5000, 16, 4096, 70000, 2}},
        StorageCase{"EmptyAmongSmall", {0, 16, 0, 0, 3, 0}},
        StorageCase{"EmptyOnly", {0, 0}},
        StorageCase{"LargeOnly", {4097, 9000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractFramesTest, BufferWithoutDelimiterIsLeftAlone) {
  std::vector<uint8_t> buf = EncodeFramed(Sample(1, "abc"));
  buf.pop_back();
  const std::vector<uint8_t> before = buf;
  const Extracted got = ExtractCapturingStderr(buf);
  EXPECT_TRUE(got.messages.empty());
  EXPECT_EQ(buf, before);
  EXPECT_EQ(got.diagnostics, "");

  std::vector<uint8_t> empty;
  EXPECT_TRUE(ExtractFrames(empty).empty());
}

TEST(ExtractFramesTest, RepeatedDelimitersAreSkippedSilently) {
  std::vector<uint8_t> buf = {0, 0};
  Append(&buf, EncodeFramed(Sample(1, "one")));
  Append(&buf, {0, 0, 0});
  Append(&buf, EncodeFramed(Sample(2, "two")));
  const Extracted got = ExtractCapturingStderr(buf);
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[1].seq, 2u);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(got.diagnostics, "");
}

TEST(ExtractFramesTest, KeepsPartialTailUntilTheRestArrives) {
  const Message third = Sample(3, std::string(300, 'c'));
  const std::vector<uint8_t> third_bytes = EncodeFramed(third);
  const size_t half = third_bytes.size() / 2;

  std::vector<uint8_t> buf;
  Append(&buf, EncodeFramed(Sample(1, "a")));
  Append(&buf, EncodeFramed(Sample(2, "b")));
  buf.insert(buf.end(), third_bytes.begin(), third_bytes.begin() + half);

  std::vector<Message> got = ExtractFrames(buf);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(got[1].seq, 2u);
  EXPECT_EQ(buf, std::vector<uint8_t>(third_bytes.begin(),
                                      third_bytes.begin() + half));

  buf.insert(buf.end(), third_bytes.begin() + half, third_bytes.end());
  got = ExtractFrames(buf);
  ASSERT_EQ(got.size(), 1u);
  ExpectSameWireFields(got[0], third);
  EXPECT_TRUE(buf.empty());
}

// Calls appending to one vector, as the endpoint joins full reads: what an
// earlier call decoded stays as it was (its payloads too, though the buffer
// they came from was reused), and each call adds its own after it, whole
// ones and a damaged segment's neighbours alike.
TEST(ExtractFramesTest, AppendingCallsLeaveEarlierMessagesAsTheyWere) {
  std::vector<Message> sent;
  std::vector<Message> out;
  FrameScan scan;
  std::vector<uint8_t> buf;
  for (uint32_t call = 0; call < 5; ++call) {
    for (uint32_t i = 0; i < 40; ++i) {
      sent.push_back(Sample(call * 100 + i, std::string(i * 7 % 50, static_cast<char>('a' + call))));
      Append(&buf, EncodeFramed(sent.back()));
      if (i == 20) Append(&buf, HexBytes("05 11 00"));  // damaged, dropped
    }
    testing::internal::CaptureStderr();  // the damaged segment's line
    ExtractFramesInto(buf, &scan, &out);
    EXPECT_TRUE(FlushDiagnostics(std::chrono::seconds(20)));
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(buf.empty());
    ASSERT_EQ(out.size(), sent.size());
  }
  EXPECT_EQ(scan.damaged, 5u);
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameWireFields(out[i], sent[i]);
  }
}

// Feeding the stream one piece at a time, for several piece sizes, yields
// the same messages as feeding it whole.
TEST(ExtractFramesTest, PiecewiseFeedingYieldsEveryFrameOnce) {
  std::vector<Message> sent;
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 20; ++i) {
    sent.push_back(Sample(i, std::string(i * 37, static_cast<char>(i))));
    Append(&stream, EncodeFramed(sent.back()));
  }
  for (size_t piece : {1, 2, 7, 64, 1000}) {
    SCOPED_TRACE(piece);
    std::vector<uint8_t> buf;
    std::vector<Message> received;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      const size_t end = std::min(stream.size(), pos + piece);
      buf.insert(buf.end(), stream.begin() + pos, stream.begin() + end);
      for (Message& m : ExtractFrames(buf)) received.push_back(std::move(m));
    }
    EXPECT_TRUE(buf.empty());
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      ExpectSameWireFields(received[i], sent[i]);
    }
  }
}

// Each damaged segment costs exactly itself, is reported by one exact
// line, and the good frame after it still decodes.
TEST(ExtractFramesTest, DamagedSegmentIsReportedAndStreamResyncs) {
  std::vector<uint8_t> bad_crc = EncodeFramed(Sample(5, "payload"));
  bad_crc[bad_crc.size() - 4] ^= 0x01;  // a payload byte; stays non-zero
  ASSERT_NE(bad_crc[bad_crc.size() - 4], 0);

  const std::vector<uint8_t> joined_mid_frame = [] {
    std::vector<uint8_t> whole = EncodeFramed(Sample(6, "cut in the middle"));
    return std::vector<uint8_t>(whole.begin() + 5, whole.end());
  }();

  struct Case {
    const char* what;
    std::vector<uint8_t> segment;  // including its delimiter
    std::string line;
  };
  const Case cases[] = {
      {"code past end", HexBytes("05 11 22 00"),
       std::string(kCobsLinePrefix) + "3 bytes)\n"},
      {"empty frame", HexBytes("01 00"),
       std::string(kDropLinePrefix) + "frame_too_short\n"},
      {"header length overflow", Stuffed(HexString("05 00 00")),
       std::string(kDropLinePrefix) + "header_len_overflow\n"},
      {"crc mismatch", bad_crc, std::string(kDropLinePrefix) + "crc_mismatch\n"},
      {"header parse error", Stuffed(HexString("01 FF CE 30")),
       std::string(kDropLinePrefix) + "header_parse_error\n"},
      // Here the first code byte seen points past the segment's end.
      {"joined mid-frame", joined_mid_frame,
       std::string(kCobsLinePrefix) +
           std::to_string(joined_mid_frame.size() - 1) + " bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Message good = Sample(7, "after");
    std::vector<uint8_t> buf = c.segment;
    Append(&buf, EncodeFramed(good));
    const Extracted got = ExtractCapturingStderr(buf);
    ASSERT_EQ(got.messages.size(), 1u);
    ExpectSameWireFields(got.messages[0], good);
    EXPECT_EQ(got.diagnostics, c.line);
    EXPECT_TRUE(buf.empty());
  }
}

TEST(ExtractFramesTest, DecodedMessagesCarryOnlyWireFields) {
  Message sent = Sample(1, "x");
  sent.bulk = sent.keyframe = sent.decimatable = sent.no_degrade = true;
  std::vector<uint8_t> buf = EncodeFramed(sent);
  const std::vector<Message> got = ExtractFrames(buf);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].bulk || got[0].keyframe || got[0].decimatable ||
               got[0].no_degrade);
  EXPECT_FALSE(got[0].framed);
}

// Diagnostics from threads decoding their own buffers at once arrive as
// whole lines; past the burst of each shape they are suppressed and counted,
// never cut.
TEST(ExtractFramesTest, ConcurrentDiagnosticLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kBadSegmentsPerThread = 200;
  const std::string cobs_line = std::string(kCobsLinePrefix) + "3 bytes)\n";
  const std::string drop_line =
      std::string(kDropLinePrefix) + "frame_too_short\n";

  const uint64_t suppressed_before = DiagnosticsSuppressed();
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      std::vector<uint8_t> buf;
      for (int i = 0; i < kBadSegmentsPerThread; ++i) {
        Append(&buf, HexBytes("05 11 22 00 01 00"));
      }
      ExtractFrames(buf);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(FlushDiagnostics(std::chrono::seconds(20)));
  const std::string captured = testing::internal::GetCapturedStderr();

  std::istringstream lines(captured);
  std::string line;
  int cobs_lines = 0;
  int drop_lines = 0;
  while (std::getline(lines, line)) {
    line += '\n';
    if (line == cobs_line) {
      ++cobs_lines;
    } else if (line == drop_line) {
      ++drop_lines;
    } else {
      ADD_FAILURE() << "mangled line: " << line;
    }
  }
  EXPECT_EQ(cobs_lines, kDiagnosticBurstLines);
  EXPECT_EQ(drop_lines, kDiagnosticBurstLines);
  EXPECT_EQ(cobs_lines + drop_lines +
                (DiagnosticsSuppressed() - suppressed_before),
            uint64_t{2} * kThreads * kBadSegmentsPerThread);
}


// --- Resumed scan and the frame size bound -----------------------------------

// A frame fed in 4 KiB reads comes out once, whole, at the read that brings
// its delimiter; between reads the scan state says the whole unterminated
// tail has been searched, so no byte is searched twice.
TEST(ExtractFramesScanTest, LargeFrameInSmallReadsIsSearchedOnce) {
  const Message big = Sample(1, std::string(1 << 20, 'q'));
  const std::vector<uint8_t> stream = EncodeFramed(big);
  std::vector<uint8_t> buf;
  FrameScan scan;
  std::vector<Message> got;
  for (size_t off = 0; off < stream.size(); off += 4096) {
    const size_t n = std::min<size_t>(4096, stream.size() - off);
    buf.insert(buf.end(), stream.begin() + off, stream.begin() + off + n);
    for (Message& m : ExtractFrames(buf, &scan)) got.push_back(std::move(m));
    EXPECT_EQ(scan.scanned, buf.size());
  }
  ASSERT_EQ(got.size(), 1u);
  ExpectSameWireFields(got[0], big);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(scan.damaged + scan.oversized + scan.alloc_failed, 0u);
}

// Segments longer than the bound are dropped and counted once, whether they
// arrive complete or their unterminated start already exceeds the bound; a
// segment exactly at the bound passes. The frame after each decodes.
struct SizeCase {
  const char* name;
  size_t segment_len;  // encoded bytes before the delimiter
  size_t read_len;     // bytes per ExtractFrames call
  uint64_t oversized;
};

class ExtractFramesBoundTest : public testing::TestWithParam<SizeCase> {};

TEST_P(ExtractFramesBoundTest, DropsAndCountsOnlyWhatIsTooLong) {
  constexpr size_t kBound = 5000;
  const SizeCase& c = GetParam();
  const Message after = Sample(2, "after");
  std::vector<uint8_t> stream;
  if (c.segment_len >= 3) {
    // A real frame of exactly segment_len encoded bytes when it is small
    // enough to matter; otherwise filler (non-zero bytes).
    stream.assign(c.segment_len, 0x42);
  }
  const std::vector<uint8_t> good = EncodeFramed(Sample(1, std::string(kBound - 100, 'g')));
  stream.push_back(0);
  Append(&stream, good);
  Append(&stream, EncodeFramed(after));
  std::vector<uint8_t> buf;
  FrameScan scan;
  scan.max_segment_bytes = kBound;
  std::vector<Message> got;
  testing::internal::CaptureStderr();
  for (size_t off = 0; off < stream.size(); off += c.read_len) {
    const size_t n = std::min(c.read_len, stream.size() - off);
    buf.insert(buf.end(), stream.begin() + off, stream.begin() + off + n);
    for (Message& m : ExtractFrames(buf, &scan)) got.push_back(std::move(m));
    EXPECT_LE(buf.size(), kBound);
  }
  EXPECT_TRUE(FlushDiagnostics(std::chrono::seconds(20)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(scan.oversized, c.oversized);
  const std::string line = "quelm-schema: oversized frame dropped (larger than 5000 bytes)\n";
  EXPECT_EQ(err.find(line) != std::string::npos, c.oversized > 0) << err;
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2].seq, 1u);  // a frame just under the bound passes
  ExpectSameWireFields(got.back(), after);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ExtractFramesBoundTest,
    testing::Values(SizeCase{"CompleteAndTooLongInOneRead", 6000, 1 << 20, 1},
                    SizeCase{"TooLongTailDroppedEarly", 20000, 4096, 1},
                    SizeCase{"ExactlyAtTheBoundIsNotOversized", 5000, 4096, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelm_schema::transport
