/*
 * Registers SSH keys for agents with the service and keeps the matching files on this computer in
 * step: set-up, status, login-user refresh and removal. The public commands at the end resolve the
 * host with host_for and hand over to the coroutines in the anonymous namespace. Those share the
 * files under the home folder, guarded by ssh_setup_lock(), which is taken for file work and let
 * go before a request is sent. Since the files can change during a request, set-up checks the
 * alias again once the service has answered.
 */
#include "agent_ssh/ssh_commands.hpp"

#include <cstdlib>
#include <vector>

#include "agent_ssh/created_key.hpp"
#include "agent_ssh/files.hpp"
#include "agent_ssh/install.hpp"
#include "agent_ssh/local_status.hpp"
#include "agent_ssh/proxy_token.hpp"
#include "agent_ssh/ssh_command_error.hpp"
#include "agent_ssh/ssh_ids.hpp"
#include "agent_ssh/ssh_keypair.hpp"
#include "base/json/value_wipe.hpp"
#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/zeroize.hpp"
#include "gateway/gateway_call.hpp"
#include "platform/home_folder.hpp"
#include "token_store/machine_guid.hpp"

namespace tessary::agent_ssh {
namespace {

namespace fs = std::filesystem;
using gateway::GatewayHost;

constexpr std::string_view kNotAnAgent = "Not a valid agent.";
constexpr std::string_view kReplyUnusable =
    "The server's answer could not be used. Nothing was changed.";
constexpr std::string_view kNotWrittenNothingChanged =
    "Couldn't write the SSH settings on this computer. Nothing was changed.";
constexpr std::string_view kNotWritten = "Couldn't write the SSH settings on this computer.";
constexpr std::string_view kNotUpdated = "Couldn't update the SSH settings on this computer.";
constexpr std::string_view kNotCleanedUp =
    "Removed, but couldn't clean up the SSH settings on this computer.";
constexpr std::size_t kHostNameLimit = 64;

shell::Outcome failure(const SshCommandError& error) {
  return std::unexpected(ssh_command_error_serialize(error));
}
shell::Outcome local_failure(std::string_view message) {
  return failure(SshCommandError::local(std::string(message)));
}

// No set-up is a successful answer of null, not a failure.
shell::Outcome info_answer(const std::optional<AgentSshInfo>& info) {
  if (!info) return shell::Answer::null();
  return shell::Answer::raw_json(agent_ssh_info_json(*info));
}

AgentSshHost host_for(const shell::App& app) {
  const auto managed = app.state<AgentSshHost>();
  // A copy, so filling in the identifier below leaves the managed host as it was.
  AgentSshHost host = managed ? *managed : AgentSshHost::process();
  if (!host.app_identifier) host.app_identifier = app.context().config.identifier;
  return host;
}

std::string keys_path(std::string_view agent_id) {
  // The id goes into the path unescaped, so callers check it with is_valid_agent_id first.
  return "/v2/agents/" + std::string(agent_id) + "/computer/ssh/keys";
}

// Deletes the key on the service; the answer is not looked at.
boost::asio::awaitable<void> delete_key(const gateway::GatewayState& gateway, std::string agent_id,
                                        std::string key_id) {
  // The strings are owned by this coroutine, but the gateway is a reference and must outlive the
  // request; set-up holds a GatewayRef in its own frame while it awaits.
  std::string path = keys_path(agent_id) + "/" + key_id;
  std::string method = "DELETE";
  (void)co_await gateway::gateway_call_json(gateway, GatewayHost::kApi, std::move(method),
                                            std::move(path), nullptr, std::nullopt);
}

// Wipes the strings of a reply that carried a proxy token when the scope ends.
struct ReplyWipe {
  std::string& text;
  json::Value& value;
  ~ReplyWipe() {
    json::json_value_wipe(value);
    secure_zero(text.data(), text.size());
  }
};

// The local half of the set-up's failure path, run with the lock held: the new token goes
// again; what the install had written stays for a later set-up to replace. The new key on the
// service is deleted afterwards, without the lock.
void fail_setup_locally(const fs::path& home, std::string_view key_id, std::string_view reason) {
  log::warn(kLogTarget, "agent_ssh_setup: local install failed: {}", reason);
  remove_proxy_token(home, key_id);
}

// Deletes the new key on the service after a failed set-up, when its id can name it.
boost::asio::awaitable<void> delete_new_key(const gateway::GatewayState& gateway,
                                            std::string agent_id, std::string key_id) {
  // The id comes from the service's reply and becomes a path segment. One that fails the check
  // sends no request, and the key stays registered.
  if (is_valid_key_id(key_id)) co_await delete_key(gateway, std::move(agent_id), std::move(key_id));
}

// Whether the managed configuration gives the alias to another agent. Unreadable: no, the install
// then fails on it.
bool alias_taken(const fs::path& home, std::string_view alias, std::string_view agent_id) {
  // Call it with the set-up lock held; otherwise the answer may be stale before it is acted on.
  const auto text = read_text_or_empty(ssh_product_dir(home) / "config");
  return text && alias_held_by_other_agent(*text, alias, agent_id);
}

std::string alias_taken_message(std::string_view alias) {
  return "Another agent's SSH set-up on this computer already uses the name " + std::string(alias) +
         ". Remove that set-up first, then try again.";
}

// The local status with its prune: under the set-up lock, so the prune never rewrites the
// configuration from text read before a set-up wrote it.
boost::asio::awaitable<std::expected<std::optional<AgentSshInfo>, SshCommandError>>
read_agent_ssh_local(const AgentSshHost& host, std::string agent_id) {
  if (!is_valid_agent_id(agent_id)) {
    co_return std::unexpected(SshCommandError::local(std::string(kNotAnAgent)));
  }
  const auto home = host.home_folder();
  // Without a home folder there can be no set-up, so this is an empty answer, where setup()
  // refuses instead.
  if (!home) co_return std::optional<AgentSshInfo>();
  auto guard = co_await ssh_setup_lock().lock();
  // Pruning comes first so that the status below is read from a configuration already rid of
  // invalid blocks.
  prune_invalid_blocks(*home, *host.owner);
  co_return agent_ssh_status(*home, agent_id);
}

// The set-up holds the lock only around its file work: the requests to the service run without
// it, so no other agent's status, refresh or removal waits for them.
boost::asio::awaitable<shell::Outcome> setup(AgentSshHost host, std::string agent_id,
                                             GatewayRef gateway) {
  // Everything that can be refused on this computer is checked before the registration, so these
  // refusals leave no key on the service that would have to be deleted again.
  if (!is_valid_agent_id(agent_id)) co_return local_failure(kNotAnAgent);
  const auto home = host.home_folder();
  if (!home) co_return local_failure("Couldn't find your home folder.");
  const auto executable = host.executable_path();
  if (!executable) co_return local_failure("Couldn't find where Tessary is installed.");
  if (!is_usable_executable_path(*executable)) co_return local_failure(kExecutablePathRefused);
  // Needed only after the reply, when the token is written, but derived now so that an unreadable
  // machine id stops the set-up before a key is registered.
  const auto token_key = proxy_token_key(*host.machine_id);
  if (!token_key) {
    co_return local_failure("Couldn't read this computer's id to protect the SSH token.");
  }
  const std::string label = host.host_name();
  // The text becomes the comment of the public key line: the label LAPTOP-7 gives "tessary
  // LAPTOP-7".
  const auto pair = generate_ssh_keypair("tessary " + label);
  if (!pair) co_return local_failure(pair.error());

  // Two agent ids can share an alias ("Agent-1", "agent-1"); the second would take over the
  // first one's key files and known_hosts lines. Refused before anything is registered.
  const bool development = host.app_identifier && host.app_identifier->ends_with(".dev");
  const std::string alias = host_alias_for(agent_id, development);
  {
    auto guard = co_await ssh_setup_lock().lock();
    if (alias_taken(*home, alias, agent_id)) co_return local_failure(alias_taken_message(alias));
  }

  // Just the public line and the label are sent; the private half stays in `pair` until
  // install_agent_ssh gets it.
  json::Value body = json::Value::object();
  body["publicKey"] = pair->public_key_line;
  body["label"] = label;
  std::string method = "POST";
  auto reply = co_await gateway::gateway_call_json(*gateway, GatewayHost::kApi, std::move(method),
                                                   keys_path(agent_id), &body, std::nullopt);
  // Nothing has been written on this computer yet, so there is nothing to undo.
  if (!reply) co_return failure(ssh_error_from_gateway(reply.error()));

  // The key stays registered when its reply does not read: its id is not known.
  auto value = parse_server_reply(*reply);
  // A reply that does not parse leaves an empty value here, so the wipe can be in place before the
  // first early return and still clears the reply text.
  json::Value read_value = value ? std::move(*value) : json::Value();
  // Declared after both objects it refers to: destruction runs in reverse order, so they still
  // exist when it wipes them.
  const ReplyWipe wipe{*reply, read_value};
  if (!value) co_return failure(value.error());
  const auto created = read_created_key(read_value);
  if (!created) co_return local_failure(kReplyUnreadable);

  // From here on the key id is known, so each failure below can also delete the new key on the
  // service.
  const auto validated = validate_created_key(agent_id, *created, development, *executable);
  if (!validated) {
    {
      auto guard = co_await ssh_setup_lock().lock();
      fail_setup_locally(*home, created->key_id, "invalid answer");
    }
    co_await delete_new_key(*gateway, agent_id, created->key_id);
    co_return local_failure(kReplyUnusable);
  }

  std::optional<ManagedBlock> previous;
  // Carries the failure message out of the locked scope, because the request that deletes the new
  // key has to wait until the lock is free.
  std::optional<std::string> refused;
  {
    auto guard = co_await ssh_setup_lock().lock();
    // Another agent's set-up may have taken the alias while this one waited for the service.
    if (alias_taken(*home, validated->host_alias, agent_id)) {
      fail_setup_locally(*home, created->key_id, "host alias taken");
      refused = alias_taken_message(validated->host_alias);
    } else {
      // Read before the install, which replaces this agent's block and with it the only mention of
      // the earlier key id.
      previous = find_valid_agent_block(*home, agent_id);
      const ProxySecret secret{agent_id, created->key_id, SecretString(created->proxy_token.view()),
                               created->connect_url};
      // The token is written before the configuration that refers to its key. The result is not
      // looked at here but handed to install_agent_ssh, whose answer decides what follows.
      const auto token_written = write_proxy_secret(*home, secret, *token_key, *host.owner);
      const auto installed = install_agent_ssh(token_written, *home, *validated, *pair,
                                               created->host_keys, *host.owner);
      if (!installed) {
        fail_setup_locally(*home, created->key_id, installed.error().text);
        // The promise that nothing was changed is made only when the install reports no change.
        refused = std::string(installed.error().changed ? kNotWritten : kNotWrittenNothingChanged);
      } else if (previous && previous->key_id != created->key_id) {
        remove_proxy_token(*home, previous->key_id);
        // Key files are named after the alias. Under the same alias they already hold the new key,
        // and under an alias that another agent holds they belong to that agent; in both cases
        // they are kept.
        if (previous->host_alias != validated->host_alias &&
            !alias_taken(*home, previous->host_alias, agent_id)) {
          remove_key_files(*home, previous->host_alias);
        }
      }
    }
  }
  if (refused) {
    co_await delete_new_key(*gateway, agent_id, created->key_id);
    co_return local_failure(*refused);
  }
  // The earlier key is deleted on the service last, after the new one is installed. A set-up that
  // fails before this point leaves the earlier key registered and usable.
  if (previous && previous->key_id != created->key_id) {
    co_await delete_key(*gateway, agent_id, previous->key_id);
  }
  const AgentSshInfo info{created->key_id, validated->host_alias, created->ssh_user};
  co_return info_answer(info);
}

boost::asio::awaitable<shell::Outcome> local(AgentSshHost host, std::string agent_id) {
  const auto info = co_await read_agent_ssh_local(host, std::move(agent_id));
  if (!info) co_return failure(info.error());
  co_return info_answer(*info);
}

boost::asio::awaitable<shell::Outcome> refresh_user(AgentSshHost host, std::string agent_id,
                                                    GatewayRef gateway) {
  const auto local = co_await read_agent_ssh_local(host, agent_id);
  if (!local) co_return failure(local.error());
  // The outer result held no error, but the inner one is empty: this agent has no set-up here, so
  // the service is not asked.
  if (!*local) co_return shell::Answer::null();

  std::string method = "GET";
  const auto reply = co_await gateway::gateway_call_json(
      *gateway, GatewayHost::kApi, std::move(method), keys_path(agent_id), nullptr, std::nullopt);
  if (!reply) co_return failure(ssh_error_from_gateway(reply.error()));
  const auto value = parse_server_reply(*reply);
  if (!value) co_return failure(value.error());
  const auto keys = listed_keys_of_reply(*value);
  if (!keys) co_return local_failure(kReplyUnreadable);

  const ListedKey* listed = find_listed_key(*keys, (*local)->key_id);
  std::optional<std::string> user;
  // The name is about to become a line of the configuration, so it has to pass the identifier
  // rule; "bad user", with its space, is dropped.
  if (listed && listed->ssh_user && is_valid_agent_id(*listed->ssh_user)) user = listed->ssh_user;
  const auto home = host.home_folder();
  // A key missing from the list, or one without a usable name, is no failure: the answer is what
  // the files already say.
  if (!user || !home) co_return info_answer(*local);
  {
    auto guard = co_await ssh_setup_lock().lock();
    // The key id read before the request goes along, because the lock was free in between and
    // another set-up may have replaced the block.
    const auto updated =
        update_ssh_block_user(*home, agent_id, (*local)->key_id, *user, *host.owner);
    if (!updated) co_return local_failure(kNotUpdated);
  }
  // This takes the set-up lock itself, so the guard above must be gone by now.
  const auto fresh = co_await read_agent_ssh_local(host, std::move(agent_id));
  if (!fresh) co_return failure(fresh.error());
  co_return info_answer(*fresh);
}

boost::asio::awaitable<shell::Outcome> remove(AgentSshHost host, std::string agent_id,
                                              std::string key_id, GatewayRef gateway) {
  // Both ids become path segments; a key id like "bad/id" would add a segment and name something
  // else.
  if (!is_valid_agent_id(agent_id) || !is_valid_agent_id(key_id)) {
    co_return local_failure("Not a valid device.");
  }
  std::string method = "DELETE";
  std::string path = keys_path(agent_id) + "/" + key_id;
  const auto deleted = co_await gateway::gateway_call_json(
      *gateway, GatewayHost::kApi, std::move(method), std::move(path), nullptr, std::nullopt);
  // A 404 means the key is already gone, so the clean-up goes ahead. Other failures, such as a
  // 500, return before a file is touched.
  if (!deleted && !(deleted.error().kind == gateway::GatewayError::Kind::kHttp &&
                    deleted.error().status == 404)) {
    co_return failure(ssh_error_from_gateway(deleted.error()));
  }
  const auto home = host.home_folder();
  if (!home) co_return shell::Answer::null();
  auto guard = co_await ssh_setup_lock().lock();
  const auto block = find_valid_agent_block(*home, agent_id);
  // The block may belong to a newer key than the one removed; then the files are left as they are.
  if (!block || block->key_id != key_id) co_return shell::Answer::null();
  // The service has deleted the key by now, which is why the message starts with "Removed, but".
  if (!remove_agent_ssh_local(*home, agent_id, *host.owner)) co_return local_failure(kNotCleanedUp);
  co_return shell::Answer::null();
}

}  // namespace

AgentSshHost AgentSshHost::process() {
  // The identifier stays empty so that host_for fills in the application's. The lambda picks the
  // overload of local_host_name without arguments.
  return {platform::home_folder,
          executable_path_text,
          [] { return local_host_name(); },
          &token_store::process_machine_id_source(),
          &platform::process_owner_access(),
          std::nullopt};
}

async::AsyncMutex& ssh_setup_lock() {
  static async::AsyncMutex* lock = new async::AsyncMutex();  // lives until the process ends
  return *lock;
}

std::string local_host_name(std::optional<std::string_view> computer_name,
                            const fs::path& hostname_file) {
  std::string name;
  // A name that is not valid UTF-8 is skipped like an empty one, and the file gets its turn.
  if (computer_name && !computer_name->empty() && text::utf8_validate(*computer_name)) {
    name = *computer_name;
  } else if (const auto file = read_text_or_empty(hostname_file)) {
    name = text::trim_white_space(*file);
  }
  if (name.empty()) name = "This computer";
  // Each decode moves `pos` past one character, so the cut falls between characters. Seventy times
  // "é" is 140 bytes; the loop stops after 64 characters with `pos` at 128.
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < name.size() && count < kHostNameLimit; ++count) {
    (void)text::utf8_decode_at(name, pos);
  }
  name.resize(pos);
  return name;
}

std::string local_host_name() {
  // getenv gives null for an unset variable, and a string_view must not be built from null, hence
  // the test below.
  const char* computer_name = std::getenv("COMPUTERNAME");
  return local_host_name(
      computer_name ? std::optional<std::string_view>(computer_name) : std::nullopt,
      "/etc/hostname");
}

boost::asio::awaitable<shell::Outcome> agent_ssh_setup(std::string agent_id, GatewayRef gateway,
                                                       shell::App app) {
  co_return co_await setup(host_for(app), std::move(agent_id), std::move(gateway));
}

boost::asio::awaitable<shell::Outcome> agent_ssh_local(std::string agent_id, shell::App app) {
  co_return co_await local(host_for(app), std::move(agent_id));
}

boost::asio::awaitable<shell::Outcome> agent_ssh_refresh_user(std::string agent_id,
                                                              GatewayRef gateway, shell::App app) {
  co_return co_await refresh_user(host_for(app), std::move(agent_id), std::move(gateway));
}

boost::asio::awaitable<shell::Outcome> agent_ssh_remove(std::string agent_id, std::string key_id,
                                                        GatewayRef gateway, shell::App app) {
  co_return co_await remove(host_for(app), std::move(agent_id), std::move(key_id),
                            std::move(gateway));
}

}  // namespace tessary::agent_ssh
