#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "computer/computer_state.hpp"
#include "platform/global_shortcuts.hpp"

namespace tessary::computer {

inline constexpr std::string_view kEscapeLogTarget = "app_lib::computer::escape";
// How often the watchdog looks at the in-use stamp, and how old a stamp it clears.
inline constexpr std::chrono::seconds kInUseWatchdogTick{10};
inline constexpr std::chrono::seconds kInUseIdleLimit{120};

// The notice shown when an agent begins to use the computer: with the agent's cleaned name,
// unless it cleans to nothing or to the product name; Turkish or English.
std::string escape_notice_text(const std::optional<std::string>& agent_name, bool turkish);

// Esc with no modifier keys.
platform::Shortcut escape_shortcut();

// Whether Esc should be held now: computer use is in use and no key tool is sending Esc.
bool escape_wanted(ComputerState& state);

// Esc-to-stop for one state: the shortcut it holds (the "esc" cell, of which the process has
// one, as it has one shortcut facility) and the ports from the state's environment. The state
// must outlive it and every task it starts.
class EscapeShortcut : public std::enable_shared_from_this<EscapeShortcut> {
 public:
  explicit EscapeShortcut(ComputerState& state);
  EscapeShortcut(const EscapeShortcut&) = delete;
  EscapeShortcut& operator=(const EscapeShortcut&) = delete;

  ComputerState& state() const { return state_; }
  // Whether the program holds Esc now.
  bool registered() const;

 private:
  friend void escape_shortcut_switch(EscapeShortcut& escape);

  ComputerState& state_;
  mutable std::mutex esc_mutex_;  // the "esc" lock: serialises every switch
  bool registered_ = false;
};

// Installs the escape hook on the state and the Esc handler on its shortcuts, once, when the
// environment has shortcuts, notifications and a blocking pool.
void escape_hook_install(ComputerState& state);

// The escape hook: use began shows the notice, switches the shortcut on the blocking pool and
// starts a watchdog; use ended switches on the blocking pool; a suspension change switches at
// once on the calling thread.
void escape_banner_show(EscapeShortcut& escape, const EscapeEvent& event);

// Brings the shortcut in line with escape_wanted; a failed change is logged and leaves the
// cell as it was, so the next switch tries again.
void escape_shortcut_switch(EscapeShortcut& escape);

// Every shortcut event: a press of Esc without modifiers while Esc is wanted stops computer use
// on the blocking pool (the person's stop); anything else is ignored.
void escape_key_pressed(EscapeShortcut& escape, const platform::Shortcut& shortcut,
                        platform::ShortcutState state);

// Every 10 seconds: stops when the stamp is gone or lies ahead; clears it once it is 120 whole
// seconds old.
boost::asio::awaitable<void> computer_in_use_watchdog(std::shared_ptr<EscapeShortcut> escape);

// Held by a key tool while it sends Esc for an agent: Esc is given up for that time, also when
// the tool's coroutine is destroyed.
class EscapeSuspension {
 public:
  explicit EscapeSuspension(ComputerState& state);
  ~EscapeSuspension();
  EscapeSuspension(const EscapeSuspension&) = delete;
  EscapeSuspension& operator=(const EscapeSuspension&) = delete;

 private:
  ComputerState& state_;
};

}  // namespace tessary::computer
