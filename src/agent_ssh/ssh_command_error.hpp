#pragma once

#include <cstdint>
#include <string>

#include "gateway/gateway_error.hpp"

namespace tessary::agent_ssh {

// The error of the agent SSH commands; the page tells them apart by "kind".
struct SshCommandError {
  enum class Kind { kNetwork, kHttp, kLocal };
  Kind kind = Kind::kLocal;
  std::string message{};     // network, local
  std::uint16_t status = 0;  // http
  std::string body{};        // http

  static SshCommandError local(std::string message) {
    return {Kind::kLocal, std::move(message), 0, {}};
  }
  friend bool operator==(const SshCommandError&, const SshCommandError&) = default;
};

// {"kind":"network","message"}, {"kind":"http","status","body"} or {"kind":"local","message"}.
std::string ssh_command_error_serialize(const SshCommandError& error);

// An HTTP status keeps its status and body; every other failure is network with the gateway
// error's display text.
SshCommandError ssh_error_from_gateway(const gateway::GatewayError& error);

}  // namespace tessary::agent_ssh
