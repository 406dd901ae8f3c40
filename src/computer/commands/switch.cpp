/*
 * Carries out a person's main switch for computer use on this device, and builds the record under
 * which the built-in computer server is stored and registered. A switch call first takes a call
 * number and the stop count, then checks the sign-in. Off changes the policy book at once and
 * revokes the connection afterwards; on stores a record, registers it and changes the book last,
 * so a failed registration leaves the person's switch as it was. Calls can overlap while they
 * wait, so the number and the stop count are consulted again after the waits.
 */
#include "computer/commands/switch.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "computer/commands/common.hpp"
#include "computer/commands/status.hpp"
#include "computer/session_end.hpp"
#include "computer/tools/catalogue.hpp"
#include "config/context.hpp"
#include "local_mcp/device_connections.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/relay_records.hpp"
#include "local_mcp/store.hpp"
#include "platform/device_name.hpp"

namespace tessary::computer {
namespace {

constexpr std::string_view kStopWhileConnecting =
    "computer: Stop came while connecting, so computer use stayed off";
constexpr std::string_view kOvertakenWhileConnecting =
    "computer: switched again while connecting, so the later switch holds";

shell::Outcome failure(std::string_view sentence) {
  return std::unexpected(shell::error_sentence(sentence));
}

// Tolerates a definition of the wrong shape: {"name": 7} gives an empty name, no description and
// null for schema and annotations, and so does a value that is no object. A summary comes out
// either way, so the tools keep their count and order.
local_mcp::ToolSummary tool_summary_of(const json::Value& definition) {
  local_mcp::ToolSummary summary;
  const json::Value* name =
      definition.is_object() && definition.contains("name") ? &definition.at("name") : nullptr;
  if (name != nullptr && name->is_string()) summary.name = name->get<std::string>();
  if (definition.is_object()) {
    if (auto description = definition.find("description");
        description != definition.end() && description->is_string()) {
      summary.description = description->get<std::string>();
    }
    auto schema = definition.find("inputSchema");
    summary.input_schema = schema != definition.end() ? *schema : json::Value(nullptr);
    auto annotations = definition.find("annotations");
    summary.annotations = annotations != definition.end() ? *annotations : json::Value(nullptr);
  } else {
    summary.input_schema = json::Value(nullptr);
    summary.annotations = json::Value(nullptr);
  }
  return summary;
}

boost::asio::awaitable<shell::Outcome> reply(ComputerState& state, local_mcp::LocalMcpState& mcp,
                                             bool saved) {
  const std::optional<AppsProbe> probe = computer_probe_cell().copy();
  ComputerUseStatus status =
      co_await computer_status_build(state, &mcp, mcp.environment().gateway.get(), probe, saved);
  co_return shell::Answer::raw_json(computer_status_write(status));
}

}  // namespace

std::string computer_display_name(const std::optional<std::string>& device_name) {
  if (!device_name) return "Computer";
  const std::string cleaned = platform::device_label_clean(*device_name);
  // A name such as "***" cleans to nothing; without this test the label would end in "on " with
  // nothing after it.
  if (cleaned.empty()) return "Computer";
  return "Computer on " + cleaned;
}

local_mcp::ServerRecord builtin_computer_server_record_of(
    std::string_view device_id, std::string_view person_id, std::string_view display_name,
    const json::Value& definitions, std::chrono::system_clock::time_point now) {
  local_mcp::ServerRecord record;
  record.id = std::string(kBuiltinComputerId);
  record.name = std::string(display_name);
  record.url = std::string(local_mcp::kBuiltinComputerUrl);
  record.auth = local_mcp::AuthNone{};
  record.transport = local_mcp::ServerTransport::kBuiltIn;
  // Definitions that are not an array give a record with an empty tool list, not an error.
  if (definitions.is_array()) {
    for (const json::Value& definition : definitions) {
      record.tools.push_back(tool_summary_of(definition));
    }
  }
  record.human_id = std::string(person_id);
  record.account_label = std::string(display_name);
  record.external_account_id = "computer@" + std::string(device_id);
  record.server_name = "computer";
  record.server_version = std::string(config::kVersion);
  record.status = local_mcp::ServerStatus::kReady;
  record.added_at = local_mcp::now_for_added_at(now);
  return record;
}

local_mcp::ServerRecord builtin_computer_server_record(std::string_view device_id,
                                                       std::string_view person_id,
                                                       std::string_view display_name) {
  return builtin_computer_server_record_of(device_id, person_id, display_name,
                                           computer_tool_definitions(),
                                           std::chrono::system_clock::now());
}

bool builtin_record_differs(const local_mcp::ServerRecord& record, std::string_view person_id,
                            std::string_view org_id) {
  // A record with no person counts as someone else's, while one with no organisation fits
  // whichever `org_id` is asked for.
  const bool same_person = record.human_id && *record.human_id == person_id;
  const bool same_org = !record.org_id || *record.org_id == org_id;
  return !(same_person && same_org);
}

// Parameters come by value because a coroutine's references could dangle across its waits; the
// shared pointers keep both states alive until it finishes.
boost::asio::awaitable<shell::Outcome> computer_use_set_enabled(
    bool enabled, std::string org_id, std::shared_ptr<local_mcp::LocalMcpState> mcp,
    std::shared_ptr<ComputerState> state) {
  // The person's clicks take their numbers in the order they were made; only the latest one's
  // word is carried out where the calls overlap.
  const std::uint64_t call = computer_switch_call_begin(*state);
  // Read before the first wait, so a Stop that lands during the sign-in check, the store load or
  // the registration shows up as a changed count when the switch is about to be enabled.
  const std::uint64_t stops = state->stop_counter.value();
  const gateway::GatewayState* gateway = mcp->environment().gateway.get();
  auto person = co_await computer_sign_in_guard(gateway);
  if (!person) co_return failure(person.error());
  co_await local_mcp::local_mcp_store_load(*mcp);
  const std::string server_id(kBuiltinComputerId);

  if (!enabled) {
    // Indexing creates the person's entry if there is none. The lock lasts for this statement only
    // and is not held over a wait.
    state->book.lock()->people[*person].enabled = false;
    state->policy_signal.bump();
    // Clears the grants of every person, not just this one's. The switch and the grants sit under
    // separate locks, so the signal is bumped after each change: a waiter woken by the first may
    // still have read the old grants.
    state->allowed_now.lock()->clear();
    state->policy_signal.bump();
    const PolicyBook book = policy_book_snapshot(*state);
    const bool anyone =
        std::ranges::any_of(book.people, [](const auto& entry) { return entry.second.enabled; });
    // With A switched off and B still on, the in-use flag and the overlay session stay, as they
    // are shared by the people on this device.
    if (!anyone) {
      computer_in_use_clear(*state);
      std::optional<std::string> session = overlay_session_take(*state);
      std::optional<std::filesystem::path> home = computer_use_home(*state);
      if (session && home) {
        // Detached, so the answer does not wait for the session to end; the coroutine owns the
        // moved home and session.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              cursor_session_end_or_remove(std::move(*home), std::move(*session),
                                                           state->environment().helper),
                              boost::asio::detached);
      }
    }
    std::optional<local_mcp::ServerRecord> record =
        co_await local_mcp::local_mcp_find_server(*mcp, server_id);
    // A later call decides about the connection: an "on" wants it kept.
    if (record && record->human_id && *record->human_id == *person &&
        computer_switch_call_latest(*state, call)) {
      auto revoked = co_await local_mcp::device_connection_revoke(*mcp, server_id);
      // A failed revoke is only logged: the switch is already off in the book, and the call still
      // answers with the status.
      if (!revoked) {
        log::warn(kCommandsLogTarget, "computer: switched off, connection not removed: {}",
                  revoked.error());
      }
    }
    const bool saved = computer_settings_save(*state);
    co_return co_await reply(*state, *mcp, saved);
  }

  // Checked for "on" only, so switching off works without the helper.
  if (!computer_helper_available(*state)) co_return failure(kNotAvailableInThisBuild);
  std::optional<local_mcp::ServerRecord> record =
      co_await local_mcp::local_mcp_find_server(*mcp, server_id);
  if (record && builtin_record_differs(*record, *person, org_id)) {
    co_await local_mcp::local_mcp_store_remove(*mcp, server_id);
  }
  // Looked up afresh, so a record just removed and one that never existed take the same path
  // below.
  record = co_await local_mcp::local_mcp_find_server(*mcp, server_id);
  if (!record) {
    // The callback itself may be unset, and calling an empty std::function throws; both that and a
    // missing id end in the same error, before a record is added.
    const auto& device_id = mcp->environment().device_id;
    std::optional<std::string> device = device_id ? device_id() : std::nullopt;
    if (!device) co_return failure(kDeviceIdNotReady);
    const std::string name = computer_display_name(platform::device_name());
    co_await local_mcp::builtin_server_add(*mcp,
                                           builtin_computer_server_record(*device, *person, name));
  }
  // Handed to the registration so that it can tell, once the service has answered, whether this
  // call still counts.
  auto latest = [state, call] { return computer_switch_call_latest(*state, call); };
  auto registered = co_await local_mcp::device_connection_register(*mcp, server_id, org_id, latest);
  // The sign-in can change while the service answers; the book must not be enabled for a person
  // who has left.
  if (registered && !co_await same_person_still(gateway, *person)) {
    co_return failure(kSignInFirst);
  }
  // Tested before the registration's error, so an overtaken call answers with the current status
  // even if its own registration failed.
  if (!latest()) {
    // A later click overtook this one: its word holds, and this call leaves the book alone.
    log::info(kCommandsLogTarget, "{}", kOvertakenWhileConnecting);
    co_return co_await reply(*state, *mcp, computer_settings_save(*state));
  }
  if (!registered) co_return failure(registered.error());
  // Takes both the stop count and the call number, since either can change after the checks above.
  // On refusal, `latest()` tells the two reasons apart for the log, and the call still answers
  // with the status.
  if (!computer_person_enable_if_unstopped(*state, *person, stops, call)) {
    log::info(kCommandsLogTarget, "{}",
              latest() ? kStopWhileConnecting : kOvertakenWhileConnecting);
  }
  const bool saved = computer_settings_save(*state);
  co_return co_await reply(*state, *mcp, saved);
}

}  // namespace tessary::computer
