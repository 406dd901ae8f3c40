/*
 * Finds server records in the shared state and updates those bound to a relay connection. Lookups
 * return copies, so callers hold no lock afterwards and a copy may already be out of date. Status
 * changes go through carries_a_status, which protects states that connectivity must not overwrite.
 * A revocation combines both: it looks the record up, then finds it again by id inside the store
 * update.
 */
#include "local_mcp/relay_records.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "local_mcp/store.hpp"

namespace tessary::local_mcp {
namespace {

// Other statuses, such as kError, say something connectivity does not settle, so they are kept.
bool carries_a_status(ServerStatus status) {
  return status == ServerStatus::kReady || status == ServerStatus::kOnline ||
         status == ServerStatus::kOffline;
}

}  // namespace

std::optional<BuiltinKind> builtin_server_kind(std::string_view url) {
  if (url == kBuiltinComputerUrl) return BuiltinKind::kComputer;
  if (url == kBuiltinUyapUrl) return BuiltinKind::kUyap;
  return std::nullopt;
}

// The id is taken by value because the coroutine can suspend at the lock, when a caller's
// temporary might be gone.
boost::asio::awaitable<std::optional<ServerRecord>> local_mcp_find_server(LocalMcpState& state,
                                                                          std::string id) {
  auto servers = co_await state.servers.read();
  for (const ServerRecord& record : *servers) {
    if (record.id == id) co_return record;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<ServerRecord>> relay_record_by_connection(
    LocalMcpState& state, std::string connection_id) {
  auto servers = co_await state.servers.read();
  for (const ServerRecord& record : *servers) {
    // An empty connection_id equals no string, not even an empty one, so unregistered records
    // never match.
    if (record.transport == ServerTransport::kBuiltIn && record.connection_id == connection_id) {
      co_return record;
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> relay_records_set_status(LocalMcpState& state, std::string org_id,
                                                      ServerStatus status) {
  bool changed = false;
  {
    // The inner scope releases the write lock before the save below.
    auto servers = co_await state.servers.write();
    for (ServerRecord& record : *servers) {
      if (record.transport != ServerTransport::kBuiltIn || !record.connection_id ||
          record.org_id != org_id) {
        continue;
      }
      // Comparing with the new status keeps a repeated call from saving again.
      if (carries_a_status(record.status) && record.status != status) {
        record.status = status;
        changed = true;
      }
    }
  }
  if (changed) co_await local_mcp_store_save(state);
}

boost::asio::awaitable<std::optional<ServerListItem>> relay_connection_revoked(
    LocalMcpState& state, std::string connection_id) {
  std::optional<ServerRecord> found = co_await relay_record_by_connection(state, connection_id);
  if (!found) co_return std::nullopt;
  std::optional<ServerListItem> item;
  co_await local_mcp_store_update(state, [&](std::vector<ServerRecord>& servers) {
    // The read lock was released after the lookup, so the record may have moved or gone. If it is
    // gone, item stays empty and the caller gets none.
    auto record = std::find_if(servers.begin(), servers.end(),
                               [&](const ServerRecord& r) { return r.id == found->id; });
    if (record == servers.end()) return false;
    record->connection_id.reset();
    record->relay_token.reset();
    record->org_id.reset();
    if (carries_a_status(record->status)) record->status = ServerStatus::kReady;
    record->last_error = std::string(kRevokedElsewhere);
    // Built after the edits, so the returned item shows the cleared connection and the note.
    item = server_list_item(*record);
    return true;
  });
  if (!item) co_return std::nullopt;
  log::info(kLogTarget, "local-mcp: connection {} revoked by the cloud; {} back to ready",
            connection_id, found->id);
  co_return item;
}

}  // namespace tessary::local_mcp
