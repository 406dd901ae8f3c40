#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/server_record.hpp"
#include "token_store/token_store_error.hpp"

namespace tessary::local_mcp {

inline constexpr std::string_view kStoreFileName = "local-mcp.bin";
inline constexpr std::string_view kStoreLabel = "tessary:local-mcp:v1";

// "local-mcp.bin" in the application data folder, or unavailable with the resolver's text.
std::expected<std::filesystem::path, token_store::TokenStoreError> local_mcp_store_path(
    const LocalMcpState& state);

// The label, a line feed and the records' compact JSON array.
std::string local_mcp_store_plaintext(const std::vector<ServerRecord>& records);
// The records of a plaintext, or none when the label, the line feed or the JSON is wrong.
std::optional<std::vector<ServerRecord>> local_mcp_store_plaintext_read(std::string_view text);

// Reads the file into the servers list at most once per process; never fails (a Warn line says
// why a file was unusable, which is then left on disk). Online and offline records come back
// offline when they have a connection id and ready when not.
boost::asio::awaitable<void> local_mcp_store_load(LocalMcpState& state);

// Writes the current list (copied under the read lock, after the caller released its write
// lock) and then emits "local-mcp:changed" with its server list, even when the write failed.
// Saves run one at a time, each with a fresh copy, so the file and the last event hold the
// newest list. Failures are logged, never returned.
boost::asio::awaitable<void> local_mcp_store_save(LocalMcpState& state);

// Runs `change` on the list under its write lock with the computer-connection rule: when the
// computer connection keys differ afterwards, the approvals are reset under the lock and the
// cursor session ends after the save. When `change` returns false nothing is saved (it must
// then have left the list as it was). Returns what `change` returned.
boost::asio::awaitable<bool> local_mcp_store_update(
    LocalMcpState& state, std::function<bool(std::vector<ServerRecord>&)> change);

// Removes the first record with `id`, saves and applies the computer-connection rule: when the
// computer connection keys changed, the approvals are reset under the lock and the cursor
// session ends after the save. None (and nothing saved) when no record has that id.
boost::asio::awaitable<std::optional<ServerRecord>> local_mcp_store_remove(LocalMcpState& state,
                                                                           std::string id);

// The connection key of a "builtin://computer" record.
struct ComputerConnectionKey {
  std::optional<std::string> connection_id;
  std::optional<std::string> relay_token;
  std::optional<std::string> human_id;
  std::optional<std::string> org_id;
  friend bool operator==(const ComputerConnectionKey&, const ComputerConnectionKey&) = default;
};

// The keys of the "builtin://computer" records, in list order.
std::vector<ComputerConnectionKey> computer_connection_keys(
    const std::vector<ServerRecord>& records);

// The (connection_id, relay_token) pairs to announce for `org_id` and `person_id`: built-in
// records of that organisation with both members, the computer one only for that person.
std::vector<std::pair<std::string, std::string>> relay_connection_tokens(
    const std::vector<ServerRecord>& records, std::string_view org_id, std::string_view person_id);

}  // namespace tessary::local_mcp
