/*
 * Checks the state of computer use against a real sealed policy file in a temporary folder. The
 * fixture's environment records emitted events and tray changes, and the fixture opens the file
 * itself to compare its plaintext. Tests set guarded members directly, call the function under
 * test, then look at the signals, lists, file or log. The acting hook exists only after a start-up
 * load, so a test that expects acting events runs the load first.
 */
#include "computer/computer_state.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "computer/computer_state_test_support.hpp"
#include "platform/machine_id.hpp"
#include "support/log_capture.hpp"
#include "token_store/sealed_blob.hpp"

namespace tessary::computer {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so it needs a mutable string; its result
    // points into that string and is copied into path_ before the string goes.
    std::string pattern = (fs::temp_directory_path() / "tessary-computer-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Event {
  std::string name;
  std::string payload;
  friend bool operator==(const Event&, const Event&) = default;
};

// A state over a temporary data folder with a fixed machine key, recording its events.
class ComputerStateTest : public ::testing::Test {
 protected:
  // The "data" folder is not created here, so the first save has to make it. state_ must stay the
  // last member: its callbacks use the members above it, which have to be built before it and
  // destroyed after it.
  ComputerStateTest() : state_(environment(dir_.path() / "data")) {}

  ComputerEnvironment environment(std::optional<fs::path> data) {
    ComputerEnvironment env;
    env.keys = &keys_;
    env.data_dir = [data] { return data; };
    // The callbacks write to the fixture's own lists, so a second state built from this function
    // adds to the same events_ and tray_. The lock lets them be called from any thread.
    env.emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::string(payload)});
    };
    env.tray_stop_enabled = [this](bool enabled) {
      std::lock_guard lock(mutex_);
      tray_.push_back(enabled);
    };
    return env;
  }

  // The plaintext of the policy file, opened with the machine key.
  std::optional<std::string> file_plaintext() {
    // A missing file, a missing key and a failed opening all give none, so a comparison with the
    // expected text fails instead of reading bad data.
    std::ifstream in(dir_.path() / "data" / "computer-use.bin", std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto key = keys_.get();
    if (!key) return std::nullopt;
    auto opened = token_store::sealed_blob_open(
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), *key);
    if (!opened) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(opened->data()), opened->size());
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  TempDir dir_;
  platform::FixedMachineIdSource machine_ =
      platform::FixedMachineIdSource::value("3d1219c7c4c5404aaa1f6d2a48adfda4");
  token_store::SessionKeyCache keys_{machine_};
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<bool> tray_;
  ComputerState state_;
};

TEST_F(ComputerStateTest, SaveWritesTheSealedHeaderAndBook) {
  // The book is saved without being put into state_, so the equal book in the second state below
  // can only have come from the file.
  PolicyBook book;
  book.people["p1"].enabled = true;
  book.people["p1"].agents["a"].allowed.push_back({"i", "n", "p", true});
  ASSERT_TRUE(computer_policy_save(state_, book));
  EXPECT_EQ(file_plaintext(),
            "tessary:computer-use:v1\n{\"people\":{\"p1\":{\"enabled\":true,\"agents\":{\"a\":{"
            "\"enabled\":false,\"anyApp\":false,\"allowed\":[{\"id\":\"i\",\"name\":\"n\","
            "\"path\":\"p\",\"always\":true}]}}}}}");
  EXPECT_EQ(fs::status(dir_.path() / "data").permissions() & fs::perms::all, fs::perms::owner_all);

  ComputerState reloaded(environment(dir_.path() / "data"));
  testing::computer_state_load_here(reloaded, "Desk");
  EXPECT_EQ(policy_book_snapshot(reloaded), book);
  EXPECT_TRUE(policy_book_person_enabled(reloaded, "p1"));
  EXPECT_FALSE(policy_book_person_enabled(reloaded, "p2"));
  EXPECT_FALSE(policy_book_person_enabled(reloaded, std::nullopt));
  EXPECT_EQ(reloaded.device_name(), "Desk");
  // Both states write to this list, so the single event also shows that the save announced
  // nothing.
  EXPECT_EQ(events(), (std::vector<Event>{{"computer-use:changed", "null"}}));
  EXPECT_EQ(tray_, std::vector<bool>{true});
}

TEST_F(ComputerStateTest, StartUpLoadAnnouncesOnlyOnceTheLocalMcpStoreIsIn) {
  bool store_in = false;
  // The wait checks that nothing was announced before it ended. The load runs to its end inside
  // this call, so the locals captured by reference outlive the coroutine.
  testing::computer_state_load_here(state_, std::nullopt, [&]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(events().empty());
    store_in = true;
    co_return;
  });
  EXPECT_TRUE(store_in);
  EXPECT_EQ(events(), (std::vector<Event>{{"computer-use:changed", "null"}}));
}

TEST_F(ComputerStateTest, LoadOfAMissingOrForeignFileGivesAnEmptyBook) {
  // A person is put in first, so an empty book afterwards shows that the failed load replaced the
  // book rather than left it alone.
  state_.book.lock()->people["p1"].enabled = true;
  testing::computer_state_load_here(state_, std::nullopt);
  EXPECT_EQ(policy_book_snapshot(state_), PolicyBook{});

  fs::create_directories(dir_.path() / "data");
  std::ofstream(dir_.path() / "data" / "computer-use.bin") << "not sealed at all, long enough....";
  state_.book.lock()->people["p1"].enabled = true;
  testing::computer_state_load_here(state_, std::nullopt);
  EXPECT_EQ(policy_book_snapshot(state_), PolicyBook{});
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "computer-use.bin"));
}

TEST_F(ComputerStateTest, StopOnAnEmptyBook) {
  state_.ledger.lock()->push_back({"s1", "app", 1});
  state_.asks.lock()->push_back({"p", "a", {"i", "n", "p", false}, {}});
  state_.allowed_now.lock()->push_back({"p", "a", {"i", "n", "p", false}, {}});
  test::LogCapture log({std::string(kLogTarget)});
  EXPECT_TRUE(computer_stop_by_person(state_));
  EXPECT_EQ(state_.stop_counter.value(), 1u);
  EXPECT_EQ(state_.policy_signal.value(), 0u);
  EXPECT_TRUE(state_.ledger.lock()->empty());
  EXPECT_TRUE(state_.asks.lock()->empty());
  EXPECT_TRUE(state_.allowed_now.lock()->empty());
  EXPECT_EQ(file_plaintext(), "tessary:computer-use:v1\n{\"people\":{}}");
  EXPECT_EQ(events(), (std::vector<Event>{{"computer-use:changed", "null"}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO app_lib::computer: computer: stopped by "
                                                  "the person"});
}

TEST_F(ComputerStateTest, StopDisablesEveryoneButKeepsAgentsAndActing) {
  state_.book.lock()->people["p1"].enabled = true;
  state_.book.lock()->people["p1"].agents["a"].enabled = true;
  *state_.acting.lock() = ActingRecord{"a", "Notes"};
  EXPECT_TRUE(computer_stop_by_person(state_));
  EXPECT_FALSE(state_.book.lock()->people["p1"].enabled);
  // Only the person's switch goes off; the agent's own flag is kept, and the stop does not clear
  // the acting record.
  EXPECT_TRUE(state_.book.lock()->people["p1"].agents["a"].enabled);
  EXPECT_EQ(*state_.acting.lock(), (ActingRecord{"a", "Notes"}));
  EXPECT_EQ(tray_, std::vector<bool>{false});
}

TEST_F(ComputerStateTest, StopThatCannotSaveReportsTheStoreErrorText) {
  struct Case {
    std::string_view name;
    std::optional<fs::path> data;
    std::string error;
  };
  // A plain file stands where a parent folder is needed, so creating "data" below it fails with
  // "Not a directory".
  std::ofstream(dir_.path() / "file") << "x";
  const Case cases[] = {
      {"no data folder", std::nullopt, "no app data folder"},
      {"uncreatable folder", dir_.path() / "file" / "data",
       "token store operation failed: Not a directory"},
  };
  for (const Case& c : cases) {
    // A fresh state for each case starts its counter at 0, so the 1 below means one stop. The stop
    // counts in memory even when the save fails.
    ComputerState state(environment(c.data));
    test::LogCapture log({std::string(kLogTarget)});
    EXPECT_FALSE(computer_stop_by_person(state)) << c.name;
    EXPECT_EQ(state.stop_counter.value(), 1u) << c.name;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[1], "ERROR app_lib::computer: computer: stop did not reach disk: " + c.error);
  }
}

TEST_F(ComputerStateTest, EnableLosesToAStopInBetween) {
  // The count taken here is 0 and the stop makes it 1. Enabling with 0 is refused and raises no
  // signal; enabling with the current 1 goes through and raises policy_signal once.
  const std::uint64_t before = state_.stop_counter.value();
  computer_stop_by_person(state_);
  EXPECT_FALSE(computer_person_enable_if_unstopped(state_, "p1", before));
  EXPECT_FALSE(policy_book_person_enabled(state_, "p1"));
  EXPECT_EQ(state_.policy_signal.value(), 0u);

  EXPECT_TRUE(computer_person_enable_if_unstopped(state_, "p1", state_.stop_counter.value()));
  EXPECT_TRUE(policy_book_person_enabled(state_, "p1"));
  EXPECT_EQ(state_.policy_signal.value(), 1u);
}

TEST_F(ComputerStateTest, ActingEmitsOnlyOnChange) {
  computer_set_acting(state_, ActingRecord{"a", "Notes"});  // no hook before the load
  testing::computer_state_load_here(state_, std::nullopt);
  computer_set_acting(state_, ActingRecord{"a", "Mail \"x\""});
  // Repeating the same record, or clearing twice, emits nothing: of the four calls after the load,
  // two change the value.
  computer_set_acting(state_, ActingRecord{"a", "Mail \"x\""});
  computer_set_acting(state_, std::nullopt);
  computer_set_acting(state_, std::nullopt);
  EXPECT_EQ(events(), (std::vector<Event>{
                          {"computer-use:changed", "null"},
                          {"computer-use:acting", R"({"agentId":"a","appName":"Mail \"x\""})"},
                          {"computer-use:acting", "null"},
                      }));
}

TEST_F(ComputerStateTest, ApprovalsResetEmptiesTheShortLists) {
  state_.ledger.lock()->push_back({"s1", "app", 1});
  state_.asks.lock()->push_back({"p", "a", {"i", "n", "p", false}, {}});
  state_.allowed_now.lock()->push_back({"p", "a", {"i", "n", "p", false}, {}});
  computer_approvals_reset(state_);
  EXPECT_EQ(state_.reset_epoch.load(), 1u);
  EXPECT_EQ(state_.policy_signal.value(), 1u);
  EXPECT_EQ(state_.stop_counter.value(), 0u);
  EXPECT_TRUE(state_.ledger.lock()->empty());
  EXPECT_TRUE(state_.asks.lock()->empty());
  EXPECT_TRUE(state_.allowed_now.lock()->empty());
}

TEST(AppRecords, MatchingAndExpiry) {
  const AppRecord record{"p1",
                         "a1",
                         {"C:\\Apps\\Zed.EXE", "Zed", "C:\\Apps\\Zed.EXE", false},
                         std::chrono::steady_clock::time_point(std::chrono::seconds(100))};
  EXPECT_TRUE(app_record_matches(record, "p1", "a1", "c:\\apps\\zed.exe", "C:\\APPS\\zed.exe"));
  EXPECT_FALSE(app_record_matches(record, "P1", "a1", "c:\\apps\\zed.exe", "c:\\apps\\zed.exe"));
  EXPECT_FALSE(app_record_matches(record, "p1", "A1", "c:\\apps\\zed.exe", "c:\\apps\\zed.exe"));
  EXPECT_FALSE(app_record_matches(record, "p1", "a1", "c:\\apps\\zed.ex", "c:\\apps\\zed.exe"));
  // Only A-Z fold: a non-ASCII byte must be equal.
  const AppRecord accented{"p", "a", {"\xC3\x89", "n", "p", false}, {}};
  // The two letters differ by 0x20 in their second byte, 0x89 against 0xA9, just as the two cases
  // of an ASCII letter do, and still must not match.
  EXPECT_FALSE(app_record_matches(accented, "p", "a", "\xC3\xA9", "p"));
  // The expiry instant itself counts as expired: one nanosecond before 100 s the record still
  // holds, at 100 s it does not.
  EXPECT_FALSE(app_record_expired(record, record.expires_at - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(app_record_expired(record, record.expires_at));
}

TEST_F(ComputerStateTest, AskReplacesMatchingAndExpiredAsks) {
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  ask_record(state_, "p", "a", {"x.exe", "X", "C:\\x.exe", true}, t0);
  ask_record(state_, "p", "b", {"y.exe", "Y", "C:\\y.exe", false}, t0 + std::chrono::seconds(1));
  // The id and path differ from the first ask only in case, so this one replaces it and goes to
  // the end, which leaves b's ask at index 0.
  ask_record(state_, "p", "a", {"X.EXE", "X2", "c:\\X.exe", false}, t0 + std::chrono::seconds(2));
  ASSERT_EQ(state_.asks.lock()->size(), 2u);
  EXPECT_EQ((*state_.asks.lock())[0].agent_id, "b");
  EXPECT_EQ((*state_.asks.lock())[1].app.name, "X2");
  EXPECT_FALSE((*state_.asks.lock())[1].app.always);
  EXPECT_EQ((*state_.asks.lock())[1].expires_at, t0 + std::chrono::seconds(602));
  // b's ask was made at t0 + 1 s and ends at t0 + 601 s, exactly now, so it goes; a's ends at t0 +
  // 602 s and stays.
  ask_record(state_, "q", "c", {"z", "Z", "z", false}, t0 + std::chrono::seconds(601));
  ASSERT_EQ(state_.asks.lock()->size(), 2u);  // b's ask expired
  EXPECT_EQ((*state_.asks.lock())[0].app.name, "X2");
}

// Saves from many threads racing edits of the book must leave a file that opens and holds the
// last book.
TEST_F(ComputerStateTest, ConcurrentSavesLandWholeAndLast) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([this, i] {
      // Each thread finishes its edit before its own save copies the book. The last copy therefore
      // holds all 50 edits, and as save_mutex keeps copies and renames in one order, that copy is
      // also the last one written.
      state_.book.lock()->people["p" + std::to_string(i)].enabled = (i % 2) == 0;
      ASSERT_TRUE(computer_book_save(state_));
    });
  }
  for (auto& thread : threads) thread.join();
  auto plaintext = file_plaintext();
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(policy_file_parse(*plaintext), policy_book_snapshot(state_));
}

}  // namespace
}  // namespace tessary::computer
