// ReceiveAssembler: frames cut out of bytes that arrive in pieces, and what
// a Reset forgets.
#include "quelm_schema/transport/receive_assembler.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/endpoint.h"

namespace quelm_schema::transport {
namespace {

using testing::MakeMessage;
using testing::StreamBytes;

// Joins three frames with seq 1 to 3, whose payloads differ in length: 7, 14 and 21 bytes.
std::vector<uint8_t> ThreeFrames() {
  std::vector<uint8_t> stream;
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    const std::vector<uint8_t> frame =
        StreamBytes(MakeMessage(1, seq, std::string(seq * 7, 'a')));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

// Feeds the stream to rx piece by piece and returns the seqs in the order Take gave them. The last
// piece may be short: 10 bytes in pieces of 4 go in as 4, 4 and 2. A piece of 0 would never end
// the loop.
std::vector<uint32_t> FeedInPieces(ReceiveAssembler& rx,
                                   const std::vector<uint8_t>& stream,
                                   size_t piece) {
  std::vector<uint32_t> seqs;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    for (const wire::Message& m : rx.Take(stream.data() + at, n)) {
      seqs.push_back(m.seq);
    }
  }
  return seqs;
}

TEST(ReceiveAssemblerTest, AnySplitOfTheStreamGivesTheSameFrames) {
  const std::vector<uint8_t> stream = ThreeFrames();
  // Runs from single bytes to the whole stream in one call, with a new assembler each time so that
  // no state carries over.
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    ReceiveAssembler rx(1 << 20);
    EXPECT_EQ(FeedInPieces(rx, stream, piece),
              (std::vector<uint32_t>{1, 2, 3}))
        << "pieces of " << piece;
    EXPECT_EQ(rx.buffered_bytes(), 0u);
    EXPECT_EQ(rx.damaged(), 0u);
  }
}

TEST(ReceiveAssemblerTest, ResetForgetsTheUnfinishedFrame) {
  const std::vector<uint8_t> stream = ThreeFrames();
  ReceiveAssembler rx(1 << 20);
  // The head of a frame, then the link starts over with whole frames.
  EXPECT_TRUE(rx.Take(stream.data(), 5).empty());
  EXPECT_EQ(rx.buffered_bytes(), 5u);
  // If the 5 bytes stayed, they would run into the first frame fed next and spoil it.
  rx.Reset();
  EXPECT_EQ(rx.buffered_bytes(), 0u);
  EXPECT_EQ(FeedInPieces(rx, stream, stream.size()),
            (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(rx.damaged(), 0u);
}

TEST(ReceiveAssemblerTest, ResetEndsTheSkipOfAnOversizedFrame) {
  ReceiveAssembler rx(16);
  // These 40 bytes pass the limit of 16, so the frame counts as oversized before its end is seen.
  const std::vector<uint8_t> long_head(40, 0x33);  // no delimiter yet
  EXPECT_TRUE(rx.Take(long_head.data(), long_head.size()).empty());
  EXPECT_EQ(rx.oversized(), 1u);
  // Without this, the next bytes would be taken for the rest of the long frame.
  rx.Reset();
  const std::vector<uint8_t> frame = StreamBytes(MakeMessage(2, 9, "ok"));
  const std::vector<wire::Message> got = rx.Take(frame.data(), frame.size());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 9u);
}

}  // namespace
}  // namespace quelm_schema::transport
