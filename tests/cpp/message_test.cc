#include "quelm_schema/wire/message.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace quelm_schema::wire {
namespace {

TEST(PayloadTest, EmptyFormsReadAlikeAndShareOneStaticString) {
  const Payload null_payload;
  const Payload from_empty_string{std::string()};
  const Payload from_null_text{static_cast<const char*>(nullptr)};
  const Payload from_null_shared{std::shared_ptr<const std::string>()};
  for (const Payload* p :
       {&null_payload, &from_empty_string, &from_null_text, &from_null_shared}) {
    EXPECT_EQ(p->size(), 0u);
    EXPECT_TRUE(p->empty());
    EXPECT_EQ(p->str(), "");
    ASSERT_NE(p->data(), nullptr);
    EXPECT_EQ(*p->data(), '\0');
  }
  // Null payloads all refer to the same process-wide empty string.
  EXPECT_EQ(&null_payload.str(), &from_null_text.str());
  EXPECT_EQ(&null_payload.str(), &Payload().str());
}

TEST(PayloadTest, ConstructorsCopyTheirInput) {
  std::string text = "abc";
  const Payload from_view{std::string_view(text)};
  const Payload from_text{text.c_str()};
  text[0] = 'X';
  EXPECT_EQ(from_view.str(), "abc");
  EXPECT_EQ(from_text.str(), "abc");
  // Embedded zero bytes survive the string forms.
  const Payload binary{std::string_view("a\0b", 3)};
  EXPECT_EQ(binary.size(), 3u);
}

TEST(PayloadTest, CopiesShareBytesAndOutliveTheOriginal) {
  auto original = std::make_unique<Payload>(std::string(1000, 'z'));
  const Payload copy = *original;
  EXPECT_EQ(copy.data(), original->data());
  original.reset();
  EXPECT_EQ(copy.str(), std::string(1000, 'z'));
}

TEST(PayloadTest, MoveLeavesSourceEmpty) {
  Payload source{"bytes"};
  const char* bytes = source.data();
  Payload target = std::move(source);
  EXPECT_EQ(target.data(), bytes);
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(PayloadTest, AdoptsSharedStringWithoutCopying) {
  auto shared = std::make_shared<const std::string>("shared");
  const Payload payload(shared);
  EXPECT_EQ(payload.data(), shared->data());
  EXPECT_EQ(shared.use_count(), 2);
  const std::string& as_string = payload;
  EXPECT_EQ(&as_string, shared.get());
}

TEST(MessageTest, DefaultHasZeroWireFieldsNoHintsNoCache) {
  const Message msg;
  EXPECT_EQ(msg.stream_id, 0u);
  EXPECT_EQ(msg.seq, 0u);
  EXPECT_EQ(msg.timestamp.seconds, 0);
  EXPECT_EQ(msg.timestamp.nanos, 0);
  EXPECT_TRUE(msg.payload.empty());
  EXPECT_FALSE(msg.bulk);
  EXPECT_FALSE(msg.keyframe);
  EXPECT_FALSE(msg.decimatable);
  EXPECT_FALSE(msg.no_degrade);
  EXPECT_FALSE(msg.framed);
}

TEST(MessageTest, CopySharesPayloadAndCachedFrame) {
  Message msg;
  msg.payload = std::string(64, 'p');
  const uint8_t ones[3] = {1, 1, 1};
  msg.framed = SharedBytes::Copy(ones, sizeof(ones));
  const Message copy = msg;
  EXPECT_EQ(copy.payload.data(), msg.payload.data());
  EXPECT_TRUE(copy.framed.SameBlock(msg.framed));
  EXPECT_EQ(copy.framed.data(), msg.framed.data());
}

}  // namespace
}  // namespace quelm_schema::wire
