/*
 * Turns the errors of the agent SSH commands into the JSON text that a command fails with, and
 * folds gateway errors into the same type. The kind decides which members are written, so a reader
 * has to look at "kind" before it expects a message or a status.
 */
#include "agent_ssh/ssh_command_error.hpp"

#include "base/json/writer.hpp"

namespace tessary::agent_ssh {

std::string ssh_command_error_serialize(const SshCommandError& error) {
  std::string out;
  json::ObjectWriter object(out);
  switch (error.kind) {
    case SshCommandError::Kind::kNetwork:
      json::write_string(object.key("kind"), "network");
      json::write_string(object.key("message"), error.message);
      break;
    case SshCommandError::Kind::kHttp:
      json::write_string(object.key("kind"), "http");
      json::write_u64(object.key("status"), error.status);
      json::write_string(object.key("body"), error.body);
      break;
    case SshCommandError::Kind::kLocal:
      json::write_string(object.key("kind"), "local");
      json::write_string(object.key("message"), error.message);
      break;
  }
  object.close();
  return out;
}

SshCommandError ssh_error_from_gateway(const gateway::GatewayError& error) {
  if (error.kind == gateway::GatewayError::Kind::kHttp) {
    // The message stays empty because the serialiser leaves it out for http.
    return {SshCommandError::Kind::kHttp, {}, error.status, error.body};
  }
  return {SshCommandError::Kind::kNetwork, gateway::gateway_error_display(error), 0, {}};
}

}  // namespace tessary::agent_ssh
