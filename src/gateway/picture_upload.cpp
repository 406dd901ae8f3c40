/*
 * Turns a picture and its metadata into a one-part multipart POST and hands back the service's
 * JSON reply. The three commands differ only in their metadata type and in the path they build
 * from it; the shared coroutine does the rest. It decodes the upload, takes the endpoint snapshot,
 * checks the media type, builds the form and sends, and the first failing step decides the error.
 */
#include "gateway/picture_upload.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "base/text/percent.hpp"
#include "crypto/random.hpp"
#include "gateway/api_request.hpp"
#include "gateway/request_headers.hpp"
#include "gateway/upload.hpp"
#include "net/http/multipart.hpp"

namespace tessary::gateway {
namespace {

// The shared procedure once the metadata has been read: `path` is built from it under the locks.
template <class Meta, class PathOf>
boost::asio::awaitable<shell::Outcome> picture_upload(const shell::Payload& body,
                                                      const shell::Headers& headers,
                                                      const GatewayState& state, PathOf path_of) {
  // Comes before the snapshot, so a malformed upload is reported even when the gateway is not
  // initialized.
  auto upload = upload_decode<Meta>(body, headers);
  if (!upload) co_return gateway_failure(upload.error());
  // One snapshot serves both reads of the endpoints: configured endpoints are never cleared.
  auto snapshot = co_await gateway_api_snapshot(state);
  if (!snapshot) co_return gateway_failure(GatewayError::not_initialized());
  const std::string url = snapshot->base + path_of(upload->meta);
  const auto& type = upload->meta.content_type;
  // Checked before the type is written into the part's header, where a line break would start a
  // header of its own.
  if (auto problem = net::http::media_type_problem(type)) {
    co_return gateway_failure(
        GatewayError::invalid_argument("invalid content type '" + type + "': " + *problem));
  }
  // A view into the upload, not a copy; it must not be used once the bytes are released below.
  const std::string_view bytes(reinterpret_cast<const char*>(upload->bytes.data()),
                               upload->bytes.size());
  // The token source is passed as a function because a new boundary is drawn when one occurs in
  // the picture.
  auto form = net::http::multipart_form_file("file", upload->meta.filename, type, bytes,
                                             crypto::random_hex_token_16);
  // The form holds its own copy by now. Swapping with an empty temporary gives the memory back
  // before the send, which clear() need not do.
  shell::Bytes().swap(upload->bytes);

  net::http::Request request;
  request.method = "POST";
  request.url = url;
  request = request_header_set(std::move(request), "content-type", form.content_type);
  request.body = std::move(form.body);
  auto response = co_await api_send(state, *snapshot, std::move(request));
  if (!response) co_return gateway_failure(response.error());
  co_return co_await single_json_reply(std::move(*response));
}

}  // namespace

// The parameters are taken by value so that they live in this coroutine's frame while the shared
// one works on references to them.
boost::asio::awaitable<shell::Outcome> agent_upload_avatar_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state) {
  co_return co_await picture_upload<AgentAvatarMeta>(
      body, headers, *state, [](const AgentAvatarMeta& meta) {
        // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb" and cannot add a
        // level.
        return "/v2/agents/" + text::url_path_segment_encode(meta.agent_id) + "/avatar";
      });
}

boost::asio::awaitable<shell::Outcome> org_upload_logo_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state) {
  co_return co_await picture_upload<OrgLogoMeta>(
      body, headers, *state, [](const OrgLogoMeta& meta) {
        return "/v2/orgs/" + text::url_path_segment_encode(meta.org_id) + "/logo";
      });
}

boost::asio::awaitable<shell::Outcome> members_upload_avatar_command(
    shell::Payload body, shell::Headers headers, std::shared_ptr<GatewayState> state) {
  co_return co_await picture_upload<AvatarMeta>(body, headers, *state, [](const AvatarMeta&) {
    return std::string("/v2/members/me/avatar");
  });
}

}  // namespace tessary::gateway
