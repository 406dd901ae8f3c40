// The session commands' steps against real files, with an injected machine id and data folder.
#include "token_store/session/session_store.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "base/text/base64.hpp"
#include "platform/machine_id.hpp"
#include "shell/test_app.hpp"
#include "support/file_size_limit.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/sealed_blob.hpp"
#include "token_store/session/session_file.hpp"

namespace tessary::token_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tokens = std::optional<std::string>;

// Puts the claims, base64url-encoded, in the middle of three parts joined by dots, the shape of a
// JSON Web Token. The outer parts are filler, as these tests need only the claims to be readable.
std::string token_with(std::string_view claims) {
  return "h." + text::base64url_encode(claims) + ".s";
}
// The other three tokens each differ from this one in a chosen claim: the expiry, the organisation
// or the subject. Only the change of subject makes another person.
const std::string kAlice = token_with(R"({"sub":"alice","org_id":"org-1","exp":1})");
const std::string kAliceRefreshed = token_with(R"({"sub":"alice","org_id":"org-1","exp":2})");
const std::string kAliceOtherOrg = token_with(R"({"sub":"alice","org_id":"org-2"})");
const std::string kBob = token_with(R"({"sub":"bob","org_id":"org-1"})");

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mask removes the file type bits and leaves the permission bits, so the results compare
// directly with 0600 or 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name into this string, so it has to be writable.
    std::string pattern = (fs::temp_directory_path() / "tessary-session-XXXXXX").string();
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

// One run of the program: its runtime, token slots, vaults and key, over a shared data folder.
class Process {
 public:
  // No machine id: the id cannot be read.
  Process(fs::path data_dir, std::optional<std::string> machine_id = "machine-a")
      : data_dir_(std::move(data_dir)),
        source_(machine_id ? platform::FixedMachineIdSource::value(std::move(*machine_id))
                           : platform::FixedMachineIdSource::failure("No such file or directory")),
        keys_(source_),
        store_(keys_, [this](const shell::App&) -> std::expected<fs::path, std::string> {
          // An empty path plays the part of a failed folder lookup. The lambda reads the member at
          // each call, so forget_data_dir also works on a store that already exists.
          if (data_dir_.empty()) return std::unexpected(std::string("no home folder"));
          return data_dir_;
        }) {
    gateway_ = std::make_shared<gateway::GatewayState>(runtime_.executor(), nullptr);
    // Counts reported identity changes through the hook, which stands in for a real restart.
    gateway_->identity_hooks().set_restart_local_mcp([this](const shell::App&) { ++changes_; });
    shell::Builder builder;
    // The app gets the same shared slots and vaults that the helpers below read and set.
    builder.manage(gateway_);
    builder.manage(vaults_);
    app_.emplace(std::move(builder));
    app_->start();
  }
  // The app goes first, while the runtime, the slots and the counter that its tasks use still
  // exist.
  ~Process() { app_.reset(); }

  std::expected<void, TokenStoreError> persist(std::string token, Tokens refresh = std::nullopt) {
    // block_on returns when the coroutine has finished, so the test sees both the slots and the
    // file in their final state.
    return runtime_.block_on(
        session_persist(store_, app_->app(), *gateway_, std::move(token), std::move(refresh)));
  }
  std::expected<bool, TokenStoreError> restore() {
    return runtime_.block_on(session_restore(store_, app_->app(), *gateway_));
  }
  std::expected<void, TokenStoreError> clear() {
    return runtime_.block_on(session_clear(store_, app_->app(), *gateway_, *vaults_));
  }
  // Starts a persist or a clear without waiting; `done` counts the finished ones.
  void spawn_persist(std::string token, Tokens refresh, std::atomic<int>& done) {
    // The tokens are copied into the lambda because the task outlives this call. The counter is
    // taken by reference, so the caller must wait for the count before it leaves the counter's
    // scope.
    runtime_.spawn([this, token, refresh, &done]() -> boost::asio::awaitable<void> {
      auto result = co_await session_persist(store_, app_->app(), *gateway_, token, refresh);
      EXPECT_TRUE(result) << result.error().message;
      // Raised after the result is checked, so a full count means that every task has ended its
      // session work.
      ++done;
    });
  }
  void spawn_clear(std::atomic<int>& done) {
    runtime_.spawn([this, &done]() -> boost::asio::awaitable<void> {
      auto result = co_await session_clear(store_, app_->app(), *gateway_, *vaults_);
      EXPECT_TRUE(result) << result.error().message;
      ++done;
    });
  }

  // The first star opens the optional that try_read returns, the second reads through the lock. It
  // may only be called when no task is writing the slot.
  Tokens token() { return **gateway_->token->try_read(); }
  Tokens refresh() { return **gateway_->refresh_token->try_read(); }
  // Writes straight to the slots, with no report and no file, so changes() does not count it.
  void set_slots(Tokens token, Tokens refresh) {
    **gateway_->token->try_write() = std::move(token);
    **gateway_->refresh_token->try_write() = std::move(refresh);
  }
  // Identity changes reported so far (the restart runs as a task of its own).
  int changes() {
    // The pause gives a report still on its way time to be counted, which matters most where a
    // test expects none.
    std::this_thread::sleep_for(20ms);
    return changes_.load();
  }
  // Seals `plaintext` into "session.bin" as a writer of this machine would.
  void write_sealed(std::string_view plaintext) {
    fs::create_directories(data_dir_);
    // Sealed with the key that this process's store uses, so the blob opens and a restore has to
    // judge the plaintext itself.
    const auto blob = session_seal(crypto::as_bytes(plaintext), keys_.get().value()).value();
    ASSERT_TRUE(atomic_file_write(data_dir_ / kSessionFileName, blob));
  }
  void forget_data_dir() { data_dir_.clear(); }
  SessionStore& store() { return store_; }
  masking::VaultStore& vaults() { return *vaults_; }

 private:
  fs::path data_dir_;
  std::atomic<int> changes_{0};
  // The order of the members from here on is needed: keys_ is built from source_, store_ holds a
  // reference to keys_, and gateway_ is made with the executor of runtime_. They are destroyed in
  // reverse.
  platform::FixedMachineIdSource source_;
  SessionKeyCache keys_;
  SessionStore store_;
  async::Runtime runtime_{2, 4};
  std::shared_ptr<gateway::GatewayState> gateway_;
  std::shared_ptr<masking::VaultStore> vaults_ = std::make_shared<masking::VaultStore>();
  std::optional<shell::testing::TestApp> app_;
};

class SessionStoreTest : public ::testing::Test {
 protected:
  // Neither of the two levels below the root exists at first, so a persist has to create both.
  fs::path data_dir() const { return root_.path() / "share" / "app.tessary.test"; }
  fs::path session_file() const { return data_dir() / "session.bin"; }

  TempDir root_;
};

TEST_F(SessionStoreTest, PersistedTokensComeBackInTheNextRunSealedAndOwnerOnly) {
  {
    // The block ends the first run before the second one starts, so the tokens can reach it only
    // through the file.
    Process first(data_dir());
    ASSERT_TRUE(first.persist(kAlice, "refresh-1"));
    EXPECT_EQ(first.token(), kAlice);
    EXPECT_EQ(first.refresh(), "refresh-1");
    EXPECT_EQ(first.changes(), 1);
  }
  const std::string sealed = read_file(session_file());
  // The label has 18 characters and the two line feeds make 20; with the 9 of "refresh-1", the
  // bearer token and the fixed cost of sealing, this is the exact file size.
  EXPECT_EQ(sealed.size(), std::string("tessary:session:v2\n\n").size() + kAlice.size() +
                               std::string("refresh-1").size() + kSealedBlobOverhead);
  EXPECT_EQ(sealed.find("refresh-1"), std::string::npos);
  // Looks for 20 characters from inside the encoded claims, past the "h." prefix, so that even a
  // part of the token in clear text would be found.
  EXPECT_EQ(sealed.find(kAlice.substr(2, 20)), std::string::npos);
  EXPECT_EQ(mode_of(session_file()), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(data_dir() / "session.bin.tmp"));

  Process second(data_dir());
  EXPECT_EQ(second.restore(), true);
  EXPECT_EQ(second.token(), kAlice);
  EXPECT_EQ(second.refresh(), "refresh-1");
  // A restore into empty slots is a change of identity too, and is reported once.
  EXPECT_EQ(second.changes(), 1);

  // Another machine's key does not open it, and the file stays.
  Process elsewhere(data_dir(), "machine-b");
  // Filled beforehand, since slots that were empty could not show that a failed restore leaves
  // them alone.
  elsewhere.set_slots("kept", "kept-refresh");
  EXPECT_EQ(elsewhere.restore(), false);
  EXPECT_EQ(elsewhere.token(), "kept");
  EXPECT_EQ(read_file(session_file()), sealed);
}

TEST_F(SessionStoreTest, RefreshTokenKeptOnlyForTheSamePerson) {
  // The persons are compared only when both tokens can be read, so the "opaque" rows keep the old
  // refresh token, as does the row without a previous token. In the last row the persons differ,
  // but the refresh token came from the caller and is stored.
  const struct {
    const char* name;
    Tokens previous;
    std::string next;
    Tokens given;
    Tokens expected;  // in the slot after the persist
  } cases[] = {
      {"same person", kAlice, kAliceRefreshed, std::nullopt, "old-refresh"},
      {"another person", kAlice, kBob, std::nullopt, std::nullopt},
      {"same person, other organisation", kAlice, kAliceOtherOrg, std::nullopt, "old-refresh"},
      {"no previous token", std::nullopt, kAlice, std::nullopt, "old-refresh"},
      {"unreadable to unreadable", "opaque-1", "opaque-2", std::nullopt, "old-refresh"},
      {"unreadable to a person", "opaque-1", kBob, std::nullopt, "old-refresh"},
      {"given", kAlice, kBob, "new-refresh", "new-refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the row before, so that the restore below can only read what this row
    // wrote.
    fs::remove_all(root_.path() / "share");
    Process process(data_dir());
    // The old refresh token is in the slot in every row; what differs is whether it survives the
    // persist.
    process.set_slots(c.previous, "old-refresh");
    ASSERT_TRUE(process.persist(c.next, c.given));
    EXPECT_EQ(process.refresh(), c.expected);
    // A dropped refresh token is written as an empty third part, read back as "".
    Process next_run(data_dir());
    ASSERT_EQ(next_run.restore(), true);
    EXPECT_EQ(next_run.token(), c.next);
    EXPECT_EQ(next_run.refresh(), c.expected.value_or(""));
  }
}

TEST_F(SessionStoreTest, EmptyTokensAreTokens) {
  Process process(data_dir());
  // The file's text is then the label and two line feeds. A restore finds the second line feed at
  // once and reads both tokens as empty strings.
  ASSERT_TRUE(process.persist(""));
  EXPECT_EQ(process.token(), "");
  Process next_run(data_dir());
  ASSERT_EQ(next_run.restore(), true);
  EXPECT_EQ(next_run.token(), "");
  EXPECT_EQ(next_run.refresh(), "");
}

TEST_F(SessionStoreTest, RestoreOfNothingUsableChangesNothing) {
  // The first two rows are written unsealed and do not open. The others open and fail on their
  // text: "tessary:session:v22" does begin with the label, but the byte after it is "2" and not a
  // line feed.
  const struct {
    const char* name;
    std::optional<std::string> plaintext;  // sealed; none writes `raw` as it is
    std::string raw;
  } cases[] = {
      {"12 bytes", std::nullopt, std::string(12, 'x')},
      {"not sealed", std::nullopt, "tessary:session:v2\nbearer\nrefresh"},
      {"older label", "tessary:session:v1\nbearer\nrefresh", ""},
      {"label without line feed", "tessary:session:v2", ""},
      {"label with a suffix", "tessary:session:v22\nbearer\n", ""},
      {"not UTF-8", "tessary:session:v2\nbear\xff\nrefresh", ""},
  };
  {
    // Without a file the answer is also false and not an error.
    Process process(data_dir());
    process.set_slots("kept", std::nullopt);
    EXPECT_EQ(process.restore(), false);  // no file at all
    EXPECT_EQ(process.token(), "kept");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process process(data_dir());
    if (c.plaintext) {
      process.write_sealed(*c.plaintext);
    } else {
      fs::create_directories(data_dir());
      std::ofstream(session_file(), std::ios::binary) << c.raw;
    }
    // Taken before the restore and compared after it, because an unusable file must stay as it
    // was.
    const std::string before = read_file(session_file());
    process.set_slots("kept", "kept-refresh");
    EXPECT_EQ(process.restore(), false);
    EXPECT_EQ(process.token(), "kept");
    EXPECT_EQ(process.refresh(), "kept-refresh");
    // No slot was touched, so no change of identity may be reported.
    EXPECT_EQ(process.changes(), 0);
    EXPECT_EQ(read_file(session_file()), before);
  }
}

TEST_F(SessionStoreTest, RestoreSplitsAtTheFirstLineFeedAfterTheLabel) {
  // In the third row the text after the label line is "b", a line feed and the rest. The first
  // line feed is at index 1, so the bearer token is "b" and everything from index 2 on, with its
  // own line feeds, is the refresh token.
  const struct {
    std::string plaintext;
    SessionTokens tokens;
  } cases[] = {
      {"tessary:session:v2\nbearer-only", {"bearer-only", std::nullopt}},
      {"tessary:session:v2\n", {"", std::nullopt}},
      {"tessary:session:v2\nb\nr\nwith\nbreaks\n", {"b", "r\nwith\nbreaks\n"}},
      {"tessary:session:v2\n\n", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    Process process(data_dir());
    process.write_sealed(c.plaintext);
    // The stale refresh token shows that a restore replaces both slots: in the first two rows the
    // file has none, and the slot must end up empty.
    process.set_slots(std::nullopt, "stale-refresh");
    ASSERT_EQ(process.restore(), true);
    EXPECT_EQ(process.token(), c.tokens.bearer);
    EXPECT_EQ(process.refresh(), c.tokens.refresh);
  }
}

TEST_F(SessionStoreTest, AFailedWriteKeepsTheNewTokensInForce) {
  {
    // A regular file where the data folder's parent should be.
    std::ofstream(root_.path() / "share") << "not a folder";
    Process process(data_dir());
    // The folder cannot be made below a regular file. The slots were set before the file was
    // tried, so both tokens are in force.
    EXPECT_EQ(process.persist(kAlice, "r"),
              std::unexpected(TokenStoreError::other("Not a directory")));
    EXPECT_EQ(process.token(), kAlice);
    EXPECT_EQ(process.refresh(), "r");
    fs::remove(root_.path() / "share");
  }
  {
    // A regular file where the data folder should be.
    fs::create_directories(data_dir().parent_path());
    std::ofstream(data_dir()) << "not a folder";
    Process process(data_dir());
    // Here the parent is a folder and the name itself is taken, which gives another system error
    // than the case above.
    EXPECT_EQ(process.persist(kAlice), std::unexpected(TokenStoreError::other("File exists")));
    EXPECT_EQ(process.token(), kAlice);
    fs::remove(data_dir());
  }
  Process process(data_dir());
  // A good file has to exist first, so that the failed write below has something it could damage.
  ASSERT_TRUE(process.persist(kAlice, "old"));
  {
    // A full disk: the write of the new file fails.
    std::expected<void, TokenStoreError> persisted;
    {
      // The limit lasts only for the inner block, so the checks after it run without it.
      const test::FileSizeLimit full(16);
      persisted = process.persist(kBob, "new");
    }
    EXPECT_EQ(persisted, std::unexpected(TokenStoreError::other("File too large")));
  }
  // The single entry is the session file of the first persist.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1)
      << "a temporary file outlived the failed write";
  EXPECT_EQ(process.token(), kBob);
  Process next_run(data_dir());
  ASSERT_EQ(next_run.restore(), true);
  // Memory and disk now differ: the running process goes on as Bob, while the next start is signed
  // in as Alice.
  EXPECT_EQ(next_run.token(), kAlice);  // the file kept its previous content
}

TEST_F(SessionStoreTest, WithoutAFolderOrAMachineIdTheStoreIsUnavailable) {
  Process no_folder(data_dir());
  no_folder.forget_data_dir();
  // The folder is looked up only once the slots are set, so the call fails and the token is still
  // in force.
  EXPECT_EQ(no_folder.persist(kAlice),
            std::unexpected(TokenStoreError::unavailable("no home folder")));
  EXPECT_EQ(no_folder.token(), kAlice);
  EXPECT_EQ(no_folder.restore(), std::unexpected(TokenStoreError::unavailable("no home folder")));
  // The sign-out also fails only at the folder lookup, after the slots have been emptied.
  EXPECT_EQ(no_folder.clear(), std::unexpected(TokenStoreError::unavailable("no home folder")));
  EXPECT_EQ(no_folder.token(), std::nullopt);

  Process writer(data_dir());
  // Leaves a file that opens with the key of "machine-a", so the failures below come from the
  // missing id and not from a missing file.
  ASSERT_TRUE(writer.persist(kAlice));
  const auto no_id = std::unexpected(TokenStoreError::unavailable("No such file or directory"));
  Process machine_without_id(data_dir(), std::nullopt);
  // An error and not false: without a key nobody can say whether the file holds a session.
  EXPECT_EQ(machine_without_id.restore(), no_id);
  EXPECT_EQ(machine_without_id.token(), std::nullopt);
  // The key is asked for before anything is written, so the file of the earlier persist is still
  // there at the end.
  EXPECT_EQ(machine_without_id.persist(kBob), no_id);
  EXPECT_EQ(machine_without_id.token(), kBob);
  EXPECT_TRUE(fs::exists(session_file()));
}

TEST_F(SessionStoreTest, ClearSignsOutWipesTheVaultsAndRemovesBothFiles) {
  Process process(data_dir());
  ASSERT_TRUE(process.persist(kAlice, "r"));
  const fs::path vault_file = data_dir() / "mask-vaults.bin";
  // The content does not matter here; the test looks only at whether the file is gone.
  std::ofstream(vault_file) << "sealed vaults";
  // The attachment tells session_clear which vault file to remove; without one it removes none.
  process.vaults().attachment = masking::VaultAttachment{vault_file, "human-1", {}};
  process.vaults().vaults["mv_BCDFGHJK"].by_placeholder.emplace("[KISI_1_BCDFGHJK]", "Ali");

  ASSERT_TRUE(process.clear());
  EXPECT_TRUE(process.vaults().vaults.empty());
  EXPECT_FALSE(process.vaults().attachment.has_value());
  EXPECT_FALSE(fs::exists(vault_file));
  EXPECT_FALSE(fs::exists(session_file()));
  EXPECT_EQ(process.token(), std::nullopt);
  EXPECT_EQ(process.refresh(), std::nullopt);
  // One change for the persist and one for the sign-out.
  EXPECT_EQ(process.changes(), 2);

  // Again with nothing on disk: still a success, and still clears.
  process.set_slots("t", "r");
  // Indexing creates an empty vault, which is enough for the map not to be empty before the clear.
  process.vaults().vaults["mv_MNPQRSTV"];
  ASSERT_TRUE(process.clear());
  EXPECT_TRUE(process.vaults().vaults.empty());
  EXPECT_EQ(process.token(), std::nullopt);
  EXPECT_EQ(process.refresh(), std::nullopt);
}

TEST_F(SessionStoreTest, ConcurrentPersistsLeaveTheFileMatchingTheSlots) {
  Process process(data_dir());
  std::atomic<int> done{0};
  // Which persist sets the slot last is left open, so the checks compare the file with the slot
  // and not with a given number.
  for (int i = 0; i < 50; ++i) process.spawn_persist(kAlice, "refresh-" + std::to_string(i), done);
  ASSERT_TRUE(async::testing::eventually([&] { return done.load() == 50; }));
  const Tokens slot = process.refresh();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(fs::exists(data_dir() / "session.bin.tmp"));
  // The writer reads the slots under the file lock, so the last write holds the final refresh
  // token, whichever task made it.
  Process next_run(data_dir());
  ASSERT_EQ(next_run.restore(), true);
  EXPECT_EQ(next_run.refresh(), slot);
}

TEST_F(SessionStoreTest, PersistsRacingClearsNeverLeaveAFileBehindASignOut) {
  Process process(data_dir());
  // Each round starts five persists and five sign-outs, ten tasks in all, and waits for them
  // before it looks at the slots and the file.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
      process.spawn_persist(kAlice, "r" + std::to_string(i), done);
      process.spawn_clear(done);
    }
    ASSERT_TRUE(async::testing::eventually([&] { return done.load() == 10; }));
    // Either side may win a round. What must hold is that the file agrees with the slots: absent
    // when signed out, otherwise with the same two tokens.
    if (!process.token()) {
      EXPECT_FALSE(fs::exists(session_file()));
    } else {
      Process next_run(data_dir());
      ASSERT_EQ(next_run.restore(), true);
      EXPECT_EQ(next_run.token(), process.token());
      EXPECT_EQ(next_run.refresh(), process.refresh());
    }
  }
}

// A persist that set its tokens while a sign-out waited for the file goes after it: what it
// writes is what the slots hold then, which is nothing.
TEST_F(SessionStoreTest, APersistQueuedBehindASignOutDoesNotBringTheSessionBack) {
  Process process(data_dir());
  ASSERT_TRUE(process.persist(kAlice, "r"));
  // The test itself holds the file lock, so both tasks have to queue and their order is under its
  // control.
  auto held = process.store().file_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  std::atomic<int> done{0};
  process.spawn_clear(done);
  // The sign-out must be waiting before the persist starts. It takes the lock before it touches
  // the slots, so they are still full at this point.
  ASSERT_TRUE(
      async::testing::eventually([&] { return process.store().file_lock().waiter_count() == 1; }));
  process.spawn_persist(kBob, "r2", done);
  ASSERT_TRUE(
      async::testing::eventually([&] { return process.store().file_lock().waiter_count() == 2; }));
  // A persist sets the slots without the file lock and waits only to write, so Bob's token is
  // already visible.
  EXPECT_EQ(process.token(), kBob);
  // The sign-out now empties the slots, Bob's tokens included, and removes the file. The persist
  // then finds no bearer token, removes instead of writing, and still ends as a success.
  held->unlock();
  ASSERT_TRUE(async::testing::eventually([&] { return done.load() == 2; }));
  EXPECT_EQ(process.token(), std::nullopt);
  EXPECT_FALSE(fs::exists(session_file()));
}

}  // namespace
}  // namespace tessary::token_store
