#include "quelm_schema/wire/shared_bytes.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace quelm_schema::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// A shared vector becomes the block itself: same bytes, no copy, and the
// vector lives exactly as long as the last SharedBytes made from it.
TEST(SharedBytesTest, AdoptsASharedVectorWithoutCopying) {
  auto vec = std::make_shared<const Bytes>(Bytes{1, 2, 3, 0});
  const std::weak_ptr<const Bytes> watch = vec;
  const uint8_t* const bytes = vec->data();
  SharedBytes frame = vec;
  vec.reset();
  EXPECT_TRUE(frame);
  EXPECT_EQ(frame.data(), bytes);
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), (Bytes{1, 2, 3, 0}));

  SharedBytes copy = frame;
  EXPECT_TRUE(copy.SameBlock(frame));
  frame = SharedBytes();
  EXPECT_FALSE(watch.expired());
  copy = SharedBytes();
  EXPECT_TRUE(watch.expired());
}

// Null stays null; an empty vector is a frame of no bytes, as the pointer
// to it was not null.
TEST(SharedBytesTest, NullAndEmptyVectorsStayApart) {
  const SharedBytes from_null = std::shared_ptr<const Bytes>();
  EXPECT_FALSE(from_null);
  EXPECT_EQ(from_null.data(), nullptr);
  EXPECT_EQ(from_null.size(), 0u);

  const SharedBytes from_empty = std::make_shared<const Bytes>();
  EXPECT_TRUE(from_empty);
  EXPECT_NE(from_empty.data(), nullptr);
  EXPECT_EQ(from_empty.size(), 0u);
}

}  // namespace
}  // namespace quelm_schema::wire
