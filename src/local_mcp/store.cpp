/*
 * Keeps the server list in memory and its sealed file in step. A load fills the list from the file
 * once; a change runs under the list's write lock, and the save that follows copies the list,
 * seals it, writes the file and emits the result. Changes need the load to have run before them,
 * since a first load can replace the whole list. A save locks `save_mutex` and then reads
 * `servers`, so it must not be started by code that still holds the list's write lock.
 */
#include "local_mcp/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/async/blocking.hpp"
#include "base/log.hpp"
#include "base/os_error_text.hpp"
#include "local_mcp/server_list.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/private_folder.hpp"
#include "token_store/sealed_blob.hpp"
#include "token_store/session_key.hpp"

namespace tessary::local_mcp {
namespace {

using token_store::TokenStoreError;

// The environment's key cache is optional; when the pointer is null the key comes straight from
// session_key_get.
std::expected<token_store::SessionKey, TokenStoreError> store_key(const LocalMcpState& state) {
  token_store::SessionKeyCache* keys = state.environment().keys;
  return keys ? keys->get() : token_store::session_key_get();
}

// Keeps a missing file apart from an unreadable one: the first is normal before any save and stays
// silent, the second is logged.
struct FileRead {
  bool missing = false;
  std::optional<std::string> error;
  std::string bytes;
};

FileRead read_file(const std::filesystem::path& path) {
  FileRead result;
  std::error_code status_error;
  // `exists` also returns false when the status cannot be determined. Only false without an error
  // counts as missing; otherwise the open below is tried.
  if (!std::filesystem::exists(path, status_error) && !status_error) {
    result.missing = true;
    return result;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.error = os_error_text(errno);
    return result;
  }
  result.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) result.error = "read failed";
  return result;
}

// What one load finds: the records, or none after a logged failure that leaves the list as it
// is (no folder or key).
std::optional<std::vector<ServerRecord>> load_records(const LocalMcpState& state) {
  auto path = local_mcp_store_path(state);
  // The key is asked for only once the path is known. When the path fails, `key` carries the same
  // error, so the test below covers both steps.
  auto key = path ? store_key(state) : std::unexpected(path.error());
  if (!path || !key) {
    log::warn(kLogTarget, "local-mcp store unavailable: {}",
              token_store::token_store_error_display(path ? key.error() : path.error()));
    return std::nullopt;
  }
  FileRead file = read_file(*path);
  if (file.missing) return std::vector<ServerRecord>{};
  if (file.error) {
    log::warn(kStoreLogTarget, "local-mcp store unreadable ({}); starting empty", *file.error);
    return std::vector<ServerRecord>{};
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(file.bytes.data());
  auto plaintext = token_store::sealed_blob_open({data, file.bytes.size()}, *key);
  std::optional<std::vector<ServerRecord>> records;
  if (plaintext) {
    records = local_mcp_store_plaintext_read(
        {reinterpret_cast<const char*>(plaintext->data()), plaintext->size()});
  }
  // A wrong key, damaged bytes, a wrong label and bad JSON all end here with one message. The file
  // keeps its content until a later save replaces it.
  if (!records) {
    log::warn(kStoreLogTarget, "local-mcp store did not decrypt/decode; starting empty");
    return std::vector<ServerRecord>{};
  }
  for (ServerRecord& record : *records) {
    // A live status saved by an earlier run says nothing about connections in this one. The other
    // three are kept, so an error with a connection id stays an error.
    if (record.status == ServerStatus::kOnline || record.status == ServerStatus::kOffline) {
      record.status = record.connection_id ? ServerStatus::kOffline : ServerStatus::kReady;
    }
  }
  return records;
}

std::expected<void, TokenStoreError> write_records(const LocalMcpState& state,
                                                   const std::vector<ServerRecord>& records) {
  auto path = local_mcp_store_path(state);
  if (!path) return std::unexpected(path.error());
  auto key = store_key(state);
  if (!key) return std::unexpected(key.error());
  // The key is fetched before the folder is made and the file is written last, so a failure in an
  // earlier step leaves an existing file as it was.
  if (auto made = token_store::private_folder_create(path->parent_path()); !made) {
    return std::unexpected(made.error());
  }
  const std::string plaintext = local_mcp_store_plaintext(records);
  const auto* data = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  auto sealed = token_store::session_seal({data, plaintext.size()}, *key);
  if (!sealed) return std::unexpected(sealed.error());
  return token_store::atomic_file_write(*path, *sealed);
}

}  // namespace

std::expected<std::filesystem::path, TokenStoreError> local_mcp_store_path(
    const LocalMcpState& state) {
  if (!state.environment().data_dir) {
    return std::unexpected(TokenStoreError::unavailable("no application data folder"));
  }
  auto folder = state.environment().data_dir();
  if (!folder) return std::unexpected(TokenStoreError::unavailable(folder.error()));
  return *folder / kStoreFileName;
}

std::string local_mcp_store_plaintext(const std::vector<ServerRecord>& records) {
  std::string text(kStoreLabel);
  text.push_back('\n');
  text += server_records_write(records);
  return text;
}

std::optional<std::vector<ServerRecord>> local_mcp_store_plaintext_read(std::string_view text) {
  // The size test comes first so that the index is in range. The label has 20 characters, so the
  // line feed is at index 20 and the JSON starts at 21; the label alone is one character too
  // short.
  if (text.size() < kStoreLabel.size() + 1 || !text.starts_with(kStoreLabel) ||
      text[kStoreLabel.size()] != '\n') {
    return std::nullopt;
  }
  auto records = server_records_read(text.substr(kStoreLabel.size() + 1));
  if (!records) return std::nullopt;
  return std::move(*records);
}

boost::asio::awaitable<void> local_mcp_store_load(LocalMcpState& state) {
  if (state.loaded.load(std::memory_order_acquire)) co_return;
  auto servers = co_await state.servers.write();
  // Looks again under the lock: a caller that waited while another one loaded must not replace the
  // list, which may have changed since.
  if (state.loaded.load(std::memory_order_acquire)) co_return;
  // The write lock is held during the file read, so nobody can use the list before it is filled.
  auto records = co_await async::run_blocking([&state] { return load_records(state); });
  if (records) *servers = std::move(*records);
  // Set even when no records came back, so a missing folder or key is not tried again by later
  // loads.
  state.loaded.store(true, std::memory_order_release);
}

boost::asio::awaitable<void> local_mcp_store_save(LocalMcpState& state) {
  // Taken before the copy and held until the event is sent. If the copy came first, a save with an
  // older list could finish last and overwrite a newer one.
  auto serial = co_await state.save_mutex.lock();
  std::vector<ServerRecord> records;
  {
    auto servers = co_await state.servers.read();
    records = *servers;
  }
  auto written =
      co_await async::run_blocking([&state, &records] { return write_records(state, records); });
  if (!written) {
    log::warn(kLogTarget, "local-mcp store save failed: {}",
              token_store::token_store_error_display(written.error()));
  }
  std::string payload = local_mcp_server_list_write(server_list_items(records));
  const auto& emit = state.environment().emit;
  if (!emit || !emit(kChangedEvent, std::move(payload))) {
    log::warn(kLogTarget, "local-mcp emit failed: {}", "the event could not be sent");
  }
}

boost::asio::awaitable<bool> local_mcp_store_update(
    LocalMcpState& state, std::function<bool(std::vector<ServerRecord>&)> change) {
  // One link serves the whole update, so the reset and the session end reach the same object even
  // if the state's link is replaced in between.
  std::shared_ptr<ComputerUseLink> link = state.computer_link();
  bool computer_changed = false;
  {
    auto servers = co_await state.servers.write();
    // Copied before `change` edits the list in place. Adding, removing or reordering computer
    // records, or giving one a new token, makes the keys differ; a new name does not.
    const auto before = computer_connection_keys(*servers);
    if (!change(*servers)) co_return false;
    if (computer_connection_keys(*servers) != before) {
      // Done under the lock so that no reader of the list sees the new connection while the old
      // approvals still stand.
      if (link) link->approvals_reset();
      computer_changed = true;
    }
  }
  co_await local_mcp_store_save(state);
  if (computer_changed && link) link->end_cursor_session();
  co_return true;
}

boost::asio::awaitable<std::optional<ServerRecord>> local_mcp_store_remove(LocalMcpState& state,
                                                                           std::string id) {
  std::optional<ServerRecord> removed;
  // The lambda refers to `removed` and `id`, which both live in this coroutine's frame until the
  // await has ended.
  co_await local_mcp_store_update(state, [&](std::vector<ServerRecord>& servers) {
    auto found = std::find_if(servers.begin(), servers.end(),
                              [&](const ServerRecord& record) { return record.id == id; });
    if (found == servers.end()) return false;
    removed = std::move(*found);
    servers.erase(found);
    return true;
  });
  co_return removed;
}

std::vector<ComputerConnectionKey> computer_connection_keys(
    const std::vector<ServerRecord>& records) {
  std::vector<ComputerConnectionKey> keys;
  for (const ServerRecord& record : records) {
    if (record.url != kBuiltinComputerUrl) continue;
    keys.push_back({record.connection_id, record.relay_token, record.human_id, record.org_id});
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> relay_connection_tokens(
    const std::vector<ServerRecord>& records, std::string_view org_id, std::string_view person_id) {
  std::vector<std::pair<std::string, std::string>> tokens;
  for (const ServerRecord& record : records) {
    if (record.transport != ServerTransport::kBuiltIn) continue;
    // An empty optional is unequal to any plain value, so a record without an organisation is
    // skipped, as is a computer record without a person below.
    if (record.org_id != org_id) continue;
    if (record.url == kBuiltinComputerUrl && record.human_id != person_id) continue;
    if (!record.connection_id || !record.relay_token) continue;
    tokens.emplace_back(*record.connection_id, *record.relay_token);
  }
  return tokens;
}

}  // namespace tessary::local_mcp
