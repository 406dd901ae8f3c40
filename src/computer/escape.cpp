/*
 * Holds a global Esc shortcut while an agent uses the computer and turns a press of it into a
 * stop. Events from the state's in-use hook reach escape_banner_show, and each leads to
 * escape_shortcut_switch, which works out afresh whether Esc is wanted, so late or reordered
 * events still settle on the current state. The start of use also shows a notice and starts a
 * watchdog that clears a stale in-use stamp. EscapeSuspension sets the typing flag and sends an
 * event through the same hook, so Esc is given up while a tool sends it.
 */
#include "computer/escape.hpp"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/clock_sleep.hpp"
#include "base/log.hpp"
#include "base/ui_locale.hpp"
#include "computer/cursor_label.hpp"

namespace tessary::computer {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kNoticeTitle = "Tessary";
constexpr std::string_view kNoticeEnglish =
    "An agent is using your computer \u00b7 press Esc to stop";
// The named forms begin with a space because the agent's name is put directly in front.
constexpr std::string_view kNoticeEnglishNamed = " is using your computer \u00b7 press Esc to stop";
constexpr std::string_view kNoticeTurkish =
    "Bir ajan bilgisayar\u0131n\u0131z\u0131 kullan\u0131yor \u00b7 durdurmak i\u00e7in "
    "Esc\u2019ye bas\u0131n";
constexpr std::string_view kNoticeTurkishNamed =
    " bilgisayar\u0131n\u0131z\u0131 kullan\u0131yor \u00b7 durdurmak i\u00e7in Esc\u2019ye "
    "bas\u0131n";

// Uses the notification and pool ports unchecked: escape_hook_install sets the hook only when both
// are there.
void use_began(EscapeShortcut& escape, const std::optional<std::string>& agent_name) {
  ComputerState& state = escape.state();
  const ComputerEnvironment& environment = state.environment();
  const std::string notice = escape_notice_text(agent_name, ui_locale_is_turkish().load());
  // A notice that fails is only logged; Esc is still taken.
  if (auto shown = environment.notifications->show(kNoticeTitle, notice); !shown) {
    log::warn(kEscapeLogTarget, "computer: use notice failed: {}", shown.error());
  }
  environment.blocking->submit(
      [self = escape.shared_from_this()] { escape_shortcut_switch(*self); });
  // The executor is not required at installation; without one, no watchdog runs.
  if (environment.executor) {
    asio::co_spawn(environment.executor, computer_in_use_watchdog(escape.shared_from_this()),
                   asio::detached);
  }
}

void escape_hook_send(ComputerState& state) {
  if (auto hook = state.in_use_hook()) hook(EscapeSuspensionChanged{});
}

}  // namespace

std::string escape_notice_text(const std::optional<std::string>& agent_name, bool turkish) {
  std::string name;
  if (agent_name) name = cursor_label_text(agent_name, std::nullopt);
  if (name.empty() || name == kCursorLabelDefault) {
    return std::string(turkish ? kNoticeTurkish : kNoticeEnglish);
  }
  return name.append(turkish ? kNoticeTurkishNamed : kNoticeEnglishNamed);
}

platform::Shortcut escape_shortcut() { return platform::Shortcut{0, "Escape"}; }

bool escape_wanted(ComputerState& state) {
  if (state.typing.load()) return false;
  return state.in_use.lock()->has_value();
}

EscapeShortcut::EscapeShortcut(ComputerState& state) : state_(state) {}

// Waits for a switch in progress, including its call to the platform.
bool EscapeShortcut::registered() const {
  std::lock_guard lock(esc_mutex_);
  return registered_;
}

void escape_hook_install(ComputerState& state) {
  const ComputerEnvironment& environment = state.environment();
  if (!environment.shortcuts || !environment.notifications || environment.blocking == nullptr) {
    return;
  }
  if (state.escape) return;
  auto escape = std::make_shared<EscapeShortcut>(state);
  state.escape = escape;
  // The state owns the object and both callbacks hold it weakly, so they do not keep it alive and
  // do nothing once it is gone.
  std::weak_ptr<EscapeShortcut> weak = escape;
  environment.shortcuts->set_handler(
      [weak](const platform::Shortcut& shortcut, platform::ShortcutState pressed) {
        if (auto escape = weak.lock()) escape_key_pressed(*escape, shortcut, pressed);
      });
  state.in_use_hook_set([weak](const EscapeEvent& event) {
    if (auto escape = weak.lock()) escape_banner_show(*escape, event);
  });
}

void escape_banner_show(EscapeShortcut& escape, const EscapeEvent& event) {
  if (const auto* began = std::get_if<EscapeUseBegan>(&event)) {
    use_began(escape, began->agent_name);
  } else if (std::holds_alternative<EscapeUseEnded>(event)) {
    escape.state().environment().blocking->submit(
        [self = escape.shared_from_this()] { escape_shortcut_switch(*self); });
  } else {
    // Runs on the calling thread so that the change has been attempted before EscapeSuspension's
    // constructor returns and the tool sends its key.
    escape_shortcut_switch(escape);
  }
}

void escape_shortcut_switch(EscapeShortcut& escape) {
  std::lock_guard lock(escape.esc_mutex_);
  // Wanted is read under the lock, so the last switch to run sees the newest stamp.
  const bool wanted = escape_wanted(escape.state_);
  // Repeated events end here, such as a second start of use while Esc is already held.
  if (wanted == escape.registered_) return;
  platform::GlobalShortcuts& shortcuts = *escape.state_.environment().shortcuts;
  const platform::Shortcut esc = escape_shortcut();
  auto changed = wanted ? shortcuts.register_shortcut(esc) : shortcuts.unregister_shortcut(esc);
  if (!changed) {
    log::warn(kEscapeLogTarget, "computer: Esc shortcut change failed: {}", changed.error());
    return;
  }
  escape.registered_ = wanted;
}

void escape_key_pressed(EscapeShortcut& escape, const platform::Shortcut& shortcut,
                        platform::ShortcutState state) {
  // Key releases are dropped, so one keystroke asks for one stop.
  if (state != platform::ShortcutState::kPressed || shortcut != escape_shortcut()) return;
  // A press may arrive after use has ended or while a tool is typing Esc, so the state is checked
  // again.
  if (!escape_wanted(escape.state())) return;
  escape.state().environment().blocking->submit([self = escape.shared_from_this()] {
    log::info(kEscapeLogTarget, "computer: Esc pressed during computer use");
    computer_stop_by_person(self->state());
  });
}

// The shared pointer lives in the coroutine's frame and keeps the object alive across the sleeps.
asio::awaitable<void> computer_in_use_watchdog(std::shared_ptr<EscapeShortcut> escape) {
  ComputerState& state = escape->state();
  async::Clock& clock = state.clock();
  for (;;) {
    co_await async::sleep_for(clock, kInUseWatchdogTick);
    {
      // The inner scope releases the lock before the next sleep and before computer_in_use_clear.
      const auto in_use = state.in_use.lock();
      if (!in_use->has_value()) co_return;
      const auto now = clock.steady_now();
      if (**in_use > now) co_return;
      // Truncated to whole seconds: 119.9 s counts as 119 and waits for another tick, so a stamp
      // is cleared at the first tick that finds it 120 s old.
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - **in_use);
      if (idle < kInUseIdleLimit) continue;
    }
    computer_in_use_clear(state);
    co_return;
  }
}

EscapeSuspension::EscapeSuspension(ComputerState& state) : state_(state) {
  // The flag must change before the event is sent, as the switch reads it to decide; the
  // destructor keeps the same order to take Esc back if use goes on.
  state_.typing.store(true);
  escape_hook_send(state_);
}

EscapeSuspension::~EscapeSuspension() {
  state_.typing.store(false);
  escape_hook_send(state_);
}

}  // namespace tessary::computer
