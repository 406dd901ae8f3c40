#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent_ssh/proxy/proxy_text.hpp"
#include "agent_ssh/proxy_token.hpp"
#include "net/websocket/client.hpp"
#include "platform/machine_id.hpp"

// The ssh-proxy mode: `<program> ssh-proxy --agent A --key K` pipes standard input and output
// through a WebSocket to the agent's computer, with the proxy token that set-up sealed here.
namespace tessary::agent_ssh {

inline constexpr std::size_t kProxyReadSize = 32'768;
inline constexpr std::size_t kProxyMessageLimit = 1'048'576;

struct ProxyArgs {
  std::string agent_id;
  std::string key_id;
};

// The arguments after the program name and "ssh-proxy", or the message that follows
// "Tessary ssh-proxy: ".
std::expected<ProxyArgs, std::string> parse_proxy_args(std::span<const char* const> args);

// A token record: four string members in any order, unknown ones ignored; none when one is
// missing, repeated or not a string, or when anything but white space follows the object.
std::optional<ProxySecret> read_proxy_secret(std::string_view plaintext);

// What the mode reaches outside the command line. The process's own in the executable.
struct ProxyEnvironment {
  std::optional<std::filesystem::path> home;
  const platform::MachineIdSource* machine_id = nullptr;
  net::websocket::ClientInjections injections{};
  int input_fd = 0;
  int output_fd = 1;
};

// The token of the key, opened with this machine's key and checked against both ids; the
// plaintext is wiped whatever happens. None for every failure.
std::optional<ProxySecret> load_proxy_secret(const std::filesystem::path& home,
                                             const ProxyArgs& args,
                                             const token_store::SessionKey& key);

// One session: the address rule, the upgrade with the bearer token, then both directions until
// the socket side ends, or until 2 s after the end of input.
// Awaited on a Runtime's workers: the connection and both directions run on an io_context of
// their own, run by one thread of the runtime's long lane for the session's length.
boost::asio::awaitable<ProxyOutcome> ssh_proxy_session(int input_fd, int output_fd,
                                                       std::string connect_url, SecretString token,
                                                       net::websocket::ClientInjections injections);

// The whole mode on `args` (the full command line, program name first) and `env`; prints at most
// one line on standard error and returns the exit code.
int ssh_proxy_run(std::span<const char* const> args, const ProxyEnvironment& env);

// The mode with the process's home folder, machine id and standard handles.
int ssh_proxy_main(std::span<const char* const> args);

}  // namespace tessary::agent_ssh
