/*
 * Chooses who answers a page's request: the responder is either answered here with status 0, given
 * the host's asset for the application's own origin, or handed on with the request to the host's
 * handler for a scheme.
 */
#include "shell/page_request.hpp"

#include <algorithm>
#include <utility>

#include "shell/page_url.hpp"

namespace tessary::shell {

void route_page_request(BackendHost& host, std::span<const std::string> schemes,
                        UriSchemeRequest request, UriSchemeResponder responder) {
  constexpr std::string_view kAppOrigin = "http://tessary.localhost";
  constexpr std::string_view kLocalhost = ".localhost";
  const std::string& url = request.url;
  std::size_t colon = url.find(':');
  if (colon == std::string::npos) {
    responder.respond({.status = 0, .headers = {}, .body = {}});
    return;
  }
  std::string scheme = ascii_lower(std::string_view(url).substr(0, colon));
  auto http = parse_http_url(url);
  // Must come before the ".localhost" case, whose suffix this host has too.
  if (http && url_origin(url) == kAppOrigin) {
    responder.respond(asset_response(host.serve_asset(http->target)));
    return;
  }
  // A web engine without custom schemes asks for "http://<scheme>.localhost/..." instead.
  if (http && http->scheme == "http" && http->port == 80 && http->host.ends_with(kLocalhost)) {
    std::string name = http->host.substr(0, http->host.size() - kLocalhost.size());
    if (std::ranges::find(schemes, name) != schemes.end()) scheme = std::move(name);
  }
  host.uri_scheme_request(scheme, std::move(request), std::move(responder));
}

}  // namespace tessary::shell
