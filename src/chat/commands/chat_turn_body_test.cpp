/*
 * Checks the turn body from JSON text through parsing to the written JSON, the space ask derived
 * from it, and the parsing of a reattach sequence number. Expected JSON is compared as exact text,
 * so key order and omitted members count as much as values.
 */
#include "chat/commands/chat_turn_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json/writer.hpp"
#include "chat/commands/chat_stream_command.hpp"

namespace tessary::chat {
namespace {

// Returns a parse failure as text, so a failed comparison shows the reader's message.
std::string written(std::string_view body_text) {
  auto body = json::read_record<ChatTurnBody>(body_text);
  if (!body) return "error: " + body.error().message;
  return json::to_json(chat_turn_body_write(*body));
}

TEST(ChatTurnBodyWrite, SortsKeysAndLeavesAbsentFieldsOut) {
  EXPECT_EQ(written(R"({"text":"hi","conversationId":"c","typedInComposer":false,"model":null})"),
            R"({"conversationId":"c","mentions":[],"text":"hi"})");
  // False booleans other than `typedInComposer` survive, nested receipt keys come out sorted, and
  // `spaceAsk` and the unknown key vanish.
  EXPECT_EQ(written(R"({"text":"hi","conversationId":"c","typedInComposer":true,"fullRun":false,
                       "enableThinking":false,"mentions":["m"],"maskingReceipt":{"b":1,"a":2},
                       "attachments":[1,"x"],"threadKey":"t","spaceAsk":{"title":"T"},
                       "unknown":5})"),
            R"({"attachments":[1,"x"],"conversationId":"c","enableThinking":false,)"
            R"("fullRun":false,"maskingReceipt":{"a":2,"b":1},"mentions":["m"],"text":"hi",)"
            R"("threadKey":"t","typedInComposer":true})");
}

// The cases cover a missing required field, a null `mentions`, a repeated key and values of the
// wrong type, including inside the array.
TEST(ChatTurnBodyRead, RefusesWhatTheTurnCannotCarry) {
  for (std::string_view text : {
           R"({"conversationId":"c"})",
           R"({"text":"hi"})",
           R"({"text":"hi","conversationId":"c","mentions":null})",
           R"({"text":"hi","conversationId":"c","text":"again"})",
           R"({"text":"hi","conversationId":"c","fullRun":"yes"})",
           R"({"text":"hi","conversationId":7})",
           R"({"text":"hi","conversationId":"c","mentions":[1]})",
       }) {
    EXPECT_FALSE(json::read_record<ChatTurnBody>(text).has_value()) << text;
  }
}

TEST(SpaceAskRequest, NeedsBothTheTargetAndTheSpace) {
  auto body = json::read_record<ChatTurnBody>(
      R"({"text":"hi","conversationId":"c","spaceAsk":{"channelId":"ch"}})");
  ASSERT_TRUE(body);
  EXPECT_FALSE(space_ask_request(*body).has_value());

  // An empty `spaceAsk` object still counts as present, so a request is built with a null channel
  // and no title.
  body = json::read_record<ChatTurnBody>(
      R"({"text":"hi","conversationId":"c","spaceId":"s 1/x","mentions":["m"],
          "typedInComposer":true,"idempotencyKey":"k","spaceAsk":{}})");
  ASSERT_TRUE(body);
  auto request = space_ask_request(*body);
  ASSERT_TRUE(request);
  // The space becomes %20 and the slash %2F, which keeps the id within one path segment.
  EXPECT_EQ(request->path, "/v2/spaces/s%201%2Fx/asks");
  EXPECT_EQ(json::to_json(request->body), R"({"channelId":null,"idempotencyKey":"k","text":"hi"})");
}

// The largest accepted value is 2^64 - 1; one more yields nothing instead of wrapping to 0. A
// leading plus is accepted, while a minus, a leading space or a stray letter voids the whole id.
TEST(ReattachAfterSeq, ReadsAnUnsignedDecimalOrNothing) {
  const struct {
    std::optional<std::string> id;
    std::optional<std::uint64_t> seq;
  } kCases[] = {
      {"41", 41},
      {"+41", 41},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"4a1", std::nullopt},
      {"-41", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 41", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(reattach_after_seq(c.id), c.seq) << c.id.value_or("none");
}

}  // namespace
}  // namespace tessary::chat
