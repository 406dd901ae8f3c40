#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessary::chat {

// Where a turn asked in a space goes on the space's side.
struct SpaceAskTarget {
  std::optional<std::string> channel_id;
  std::optional<std::string> title;
};

// The `body` argument of chat_stream. Every optional field takes null as absent, except
// `mentions`, whose null is refused; unknown keys are ignored.
struct ChatTurnBody {
  std::string text;
  std::string conversation_id;
  std::optional<json::Value> masking_receipt;  // passed on unread
  std::optional<std::string> idempotency_key;
  std::optional<std::string> space_id;
  std::vector<std::string> mentions;
  std::optional<bool> full_run;
  std::optional<std::string> permission_mode;
  std::optional<std::string> model;
  std::optional<bool> enable_thinking;
  std::optional<std::string> thinking_level;
  std::optional<std::vector<json::Value>> attachments;
  std::optional<std::vector<json::Value>> collections;
  std::optional<std::vector<json::Value>> references;
  std::optional<std::string> answered_question_id;
  std::optional<std::string> answer_value;
  std::optional<bool> typed_in_composer;
  std::optional<std::string> thread_key;
  std::optional<SpaceAskTarget> space_ask;
};

// The turn as the turn route takes it: `text`, `conversationId` and `mentions` always,
// `typedInComposer` only when true, every other field only when present, `spaceAsk` never.
// Members are sorted by name, as the Value keeps them.
json::Value chat_turn_body_write(const ChatTurnBody& body);

// The space's ask route, taken only when the body has both `spaceAsk` and `spaceId`.
struct SpaceAskRequest {
  std::string path;  // "/v2/spaces/{spaceId}/asks", the id percent-encoded
  json::Value body;
};

// The turn without `conversationId`, `spaceId`, `mentions` and `typedInComposer`, with
// `channelId` (null when the target has none) and `title` (only when it has one).
std::optional<SpaceAskRequest> space_ask_request(const ChatTurnBody& body);

}  // namespace tessary::chat

template <>
struct tessary::json::RecordTraits<tessary::chat::SpaceAskTarget> {
  using T = tessary::chat::SpaceAskTarget;
  static constexpr std::string_view kName = "SpaceAskTarget";
  static constexpr auto kFields =
      std::make_tuple(field("channelId", &T::channel_id), field("title", &T::title));
};

template <>
struct tessary::json::RecordTraits<tessary::chat::ChatTurnBody> {
  using T = tessary::chat::ChatTurnBody;
  static constexpr std::string_view kName = "ChatTurnBody";
  static constexpr auto kFields = std::make_tuple(
      field("text", &T::text), field("conversationId", &T::conversation_id),
      field("maskingReceipt", &T::masking_receipt), field("idempotencyKey", &T::idempotency_key),
      field("spaceId", &T::space_id), field_or_default("mentions", &T::mentions),
      field("fullRun", &T::full_run), field("permissionMode", &T::permission_mode),
      field("model", &T::model), field("enableThinking", &T::enable_thinking),
      field("thinkingLevel", &T::thinking_level), field("attachments", &T::attachments),
      field("collections", &T::collections), field("references", &T::references),
      field("answeredQuestionId", &T::answered_question_id), field("answerValue", &T::answer_value),
      field("typedInComposer", &T::typed_in_composer), field("threadKey", &T::thread_key),
      field("spaceAsk", &T::space_ask));
};
