/*
 * Sends one attached file to the service and turns the stored record into the command's answer.
 * The upload is decoded first, then base address, token and client are taken from the gateway
 * state, and only then is the request built and sent. A step that fails ends the coroutine with a
 * gateway failure, so a malformed upload or an uninitialized gateway sends nothing.
 */
#include "chat/commands/chat_upload_attachment.hpp"

#include <utility>
#include <vector>

#include "base/json/writer.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "gateway/api_request.hpp"
#include "gateway/request_headers.hpp"
#include "gateway/upload.hpp"
#include "uploads/send/send_with_stall_watchdog.hpp"

namespace tessary::chat {

std::string attachment_upload_result_write(const AttachmentUploadResult& result) {
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("id"), result.id);
  json::write_string(object.key("filename"), result.filename);
  json::write_string(object.key("contentType"), result.content_type);
  if (result.size_bytes) json::write_u64(object.key("sizeBytes"), *result.size_bytes);
  json::write_string(object.key("r2Key"), result.r2_key);
  object.close();
  return out;
}

boost::asio::awaitable<shell::Outcome> chat_upload_attachment(
    shell::Payload body, shell::Headers headers, std::shared_ptr<gateway::GatewayState> state) {
  auto upload = gateway::upload_decode<AttachmentUploadMeta>(body, headers);
  if (!upload) co_return gateway::gateway_failure(upload.error());
  // Lets go of the payload before the first wait; from here on only the decoded upload is read.
  body = shell::Payload();

  auto snapshot = co_await gateway::gateway_api_stream_snapshot(*state);
  if (!snapshot || !snapshot->client) {
    co_return gateway::gateway_failure(gateway::GatewayError::not_initialized());
  }
  const AttachmentUploadMeta& meta = upload->meta;
  net::http::Request request;
  request.method = "PUT";
  // Both values are percent-encoded so that they stay inside their own query key: "c 1&x=y"
  // becomes "c%201%26x%3Dy".
  request.url = snapshot->base + "/v2/chat/attachments/stream?conversationId=" +
                text::url_path_segment_encode(meta.conversation_id) +
                "&filename=" + text::url_path_segment_encode(meta.filename);
  request = gateway::bearer_auth_apply(std::move(request), snapshot->token);
  request = gateway::request_header_set(std::move(request), "content-type", meta.content_type);
  // Called last, so the hook gets the request with its address and headers already set.
  if (state->injection().on_request) state->injection().on_request(request);

  std::vector<std::uint8_t> bytes(std::move(upload->bytes));
  auto sent = co_await uploads::send::send_with_stall_watchdog(
      *snapshot->client, std::move(request), std::move(bytes), async::system_clock());
  if (!sent) co_return gateway::gateway_failure(sent.error());
  // A 204 passes this check but fails as a serialization error below, since its empty body holds
  // no record.
  if (sent->status < 200 || sent->status > 299) {
    co_return gateway::gateway_failure(
        gateway::GatewayError::http(sent->status, text::utf8_lossy(sent->body)));
  }
  // The record is parsed and written anew rather than passed through, which drops unknown keys and
  // fixes the key order.
  auto result = json::read_record<AttachmentUploadResult>(sent->body);
  if (!result) {
    co_return gateway::gateway_failure(gateway::command_error_serialization(result.error()));
  }
  co_return shell::Answer::raw_json(attachment_upload_result_write(*result));
}

}  // namespace tessary::chat
