/*
 * Registers built-in servers as device connections at the service, revokes them, and keeps the
 * local store and the relay in step. Registration checks the record, mints a relay token, posts
 * both and then stores the returned connection id together with that token; revocation deletes at
 * the service first and removes the local record afterwards. The service is called outside the
 * store updates, so a record can change or vanish meanwhile. The updates that follow a call
 * therefore look the server up again by id, and change nothing when it is gone.
 */
#include "local_mcp/device_connections.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/text/base64.hpp"
#include "base/text/percent.hpp"
#include "base/text/unicode.hpp"
#include "crypto/random.hpp"
#include "local_mcp/relay_records.hpp"
#include "local_mcp/store.hpp"
#include "platform/device_name.hpp"

namespace tessary::local_mcp {
namespace {

struct ImportReply {
  std::string connection_id;
};

}  // namespace
}  // namespace tessary::local_mcp

// A specialization must stand in a namespace that encloses its template, so the anonymous
// namespace is closed above and opened again below.
template <>
struct tessary::json::RecordTraits<tessary::local_mcp::ImportReply> {
  static constexpr std::string_view kName = "ImportReply";
  static constexpr auto kFields =
      std::make_tuple(field("connectionId", &tessary::local_mcp::ImportReply::connection_id));
};

namespace tessary::local_mcp {
namespace {

constexpr std::string_view kNotBuiltIn =
    "custom servers are no longer supported; this one was kept as it is";

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// An empty id fails. The dot is not allowed either, which relay_token_mint relies on because it
// joins its parts with dots.
bool is_token_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The iterator points into the caller's vector and is valid only until that vector changes; end()
// means no such server.
std::vector<ServerRecord>::iterator find_id(std::vector<ServerRecord>& servers,
                                            std::string_view id) {
  return std::find_if(servers.begin(), servers.end(),
                      [&](const ServerRecord& record) { return record.id == id; });
}

// Writes `sentence` into the record's last_error when the record is still there.
boost::asio::awaitable<void> last_error_store(LocalMcpState& state, std::string server_id,
                                              std::string sentence) {
  // The callback's false means that nothing was changed. Capturing by reference works because the
  // parameters were taken by value and live in the coroutine's frame until the update is done.
  co_await local_mcp_store_update(state, [&](std::vector<ServerRecord>& servers) {
    auto record = find_id(servers, server_id);
    if (record == servers.end()) return false;
    record->last_error = sentence;
    return true;
  });
}

boost::asio::awaitable<std::expected<json::Value, gateway::GatewayApiError>> api_call(
    LocalMcpState& state, std::string method, std::string path, std::optional<json::Value> body) {
  // With no api function in the environment the caller gets a default-constructed error, so it
  // needs no check of its own.
  if (!state.environment().api) co_return std::unexpected(gateway::GatewayApiError{});
  co_return co_await state.environment().api(std::move(method), std::move(path), std::move(body));
}

// Revokes connection `connection_id` at the service; a 404 counts as done. The sentence on
// failure.
boost::asio::awaitable<std::expected<void, std::string>> connection_delete(
    LocalMcpState& state, const std::string& connection_id) {
  // The id is encoded so that it stays a single path segment. It is passed by reference, so a
  // caller must keep it alive until the awaited call ends; both callers await at once.
  auto done = co_await api_call(
      state, "DELETE",
      std::string(kDeviceConnectionsPath) + "/" + text::url_path_segment_encode(connection_id),
      std::nullopt);
  if (done) co_return std::expected<void, std::string>{};
  const gateway::GatewayApiError& error = done.error();
  if (error.kind == gateway::GatewayApiError::Kind::kNotInitialized) {
    co_return std::unexpected(std::string(
        "not signed in to Tessary — sign in, then remove this server so its connection is "
        "revoked"));
  }
  if (error.kind == gateway::GatewayApiError::Kind::kApi && error.status == 404) {
    co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected("could not revoke the connection: " +
                            gateway::gateway_api_error_display(error));
}

}  // namespace

boost::asio::awaitable<ServerListItem> builtin_server_add(LocalMcpState& state,
                                                          ServerRecord record) {
  // Built first, because the update moves the record into the list.
  ServerListItem item = server_list_item(record);
  co_await local_mcp_store_update(state, [&](std::vector<ServerRecord>& servers) {
    // Adding an id that is already there replaces the old record, and the new one goes to the end
    // of the list.
    std::erase_if(servers, [&](const ServerRecord& r) { return r.id == record.id; });
    servers.push_back(std::move(record));
    return true;
  });
  co_return item;
}

// Gives the sentence for a failed registration: known codes get their own wording, and an unknown
// one keeps message, code and status, so "bad", "X_Y" and 409 become "bad (X_Y, http 409)". An api
// error without a code falls through to the general sentence at the end.
std::string device_registration_failure(const gateway::GatewayApiError& error) {
  using Kind = gateway::GatewayApiError::Kind;
  if (error.kind == Kind::kNotInitialized) return "not signed in to Tessary yet";
  if (error.kind == Kind::kApi && error.code) {
    const std::string& code = *error.code;
    const std::string& message = error.message;
    if (code == "ORG_MEMBERSHIP_REQUIRED") {
      return "you are not a member of this organization: " + message;
    }
    if (code == "INTEGRATION_CONNECTION_NOT_OWNED") {
      return "this connection belongs to someone else: " + message;
    }
    if (code == "INTEGRATION_NOT_FOUND") {
      return "the `custom-mcp` catalog row is missing on this environment (" + message + ")";
    }
    if (code == "INTEGRATION_NOT_CONFIGURED") {
      return "device relay is not configured on this environment: " + message;
    }
    // Matches a whole family of codes by prefix, so the sentence names the exact one.
    if (code.starts_with("DEVICE_RELAY_TOKEN_")) {
      return "the relay token was rejected (" + code + "): " + message;
    }
    if (code == "DEVICE_TOOL_SCHEMA_TOO_LARGE" || code == "DEVICE_CATALOG_TOO_LARGE") {
      return message;
    }
    return fmt::format("{} ({}, http {})", message, code, error.status);
  }
  return "could not register the connection: " + gateway::gateway_api_error_display(error);
}

json::Value device_connection_body(const ServerRecord& record, std::string_view device_id,
                                   std::string_view relay_token) {
  json::Value tools = json::Value::array();
  // Tools past the limit are left out without an error; the first ones in the record's order are
  // sent.
  const std::size_t count = std::min(record.tools.size(), kDiscoveredToolsLimit);
  for (std::size_t i = 0; i < count; ++i) {
    const ToolSummary& tool = record.tools[i];
    json::Value entry = json::Value::object();
    entry["name"] = tool.name;
    // Absent members are left out of the entry rather than sent as null.
    if (tool.description) entry["description"] = *tool.description;
    if (tool.input_schema) entry["inputSchema"] = *tool.input_schema;
    if (tool.annotations) entry["annotations"] = *tool.annotations;
    tools.push_back(std::move(entry));
  }
  json::Value body = json::Value::object();
  body["slug"] = "custom-mcp";
  body["deviceId"] = std::string(device_id);
  body["relayToken"] = std::string(relay_token);
  body["externalAccountId"] = record.external_account_id.value_or("");
  body["externalAccountLabel"] = record.name;
  body["displayLabel"] = record.name;
  body["discoveredTools"] = std::move(tools);
  return body;
}

// The checks come before the request, so a record that is refused never reaches the service. Of
// the statuses only kNeedsAuth and kError stop it; a server that is already registered may
// register again and then gets a new token. The strings are taken by value because the coroutine
// suspends while it still needs them.
boost::asio::awaitable<std::expected<ServerListItem, std::string>> device_connection_register(
    LocalMcpState& state, std::string server_id, std::string org_id_given,
    std::function<bool()> still_wanted) {
  using Failure = std::unexpected<std::string>;
  co_await local_mcp_store_load(state);
  const std::string org_id = trimmed(org_id_given);
  if (org_id.empty()) co_return Failure("no active organization");
  std::optional<ServerRecord> record = co_await local_mcp_find_server(state, server_id);
  if (!record) co_return Failure("server not found");
  if (record->transport != ServerTransport::kBuiltIn) co_return Failure(std::string(kNotBuiltIn));
  if (record->status == ServerStatus::kNeedsAuth) co_return Failure("sign in to this server first");
  if (record->status == ServerStatus::kError) {
    co_return Failure("fix the server's error first (or remove and re-add it)");
  }
  std::optional<std::string> device_id;
  if (state.environment().device_id) device_id = state.environment().device_id();
  if (!device_id) co_return Failure("device id not ready yet — try again in a moment");
  // The token goes to the service in the body now and into the record only after the service has
  // accepted it.
  auto token = relay_token_mint(org_id, *device_id);
  if (!token) co_return Failure(std::move(token.error()));
  if (!record->external_account_id) co_return Failure("this server has no account id");

  json::Value body = device_connection_body(*record, *device_id, *token);
  auto reply =
      co_await api_call(state, "POST", std::string(kDeviceConnectionsPath), std::move(body));
  if (!reply) {
    std::string sentence = device_registration_failure(reply.error());
    // Stored as well as returned, so that the reason is still on the record after this call.
    co_await last_error_store(state, server_id, sentence);
    co_return Failure(std::move(sentence));
  }
  auto imported = json::read_record_from_value<ImportReply>(*reply);
  if (!imported) co_return Failure("unexpected reply from the api: " + imported.error().message);

  // Doubles as the sign of success: it stays empty when the update gives up, either because the
  // record is gone or because still_wanted says no. That question is asked inside the update,
  // after the request, so a change of mind during the wait is noticed; an empty function counts as
  // yes.
  std::optional<ServerListItem> item;
  co_await local_mcp_store_update(state, [&](std::vector<ServerRecord>& servers) {
    if (still_wanted && !still_wanted()) return false;
    auto stored = find_id(servers, server_id);
    if (stored == servers.end()) return false;
    // Token and connection id are written in one update, so the record never pairs the new
    // connection with an older token.
    stored->relay_token = *token;
    stored->connection_id = imported->connection_id;
    stored->org_id = org_id;
    // Account id and label come from the copy read before the request, since those are the values
    // the service was sent, even if the stored record has changed since.
    stored->external_account_id = record->external_account_id;
    stored->account_label = record->name;
    // Starts as offline; it becomes online below only if the relay is connected.
    stored->status = ServerStatus::kOffline;
    stored->last_error.reset();
    item = server_list_item(*stored);
    return true;
  });
  if (!item) {
    // Nothing refers to the new connection: withdraw it rather than leave it at the service.
    if (auto withdrawn = co_await connection_delete(state, imported->connection_id); !withdrawn) {
      log::warn(kCommandsLogTarget, "local-mcp: connection {} of {} left at the service: {}",
                imported->connection_id, server_id, withdrawn.error());
    }
    co_return Failure("server was removed");
  }

  log::info(kCommandsLogTarget, "local-mcp: {} connected as {} (org {})", server_id,
            imported->connection_id, org_id);
  relay_handle_set(state, org_id);
  // A relay that is already connected makes the new record online straight away, along with the
  // org's status.
  if (co_await relay_state_read(state)) {
    co_await relay_records_set_status(state, org_id, ServerStatus::kOnline);
  }
  // Read again because the status may have changed after item was built; item is the answer if the
  // server has been removed in the meantime.
  if (std::optional<ServerRecord> fresh = co_await local_mcp_find_server(state, server_id)) {
    co_return server_list_item(*fresh);
  }
  co_return std::move(*item);
}

boost::asio::awaitable<std::expected<void, std::string>> device_connection_revoke(
    LocalMcpState& state, std::string server_id) {
  using Failure = std::unexpected<std::string>;
  co_await local_mcp_store_load(state);
  std::optional<ServerRecord> record = co_await local_mcp_find_server(state, server_id);
  if (!record) co_return Failure("server not found");
  if (record->transport != ServerTransport::kBuiltIn) co_return Failure(std::string(kNotBuiltIn));
  // The service comes first: if the deletion fails, the record stays with its connection id and
  // the removal can be tried again. A server that was never registered has nothing to revoke and
  // skips the call.
  if (record->connection_id) {
    if (auto done = co_await connection_delete(state, *record->connection_id); !done) {
      co_return Failure(std::move(done.error()));
    }
  }
  // Only the record as it was revoked goes; one registered again meanwhile stays.
  const bool removed =
      co_await local_mcp_store_update(state, [&](std::vector<ServerRecord>& servers) {
        auto stored = find_id(servers, server_id);
        // The comparison also covers a record that was read without a connection and registered
        // during the wait: none differs from an id, so it stays.
        if (stored == servers.end() || stored->connection_id != record->connection_id) {
          return false;
        }
        servers.erase(stored);
        return true;
      });
  if (removed) log::info(kCommandsLogTarget, "local-mcp: removed {}", server_id);

  bool sibling = false;
  // The braces end the read guard before the relay is touched. A sibling is a built-in server of
  // the same org that still has a connection.
  if (record->org_id) {
    auto servers = co_await state.servers.read();
    sibling = std::any_of(servers->begin(), servers->end(), [&](const ServerRecord& other) {
      return other.transport == ServerTransport::kBuiltIn && other.connection_id &&
             other.org_id == record->org_id;
    });
  }
  // The relay is stopped only when the removed server had a connection and no sibling needs it.
  // Without a sibling, removing a server that never had one leaves the relay alone.
  if (sibling) {
    relay_nudge(state);
  } else if (record->connection_id) {
    relay_stop(state);
  }
  co_return std::expected<void, std::string>{};
}

// Ready status, built-in transport and a fixed account id are what registration asks of a record.
// The connection id, relay token and org id are left unset until registration fills them.
ServerRecord builtin_uyap_server_record(std::chrono::system_clock::time_point now,
                                        std::string_view version) {
  ServerRecord record;
  record.id = std::string(kBuiltinUyapId);
  record.name = "UYAP";
  record.url = std::string(kBuiltinUyapUrl);
  record.added_at = now_for_added_at(now);
  record.account_label = "UYAP";
  record.external_account_id = "uyap@builtin";
  record.server_name = "uyap";
  record.server_version = std::string(version);
  record.auth = AuthNone{};
  record.transport = ServerTransport::kBuiltIn;
  record.status = ServerStatus::kReady;
  return record;
}

std::string now_for_added_at(std::chrono::system_clock::time_point now) {
  // Rounds down to whole seconds, then to whole days: 90'061 s is day 1 with 3'661 s left, which
  // gives 1970-01-02T01:01:01Z. A time even half a second before 1970 rounds to -1 and so takes
  // the fixed text.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  if (seconds.time_since_epoch().count() < 0) return "1970-01-01T00:00:00Z";
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::expected<std::string, std::string> relay_token_mint(std::string_view org_id,
                                                         std::string_view device_id) {
  // Both ids are checked because the token joins its parts with dots: "o1" and "d-2" give
  // "dr1.o1.d-2." followed by the secret, and an id with a dot would shift the parts.
  for (const auto& [label, value] : {std::pair{std::string_view("org id"), org_id},
                                     std::pair{std::string_view("device id"), device_id}}) {
    if (!is_token_id(value)) {
      return std::unexpected(
          fmt::format("cannot mint a relay token: {} `{}` is not [A-Za-z0-9_-]+", label, value));
    }
  }
  std::array<std::uint8_t, 32> bytes{};
  // The array starts as zeros, so a failed fill must end here rather than yield a token with a
  // constant secret.
  if (auto filled = crypto::random_bytes(bytes); !filled) {
    return std::unexpected("randomness unavailable: " + std::string(filled.error().what));
  }
  const std::string secret = text::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return fmt::format("dr1.{}.{}.{}", org_id, device_id, secret);
}

std::optional<std::string> device_label_current() { return platform::device_display_name(); }

// Returns a copy taken under the mutex; the relay may connect or drop as soon as the guard is
// gone, so the answer holds only for that moment.
boost::asio::awaitable<bool> relay_state_read(LocalMcpState& state) {
  auto guard = co_await state.relay_connected->mutex.lock();
  co_return state.relay_connected->value;
}

}  // namespace tessary::local_mcp
