// The session commands through the whole program (build/tools/ipc-shell), HOME in a temporary
// folder and this machine's real id.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "support/subprocess.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Each test gets a home folder of its own, and each call of run is a separate process over it, so
// only what is on disk carries over from one call to the next.
class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string. The pointer
    // it returns points into that string, and home_ copies the text before the string goes.
    std::string pattern = (fs::temp_directory_path() / "tessary-home-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
  }
  ~SessionCommandsTest() override {
    // The overload that takes an error code does not throw for a file system error, which must not
    // leave a destructor.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // One run of the program: each command waits for the one before it. Replies by command, in
  // order, as compact JSON without the id.
  std::vector<std::string> run(const std::vector<std::string>& commands) {
    std::string input;
    int id = 0;
    for (const auto& command : commands) {
      // Ids count from 1, which leaves 0 to the wait lines. With kStatus first, the line is
      // {"id":1,"window":"main","cmd":"auth_status","args":{}}.
      input += R"({"id":)" + std::to_string(++id) + R"(,"window":"main",)" + command + "}\n";
      input += R"({"id":0,"wait":true})"
               "\n";
    }
    const auto result = test::run_process(IPC_SHELL, {"ipc-shell"}, input,
                                          {{"HOME", home_.string()}, {"XDG_DATA_HOME", ""}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<int, std::string> replies;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      auto value = json::parse(line);
      // Output that is not JSON, carries no numeric id or answers a wait line (id 0) is passed
      // over, so only replies to the commands are collected.
      if (!value || !value->contains("id") || !(*value)["id"].is_number() || (*value)["id"] == 0) {
        continue;
      }
      const int reply_id = (*value)["id"].get<int>();
      value->erase("id");
      replies[reply_id] = json::to_json(*value);
    }
    std::vector<std::string> ordered;
    // A command without a reply gives an empty string here, because the map makes the missing
    // entry. The list so keeps one place per command, and a comparison shows which reply is
    // missing.
    for (int i = 1; i <= id; ++i) ordered.push_back(replies[i]);
    return ordered;
  }

  fs::path data_dir() const { return home_ / ".local" / "share" / "app.tessary.client"; }

  fs::path home_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600, while the
// set-id and sticky bits would still show.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// These constants are the inside of a JSON object without its braces; run puts the id and the
// window before them.
const char kPersist[] =
    R"("cmd":"auth_token_persist","args":{"token":"bearer-token-1","refreshToken":"refresh-token-1"})";
const char kStatus[] = R"("cmd":"auth_status","args":{})";
const char kRefresh[] = R"("cmd":"auth_refresh_token_get","args":{})";
const char kRestore[] = R"("cmd":"auth_token_restore","args":{})";
const char kClear[] = R"("cmd":"auth_token_clear","args":{})";

TEST_F(SessionCommandsTest, ASessionSurvivesARestartAndSignOutEndsIt) {
  EXPECT_EQ(
      run({kStatus, kRefresh, kRestore, kPersist, kStatus}),
      (std::vector<std::string>{R"({"ok":{"hasToken":false}})", R"({"ok":null})", R"({"ok":false})",
                                R"({"ok":null})", R"({"ok":{"hasToken":true}})"}));
  const fs::path file = data_dir() / "session.bin";
  const std::string sealed = read_file(file);
  EXPECT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("bearer-token-1"), std::string::npos);
  EXPECT_EQ(sealed.find("refresh-token-1"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_FALSE(fs::exists(data_dir() / "session.bin.tmp"));

  // A new process starts with empty slots, so these tokens can only have come from the file. The
  // last restore answers false because the sign-out removed it.
  EXPECT_EQ(
      run({kRestore, kStatus, kRefresh, kClear, kStatus, kRefresh, kRestore}),
      (std::vector<std::string>{
          R"({"ok":true})", R"({"ok":{"hasToken":true}})", R"({"ok":"refresh-token-1"})",
          R"({"ok":null})", R"({"ok":{"hasToken":false}})", R"({"ok":null})", R"({"ok":false})"}));
  EXPECT_FALSE(fs::exists(file));
  // There is no file left to remove, and that still counts as a successful sign-out.
  EXPECT_EQ(run({kClear}), std::vector<std::string>{R"({"ok":null})"});
}

TEST_F(SessionCommandsTest, AFailedWriteIsOtherAndTheTokenStaysInForce) {
  fs::create_directories(data_dir().parent_path());
  // The stream is a temporary, so the file is written and closed before the program starts.
  std::ofstream(data_dir()) << "a file where the data folder should be";
  EXPECT_EQ(
      run({kPersist, kStatus, kRefresh}),
      (std::vector<std::string>{R"({"err":{"kind":"other","message":"File exists"}})",
                                R"({"ok":{"hasToken":true}})", R"({"ok":"refresh-token-1"})"}));
  fs::remove(data_dir());
  // A folder that is not empty now has the file's name, so this time the data folder is fine and
  // putting the file in place is what fails.
  fs::create_directories(data_dir() / "session.bin" / "held");
  EXPECT_EQ(run({kPersist, kStatus}),
            (std::vector<std::string>{R"({"err":{"kind":"other","message":"Is a directory"}})",
                                      R"({"ok":{"hasToken":true}})"}));
}

// A token that cannot be a header value would be split by the next restore into a wrong bearer
// and refresh token; it is refused and nothing changes.
TEST_F(SessionCommandsTest, ATokenThatIsNoHeaderValueIsRefused) {
  const std::string refused =
      R"({"err":{"kind":"other","message":"the token is not a valid header value"}})";
  // The raw strings keep the backslashes, so the control characters arrive as JSON escapes and
  // exist only after parsing. One refused command brings its own refresh token "r"; the last reply
  // shows that it did not reach the slot.
  EXPECT_EQ(run({kPersist, R"("cmd":"auth_token_persist","args":{"token":"a\nb"})",
                 R"("cmd":"auth_token_persist","args":{"token":"a\rb","refreshToken":"r"})",
                 R"("cmd":"auth_token_persist","args":{"token":"a\u0000b"})", kRefresh}),
            (std::vector<std::string>{R"({"ok":null})", refused, refused, refused,
                                      R"({"ok":"refresh-token-1"})"}));
  EXPECT_EQ(run({kRestore, kRefresh}),
            (std::vector<std::string>{R"({"ok":true})", R"({"ok":"refresh-token-1"})"}));
}

TEST_F(SessionCommandsTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  // The first two errors are plain strings, not objects with a kind, because the arguments are
  // refused before the command body runs. A null refreshToken counts as not given.
  EXPECT_EQ(
      run({R"("cmd":"auth_token_persist","args":{})",
           R"("cmd":"auth_token_persist","args":{"token":5})",
           R"("cmd":"auth_token_persist","args":{"token":"t","refreshToken":null})", kRefresh}),
      (std::vector<std::string>{
          R"({"err":"command auth_token_persist missing required key token"})",
          R"({"err":"invalid args `token` for command `auth_token_persist`: invalid type: integer `5`, expected a string"})",
          R"({"ok":null})", R"({"ok":null})"}));
  // No refresh token was kept: the file's third part is empty, and a restore reads it as "".
  EXPECT_EQ(run({kRestore, kRefresh}),
            (std::vector<std::string>{R"({"ok":true})", R"({"ok":""})"}));
}

}  // namespace
}  // namespace tessary
