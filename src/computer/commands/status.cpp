/*
 * Produces the status reply of the settings page. `computer_status_run` picks a snapshot from a
 * `ProbeCell` or takes a new one through the helper, `computer_status_build` joins it with the
 * identity, the server record and the policy book, and `computer_status_write` turns the result
 * into JSON. The cell's mutex guards the stored snapshot, while its one-permit gate spans a whole
 * helper run. A caller that gets the permit must read the slot again, because another caller may
 * have stored a newer snapshot in the meantime.
 */
#include "computer/commands/status.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "base/json/writer.hpp"
#include "base/text/unicode.hpp"
#include "computer/app_verdict.hpp"
#include "computer/commands/common.hpp"
#include "computer/listed_apps.hpp"
#include "computer/policy_book.hpp"
#include "gateway/gateway_state.hpp"
#include "local_mcp/device_connections.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/relay_records.hpp"
#include "local_mcp/store.hpp"
#include "platform/device_name.hpp"

namespace tessary::computer {
namespace {

const std::vector<std::string> kListApps = {"list-apps"};
const std::vector<std::string> kPermissions = {"permissions"};

// A name as the ambiguity test compares it: lower-cased, a trailing ".exe" removed.
std::string name_key(std::string_view name) {
  std::string lower = text::lowercase(name);
  // Runs after the lower-casing, so "Editor.EXE" and "editor" both become "editor". One suffix is
  // removed at most: "a.exe.exe" gives "a.exe".
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return lower;
}

// Lower-cases each name once instead of at every comparison. The sort is stable, so apps whose
// names differ only in case keep the order the helper gave them.
void stable_sort_by_lowercase(std::vector<RunningAppStatus>& apps) {
  std::vector<std::pair<std::string, RunningAppStatus>> keyed;
  keyed.reserve(apps.size());
  for (RunningAppStatus& app : apps) keyed.emplace_back(text::lowercase(app.name), std::move(app));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, RunningAppStatus>::first);
  apps.clear();
  for (auto& [key, app] : keyed) apps.push_back(std::move(app));
}

// Finds names that would not tell one app from another. The names "editor", "editor" and
// "Editor.EXE" share the key "editor", so all three are kept, sorted by lower-case form and
// reduced to the first, "editor". A name whose key occurs once is dropped.
std::vector<std::string> ambiguous_names(const json::Value& list) {
  std::vector<std::string> names;
  for (const json::Value& item : list) {
    if (!item.is_object()) continue;
    auto name = item.find("name");
    if (name != item.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) keys.push_back(name_key(name));
  std::vector<std::pair<std::string, std::string>> kept;  // lower-case form, name
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::ranges::count(keys, keys[i]) > 1)
      kept.emplace_back(text::lowercase(names[i]), names[i]);
  }
  std::ranges::stable_sort(kept, {}, &std::pair<std::string, std::string>::first);
  std::vector<std::string> out;
  std::optional<std::string> previous;
  for (auto& [lower, name] : kept) {
    std::string key = name_key(name);
    if (previous && *previous == key) continue;
    previous = key;
    out.push_back(std::move(name));
  }
  return out;
}

// A gap at any level reads as "unknown": data that is no object, an absent or non-object entry, or
// a state that is not text, such as {"state": 3}.
std::string permission_word(const json::Value& data, const char* key) {
  if (!data.is_object()) return "unknown";
  auto entry = data.find(key);
  if (entry == data.end() || !entry->is_object()) return "unknown";
  auto state = entry->find("state");
  if (state == entry->end() || !state->is_string()) return "unknown";
  return state->get<std::string>();
}

void write_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    out += "null";
  }
}

std::string_view consent_name(AppConsentState state) {
  switch (state) {
    case AppConsentState::kAllowed:
      return "allowed";
    case AppConsentState::kNotAllowed:
      return "not_allowed";
    // Takes in `kBlocked` and any value outside the enum, so an unexpected state reads as the
    // strictest word.
    default:
      return "blocked";
  }
}

// Step 1 of the reuse rule.
bool usable(const std::optional<AppsProbe>& probe, bool fresh, async::Clock::SteadyTime start,
            async::Clock::SteadyTime now) {
  if (!probe) return false;
  // A fresh caller accepts a snapshot whose probe began at or after its own start, for instance
  // one stored while it waited for the gate. An earlier one is refused however young it is.
  if (fresh) return probe->taken_at >= start;
  // The bound is exclusive: a snapshot 4999 ms old is reused, one exactly 5 s old is not.
  return now - probe->taken_at < kProbeReuse;
}

}  // namespace

std::optional<AppsProbe> ProbeCell::copy() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

void ProbeCell::store(AppsProbe probe) {
  std::lock_guard lock(mutex_);
  slot_ = std::move(probe);
}

ProbeCell& computer_probe_cell() {
  static ProbeCell cell(async::system_clock());
  return cell;
}

bool computer_helper_available(const ComputerState& state) {
  const std::optional<std::filesystem::path>& helper = state.environment().helper;
  if (!helper) return false;
  std::error_code error;
  // The overload with an error code reports false when the path cannot be examined, where the
  // other one would throw.
  return std::filesystem::is_regular_file(*helper, error);
}

// `taken_at` is the moment the probe starts, so the age of a snapshot includes the time the helper
// took. The two runs are independent: a refused app list does not keep the permissions from being
// asked for.
boost::asio::awaitable<AppsProbe> computer_apps_probe(DesktopRunner* runner,
                                                      const AppIdentityReader& identity,
                                                      const std::optional<std::string>& own_exe,
                                                      async::Clock::SteadyTime taken_at) {
  AppsProbe probe;
  probe.taken_at = taken_at;
  // The result is unreadable and empty but carries its time, so it can be stored and reused like
  // any other snapshot.
  if (runner == nullptr) co_return probe;

  RunOutcome listed = co_await runner->run(std::nullopt, kListApps);
  const json::Value* apps = nullptr;
  if (auto* data = std::get_if<json::Value>(&listed)) {
    apps = listed_apps(*data);
    probe.readable = apps != nullptr;
  } else if (auto* error = std::get_if<HelperError>(&listed)) {
    // Both the code and the phrase must match, and the phrase is compared with case. Any other
    // refusal leaves `elevated` false and the list merely unreadable.
    probe.elevated =
        error->code == "PERM_DENIED" && error->message.find("integrity level") != std::string::npos;
  }
  // Lets the loop and the name check below run over nothing when there is no list. It has to be a
  // named variable because `list` may refer to it.
  const json::Value none = json::Value::array();
  const json::Value& list = apps != nullptr ? *apps : none;

  for (const json::Value& item : list) {
    // An entry needs a pid, a foreground presentation, a text name and a process whose executable
    // can be identified. One that lacks any of these is skipped without spoiling the rest.
    const std::optional<std::uint64_t> pid = json_pid(item);
    if (!pid) continue;
    auto presentation = item.find("presentation");
    auto name = item.find("name");
    if (presentation == item.end() || !presentation->is_string() ||
        presentation->get<std::string>() != "foreground") {
      continue;
    }
    if (name == item.end() || !name->is_string()) continue;
    std::optional<AppIdentity> image = pid_identity(identity, *pid);
    if (!image) continue;
    RunningAppStatus app;
    app.id = image->path;
    app.path = image->path;
    app.name = name->get<std::string>();
    // A probe only separates protected apps from the others; it never sets `kAllowed`.
    app.state = app_is_protected(true, app.id, app.path, own_exe) ? AppConsentState::kBlocked
                                                                  : AppConsentState::kNotAllowed;
    probe.apps.push_back(std::move(app));
  }
  stable_sort_by_lowercase(probe.apps);
  // `unique` compares neighbours only, so it has to follow the sort. Two processes of one
  // executable, both named "editor", now stand side by side and leave a single entry.
  auto last = std::ranges::unique(
      probe.apps,
      [](const RunningAppStatus& a, const RunningAppStatus& b) { return a.id == b.id; });
  probe.apps.erase(last.begin(), last.end());
  // Works on the helper's whole list, not on `probe.apps`, so a background app can make the name
  // of a foreground one ambiguous.
  probe.ambiguous = ambiguous_names(list);

  RunOutcome permissions = co_await runner->run(std::nullopt, kPermissions);
  // If the run gave no JSON value, the permissions stay unset and are written as null, which
  // differs from three "unknown" words.
  if (auto* data = std::get_if<json::Value>(&permissions)) {
    probe.permissions = PermissionStates{permission_word(*data, "accessibility"),
                                         permission_word(*data, "screen_recording"),
                                         permission_word(*data, "automation")};
  }
  co_return probe;
}

// Identity, record and settings are read on every call, so only the desktop part of the reply can
// be as old as the snapshot.
boost::asio::awaitable<ComputerUseStatus> computer_status_build(
    ComputerState& state, local_mcp::LocalMcpState* mcp, const gateway::GatewayState* gateway,
    const std::optional<AppsProbe>& probe, bool saved) {
  std::optional<std::string> person;
  if (gateway != nullptr) {
    if (auto identity = co_await local_mcp::gateway_current_identity(*gateway)) {
      person = std::move(identity->sub);
    }
  }
  ComputerUseStatus status;
  if (mcp != nullptr) {
    co_await local_mcp::local_mcp_store_load(*mcp);
    std::optional<local_mcp::ServerRecord> record =
        co_await local_mcp::local_mcp_find_server(*mcp, std::string(kBuiltinComputerId));
    // The record must have a connection and belong to the person signed in now. Someone else's
    // record counts as not connected, and its organisation id is not passed on.
    status.connected = record && record->connection_id && person && record->human_id &&
                       *record->human_id == *person;
    if (status.connected) status.connected_org_id = record->org_id;
  }
  status.available = computer_helper_available(state);
  // A helper that has disappeared since the probe leaves the defaults in place, so old apps are
  // not shown beside "available": false.
  if (probe && status.available) {
    status.apps = probe->apps;
    status.apps_readable = probe->readable;
    status.apps_elevated = probe->elevated;
    status.apps_ambiguous = probe->ambiguous;
    status.permissions = probe->permissions;
  }
  status.signed_in = person.has_value();
  status.enabled = policy_book_person_enabled(state, person);
  // `connected` can only be true when `mcp` is not null, which makes the dereference valid.
  // Otherwise `online` stays false whatever the relay says.
  if (status.connected) status.online = co_await local_mcp::relay_state_read(*mcp);
  status.device_name = platform::device_display_name();
  // Copies the record while the temporary lock lives, which is until the end of this statement.
  status.acting = *state.acting.lock();
  status.saved = saved;
  co_return status;
}

std::string computer_status_write(const ComputerUseStatus& status) {
  std::string out;
  out.reserve(128);
  auto flag = [&](std::string_view key, bool value) {
    out += key;
    out += value ? "true" : "false";
  };
  // The first key brings the opening brace and each later one its own leading comma, so the order
  // of these calls is the order of the reply.
  flag("{\"available\":", status.available);
  flag(",\"signedIn\":", status.signed_in);
  flag(",\"enabled\":", status.enabled);
  flag(",\"connected\":", status.connected);
  flag(",\"online\":", status.online);
  out += ",\"connectedOrgId\":";
  write_optional_string(out, status.connected_org_id);
  out += ",\"apps\":[";
  for (std::size_t i = 0; i < status.apps.size(); ++i) {
    const RunningAppStatus& app = status.apps[i];
    if (i > 0) out += ',';
    // The path is not written; a probe gives it the same value as the id.
    out += "{\"id\":";
    json::write_string(out, app.id);
    out += ",\"name\":";
    json::write_string(out, app.name);
    out += ",\"state\":";
    json::write_string(out, consent_name(app.state));
    out += '}';
  }
  out += ']';
  flag(",\"appsReadable\":", status.apps_readable);
  out += status.apps_elevated ? ",\"appsNote\":\"elevated\"" : ",\"appsNote\":null";
  out += ",\"appsAmbiguous\":[";
  for (std::size_t i = 0; i < status.apps_ambiguous.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(out, status.apps_ambiguous[i]);
  }
  out += "],\"permissions\":";
  if (status.permissions) {
    out += "{\"accessibility\":";
    json::write_string(out, status.permissions->accessibility);
    out += ",\"screenRecording\":";
    json::write_string(out, status.permissions->screen_recording);
    out += ",\"automation\":";
    json::write_string(out, status.permissions->automation);
    out += '}';
  } else {
    out += "null";
  }
  flag(",\"saved\":", status.saved);
  out += ",\"deviceName\":";
  write_optional_string(out, status.device_name);
  out += ",\"acting\":";
  if (status.acting) {
    out += "{\"agentId\":";
    json::write_string(out, status.acting->agent_id);
    out += ",\"appName\":";
    json::write_string(out, status.acting->app_name);
    out += '}';
  } else {
    out += "null";
  }
  // The last two members do not depend on the status: no app is allowed wholesale and the allowed
  // list is empty.
  out += ",\"anyApp\":false";
  allowed_apps_write(out, false, "allowed", {});
  out += '}';
  return out;
}

boost::asio::awaitable<shell::Outcome> computer_status_run(ProbeCell& cell, bool fresh,
                                                           ComputerState& state,
                                                           local_mcp::LocalMcpState* mcp,
                                                           const gateway::GatewayState* gateway,
                                                           const AppIdentityReader& identity) {
  async::Clock& clock = cell.clock();
  // Taken before the first suspension, so "fresh" is measured from the request and not from the
  // moment the gate opens.
  const async::Clock::SteadyTime start = clock.steady_now();
  std::optional<AppsProbe> probe = cell.copy();
  if (!usable(probe, fresh, start, clock.steady_now())) {
    // Does not wait. Without a permit, a fresh caller or one with no snapshot queues for the gate
    // below, and the others go on with the old snapshot.
    std::optional<async::AsyncSemaphore::Permit> permit = cell.gate().try_acquire();
    // While a probe runs, a caller that needs no fresh snapshot takes the one there is.
    if (permit || fresh || !probe) {
      if (!permit) permit.emplace(co_await cell.gate().acquire());
      probe = cell.copy();
      // Repeats the test with the current time, since the wait may have aged the snapshot or
      // brought a new one. Without the helper nothing is run or stored.
      if (!usable(probe, fresh, start, clock.steady_now()) && computer_helper_available(state)) {
        std::optional<HelperDesktopRunner> runner = computer_helper_runner(state);
        AppsProbe taken = co_await computer_apps_probe(runner ? &*runner : nullptr, identity,
                                                       state.own_exe, clock.steady_now());
        // Stored while the permit is still held, so the next caller through the gate finds this
        // snapshot when it reads the slot again.
        cell.store(taken);
        probe = std::move(taken);
      }
    }
  }
  // This command saves nothing, so it reports `saved` as true.
  ComputerUseStatus status = co_await computer_status_build(state, mcp, gateway, probe, true);
  co_return shell::Answer::raw_json(computer_status_write(status));
}

boost::asio::awaitable<shell::Outcome> computer_use_status(std::optional<bool> fresh,
                                                           shell::App app) {
  std::shared_ptr<ComputerState> state = app.state<ComputerState>();
  // Only this state is required. A missing gateway or MCP state is passed on as null and reads as
  // signed out or not connected.
  if (!state) {
    co_return std::unexpected(shell::error_sentence("the computer-use state is not managed"));
  }
  std::shared_ptr<local_mcp::LocalMcpState> mcp = local_mcp::local_mcp_state_lookup(app);
  std::shared_ptr<gateway::GatewayState> gateway = app.state<gateway::GatewayState>();
  const LinuxAppIdentityReader identity;
  co_return co_await computer_status_run(computer_probe_cell(), fresh.value_or(false), *state,
                                         mcp.get(), gateway.get(), identity);
}

}  // namespace tessary::computer
