/*
 * Reads and changes what one agent may do on this computer for the signed-in person: whether it is
 * enabled, whether it may use any app, and its list of allowed apps. A changing command first
 * establishes the person, then gathers what it needs, and only then edits the policy book under
 * its lock. Slow steps run without that lock, so commands that look up an app check afterwards
 * that the same person is still signed in. A common last step signals the change, saves it and
 * answers with the resulting access.
 */
#include "computer/commands/agent_policy.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "computer/app_verdict.hpp"
#include "computer/commands/asks.hpp"
#include "computer/commands/common.hpp"
#include "computer/listed_apps.hpp"

namespace tessary::computer {
namespace {

const std::vector<std::string> kListApps = {"list-apps"};

using Outcome = shell::Outcome;

Outcome failure(std::string_view sentence) {
  return std::unexpected(shell::error_sentence(sentence));
}

// The agent's entry in the held book, made when missing.
AgentPolicy& agent_entry(PolicyBook& book, std::string_view person_id, std::string_view agent_id) {
  // The returned reference points into the book, so it may be used only while the caller holds the
  // book's lock. Looking up with `[]` creates entries, which is why plain reads use `find`
  // instead.
  PersonPolicy& person = book.people[std::string(person_id)];
  return person.agents[std::string(agent_id)];
}

// Raises the signal, saves and answers with the agent's access.
Outcome finish(ComputerState& state, std::string_view person_id, std::string_view agent_id) {
  // The caller must have released the book's lock by now, because the read below takes it again.
  // The signal comes after the edit, so whoever it wakes finds the new policy.
  state.policy_signal.bump();
  // A failed save does not undo the change: it stays in force in memory, and the answer carries
  // saved as false.
  const bool saved = computer_settings_save(state);
  AgentAccess access = agent_access_read(state, person_id, agent_id);
  access.saved = saved;
  return shell::Answer::raw_json(agent_access_write(access));
}

enum class Flag { kEnabled, kAnyApp };

// The parameters are taken by value so that they live in the coroutine's frame across its waits.
boost::asio::awaitable<Outcome> set_flag(Flag flag, std::string agent_id, bool value,
                                         std::shared_ptr<ComputerState> state,
                                         std::shared_ptr<gateway::GatewayState> gateway) {
  auto person = co_await computer_sign_in_guard(gateway.get());
  if (!person) co_return failure(person.error());
  // Switching a flag off also withdraws the agent's short grants, with no app named. If the person
  // has changed by then, the command stops before the flag is written, but the withdrawal has
  // already happened.
  if (!value) {
    short_grants_withdraw(*state, *person, agent_id, std::nullopt);
    if (!co_await same_person_still(gateway.get(), *person)) co_return failure(kSignInFirst);
  }
  {
    auto book = state->book.lock();
    AgentPolicy& agent = agent_entry(*book, *person, agent_id);
    (flag == Flag::kEnabled ? agent.enabled : agent.any_app) = value;
  }
  co_return finish(*state, *person, agent_id);
}

}  // namespace

// An unknown person or agent yields the default access and adds nothing to the book. The app list
// is copied, so the result stays valid after the lock is released.
AgentAccess agent_access_read(ComputerState& state, std::string_view person_id,
                              std::string_view agent_id) {
  AgentAccess access;
  access.agent_id = std::string(agent_id);
  const auto book = state.book.lock();
  auto person = book->people.find(person_id);
  if (person == book->people.end()) return access;
  auto agent = person->second.agents.find(agent_id);
  if (agent == person->second.agents.end()) return access;
  access.enabled = agent->second.enabled;
  access.any_app = agent->second.any_app;
  access.apps = agent->second.allowed;
  return access;
}

std::string agent_access_write(const AgentAccess& access) {
  std::string out = "{\"agentId\":";
  json::write_string(out, access.agent_id);
  out += access.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
  out += access.any_app ? ",\"anyApp\":true" : ",\"anyApp\":false";
  allowed_apps_write(out, false, "apps", access.apps);
  out += access.saved ? ",\"saved\":true}" : ",\"saved\":false}";
  return out;
}

// Asks the helper for the running apps, then resolves each process id to its image here and
// compares that path with `app_id`, ignoring ASCII case. The helper's list thus supplies only the
// process id and the display name. The references and the view are used after a wait, so the
// caller must keep them alive until the result is there.
boost::asio::awaitable<std::expected<AllowedApp, std::string>> running_app_find(
    ComputerState& state, const AppIdentityReader& identity, std::string_view app_id) {
  std::optional<HelperDesktopRunner> runner = computer_helper_runner(state);
  if (!runner) co_return std::unexpected(std::string(kNoAppDataFolder));
  RunOutcome listed = co_await runner->run(std::nullopt, kListApps);
  auto* data = std::get_if<json::Value>(&listed);
  if (data == nullptr) co_return std::unexpected(std::string("could not read the running apps"));
  if (const json::Value* apps = listed_apps(*data)) {
    for (const json::Value& item : *apps) {
      const std::optional<std::uint64_t> pid = json_pid(item);
      // Items without a usable process id, or whose image cannot be read, are passed over and do
      // not end the search.
      if (!pid) continue;
      std::optional<AppIdentity> image = pid_identity(identity, *pid);
      if (!image || !text::ascii_iequal(image->path, app_id)) continue;
      auto name = item.find("name");
      std::string display =
          name != item.end() && name->is_string() ? name->get<std::string>() : std::string(app_id);
      // The first match decides: a protected app ends the search with a refusal even if other
      // items follow.
      if (app_is_protected(true, image->path, image->path, state.own_exe)) {
        co_return std::unexpected(fmt::format("{} is always blocked on this device", display));
      }
      // The entry takes the image's own path, so its spelling wins when `app_id` differed in case.
      // It starts without the always mark.
      co_return AllowedApp{image->path, std::move(display), image->path, false};
    }
  }
  co_return std::unexpected(fmt::format("{} is not running", app_id));
}

boost::asio::awaitable<Outcome> computer_use_agent_access(
    std::string agent_id, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway) {
  auto person = co_await computer_sign_in_guard(gateway.get());
  if (!person) co_return failure(person.error());
  co_return shell::Answer::raw_json(
      agent_access_write(agent_access_read(*state, *person, agent_id)));
}

boost::asio::awaitable<Outcome> computer_use_set_agent_enabled(
    std::string agent_id, bool enabled, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway) {
  co_return co_await set_flag(Flag::kEnabled, std::move(agent_id), enabled, std::move(state),
                              std::move(gateway));
}

boost::asio::awaitable<Outcome> computer_use_set_agent_any_app(
    std::string agent_id, bool on, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway) {
  co_return co_await set_flag(Flag::kAnyApp, std::move(agent_id), on, std::move(state),
                              std::move(gateway));
}

boost::asio::awaitable<Outcome> computer_use_set_agent_app(
    std::string agent_id, std::string id, bool allowed, std::optional<std::string> path,
    std::shared_ptr<ComputerState> state, std::shared_ptr<gateway::GatewayState> gateway) {
  auto person = co_await computer_sign_in_guard(gateway.get());
  if (!person) co_return failure(person.error());
  // Stays empty when the app is being disallowed. Otherwise it comes from the ask that matches the
  // given path, or, without a path, from the apps running now.
  std::optional<AllowedApp> add;
  if (!allowed) {
    short_grants_withdraw(*state, *person, agent_id, id);
  } else if (path) {
    auto taken = ask_take(*state, *person, agent_id, id, *path);
    if (!taken) co_return failure(taken.error());
    add = std::move(*taken);
  } else {
    const LinuxAppIdentityReader identity;
    auto found = co_await running_app_find(*state, identity, id);
    if (!found) co_return failure(found.error());
    add = std::move(*found);
  }
  if (!co_await same_person_still(gateway.get(), *person)) co_return failure(kSignInFirst);
  {
    auto book = state->book.lock();
    AgentPolicy& agent = agent_entry(*book, *person, agent_id);
    // Removing before adding makes a repeated allow replace the old entry instead of doubling it.
    // For a disallow, the removal is the whole edit.
    std::erase_if(agent.allowed,
                  [&](const AllowedApp& entry) { return text::ascii_iequal(entry.id, id); });
    if (add) agent.allowed.push_back(std::move(*add));
  }
  co_return finish(*state, *person, agent_id);
}

boost::asio::awaitable<Outcome> computer_use_set_agent_app_always(
    std::string agent_id, std::string id, bool always, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway) {
  auto person = co_await computer_sign_in_guard(gateway.get());
  if (!person) co_return failure(person.error());
  // A copy taken before the waits, used only to decide whether the app has to be looked up.
  const AgentAccess current = agent_access_read(*state, *person, agent_id);
  std::optional<AllowedApp> add;
  const bool listed = std::ranges::any_of(
      current.apps, [&](const AllowedApp& entry) { return text::ascii_iequal(entry.id, id); });
  // Only an unlisted app being marked as always needs a lookup. Clearing the mark of an unlisted
  // app adds no entry.
  if (always && !listed) {
    const LinuxAppIdentityReader identity;
    auto found = co_await running_app_find(*state, identity, id);
    if (!found) co_return failure(found.error());
    add = std::move(*found);
  }
  if (!co_await same_person_still(gateway.get(), *person)) co_return failure(kSignInFirst);
  {
    auto book = state->book.lock();
    AgentPolicy& agent = agent_entry(*book, *person, agent_id);
    // The new entry has to be in the list before the loop, which is what sets its mark.
    if (add) agent.allowed.push_back(std::move(*add));
    for (AllowedApp& entry : agent.allowed) {
      if (text::ascii_iequal(entry.id, id)) entry.always = always;
    }
  }
  co_return finish(*state, *person, agent_id);
}

}  // namespace tessary::computer
