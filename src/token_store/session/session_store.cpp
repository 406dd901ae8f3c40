/*
 * Moves the two gateway token slots to and from the sealed session file. A persist sets the slots
 * first, reports the change and then writes the file from what the slots hold; a restore goes the
 * other way, from file to slots; a clear empties the slots and removes the file. The store's file
 * lock orders these tasks, while disk and key work runs through run_blocking. The command
 * functions at the end call these steps on the process-wide store and turn results into replies.
 */
#include "token_store/session/session_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/async/blocking.hpp"
#include "base/file_read_all.hpp"
#include "base/json/writer.hpp"
#include "base/os_error_text.hpp"
#include "base/text/utf8.hpp"
#include "base/zeroize.hpp"
#include "gateway/identity_change.hpp"
#include "gateway/token_identity.hpp"
#include "net/http/header.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/private_folder.hpp"
#include "token_store/sealed_blob.hpp"
#include "token_store/session/session_file.hpp"

namespace tessary::token_store {
namespace {

using boost::asio::awaitable;
using Slot = async::AsyncRw<std::optional<std::string>>;

TokenStoreError os_error(int error) { return TokenStoreError::other(os_error_text(error)); }

// Gives a snapshot: the read access ends with this coroutine, so callers never hold a slot while
// they wait for the disk.
awaitable<std::optional<std::string>> slot_copy(Slot& slot) {
  auto held = co_await slot.read();
  co_return *held;
}

awaitable<void> slot_set(Slot& slot, std::optional<std::string> value) {
  auto held = co_await slot.write();
  *held = std::move(value);
}

// The whole file, or none when it does not exist.
std::expected<std::optional<std::vector<std::uint8_t>>, TokenStoreError> file_read(
    const std::filesystem::path& path) {
  auto bytes = file_read_all_bytes(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == ENOENT) return std::nullopt;
  return std::unexpected(os_error(bytes.error()));
}

// A file that does not exist counts as removed.
std::expected<void, TokenStoreError> file_remove(const std::filesystem::path& path) {
  // errno is read straight after the failed call, before anything else can change it.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(os_error(errno));
}

// The refresh token kept from the slot belongs to whoever the previous token named: when both
// tokens name a person and the persons differ, it is not the new person's.
bool names_another_person(const std::optional<std::string>& previous, std::string_view next) {
  if (!previous) return false;
  const auto before = gateway::token_identity_claims(*previous);
  const auto after = gateway::token_identity_claims(next);
  // A token without readable claims proves nothing, so the refresh token is then kept. Only the
  // subject counts: "alice" to "bob" is another person, "alice" in another organisation is not.
  return before && after && before->sub != after->sub;
}

// Brings "session.bin" in line with the slots as they are now, under the file lock: the slots'
// tokens sealed, or no file at all when the bearer slot is empty (a sign-out came between).
// Reading the slots here, not the caller's arguments, keeps a late writer from bringing back an
// older session.
awaitable<std::expected<void, TokenStoreError>> session_file_sync(SessionStore& store,
                                                                  const shell::App& app,
                                                                  gateway::GatewayState& state) {
  // The lock comes before the slots are read. With two persists at once, whichever gets the lock
  // last also reads last, so the file ends up with the newest tokens.
  auto held = co_await store.file_lock().lock();
  const auto path = store.file_path(app);
  if (!path) co_return std::unexpected(path.error());
  std::optional<std::string> token = co_await slot_copy(*state.token);
  std::optional<std::string> refresh = co_await slot_copy(*state.refresh_token);
  // Only an absent bearer token means signed out; an empty string is a token and is written.
  if (!token) {
    auto remove = [&path] { return file_remove(*path); };
    co_return co_await async::run_blocking(std::move(remove));
  }
  // The captures refer to locals of this coroutine, which stay alive because it waits for the
  // blocking call to end.
  auto write = [&]() -> std::expected<void, TokenStoreError> {
    const auto key = store.keys().get();
    if (!key) return std::unexpected(key.error());
    if (auto made = private_folder_create(path->parent_path()); !made) return made;
    std::string plaintext = session_plaintext_build(*token, refresh);
    auto blob = session_seal(crypto::as_bytes(plaintext), *key);
    // Wiped before the result is looked at, so a failed seal leaves no plaintext behind either.
    zeroize_bytes(plaintext);
    if (!blob) return std::unexpected(blob.error());
    return atomic_file_write(*path, *blob);
  };
  auto written = co_await async::run_blocking(std::move(write));
  // The local copies are wiped whether or not the write succeeded; the slots keep their own.
  zeroize_bytes(&*token);
  if (refresh) zeroize_bytes(&*refresh);
  co_return written;
}

shell::Outcome outcome_of(const std::expected<void, TokenStoreError>& result) {
  if (!result) return std::unexpected(token_store_error_serialize(result.error()));
  return shell::Answer::null();
}

}  // namespace

SessionStore::SessionStore(SessionKeyCache& keys, DataDir data_dir)
    : keys_(keys), data_dir_(std::move(data_dir)) {}

SessionStore& SessionStore::process() {
  // Never destroyed: command tasks may still run while the process exits.
  static SessionStore* store = new SessionStore(
      process_session_keys(),
      [](const shell::App& app) -> std::expected<std::filesystem::path, std::string> {
        auto paths = app.paths();
        if (!paths) return std::unexpected(std::move(paths.error()));
        return paths->app_data_dir;
      });
  return *store;
}

std::expected<std::filesystem::path, TokenStoreError> SessionStore::file_path(
    const shell::App& app) const {
  auto folder = data_dir_(app);
  // A folder that cannot be found is reported as unavailable, unlike the failures of file calls,
  // which become "other".
  if (!folder) return std::unexpected(TokenStoreError::unavailable(std::move(folder.error())));
  return *folder / kSessionFileName;
}

awaitable<std::expected<void, TokenStoreError>> session_persist(
    SessionStore& store, shell::App app, gateway::GatewayState& state, std::string token,
    std::optional<std::string> refresh_token) {
  // The token goes into every request's "authorization" header and ends its line of the session
  // file: a line feed or another control byte in it would split it on the next restore.
  if (!net::http::is_valid_header_value(token)) {
    co_return std::unexpected(TokenStoreError::other("the token is not a valid header value"));
  }
  // Read before the slot is overwritten: both the person check and the change report need the old
  // token.
  const std::optional<std::string> previous = co_await slot_copy(*state.token);
  std::optional<std::string> kept = std::move(refresh_token);
  // A refresh token given by the caller is used as it is; the person check applies only to one
  // taken from the slot.
  if (!kept) {
    kept = co_await slot_copy(*state.refresh_token);
    if (names_another_person(previous, token)) kept.reset();
  }
  {
    // The block ends the write access before session_file_sync reads the same slot, which would
    // otherwise wait for this very task.
    auto slot = co_await gateway::gateway_token_write(state);
    *slot = token;
  }
  co_await slot_set(*state.refresh_token, std::move(kept));
  // Reported before the file is written, since the new tokens are in force even if the write
  // fails.
  gateway::gateway_auth_changed(app, previous, token);
  co_return co_await session_file_sync(store, app, state);
}

awaitable<std::expected<bool, TokenStoreError>> session_restore(SessionStore& store, shell::App app,
                                                                gateway::GatewayState& state) {
  // Without the lock, a sign-out between the file read and the slot update would be undone by the
  // tokens already read.
  auto held = co_await store.file_lock().lock();
  const auto path = store.file_path(app);
  if (!path) co_return std::unexpected(path.error());
  auto read = [&path] { return file_read(*path); };
  const auto blob = co_await async::run_blocking(std::move(read));
  if (!blob) co_return std::unexpected(blob.error());
  // The outer level is the read error, the inner one a file that does not exist.
  if (!*blob) co_return false;
  auto open = [&]() -> std::expected<std::optional<SessionTokens>, TokenStoreError> {
    const auto key = store.keys().get();
    if (!key) return std::unexpected(key.error());
    const auto plaintext = sealed_blob_open(**blob, *key);  // wiped when it goes
    // A blob that does not open means no session and ends in false, while a missing key above is
    // an error.
    if (!plaintext) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(plaintext->data()),
                                plaintext->size());
    if (!text::utf8_validate(text)) return std::nullopt;
    // The parser copies both tokens into strings of their own, so the result does not depend on
    // the plaintext, which goes at the end of this function.
    return session_plaintext_parse(text);
  };
  auto tokens = co_await async::run_blocking(std::move(open));
  if (!tokens) co_return std::unexpected(tokens.error());
  if (!*tokens) co_return false;

  const std::optional<std::string> previous = co_await slot_copy(*state.token);
  // Copied here because the bearer token is moved into the slot below and the report still needs
  // it.
  std::optional<std::string> next = (*tokens)->bearer;
  {
    auto slot = co_await gateway::gateway_token_write(state);
    *slot = std::move((*tokens)->bearer);
  }
  // The slot takes what the file says even when that is no refresh token, so an older one never
  // stays beside the restored bearer token.
  co_await slot_set(*state.refresh_token, std::move((*tokens)->refresh));
  // Released by hand so that the change is reported without the file lock held.
  held.unlock();
  gateway::gateway_auth_changed(app, previous, next);
  co_return true;
}

awaitable<std::expected<void, TokenStoreError>> session_clear(SessionStore& store, shell::App app,
                                                              gateway::GatewayState& state,
                                                              masking::VaultStore& vaults) {
  // The vault locks are plain mutexes: taken and released on one blocking thread.
  auto clear_vaults = [&vaults] {
    // Order matters: persist_mutex first, then vaults_mutex. The inner lock ends after the
    // clearing, the outer one also covers taking the attachment and removing its file.
    std::lock_guard persist(vaults.persist_mutex);
    {
      std::lock_guard map(vaults.vaults_mutex);
      masking::mask_vaults_clear(vaults.vaults);
    }
    const auto attachment = std::exchange(vaults.attachment, std::nullopt);
    if (attachment) masking::mask_vaults_file_remove(attachment->path);
  };
  co_await async::run_blocking(std::move(clear_vaults));

  // Held from the slots' emptying to the file's removal, so that no write or restore of the
  // session falls between them.
  auto held = co_await store.file_lock().lock();
  const std::optional<std::string> previous = co_await slot_copy(*state.token);
  {
    auto slot = co_await gateway::gateway_token_write(state);
    slot->reset();
  }
  co_await slot_set(*state.refresh_token, std::nullopt);
  gateway::gateway_auth_changed(app, previous, std::nullopt);
  // Looked up only after the slots are empty, so a missing data folder makes the command fail but
  // the user is signed out all the same.
  const auto path = store.file_path(app);
  if (!path) co_return std::unexpected(path.error());
  auto remove = [&path] { return file_remove(*path); };
  co_return co_await async::run_blocking(std::move(remove));
}

awaitable<shell::Outcome> auth_status_command(std::shared_ptr<gateway::GatewayState> state) {
  const bool has_token = (co_await slot_copy(*state->token)).has_value();
  co_return shell::Answer::raw_json(has_token ? R"({"hasToken":true})" : R"({"hasToken":false})");
}

awaitable<shell::Outcome> auth_refresh_token_get_command(
    std::shared_ptr<gateway::GatewayState> state) {
  const std::optional<std::string> refresh = co_await slot_copy(*state->refresh_token);
  if (!refresh) co_return shell::Answer::null();
  std::string text;
  // Quotes and escapes the token as JSON, so an empty token is answered as "" and can be told from
  // null, which means none.
  json::write_string(text, *refresh);
  co_return shell::Answer::raw_json(std::move(text));
}

awaitable<shell::Outcome> auth_token_persist_command(std::string token,
                                                     std::optional<std::string> refresh_token,
                                                     std::shared_ptr<gateway::GatewayState> state,
                                                     shell::App app) {
  // session_persist takes the state by reference; the shared pointer in this coroutine's frame
  // keeps it alive until the work is done.
  co_return outcome_of(co_await session_persist(SessionStore::process(), app, *state,
                                                std::move(token), std::move(refresh_token)));
}

awaitable<shell::Outcome> auth_token_restore_command(std::shared_ptr<gateway::GatewayState> state,
                                                     shell::App app) {
  const auto restored = co_await session_restore(SessionStore::process(), app, *state);
  if (!restored) co_return std::unexpected(token_store_error_serialize(restored.error()));
  co_return shell::Answer::raw_json(*restored ? "true" : "false");
}

awaitable<shell::Outcome> auth_token_clear_command(std::shared_ptr<gateway::GatewayState> state,
                                                   std::shared_ptr<masking::VaultStore> vaults,
                                                   shell::App app) {
  co_return outcome_of(co_await session_clear(SessionStore::process(), app, *state, *vaults));
}

}  // namespace tessary::token_store
