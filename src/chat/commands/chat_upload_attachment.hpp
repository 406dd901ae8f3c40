#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/command_result.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"

namespace tessary::chat {

// The "x-tessary-upload" record of an attachment.
struct AttachmentUploadMeta {
  std::string conversation_id;
  std::string filename;
  std::string content_type;
};

// The service's record of the stored attachment.
struct AttachmentUploadResult {
  std::string id;
  std::string filename;
  std::string content_type;
  std::optional<std::uint64_t> size_bytes;
  std::string r2_key;
};

// {"id","filename","contentType","sizeBytes","r2Key"} in that order; sizeBytes left out when
// the service gave none.
std::string attachment_upload_result_write(const AttachmentUploadResult& result);

// One attached file in one streamed PUT under the stall watchdog: raw body = the bytes,
// "x-tessary-upload" = AttachmentUploadMeta. No job, no retry, no progress: a sign-out while it
// travels does not stop it, the token having been copied before the send.
boost::asio::awaitable<shell::Outcome> chat_upload_attachment(
    shell::Payload body, shell::Headers headers, std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::chat

template <>
struct tessary::json::RecordTraits<tessary::chat::AttachmentUploadMeta> {
  using T = tessary::chat::AttachmentUploadMeta;
  static constexpr std::string_view kName = "UploadMeta";
  static constexpr auto kFields =
      std::make_tuple(field("conversationId", &T::conversation_id), field("filename", &T::filename),
                      field("contentType", &T::content_type));
};

template <>
struct tessary::json::RecordTraits<tessary::chat::AttachmentUploadResult> {
  using T = tessary::chat::AttachmentUploadResult;
  static constexpr std::string_view kName = "AttachmentUploadResult";
  static constexpr auto kFields = std::make_tuple(
      field("id", &T::id), field("filename", &T::filename), field("contentType", &T::content_type),
      field("sizeBytes", &T::size_bytes), field("r2Key", &T::r2_key));
};
