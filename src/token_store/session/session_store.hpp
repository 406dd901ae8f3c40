#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "gateway/gateway_state.hpp"
#include "masking/vault/vault_store.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"
#include "token_store/session_key.hpp"
#include "token_store/token_store_error.hpp"

// The session store: the gateway's two token slots, kept on disk in the sealed "session.bin" so
// that the next start is signed in again.
namespace tessary::token_store {

// What the session commands use besides the token slots: the storage key, the application data
// folder, and the lock that lets one task at a time touch "session.bin".
class SessionStore {
 public:
  using DataDir =
      std::function<std::expected<std::filesystem::path, std::string>(const shell::App&)>;

  // `keys` must outlive the store.
  SessionStore(SessionKeyCache& keys, DataDir data_dir);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The program's: this machine's key and the application's data folder.
  static SessionStore& process();

  SessionKeyCache& keys() { return keys_; }
  // The data folder joined with "session.bin"; unavailable with the resolver's text.
  std::expected<std::filesystem::path, TokenStoreError> file_path(const shell::App& app) const;
  // Held by every write or removal of the file, and by a restore from its read to its slot
  // update, so that no two of them interleave.
  async::AsyncMutex& file_lock() { return file_lock_; }

 private:
  SessionKeyCache& keys_;
  DataDir data_dir_;
  async::AsyncMutex file_lock_;
};

// Sets both slots (the refresh token kept from the slot when `refresh_token` is none, unless the
// new token names another person than the previous one), reports the change, then writes the
// file from the slots' contents. A failure to write leaves the new tokens in force.
boost::asio::awaitable<std::expected<void, TokenStoreError>> session_persist(
    SessionStore& store, shell::App app, gateway::GatewayState& state, std::string token,
    std::optional<std::string> refresh_token);

// True when the file held a session, now in the slots. False, with the file and the slots left
// as they were, when there is no file or it does not open, is not UTF-8 or has another label.
boost::asio::awaitable<std::expected<bool, TokenStoreError>> session_restore(
    SessionStore& store, shell::App app, gateway::GatewayState& state);

// Signs out: wipes the mask vaults and removes their file, empties both slots, reports the
// change, deletes "session.bin". What was cleared stays cleared when a later step fails.
boost::asio::awaitable<std::expected<void, TokenStoreError>> session_clear(
    SessionStore& store, shell::App app, gateway::GatewayState& state, masking::VaultStore& vaults);

// The command bodies, in the argument order of their rows. Errors answer with the
// TokenStoreError object.
boost::asio::awaitable<shell::Outcome> auth_status_command(
    std::shared_ptr<gateway::GatewayState> state);
boost::asio::awaitable<shell::Outcome> auth_refresh_token_get_command(
    std::shared_ptr<gateway::GatewayState> state);
// token, refreshToken (optional).
boost::asio::awaitable<shell::Outcome> auth_token_persist_command(
    std::string token, std::optional<std::string> refresh_token,
    std::shared_ptr<gateway::GatewayState> state, shell::App app);
boost::asio::awaitable<shell::Outcome> auth_token_restore_command(
    std::shared_ptr<gateway::GatewayState> state, shell::App app);
boost::asio::awaitable<shell::Outcome> auth_token_clear_command(
    std::shared_ptr<gateway::GatewayState> state, std::shared_ptr<masking::VaultStore> vaults,
    shell::App app);

}  // namespace tessary::token_store
