/*
 * Supplies the status 500 answer for a dropped responder and turns an optional asset into a
 * complete response, with 404 standing for no asset.
 */
#include "shell/uri_scheme.hpp"

#include <utility>

namespace tessary::shell {
namespace {

UriSchemeResponse dropped_response() { return {.status = 500, .headers = {}, .body = {}}; }

}  // namespace

UriSchemeResponder::UriSchemeResponder(Deliver deliver)
    : once_(std::move(deliver), dropped_response, "a URI scheme response") {}

UriSchemeResponse asset_response(std::optional<AssetResponse> asset) {
  if (!asset) return {.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = {}};
  // The bytes are copied into the body, while the type and the policy are moved out of the
  // by-value argument.
  UriSchemeResponse response{
      .status = 200,
      .headers = {{"Content-Type", std::move(asset->mime_type)}, {"Cache-Control", "no-store"}},
      .body = Bytes(asset->bytes.begin(), asset->bytes.end())};
  // An asset without a policy gets no header at all, not an empty one.
  if (!asset->content_security_policy.empty()) {
    response.headers.push_back(
        {"Content-Security-Policy", std::move(asset->content_security_policy)});
  }
  return response;
}

}  // namespace tessary::shell
