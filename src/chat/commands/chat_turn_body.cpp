/*
 * Turns a parsed chat turn into the JSON its route takes. The space variant starts from that same
 * JSON, removes what the ask route does not take and adds the target's members, so a field added
 * to the general writer also reaches space asks unless erased there.
 */
#include "chat/commands/chat_turn_body.hpp"

#include "base/text/percent.hpp"

namespace tessary::chat {
namespace {

// Tests presence, not truth: a `full_run` of false is still written as false.
template <typename T>
void put_present(json::Value& out, const char* key, const std::optional<T>& field) {
  if (field) out[key] = *field;
}

}  // namespace

json::Value chat_turn_body_write(const ChatTurnBody& body) {
  json::Value out = json::Value::object();
  out["text"] = body.text;
  out["conversationId"] = body.conversation_id;
  put_present(out, "maskingReceipt", body.masking_receipt);
  put_present(out, "idempotencyKey", body.idempotency_key);
  put_present(out, "spaceId", body.space_id);
  out["mentions"] = body.mentions;
  put_present(out, "fullRun", body.full_run);
  put_present(out, "permissionMode", body.permission_mode);
  put_present(out, "model", body.model);
  put_present(out, "enableThinking", body.enable_thinking);
  put_present(out, "thinkingLevel", body.thinking_level);
  put_present(out, "attachments", body.attachments);
  put_present(out, "collections", body.collections);
  put_present(out, "references", body.references);
  put_present(out, "answeredQuestionId", body.answered_question_id);
  put_present(out, "answerValue", body.answer_value);
  // Comparing the optional with true leaves the key out for both absent and false.
  if (body.typed_in_composer == true) out["typedInComposer"] = true;
  put_present(out, "threadKey", body.thread_key);
  return out;
}

std::optional<SpaceAskRequest> space_ask_request(const ChatTurnBody& body) {
  if (!body.space_ask || !body.space_id) return std::nullopt;
  json::Value out = chat_turn_body_write(body);
  out.erase("conversationId");
  out.erase("spaceId");
  out.erase("mentions");
  out.erase("typedInComposer");
  // Written even without a channel, as an explicit null, whereas an absent title leaves no key.
  out["channelId"] =
      body.space_ask->channel_id ? json::Value(*body.space_ask->channel_id) : json::Value(nullptr);
  if (body.space_ask->title) out["title"] = *body.space_ask->title;
  return SpaceAskRequest{"/v2/spaces/" + text::url_path_segment_encode(*body.space_id) + "/asks",
                         std::move(out)};
}

}  // namespace tessary::chat
