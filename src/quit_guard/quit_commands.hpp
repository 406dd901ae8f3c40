#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "quit_guard/quit_guard.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"

namespace tessary::quit_guard {

inline constexpr std::chrono::seconds kQuitAnswerTime{10};
inline constexpr std::string_view kQuitRequestedEvent = "tessary://quit-requested";
inline constexpr std::string_view kQuitLogTarget = "app_lib::quit_guard";

// The front end's side of quitting. `app_set_unsaved` false also drops a pending request;
// `app_quit_prompting` marks the pending request acknowledged and presents the main window;
// `app_quit_confirmed` lets every later exit pass and asks to exit with 0.
shell::Outcome app_set_unsaved(bool unsaved, std::shared_ptr<QuitGuard> guard);
shell::Outcome app_quit_prompting(std::shared_ptr<QuitGuard> guard, shell::App app);
shell::Outcome app_quit_confirmed(std::shared_ptr<QuitGuard> guard, shell::App app);

// The exit decision at `now` for an exit request with `code`: true when the exit is held back
// (the request then is pending, unacknowledged, `started` kept while it waits unanswered).
bool quit_exit_hold(QuitGuard& guard, std::optional<int> code,
                    std::chrono::steady_clock::time_point now);

}  // namespace tessary::quit_guard
