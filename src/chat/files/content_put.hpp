#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/command_result.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"

// New versions of documents sent back to the service: edited artifact content and reviewed Word
// documents, each one PUT of the raw IPC body with its ids in the "x-tessary-upload" header. The
// service's 2xx JSON answer is the reply, unchanged.
namespace tessary::chat::files {

struct ArtifactContentMeta {
  std::string file_id;
  std::string base_file_id;
};

struct DocxReviewedMeta {
  std::string conversation_id;
  std::string file_id;
  std::string base_file_id;
};

inline constexpr std::string_view kPdfType = "application/pdf";

// "application/pdf" for a body that starts with "%PDF-", the Word type otherwise.
std::string_view artifact_content_type(std::span<const std::uint8_t> body);

boost::asio::awaitable<shell::Outcome> artifact_put_content(
    shell::Payload body, shell::Headers headers, std::shared_ptr<gateway::GatewayState> state);
boost::asio::awaitable<shell::Outcome> chat_put_docx_reviewed(
    shell::Payload body, shell::Headers headers, std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::chat::files

template <>
struct tessary::json::RecordTraits<tessary::chat::files::ArtifactContentMeta> {
  using M = tessary::chat::files::ArtifactContentMeta;
  static constexpr std::string_view kName = "ArtifactContentMeta";
  static constexpr auto kFields =
      std::make_tuple(field("fileId", &M::file_id), field("baseFileId", &M::base_file_id));
};

template <>
struct tessary::json::RecordTraits<tessary::chat::files::DocxReviewedMeta> {
  using M = tessary::chat::files::DocxReviewedMeta;
  static constexpr std::string_view kName = "DocxReviewedMeta";
  static constexpr auto kFields =
      std::make_tuple(field("conversationId", &M::conversation_id), field("fileId", &M::file_id),
                      field("baseFileId", &M::base_file_id));
};
