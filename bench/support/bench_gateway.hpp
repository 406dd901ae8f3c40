#pragma once

#include <cstdint>
#include <string>

#include "config/deployment.hpp"
#include "gateway/gateway_state.hpp"
#include "support/fake_service/fake_service.hpp"

// A gateway pointed at a TLS fake service, as the benchmarks that go through the service set it up.
namespace tessary::bench {

// "https://{api host}:{port}".
inline std::string api_origin(std::uint16_t port) {
  return "https://" + std::string(config::kApiHost) + ":" + std::to_string(port);
}

// Every client trusts the service's CA; the api and auth hosts on its port reach 127.0.0.1.
inline gateway::ClientInjection fake_service_injection(const test::FakeService& service) {
  gateway::ClientInjection injection;
  injection.clients.ca_pem = service.ca_pem();
  for (auto host : {config::kApiHost, config::kAuthHost}) {
    injection.clients.connect_to.push_back(
        {std::string(host), service.port(), "127.0.0.1", service.port()});
  }
  return injection;
}

// The gateway_init arguments naming both origins on `port`.
inline std::string gateway_init_args(std::uint16_t port) {
  return R"({"authUrl":"https://)" + std::string(config::kAuthHost) + ":" + std::to_string(port) +
         R"(","apiUrl":")" + api_origin(port) + R"("})";
}

}  // namespace tessary::bench
