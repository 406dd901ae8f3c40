#pragma once

#include "net/http/redirect_policy.hpp"
#include "net/url/url.hpp"

namespace tessary::gateway {

// Redirects the image client follows before the next one fails with "too many redirects".
inline constexpr std::size_t kImageMaxRedirects = 3;

// An https URL whose host is one of the two image blob hosts, byte for byte. Port, user
// information, path, query and fragment do not matter; an IP address never matches.
bool image_host_allowed(const net::Url& url);

// The image client's redirect policy: fails the 4th redirect with "too many redirects", follows
// a target that image_host_allowed accepts, and otherwise stops so that the redirect reply
// itself is the answer.
net::http::RedirectDecision image_redirect_policy(const net::http::RedirectAttempt& attempt);

}  // namespace tessary::gateway
