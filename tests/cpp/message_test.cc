/*
 * Pins down how a Payload holds its bytes and how a Message carrying one is copied. A payload can
 * be empty, own copied bytes, share a string, alias part of a larger block through its owner, or
 * point at the caller's memory, and the tests read these forms through the same size, view and
 * data calls. Sharing is proved by comparing data pointers, lifetime by dropping owners and
 * reading again. The Message tests build on this, since copying a message must share both its
 * payload and its cached frame.
 */
#include "quelm_schema/wire/message.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace quelm_schema::wire {
namespace {

TEST(PayloadTest, EmptyFormsReadAlike) {
  const std::string text = "abc";
  const Payload null_payload;
  const Payload from_empty_string{std::string()};
  const Payload from_empty_view{std::string_view()};
  // The cast gives the null its type, since a bare nullptr could convert to a shared_ptr as well.
  const Payload from_null_text{static_cast<const char*>(nullptr)};
  const Payload from_null_shared{std::shared_ptr<const std::string>()};
  const Payload from_empty_shared{std::make_shared<const std::string>()};
  // The pointer given here leads to 'a', yet the loop expects data() to read '\0', so a zero
  // length must not hand that pointer back.
  const Payload empty_alias{std::make_shared<int>(1), text.data(), 0};
  const Payload empty_unowned = Payload::Unowned(std::string_view());
  for (const Payload* p :
       {&null_payload, &from_empty_string, &from_empty_view, &from_null_text,
        &from_null_shared, &from_empty_shared, &empty_alias, &empty_unowned}) {
    EXPECT_EQ(p->size(), 0u);
    EXPECT_TRUE(p->empty());
    EXPECT_EQ(p->str(), "");
    EXPECT_TRUE(p->view().empty());
    ASSERT_NE(p->data(), nullptr);
    EXPECT_EQ(*p->data(), '\0');
  }
}

TEST(PayloadTest, ConstructorsCopyTheirInput) {
  std::string text = "abc";
  const Payload from_view{std::string_view(text)};
  const Payload from_text{text.c_str()};
  // A payload that only viewed the text would now read "Xbc".
  text[0] = 'X';
  EXPECT_EQ(from_view.str(), "abc");
  EXPECT_EQ(from_text.str(), "abc");
  // Embedded zero bytes survive the string forms.
  const Payload binary{std::string_view("a\0b", 3)};
  // The explicit length of 3 matters, as C text would end at the zero and give 1 byte.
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
  // Taken before the move, because the source is empty afterwards and the target must hold this
  // same address.
  const char* bytes = source.data();
  Payload target = std::move(source);
  EXPECT_EQ(target.data(), bytes);
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(PayloadTest, AdoptsSharedStringWithoutCopying) {
  auto shared = std::make_shared<const std::string>("shared");
  const Payload payload(shared);
  EXPECT_EQ(payload.data(), shared->data());
  // One count is the test's own pointer and the other is the payload's.
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(payload.view(), "shared");
}

// Payloads aliasing parts of one owner keep the whole owner alive, and
// read only their own bytes.
TEST(PayloadTest, AliasesKeepTheirOwnerAlive) {
  auto block = std::make_shared<std::string>("headbody");
  std::weak_ptr<std::string> watch = block;
  Payload head(block, block->data(), 4);
  Payload body(block, block->data() + 4, 4);
  block.reset();
  EXPECT_EQ(head.view(), "head");
  EXPECT_EQ(body.str(), "body");
  head = Payload();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(body.view(), "body");
  Payload copy = body;
  body = Payload();
  EXPECT_EQ(copy.view(), "body");
  EXPECT_FALSE(watch.expired());
  // The copy is by now the sole owner, as block, head and body have all let go, so this frees the
  // block.
  copy = Payload();
  EXPECT_TRUE(watch.expired());
}

TEST(PayloadTest, UnownedViewsTheCallersBytes) {
  std::string text = "caller's";
  const Payload payload = Payload::Unowned(text);
  EXPECT_EQ(payload.data(), text.data());
  EXPECT_EQ(payload.view(), "caller's");
}

// A payload passes wherever a string_view is taken, as a view of its own
// bytes (never a copy), whichever form holds them.
TEST(PayloadTest, ConvertsToAViewOfItsOwnBytes) {
  const std::string text = "caller's";
  const auto block = std::make_shared<const std::string>("headbody");
  const Payload forms[] = {
      Payload(),
      Payload(std::string("owned bytes")),
      Payload(block, block->data() + 4, 4),
      Payload::Unowned(text),
  };
  for (const Payload& p : forms) {
    const std::string_view view = p;
    EXPECT_EQ(view.data(), p.data());
    EXPECT_EQ(view.size(), p.size());
  }
  const auto length = [](std::string_view v) { return v.size(); };
  EXPECT_EQ(length(forms[1]), 11u);
  EXPECT_TRUE(forms[2] == std::string_view("body"));
  EXPECT_TRUE(std::string_view("caller's") == forms[3]);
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
  // The bytes need not be a valid frame, as the test only compares blocks and addresses.
  msg.framed = SharedBytes::Copy(ones, sizeof(ones));
  const Message copy = msg;
  EXPECT_EQ(copy.payload.data(), msg.payload.data());
  EXPECT_TRUE(copy.framed.SameBlock(msg.framed));
  EXPECT_EQ(copy.framed.data(), msg.framed.data());
}

}  // namespace
}  // namespace quelm_schema::wire
