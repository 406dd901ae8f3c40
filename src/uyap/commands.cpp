/*
 * Switches the built-in server record and its device connection for one organisation. The store is
 * loaded first, and the record found there decides whether anything has to change. Moving to
 * another organisation revokes the old connection before the record is added and registered again.
 */
#include "uyap/commands.hpp"

#include <optional>
#include <utility>

#include "base/async/clock.hpp"
#include "base/text/unicode.hpp"
#include "local_mcp/device_connections.hpp"
#include "local_mcp/relay_records.hpp"
#include "local_mcp/store.hpp"

namespace tessary::uyap {
namespace {

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

shell::Outcome answered(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(shell::error_sentence(done.error()));
  return shell::Answer::null();
}

}  // namespace

boost::asio::awaitable<shell::Outcome> uyap_esign_carrier_set(
    bool enabled, std::string org_id, std::shared_ptr<local_mcp::LocalMcpState> state) {
  using local_mcp::kBuiltinUyapId;
  co_await local_mcp::local_mcp_store_load(*state);
  std::optional<local_mcp::ServerRecord> record =
      co_await local_mcp::local_mcp_find_server(*state, std::string(kBuiltinUyapId));
  const std::string org = trimmed(org_id);

  if (!enabled) {
    if (!record) co_return shell::Answer::null();
    // Off for B while A holds the record changes nothing. A record without an organisation passes
    // this test and is revoked.
    if (record->org_id && *record->org_id != org) co_return shell::Answer::null();
    co_return answered(
        co_await local_mcp::device_connection_revoke(*state, std::string(kBuiltinUyapId)));
  }

  if (record && record->connection_id) {
    // Already on for this organisation. A record that lists tools does not count as such and is
    // revoked and built anew.
    if (record->org_id == org && record->tools.empty()) co_return shell::Answer::null();
    auto revoked =
        co_await local_mcp::device_connection_revoke(*state, std::string(kBuiltinUyapId));
    // Stopping here keeps a failed revocation from being followed by a second registration.
    if (!revoked) co_return answered(revoked);
  }
  co_await local_mcp::builtin_server_add(
      *state, local_mcp::builtin_uyap_server_record(state->clock().system_now(),
                                                    state->environment().version));
  auto registered = co_await local_mcp::device_connection_register(
      *state, std::string(kBuiltinUyapId), std::move(org_id));
  if (!registered) co_return std::unexpected(shell::error_sentence(registered.error()));
  co_return shell::Answer::null();
}

}  // namespace tessary::uyap
