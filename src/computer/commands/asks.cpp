/*
 * Answers an agent's pending request for an app, either by showing it or by turning it into a
 * short grant. Both commands first establish the signed-in person, then look for an ask of that
 * person and agent. Granting goes through `ask_take`, which checks the file on disk and removes
 * the ask before the grant is stored. Asks and grants sit in two separately locked lists in the
 * shared state, and expired asks are dropped during lookup.
 */
#include "computer/commands/asks.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "computer/app_verdict.hpp"
#include "computer/commands/common.hpp"
#include "computer/identity.hpp"
#include "computer/policy/app_text.hpp"

namespace tessary::computer {
namespace {

// The canonical form of `path` when it names an existing regular file with a UTF-8 name.
std::optional<std::string> canonical_file(std::string_view path) {
  std::error_code error;
  // Resolves symbolic links and requires the file to exist; the error code turns a missing or
  // unreadable path into an empty result instead of an exception.
  const std::filesystem::path canonical = std::filesystem::canonical(std::string(path), error);
  if (error) return std::nullopt;
  if (!std::filesystem::is_regular_file(canonical, error) || error) return std::nullopt;
  std::string text = canonical.string();
  if (!text::utf8_validate(text)) return std::nullopt;
  if (auto stripped = strip_verbatim_prefix(text)) return std::string(*stripped);
  return text;
}

}  // namespace

std::optional<AllowedApp> ask_find(ComputerState& state, std::string_view person_id,
                                   std::string_view agent_id, std::string_view app_id,
                                   std::string_view path) {
  const auto now = state.clock().steady_now();
  const auto asks = state.asks.lock();
  // The purge covers the asks of every person and agent, so even a lookup that finds nothing can
  // shorten the list.
  std::erase_if(*asks, [&](const AppRecord& ask) { return app_record_expired(ask, now); });
  for (const AppRecord& ask : *asks) {
    if (app_record_matches(ask, person_id, agent_id, app_id, path)) return ask.app;
  }
  return std::nullopt;
}

std::expected<AllowedApp, std::string> ask_take(ComputerState& state, std::string_view person_id,
                                                std::string_view agent_id, std::string_view app_id,
                                                std::string_view path) {
  if (!ask_find(state, person_id, agent_id, app_id, path)) {
    return std::unexpected(std::string(kNoAsk));
  }
  const std::optional<std::string> canonical = canonical_file(path);
  // Both the id and the path must equal the resolved path apart from case. A path that leads
  // through a symbolic link therefore fails here even though its file exists, because it resolves
  // to a different text.
  if (!canonical || !text::ascii_iequal(*canonical, app_id) ||
      !text::ascii_iequal(*canonical, path)) {
    return std::unexpected(fmt::format("{} is no longer at {}", app_id, path));
  }
  if (app_is_protected(true, *canonical, *canonical, state.own_exe)) {
    return std::unexpected(fmt::format("{} is always blocked on this device", app_id));
  }
  std::string name = app_display_name(app_id, *canonical);
  // The list is not locked during the file checks, so this second look catches an ask that expired
  // or was taken in the meantime.
  if (!ask_find(state, person_id, agent_id, app_id, path)) {
    return std::unexpected(std::string(kNoAsk));
  }
  std::erase_if(*state.asks.lock(), [&](const AppRecord& ask) {
    return app_record_matches(ask, person_id, agent_id, app_id, path);
  });
  return AllowedApp{*canonical, std::move(name), *canonical, false};
}

void short_grants_withdraw(ComputerState& state, std::string_view person_id,
                           std::string_view agent_id, const std::optional<std::string>& app_id) {
  // The lock is held only for this statement, so the signal below is raised after the list is
  // released.
  std::erase_if(*state.allowed_now.lock(), [&](const AppRecord& grant) {
    return grant.person_id == person_id && grant.agent_id == agent_id &&
           (!app_id || text::ascii_iequal(grant.app.id, *app_id));
  });
  state.policy_signal.bump();
}

boost::asio::awaitable<shell::Outcome> computer_use_app_ask(
    std::string agent_id, std::string id, std::string path, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway) {
  auto person = co_await computer_sign_in_guard(gateway.get());
  if (!person) co_return std::unexpected(shell::error_sentence(person.error()));
  // Looking does not use the ask up, and an expired ask gives the same null as one that never
  // existed.
  std::optional<AllowedApp> app = ask_find(*state, *person, agent_id, id, path);
  if (!app) co_return shell::Answer::null();
  std::string out = "{\"name\":";
  json::write_string(out, app->name);
  out += ",\"path\":";
  json::write_string(out, app->path);
  out += '}';
  co_return shell::Answer::raw_json(std::move(out));
}

boost::asio::awaitable<shell::Outcome> computer_use_allow_app_now(
    std::string agent_id, std::string id, std::string path, std::shared_ptr<ComputerState> state,
    std::shared_ptr<gateway::GatewayState> gateway) {
  auto person = co_await computer_sign_in_guard(gateway.get());
  if (!person) co_return std::unexpected(shell::error_sentence(person.error()));
  auto granted = ask_take(*state, *person, agent_id, id, path);
  if (!granted) co_return std::unexpected(shell::error_sentence(granted.error()));
  const auto now = state->clock().steady_now();
  {
    auto grants = state->allowed_now.lock();
    // Clearing the earlier grant first keeps one per person, agent and app, with the newest
    // expiry: granted at 0 s and again at 100 s, it ends at 1900 s, not 1800 s. This must precede
    // the push, which moves `granted` away.
    std::erase_if(*grants, [&](const AppRecord& grant) {
      return app_record_matches(grant, *person, agent_id, granted->id, granted->path);
    });
    grants->push_back(AppRecord{*person, agent_id, std::move(*granted), now + kShortGrantLifetime});
  }
  co_return shell::Answer::null();
}

}  // namespace tessary::computer
