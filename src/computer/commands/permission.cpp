/*
 * Answers the permission commands with fixed refusals and the icon command with a JSON object read
 * from a shared cache. An icon call passes through the sign-in check, the gathering of known app
 * paths, the making of the helper home and a lookup handed to `computer_run_blocking`. The first
 * step that fails ends the call with its own sentence.
 */
#include "computer/commands/permission.hpp"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "base/async/blocking.hpp"
#include "base/json/writer.hpp"
#include "computer/commands/common.hpp"
#include "computer/session_end.hpp"
#include "token_store/private_folder.hpp"

namespace tessary::computer {
namespace {

// The sentence leaves as a JSON string with its quotes, so callers pass plain text.
shell::Outcome failure(std::string_view sentence) {
  return std::unexpected(shell::error_sentence(sentence));
}

// The icons of the first ids, each once.
std::string icons_answer(const std::vector<std::string>& ids, const IconCache& cache,
                         const std::map<std::string, std::string>& known) {
  (void)known;  // what a filler of the cache would look up; nothing fills it in this system
  std::string out = "{";
  std::set<std::string, std::less<>> seen;
  // The limit counts places in the request, not distinct ids: a repeat among the first 32 uses up
  // a place.
  const std::size_t count = std::min(ids.size(), kIconIdLimit);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& id = ids[i];
    if (!seen.insert(id).second) continue;
    std::optional<std::string> icon = cache.icon(id);
    // An id that was never cached and one cached without an icon look alike here; both are left
    // out rather than written as null.
    if (!icon) continue;
    // The opening brace alone makes the size 1, so a comma appears only once an entry has been
    // written, however many ids were skipped before.
    if (out.size() > 1) out += ',';
    json::write_string(out, id);
    out += ':';
    json::write_string(out, *icon);
  }
  out += '}';
  return out;
}

}  // namespace

boost::asio::awaitable<shell::Outcome> computer_use_permission_request() {
  co_return failure(kNoPermissionsToGrant);
}

boost::asio::awaitable<shell::Outcome> computer_use_permission_guide() {
  co_return failure(kNoPermissionsToGrant);
}

boost::asio::awaitable<shell::Outcome> computer_use_open_permission(std::string kind) {
  if (kind != "accessibility" && kind != "screen_recording" && kind != "automation") {
    co_return failure("no such permission");
  }
  co_return failure("this system has no such permission");
}

std::optional<std::string> IconCache::icon(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return std::nullopt;
  // Returns a copy, made while the lock is still held, so a later `set` cannot change it under the
  // reader.
  return found->second;
}

void IconCache::set(std::string id, std::optional<std::string> icon) {
  std::lock_guard lock(mutex_);
  icons_.insert_or_assign(std::move(id), std::move(icon));
}

IconCache& computer_icon_cache() {
  static IconCache cache;
  return cache;
}

boost::asio::awaitable<shell::Outcome> computer_app_icons_run(std::vector<std::string> ids,
                                                              ComputerState& state,
                                                              const gateway::GatewayState* gateway,
                                                              const ProbeCell& probe,
                                                              IconCache& cache) {
  auto person = co_await computer_sign_in_guard(gateway);
  if (!person) co_return failure(person.error());

  std::map<std::string, std::string> known;
  const PolicyBook book = policy_book_snapshot(state);
  if (auto entry = book.people.find(*person); entry != book.people.end()) {
    for (const auto& [agent_id, agent] : entry->second.agents) {
      for (const AllowedApp& app : agent.allowed) known.insert_or_assign(app.id, app.path);
    }
  }
  if (std::optional<AppsProbe> snapshot = probe.copy()) {
    // Added after the allowed apps, so for an id in both the path from the probe wins.
    for (const RunningAppStatus& app : snapshot->apps) known.insert_or_assign(app.id, app.path);
  }

  std::optional<std::filesystem::path> home = computer_use_home(state);
  if (!home) co_return failure(kNoAppDataFolder);
  // Comes before the lookup, so a home that cannot be made fails the call even if the icons are
  // cached.
  if (auto made = token_store::private_folder_create(*home); !made) {
    co_return failure(made.error().message);
  }

  // Captures this coroutine's own variables by reference, so the lookup has to be awaited here,
  // while the frame still holds them.
  auto lookup = [&ids, &cache, &known] { return icons_answer(ids, cache, known); };
  std::string answer = co_await computer_run_blocking(state, std::move(lookup));
  co_return shell::Answer::raw_json(std::move(answer));
}

boost::asio::awaitable<shell::Outcome> computer_use_app_icons(
    std::vector<std::string> ids, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway) {
  // The shared pointers stay in this frame until the inner coroutine ends, which keeps the objects
  // behind its reference and raw pointer alive.
  co_return co_await computer_app_icons_run(std::move(ids), *state, gateway.get(),
                                            computer_probe_cell(), computer_icon_cache());
}

}  // namespace tessary::computer
