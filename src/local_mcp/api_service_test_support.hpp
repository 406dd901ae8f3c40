#pragma once

// Test-only: the fake service over TLS in the place of the service's api host, with a gateway
// pointed at it.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_clients.hpp"
#include "gateway/gateway_state.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::local_mcp::testing {

// Starts the fake service and sends the gateway's auth and api endpoints to it, under the api
// host's own name and trusted through the fake's CA; none (with a test failure) when it fails.
inline std::unique_ptr<test::FakeService> api_service_start(async::Runtime& runtime,
                                                            gateway::GatewayState& gateway) {
  test::FakeServiceOptions options;
  options.tls = true;
  options.extra_names = {std::string(config::kApiHost)};
  auto started = test::FakeService::start(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  std::unique_ptr<test::FakeService> service = std::move(*started);
  net::http::ClientInjections injections;
  injections.ca_pem = service->ca_pem();
  injections.connect_to.push_back(
      {std::string(config::kApiHost), service->port(), "127.0.0.1", service->port()});
  auto endpoint = gateway::gateway_clients_build(
      runtime.executor(), injections,
      "https://" + std::string(config::kApiHost) + ":" + std::to_string(service->port()),
      std::nullopt);
  EXPECT_TRUE(endpoint.has_value());
  if (endpoint) {
    runtime.block_on([](gateway::GatewayState& state,
                        gateway::GatewayEndpoint api) -> boost::asio::awaitable<void> {
      auto slot = co_await state.endpoints->write();
      *slot = gateway::GatewayEndpoints{api, api};
    }(gateway, std::move(*endpoint)));
  }
  return service;
}

}  // namespace tessary::local_mcp::testing
