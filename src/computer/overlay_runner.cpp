/*
 * Runs helper commands inside one shared cursor session and keeps that session's state. run()
 * starts the session on the first command that needs it, and show_label() changes the text beside
 * the cursor while it is active. Phase, id and generation live in the shared ComputerState under
 * short locks that are released before the helper is awaited. The generation shows whether the
 * session was taken away during a wait, so a late start cannot bring it back. Cursor trouble is
 * logged, and the command itself still runs.
 */
#include "computer/overlay_runner.hpp"

#include <spawn.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <variant>

#include <fcntl.h>

#include "base/async/clock_sleep.hpp"
#include "base/async/wait_any.hpp"
#include "base/log.hpp"
#include "computer/cursor_label.hpp"
#include "computer/session_end.hpp"

// POSIX leaves this declaration to the program; launch() passes it on so the child gets this
// process's environment.
extern char** environ;

namespace tessary::computer {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kCodeWordLimit = 48;

// Commands that never need the cursor: listing, and the session and overlay commands themselves.
bool starts_nothing(std::span<const std::string> args) {
  // Only the first word counts. These commands still run inside a session that is already active.
  if (args.empty()) return true;
  const std::string& first = args.front();
  return first == "session" || first == "list-apps" || first == "list-windows" ||
         first == "cursor-overlay";
}

// Keeps a logged code to one short word: "E_BUSY" passes, while "busy" in lower case or a text of
// 49 characters becomes "other".
bool code_is_word(std::string_view code) {
  return !code.empty() && code.size() <= kCodeWordLimit && std::ranges::all_of(code, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The pointer is borrowed from `outcome` and null when the outcome is a failure.
const json::Value* outcome_data(const RunOutcome& outcome) {
  return std::get_if<json::Value>(&outcome);
}

// The new session's id when the start answered one that passes the session id rule.
std::optional<std::string> started_session_id(const json::Value& data) {
  if (!data.is_object()) return std::nullopt;
  auto id = data.find("session_id");
  if (id == data.end() || !id->is_string()) return std::nullopt;
  std::string text = id->get<std::string>();
  if (!agent_session_id_valid(text)) return std::nullopt;
  return text;
}

// A missing or non-string "trace" counts as tracing being on. `data` is known to be an object
// here, since a session id was already read from it.
bool tracing_off(const json::Value& data) {
  auto trace = data.find("trace");
  return trace != data.end() && trace->is_string() && trace->get<std::string>() == "off";
}

std::vector<std::string> first_label_args() {
  return {"cursor-overlay", "enable", "--label=" + std::string(kCursorLabelDefault)};
}

}  // namespace

std::string overlay_failure_kind(const RunOutcome& outcome) {
  if (std::holds_alternative<RunFailureKind>(outcome)) return "device";
  // Callers ask only after the outcome failed them, so data here means data without a usable
  // session id.
  if (std::holds_alternative<json::Value>(outcome)) return "unusable";
  const std::string& code = std::get<HelperError>(outcome).code;
  return code_is_word(code) ? code : "other";
}

std::vector<std::string> overlay_session_start_args() {
  return {"session", "start", "--no-trace", "--cursor",
          "--name=" + std::string(kCursorLabelDefault)};
}

std::vector<std::string> overlay_label_args(std::string_view text) {
  return {"cursor-overlay", "enable", "--label=" + std::string(text),
          "--max-words=" + std::to_string(kLabelMaxWords)};
}

SessionOverlayRunner::SessionOverlayRunner(DesktopRunner& runner, ComputerState& state,
                                           async::Clock* clock)
    : runner_(runner), state_(state), clock_(clock != nullptr ? clock : &async::system_clock()) {}

asio::awaitable<RunOutcome> SessionOverlayRunner::run(std::span<const std::string> args) {
  std::optional<std::string> session;
  std::optional<std::uint64_t> start_at;
  {
    // The inner block frees this lock before the awaits below; session_start takes the same lock
    // again.
    const auto held = state_.overlay_session.lock();
    const OverlaySession& current = *held;
    if (current.phase == OverlayPhase::kActive) {
      session = current.session_id;
    } else if (current.phase == OverlayPhase::kNotStarted && !starts_nothing(args)) {
      // Remembers which generation was seen, so that session_start can tell whether things moved
      // on before its turn.
      start_at = current.generation;
    }
  }
  // If no session comes of it, `session` stays empty and the command runs without one.
  if (start_at) session = co_await session_start(*start_at);
  co_return co_await runner_.run(session, args);
}

asio::awaitable<std::optional<std::string>> SessionOverlayRunner::session_start(
    std::uint64_t generation) {
  // Held until the function returns, so a second command waits here and then finds the outcome of
  // the first start.
  async::AsyncMutex::Guard one_start = co_await state_.overlay_start_lock.lock();
  {
    // What a start that ran while this one waited left behind.
    const auto held = state_.overlay_session.lock();
    const OverlaySession& current = *held;
    if (current.phase == OverlayPhase::kActive) co_return current.session_id;
    // Suppose the caller saw generation 3 and it is now 4: the session was taken away meanwhile,
    // and this command goes on without starting another.
    if (current.phase == OverlayPhase::kOff || current.generation != generation) {
      co_return std::nullopt;
    }
  }

  // The runner borrows its arguments, so they are named locals that live across the await.
  const std::vector<std::string> start_args = overlay_session_start_args();
  const std::optional<std::string> no_session;
  const RunOutcome started = co_await runner_.run(no_session, start_args);
  const json::Value* data = outcome_data(started);
  const std::optional<std::string> id = data ? started_session_id(*data) : std::nullopt;
  if (!id) {
    log::warn(kLogTarget, "computer: cursor overlay off code={}", overlay_failure_kind(started));
    // kOff ends further attempts in this generation, because run() starts a session only from
    // kNotStarted.
    session_store(generation, OverlayPhase::kOff, {});
    co_return std::nullopt;
  }
  if (!tracing_off(*data)) {
    log::warn(kLogTarget, "computer: cursor overlay off code=traced");
    // The helper did open this session, so it is ended before the overlay is marked off.
    co_await session_end(*id);
    session_store(generation, OverlayPhase::kOff, {});
    co_return std::nullopt;
  }

  // The label is set before the session is stored as active. Until then show_label() returns
  // early, so it cannot send its own label in between. A failed label is only logged and the
  // session is kept.
  const std::vector<std::string> label_args = first_label_args();
  const RunOutcome labelled = co_await runner_.run(id, label_args);
  if (outcome_data(labelled) != nullptr) {
    *state_.overlay_label.lock() = std::string(kCursorLabelDefault);
  } else {
    log::warn(kLogTarget, "computer: cursor label off code={}", overlay_failure_kind(labelled));
  }
  // A refused store means the generation changed during the start. The state does not hold this
  // id, so the session has to be ended here.
  if (session_store(generation, OverlayPhase::kActive, *id)) co_return id;
  co_await session_end(*id);
  co_return std::nullopt;
}

bool SessionOverlayRunner::session_store(std::uint64_t generation, OverlayPhase phase,
                                         std::string id) {
  const auto held = state_.overlay_session.lock();
  OverlaySession& current = *held;
  // Comparison and write share one lock, so the generation cannot change between them.
  if (current.generation != generation) return false;
  current.phase = phase;
  current.session_id = std::move(id);
  return true;
}

asio::awaitable<void> SessionOverlayRunner::session_end(const std::string& id) {
  const std::vector<std::string> end_args = agent_desktop_session_end_args(id);
  const std::optional<std::string> session = id;
  // The outcome is dropped: callers give up the session whether or not the helper could end it.
  co_await runner_.run(session, end_args);
}

asio::awaitable<void> SessionOverlayRunner::show_label(std::string text) {
  std::optional<std::string> session;
  {
    const auto current = state_.overlay_session.lock();
    if (current->phase != OverlayPhase::kActive) co_return;
    session = current->session_id;
  }
  {
    // Recorded before the helper is asked, so a second call with the same text returns at once.
    const auto label = state_.overlay_label.lock();
    if (*label == text) co_return;
    *label = text;
  }
  const std::vector<std::string> args = overlay_label_args(text);
  // Losing the race destroys the run, which kills the helper.
  auto shown =
      co_await async::unless(async::when_elapsed(*clock_, kLabelLimit), runner_.run(session, args));
  // Stands when `shown` is empty, which means kLabelLimit ran out before the helper answered.
  std::string word = "timeout";
  if (shown) {
    const RunOutcome& outcome = *shown;
    if (outcome_data(outcome) != nullptr) co_return;
    word = overlay_failure_kind(outcome);
  }
  log::warn(kLogTarget, "computer: cursor label not shown code={}", word);
  // Forgets the recorded label, so the same text is sent again next time and not skipped as
  // already shown.
  state_.overlay_label.lock()->reset();
}

asio::awaitable<std::expected<void, RunFailureKind>> SessionOverlayRunner::launch(
    std::string program, std::string argument) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The pointers lead into the by-value parameters, which live in the coroutine frame. The closing
  // null ends the list, as exec requires.
  std::array<char*, 3> argv = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (started != 0) co_return std::unexpected(RunFailureKind::kNotStarted);
  // A child that exits stays a zombie until it is waited for, so its pid is handed over before
  // this returns.
  helper_reap_detached(pid);
  co_return std::expected<void, RunFailureKind>{};
}

}  // namespace tessary::computer
