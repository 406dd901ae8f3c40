/*
 * Tests how cursor sessions end, using a fake helper program that logs each run and a temporary
 * data folder on the real file system. A test puts a session into the state directly, calls one of
 * the ending functions, and then looks at the folders, the recorded in-use events and the helper's
 * logged arguments. Since the end command is started without waiting, the log has to be polled
 * before it is checked.
 */
#include "computer/session_end.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/test_support.hpp"
#include "computer/computer_state_test_support.hpp"
#include "support/fake_agent_desktop/fake_helper_plan.hpp"
#include "support/log_capture.hpp"

namespace tessary::computer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A state over a temporary data folder whose helper is the fake; in-use events are recorded.
class SessionEndTest : public ::testing::Test {
 protected:
  SessionEndTest() : state_(environment(FAKE_AGENT_DESKTOP)) {
    state_.in_use_hook_set([this](const EscapeEvent& event) {
      std::lock_guard lock(mutex_);
      // Only the index of the event's alternative is kept: 0 for began and 1 for ended.
      escape_events_.push_back(event.index());
    });
  }
  // The body runs before the members are destroyed, so the path is still valid here. The error
  // code keeps a failed removal from throwing out of a destructor.
  ~SessionEndTest() override {
    std::error_code ignored;
    fs::remove_all(data_, ignored);
  }

  ComputerEnvironment environment(std::optional<fs::path> helper) {
    ComputerEnvironment env;
    // The path is read when the callback is called, not when the environment is built.
    env.data_dir = [this] { return std::optional<fs::path>(data_); };
    env.helper = std::move(helper);
    return env;
  }

  // Stands in for a real session start. The lock is released on return, before the function under
  // test takes it.
  void activate(std::string id) {
    const auto session = state_.overlay_session.lock();
    session->phase = OverlayPhase::kActive;
    session->session_id = std::move(id);
  }

  // The helper home with one session's folder and a file outside it.
  void populate_home(std::string_view id) {
    fs::create_directories(home_ / "sessions" / id);
    fs::create_directories(home_ / "sessions" / "other");
    std::ofstream(home_ / "keep.txt") << "x";
  }

  std::vector<std::size_t> escape_events() {
    std::lock_guard lock(mutex_);
    return escape_events_;
  }

  // Waits for the fire-and-forget helper's log line.
  std::vector<json::Value> wait_runs(std::size_t count) {
    // Waits until at least this many runs are logged and returns all of them, so callers compare
    // the size themselves to notice a run too many.
    EXPECT_TRUE(async::testing::eventually([&] { return plan_.runs().size() >= count; }, 10s));
    return plan_.runs();
  }

  fs::path data_ = [] {
    // mkdtemp writes the final name over the X characters, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "tessary-session-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  // Has to be the folder that computer_use_home derives from the data folder, or the existence
  // checks would look in the wrong place.
  fs::path home_ = data_ / "computer-use";
  test::FakeHelperPlan plan_{json::Value{{"rules", json::Value::array({{{"exit", 0}}})}}};
  std::mutex mutex_;
  std::vector<std::size_t> escape_events_;
  // Declared last, so it is built after the path, the mutex and the event list and destroyed
  // before them; its callbacks use all three.
  ComputerState state_;
};

TEST_F(SessionEndTest, TakeReturnsOnlyAnActiveSessionAndResetsTheMembers) {
  *state_.overlay_label.lock() = "Tessary";
  activate("s1");
  EXPECT_EQ(overlay_session_take(state_), "s1");
  EXPECT_EQ(state_.overlay_session.lock()->phase, OverlayPhase::kNotStarted);
  EXPECT_EQ(state_.overlay_session.lock()->generation, 1u);
  EXPECT_EQ(*state_.overlay_label.lock(), std::nullopt);

  // A session that is off is not returned, but it is reset like an active one.
  state_.overlay_session.lock()->phase = OverlayPhase::kOff;
  EXPECT_EQ(overlay_session_take(state_), std::nullopt);
  EXPECT_EQ(state_.overlay_session.lock()->phase, OverlayPhase::kNotStarted);
  EXPECT_EQ(overlay_session_take(state_), std::nullopt);
  // Three takes have been made and each raised the generation, although only the first returned an
  // id.
  EXPECT_EQ(state_.overlay_session.lock()->generation, 3u);
}

TEST_F(SessionEndTest, EndingStartsTheEndCommandAndDeletesTheWholeHome) {
  populate_home("s1");
  activate("s1");
  computer_in_use_touch(state_, "Ada");
  computer_end_cursor_session(state_);
  EXPECT_FALSE(fs::exists(home_));
  EXPECT_EQ(*state_.in_use.lock(), std::nullopt);
  EXPECT_EQ(escape_events(), (std::vector<std::size_t>{0, 1}));  // began, ended
  const auto runs = wait_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  // The leading session option does not come from the end arguments; it is added from the session
  // id passed along with them.
  EXPECT_EQ(runs[0]["argv"], json::Value::array({"--session=s1", "session", "end", "--", "s1"}));

  // No session: nothing is started, and the home still goes.
  populate_home("s1");
  computer_end_cursor_session(state_);
  EXPECT_FALSE(fs::exists(home_));
  EXPECT_EQ(escape_events().size(), 2u);  // a clear stamp sends nothing
  // A run that should not happen cannot be waited for, so a wrongly started helper gets a moment
  // to show up in the log.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(plan_.runs().size(), 1u);
}

TEST_F(SessionEndTest, AHelperThatDoesNotStartIsLoggedAndTheHomeStillGoes) {
  // A second state is used because the fixture's own one has a helper that does start.
  ComputerState state(environment(data_ / "no-such-helper"));
  fs::create_directories(home_);
  {
    // The inner block releases the session before computer_end_cursor_session locks it again.
    const auto session = state.overlay_session.lock();
    session->phase = OverlayPhase::kActive;
    session->session_id = "s1";
  }
  test::LogCapture log({std::string(kLogTarget)});
  computer_end_cursor_session(state);
  // Comparing the whole list also proves that nothing else was logged under this target.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN app_lib::computer: computer: cursor session end did not start"});
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(SessionEndTest, RemoveDeletesOnlyAValidSessionsFolder) {
  fs::create_directories(home_ / "sessions" / "s-1");
  fs::create_directories(home_ / "sessions" / "a.b");
  fs::create_directories(home_ / "x");
  cursor_sessions_remove(home_, "s-1");
  EXPECT_FALSE(fs::exists(home_ / "sessions" / "s-1"));
  // Without the check on the id, each of these would delete something: "a.b" its own folder,
  // "../x" the folder x beside sessions, ".." the whole home, and the empty id the sessions
  // folder.
  for (std::string_view id : {"a.b", "../x", "..", ""}) cursor_sessions_remove(home_, id);
  EXPECT_TRUE(fs::exists(home_ / "sessions" / "a.b"));
  EXPECT_TRUE(fs::exists(home_ / "x"));
  EXPECT_TRUE(fs::exists(home_ / "sessions"));
}

TEST_F(SessionEndTest, ExitEndsTheSessionAndRemovesOnlyItsFolder) {
  populate_home("s1");
  activate("s1");
  // Using the computer without an agent name still sets the stamp, which must survive the exit.
  computer_in_use_touch(state_, std::nullopt);
  computer_exit_session_end(state_);
  EXPECT_FALSE(fs::exists(home_ / "sessions" / "s1"));
  EXPECT_TRUE(fs::exists(home_ / "sessions" / "other"));
  EXPECT_TRUE(fs::exists(home_ / "keep.txt"));
  EXPECT_NE(*state_.in_use.lock(), std::nullopt);
  const auto runs = wait_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], json::Value::array({"--session=s1", "session", "end", "--", "s1"}));
  // The command runs inside the home, which this path leaves in place.
  EXPECT_EQ(runs[0]["cwd"], home_.string());
}

TEST_F(SessionEndTest, StopAndStartUpEndTheSession) {
  populate_home("s1");
  activate("s1");
  computer_in_use_touch(state_, "Ada");
  computer_stop_by_person(state_);  // no key: the save fails, the session still ends
  EXPECT_FALSE(fs::exists(home_));
  EXPECT_EQ(*state_.in_use.lock(), std::nullopt);
  EXPECT_EQ(wait_runs(1).size(), 1u);

  populate_home("stale");  // left by an earlier run
  // The stop above left no active session, so this shows that loading the state deletes a leftover
  // home without one.
  testing::computer_state_load_here(state_, std::nullopt);
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(SessionEndTest, InUseSendsBeganOnceAndEndedOnce) {
  std::vector<std::optional<std::string>> names;
  ComputerState state(environment(std::nullopt));
  state.in_use_hook_set([&](const EscapeEvent& event) {
    if (auto* began = std::get_if<EscapeUseBegan>(&event)) names.push_back(began->agent_name);
    if (std::holds_alternative<EscapeUseEnded>(event)) names.push_back("<ended>");
  });
  // A second hook is refused and the first stays in place, as the names collected below show.
  EXPECT_FALSE(state.in_use_hook_set([](const EscapeEvent&) {}));
  // Nothing is in use yet, so this clear sends no event; the list below begins with "Ada".
  computer_in_use_clear(state);
  computer_in_use_touch(state, "Ada");
  const auto first = *state.in_use.lock();
  // Already in use, so the stamp may move forward but no event is sent, and "Bob" does not appear
  // in the list.
  computer_in_use_touch(state, "Bob");
  EXPECT_GE(*state.in_use.lock(), first);
  computer_in_use_clear(state);
  computer_in_use_clear(state);
  // The clear before ended the use, so this touch begins a new one, and its missing name is passed
  // on as none.
  computer_in_use_touch(state, std::nullopt);
  EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"Ada", "<ended>", std::nullopt}));
}

}  // namespace
}  // namespace tessary::computer
