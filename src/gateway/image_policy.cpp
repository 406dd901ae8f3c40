/*
 * Decides which image URLs may be fetched and whether a redirect met on the way is followed,
 * returned as the answer or failed.
 */
#include "gateway/image_policy.hpp"

#include <algorithm>
#include <string_view>

#include "config/deployment.hpp"

namespace tessary::gateway {

bool image_host_allowed(const net::Url& url) {
  if (url.scheme != "https" || !url.host) return false;
  const auto& allowed = config::kImageHosts;
  return std::ranges::find(allowed, std::string_view(*url.host)) != allowed.end();
}

net::http::RedirectDecision image_redirect_policy(const net::http::RedirectAttempt& attempt) {
  // The URLs requested so far are the first one plus every redirect already followed.
  const std::size_t requested = attempt.followed + 1;
  // The count is checked before the target. With two redirects followed, requested is 3 and the
  // next may go on; with three it is 4 and fails even for an allowed host.
  if (requested > kImageMaxRedirects) {
    return net::http::RedirectDecision::fail("too many redirects");
  }
  const auto target = net::Url::parse(attempt.to);
  if (target && image_host_allowed(*target)) return net::http::RedirectDecision::follow();
  return net::http::RedirectDecision::stop();
}

}  // namespace tessary::gateway
