/*
 * Builds the three preset client configurations, for ordinary requests, event streams and image
 * fetches. Each function starts from a default ClientProfile and sets limits, pool, versions,
 * redirects and keepalive; what it leaves alone, such as headers and proxy, keeps the struct's
 * default.
 */
#include "net/http/client_profile.hpp"

#include <utility>

namespace tessary::net::http {

using std::chrono::seconds;

ClientProfile request_client_profile() {
  ClientProfile profile;
  profile.connect_limit = seconds(10);
  profile.read_limit = seconds(120);
  profile.overall_limit = std::nullopt;
  profile.idle_per_host = 8;
  profile.idle_close_after = seconds(90);
  profile.versions = HttpVersions::kHttp2AndHttp11;
  profile.redirects = RedirectPolicy::follow(10);
  profile.keepalive_idle = seconds(15);
  profile.keepalive_interval = seconds(15);
  return profile;
}

ClientProfile stream_client_profile() {
  ClientProfile profile;
  profile.connect_limit = seconds(10);
  // An event stream may rightly stay silent for long, so a gap is no failure here; the TCP
  // keepalive below still probes an idle peer.
  profile.read_limit = std::nullopt;
  profile.overall_limit = std::nullopt;
  profile.idle_per_host = 16;
  profile.idle_close_after = seconds(20);
  profile.versions = HttpVersions::kHttp11Only;
  profile.redirects = RedirectPolicy::none();
  profile.keepalive_idle = seconds(30);
  profile.keepalive_interval = seconds(15);
  return profile;
}

ClientProfile image_client_profile(RedirectCallback redirects) {
  ClientProfile profile;
  profile.connect_limit = seconds(10);
  profile.read_limit = std::nullopt;
  profile.overall_limit = std::nullopt;
  profile.idle_per_host = 8;
  profile.idle_close_after = seconds(90);
  profile.versions = HttpVersions::kHttp2AndHttp11;
  // Whatever the callback captures by reference must outlive the clients made from this profile.
  profile.redirects = RedirectPolicy::custom(std::move(redirects));
  profile.keepalive_idle = seconds(15);
  profile.keepalive_interval = seconds(15);
  return profile;
}

}  // namespace tessary::net::http
