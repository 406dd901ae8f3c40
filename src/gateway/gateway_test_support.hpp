#pragma once

// Test-only: a gateway wired into a small application whose "main" and "source" pages may call
// the gateway's commands, with every client pointed at a fake service over TLS.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_clients.hpp"
#include "gateway/gateway_state.hpp"
#include "lib/dispatcher.hpp"
#include "shell/test_app.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::gateway::testing {

inline constexpr std::string_view kMainWindow[] = {"main", "source"};
inline const shell::Grant kMainGrant[] = {{shell::ExecutionContext::kLocal, kMainWindow, {}}};
inline const shell::AclEntry kGatewayCommands[] = {
    {"gateway_get_base_urls", kMainGrant},
    {"gateway_init", kMainGrant},
    {"gateway_request", kMainGrant},
    {"gateway_set_auth", kMainGrant},
};

// Every service and blob host name, for the test certificate.
inline std::vector<std::string> service_host_names() {
  std::vector<std::string> names;
  for (auto host : config::kGatewayHosts) names.emplace_back(host);
  for (auto host : config::kImageHosts) names.emplace_back(host);
  return names;
}

// A TLS fake service whose certificate names every service host.
inline std::unique_ptr<test::FakeService> start_service(
    std::optional<test::TestPki> pki = std::nullopt) {
  test::FakeServiceOptions options;
  options.tls = true;
  options.extra_names = service_host_names();
  options.pki = std::move(pki);
  auto service = test::FakeService::start(std::move(options));
  if (!service) {
    ADD_FAILURE() << "the fake service did not start: " << service.error();
    return nullptr;
  }
  return std::move(*service);
}

// Trusts the service's CA and sends every service host, on each of the ports, to 127.0.0.1.
inline net::http::ClientInjections injections_for(const std::string& ca_pem,
                                                  const std::vector<std::uint16_t>& ports) {
  net::http::ClientInjections injections;
  injections.ca_pem = ca_pem;
  for (const auto& host : service_host_names()) {
    for (std::uint16_t port : ports)
      injections.connect_to.push_back({host, port, "127.0.0.1", port});
  }
  return injections;
}

inline std::string json_quote(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// "https://{host}:{port}".
inline std::string origin(std::string_view host, std::uint16_t port) {
  return "https://" + std::string(host) + ":" + std::to_string(port);
}

// One process's gateway: its runtime, state, command dispatcher and a page to call from. `acl`
// and `add` let a subsystem's tests allow its own commands and add its states and hooks.
class GatewayApp {
 public:
  explicit GatewayApp(ClientInjection injection,
                      std::span<const shell::AclEntry> acl = kGatewayCommands,
                      const std::function<void(shell::Builder&)>& add = {}) {
    auto image = image_client_build(runtime_.executor(), injection.clients);
    EXPECT_TRUE(image.has_value());
    state_ = std::make_shared<GatewayState>(
        runtime_.executor(), image ? std::move(*image) : nullptr, std::move(injection));
    shell::Builder builder;
    builder.manage(state_);
    if (add) add(builder);
    dispatcher_.install(builder);
    shell::Context context = shell::testing::test_context({"main", "source"});
    context.acl = {acl, {}, {}};
    app_.emplace(std::move(builder), std::move(context));
    app_->start();
  }
  ~GatewayApp() {
    app_.reset();
    state_.reset();
  }
  GatewayApp(const GatewayApp&) = delete;
  GatewayApp& operator=(const GatewayApp&) = delete;

  shell::InvokeResponse call(std::string command, std::string json = "{}") {
    return app_->call("main", std::move(command), std::move(json));
  }
  std::shared_ptr<shell::headless::HeadlessPage> page(std::string_view label) {
    return app_->page(label);
  }
  // gateway_init with both origins on `port`, the api one under `api_host`.
  shell::InvokeResponse init(std::uint16_t port,
                             std::optional<std::string> device_id = std::nullopt) {
    std::string args = R"({"authUrl":")" + origin(config::kAuthHost, port) + R"(","apiUrl":")" +
                       origin(config::kApiHost, port) + "\"";
    if (device_id) args += R"(,"deviceId":)" + json_quote(*device_id);
    return call("gateway_init", args + "}");
  }

  async::Runtime& runtime() { return runtime_; }
  GatewayState& state() { return *state_; }
  shell::App& app() { return app_->app(); }

 private:
  async::Runtime runtime_{2, 1};
  lib::Dispatcher dispatcher_{lib::command_table(), runtime_};
  std::shared_ptr<GatewayState> state_;
  std::optional<shell::testing::TestApp> app_;
};

}  // namespace tessary::gateway::testing
