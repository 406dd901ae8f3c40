#pragma once

#include <string>
#include <string_view>

#include <curl/curl.h>

#include "bench/support/bench_gateway.hpp"
#include "config/deployment.hpp"
#include "support/fake_service/fake_service.hpp"

// The libcurl baselines of the benchmarks that go through the fake service.
namespace tessary::bench {

// Aims `easy` at `path` on the fake service's api host: that host on the service's port reaches
// 127.0.0.1, the service's CA is trusted (copied into the handle) and no proxy is used. Returns
// the handle's connect-to list; free it with curl_slist_free_all after the handle's last use.
inline curl_slist* fake_service_curl_aim(CURL* easy, const test::FakeService& service,
                                         std::string_view path) {
  const std::string url = api_origin(service.port()) + std::string(path);
  const std::string port = std::to_string(service.port());
  std::string mapping(config::kApiHost);
  mapping.append(":").append(port).append(":127.0.0.1:").append(port);
  curl_slist* connect_to = curl_slist_append(nullptr, mapping.c_str());
  curl_blob ca{const_cast<char*>(service.ca_pem().data()), service.ca_pem().size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  return connect_to;
}

}  // namespace tessary::bench
