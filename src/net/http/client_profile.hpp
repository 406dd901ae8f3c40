#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/http/header.hpp"
#include "net/http/redirect_policy.hpp"

namespace tessary::net::http {

enum class HttpVersions {
  kHttp2AndHttp11,  // HTTP/2 offered through ALPN on TLS, HTTP/1.1 otherwise
  kHttp11Only,
};

// The settings of one client. Each maps to libcurl as noted.
struct ClientProfile {
  std::chrono::milliseconds connect_limit{10'000};  // CURLOPT_CONNECTTIMEOUT_MS (TCP + TLS)
  // The longest wait for the response head, then for each further body piece; restarts on every
  // piece. Enforced by the client's own timer (libcurl has no such option). Unset: no limit.
  std::optional<std::chrono::milliseconds> read_limit{};
  // The whole request, redirects and body included; a request can override it. Unset: none.
  std::optional<std::chrono::milliseconds> overall_limit{};
  // Idle connections kept for reuse. libcurl keeps one cache per multi handle, so this is the
  // cache size (CURLMOPT_MAXCONNECTS): a client talks to one service host, and the per-host cap
  // CURLMOPT_MAX_HOST_CONNECTIONS would limit busy connections instead.
  std::size_t idle_per_host = 8;
  std::chrono::seconds idle_close_after{90};  // CURLOPT_MAXAGE_CONN
  HttpVersions versions = HttpVersions::kHttp2AndHttp11;
  RedirectPolicy redirects = RedirectPolicy::follow();
  std::chrono::seconds keepalive_idle{15};      // CURLOPT_TCP_KEEPIDLE
  std::chrono::seconds keepalive_interval{15};  // CURLOPT_TCP_KEEPINTVL
  std::vector<Header> default_headers{};        // sent first, in order, on every request
  std::string accept = "*/*";                   // sent unless a header gives one
  std::string user_agent{};                     // CURLOPT_USERAGENT when not empty
  // When set, the proxy of every request ("" for none) in place of what libcurl reads from the
  // environment (CURLOPT_PROXY, with CURLOPT_NOPROXY "" so that no host is exempted).
  std::optional<std::string> proxy{};
  // The client carries secrets (a PIN in a request body): every block libcurl frees while it
  // serves this client (its upload and header buffers among them) is zeroed first.
  bool wipe_memory = false;
};

// REST requests: 8 idle, 90 s, 120 s read limit, follows up to 10 redirects, HTTP/2 + 1.1.
ClientProfile request_client_profile();
// Server-sent event streams: 16 idle, 20 s, no read limit, no redirects, HTTP/1.1 only.
ClientProfile stream_client_profile();
// Image fetches: 8 idle, 90 s, no read limit, HTTP/2 + 1.1, redirects decided by `redirects`.
ClientProfile image_client_profile(RedirectCallback redirects);

}  // namespace tessary::net::http
