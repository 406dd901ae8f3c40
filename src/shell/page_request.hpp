#pragma once

#include <span>
#include <string>

#include "shell/backend.hpp"
#include "shell/uri_scheme.hpp"

namespace tessary::shell {

// Answers a page's request as the backends route it: "http://tessary.localhost/..." from the
// application's files, "<scheme>:..." and its "http://<scheme>.localhost/..." form (port 80) to
// the handler of one of `schemes`, anything else to the handler of its own scheme (which the
// shell answers 404 when it has none). A URL without a scheme is answered status 0.
void route_page_request(BackendHost& host, std::span<const std::string> schemes,
                        UriSchemeRequest request, UriSchemeResponder responder);

}  // namespace tessary::shell
