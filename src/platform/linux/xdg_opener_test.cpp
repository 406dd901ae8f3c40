/*
 * Runs XdgOpener against small shell scripts that stand in for the desktop's program and write
 * down the arguments they receive. The tests compare that record with what was asked for, and
 * check the failure texts. A last test covers RecordingOpener, which needs no process at all.
 */
#include "platform/linux/xdg_opener.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/headless/recording_opener.hpp"

namespace tessary::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory for its scripts and their record, and removes it afterwards.
class XdgOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "xdg-opener-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in for xdg-open that notes its arguments, one line each, and ends with `status`.
  std::string program(int status) const {
    // Scripts of different status get different files but append to the same record. The script
    // writes one line for each argument, so a text split at its spaces would show as several
    // lines.
    const fs::path path = dir_ / ("open-" + std::to_string(status));
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                               (dir_ / "calls").string() + "\"; done\necho noise\nexit " +
                               std::to_string(status) + "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string calls() const {
    // Without the file nothing is read and the result is empty, which is how a test sees that no
    // program ran.
    std::ifstream in(dir_ / "calls");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(XdgOpenerTest, HandsTheTextOverAsOneArgumentWithoutAShell) {
  XdgOpener opener(program(0));
  // A shell would split this at the blank and the semicolon and run the touch command, leaving the
  // file checked for below.
  EXPECT_TRUE(opener.open_url("https://x.example/a b;$(touch pwned)").has_value());
  EXPECT_TRUE(opener.open_path("/tmp/some file.pdf").has_value());
  // No session bus was given, so the opener falls back to the folder that holds the file.
  EXPECT_TRUE(opener.reveal_path("/tmp/folder/inner/copy.pdf").has_value());
  EXPECT_EQ(calls(),
            "https://x.example/a b;$(touch pwned)\n/tmp/some file.pdf\n/tmp/folder/inner\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(XdgOpenerTest, ATextTheProgramWouldGetShorterOrAlteredIsNotHandedOver) {
  XdgOpener opener(program(0));
  // The explicit length keeps the NUL and what follows: 20 characters, the NUL and 14 more make
  // 35. Without it the string would end at the NUL and the test would check an ordinary URL.
  EXPECT_FALSE(opener.open_url(std::string("https://good.example\0@evil.example/", 35)));
  EXPECT_FALSE(opener.open_url("https://a.b/\x01"));
  // open_path() has no check of its own; the refusal comes from run(), before anything is spawned.
  EXPECT_FALSE(opener.open_path(std::string("/tmp/a\0b", 8)));
  EXPECT_EQ(calls(), "");
}

TEST_F(XdgOpenerTest, Failures) {
  const std::string failing = program(3);
  // The script ends well within the default grace, so its status comes back from the call itself.
  EXPECT_EQ(XdgOpener(failing).open_path("/x.pdf"),
            std::unexpected(failing + " exited with status 3"));
  EXPECT_EQ(XdgOpener((dir_ / "missing").string()).open_url("https://x.example"),
            std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST(RecordingOpener, PrintsEachCallAndFailsOnlyTheNextCallAfterAQueuedFailure) {
  std::vector<std::string> lines;
  headless::RecordingOpener opener([&](const std::string& line) { lines.push_back(line); });
  opener.queue_failure("no handler");
  EXPECT_EQ(opener.open_path("/a.pdf"), std::unexpected(std::string("no handler")));
  EXPECT_TRUE(opener.reveal_path("/b \"q\".pdf").has_value());
  EXPECT_TRUE(opener.open_url("https://x.example").has_value());
  // The failed call prints no line, yet calls() below lists it along with the two that succeeded.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"opener":"reveal","path":"/b \"q\".pdf"})",
                                             R"({"opener":"url","url":"https://x.example"})"}));
  using Kind = headless::RecordingOpener::Kind;
  EXPECT_EQ(opener.calls(),
            (std::vector<headless::RecordingOpener::Call>{{Kind::kOpen, "/a.pdf"},
                                                          {Kind::kReveal, "/b \"q\".pdf"},
                                                          {Kind::kUrl, "https://x.example"}}));
}

}  // namespace
}  // namespace tessary::platform
