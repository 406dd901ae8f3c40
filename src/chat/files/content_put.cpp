/*
 * Sends edited documents back to the service. Both commands decode the upload into ids and bytes,
 * build the address from the encoded ids and pass everything to one shared PUT. They differ in the
 * address and in the content type: an artifact's is read off its first bytes, a reviewed
 * document's is fixed. A failed decode is answered before the gateway state is looked at.
 */
#include "chat/files/content_put.hpp"

#include <algorithm>
#include <utility>

#include "base/text/percent.hpp"
#include "gateway/agent_computer.hpp"
#include "gateway/api_request.hpp"
#include "gateway/request_headers.hpp"
#include "gateway/upload.hpp"

namespace tessary::chat::files {
namespace {

using text::url_path_segment_encode;

// The leading bytes by which a PDF is told from a Word document.
constexpr std::string_view kPdfMagic = "%PDF-";

// PUTs the bytes to {api}{path} with `content_type`; the 2xx JSON answer as it is.
boost::asio::awaitable<shell::Outcome> put_document(const gateway::GatewayState& state,
                                                    std::string path, std::string_view content_type,
                                                    shell::Bytes bytes) {
  auto snapshot = co_await gateway::gateway_api_snapshot(state);
  if (!snapshot) co_return gateway::gateway_failure(gateway::GatewayError::not_initialized());
  net::http::Request request;
  request.method = "PUT";
  request.url = snapshot->base + path;
  // `content_type` is a view that is read after a wait, so it must outlive the caller's
  // suspension; the callers here pass constants.
  request = gateway::request_header_set(std::move(request), "content-type", content_type);
  request.body = gateway::bytes_body(std::move(bytes));
  auto response = co_await gateway::api_send(state, *snapshot, std::move(request));
  // No response at all ends here; a response that did arrive is judged by single_json_reply.
  if (!response) co_return gateway::gateway_failure(response.error());
  co_return co_await gateway::single_json_reply(std::move(*response));
}

}  // namespace

std::string_view artifact_content_type(std::span<const std::uint8_t> body) {
  // The length is capped so that a short body is not read past its end. A body of "%PD" gives a
  // three-byte head, which is not equal to the magic, so it takes the Word type, as does an empty
  // body.
  const std::string_view head(reinterpret_cast<const char*>(body.data()),
                              std::min(body.size(), kPdfMagic.size()));
  return head == kPdfMagic ? kPdfType : gateway::kWordDocumentType;
}

boost::asio::awaitable<shell::Outcome> artifact_put_content(
    shell::Payload body, shell::Headers headers, std::shared_ptr<gateway::GatewayState> state) {
  auto upload = gateway::upload_decode<ArtifactContentMeta>(body, headers);
  if (!upload) co_return gateway::gateway_failure(upload.error());
  // Must be settled before the bytes are moved into the PUT below.
  const std::string_view type = artifact_content_type(upload->bytes);
  // The ids "f" and "b" give "/v2/artifacts/f/content?baseFileId=b".
  std::string path = "/v2/artifacts/" + url_path_segment_encode(upload->meta.file_id) +
                     "/content?baseFileId=" + url_path_segment_encode(upload->meta.base_file_id);
  co_return co_await put_document(*state, std::move(path), type, std::move(upload->bytes));
}

boost::asio::awaitable<shell::Outcome> chat_put_docx_reviewed(
    shell::Payload body, shell::Headers headers, std::shared_ptr<gateway::GatewayState> state) {
  auto upload = gateway::upload_decode<DocxReviewedMeta>(body, headers);
  if (!upload) co_return gateway::gateway_failure(upload.error());
  // The ids "c", "f" and "b" give "/v2/conversations/c/files/f/docx/reviewed?baseFileId=b".
  std::string path =
      "/v2/conversations/" + url_path_segment_encode(upload->meta.conversation_id) + "/files/" +
      url_path_segment_encode(upload->meta.file_id) +
      "/docx/reviewed?baseFileId=" + url_path_segment_encode(upload->meta.base_file_id);
  // The type is sent as Word whatever the bytes are; they are not examined here.
  co_return co_await put_document(*state, std::move(path), gateway::kWordDocumentType,
                                  std::move(upload->bytes));
}

}  // namespace tessary::chat::files
