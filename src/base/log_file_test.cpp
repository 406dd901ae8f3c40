/*
 * Exercises the file log both through the process-wide install, where the level calls pass a
 * filter first, and through a sink opened directly in a test's folder. The fixture gives each test
 * an empty folder of its own and deletes it afterwards. The filter outlives a test, so tests that
 * set it put a default one back at their end. Results are judged from the bytes on disk, read back
 * as whole text or split into lines.
 */
#include "base/log_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/read_file.hpp"

namespace tessary::log {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read comes back as empty text, so a missing log shows up as a failed
// comparison.
std::string read_file(const fs::path& path) { return test::read_file(path).value_or(""); }

// A closing newline adds no empty entry: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    folder_ =
        fs::temp_directory_path() / ("tessary-log-file-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // The sink appends, so a file left by an earlier run with the same process id would add lines
    // to the counts.
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Stamped with the current time, so callers compare line endings and lengths, not whole lines.
  static Record record(Level level, std::string_view target, std::string_view message) {
    return Record{level, target, message, std::chrono::system_clock::now()};
  }

  fs::path folder_;
};

TEST(LogFileLine, HasTheUtcDateTimeTargetAndLevel) {
  // 2024-02-29 23:05:09 UTC.
  const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1709247909));
  EXPECT_EQ(log_file_line({Level::kWarn, "app_lib::computer::look", "x=1", time}),
            "[2024-02-29][23:05:09][app_lib::computer::look][WARN] x=1\n");
  // With an empty message the space after the level still stands before the newline.
  EXPECT_EQ(log_file_line({Level::kError, "t", "", std::chrono::system_clock::time_point{}}),
            "[1970-01-01][00:00:00][t][ERROR] \n");
}

TEST(LogFileFilter, DropsLibraryInfoButKeepsItsWarnings) {
  set_filter(log_file_filter());
  EXPECT_FALSE(enabled(Level::kInfo, "tessary::net"));
  EXPECT_FALSE(enabled(Level::kInfo, "tessary::net::http"));
  EXPECT_TRUE(enabled(Level::kWarn, "tessary::net"));
  EXPECT_FALSE(enabled(Level::kInfo, "tessary::shell"));
  EXPECT_TRUE(enabled(Level::kError, "tessary::shell"));
  EXPECT_TRUE(enabled(Level::kInfo, "app_lib"));
  // This target begins with the letters of "tessary::net" but is not below it, so the library rule
  // must not catch it.
  EXPECT_TRUE(enabled(Level::kInfo, "tessary::network_probe"));
  EXPECT_FALSE(enabled(Level::kDebug, "app_lib"));
  set_filter({});
}

TEST_F(LogFileTest, InstalledFileGetsOnlyLinesThatPassInTheLineFormat) {
  ASSERT_TRUE(log_file_install(folder_).has_value());
  info("tessary::net", "connection opened");
  warn("tessary::net", "connection reset");
  info("app_lib", "started");
  debug("app_lib", "noise");
  error("app_lib::hang", "marker: {}", 3);
  // The second install replaces the first sink: "moved" must land in the new folder and leave the
  // first file at its three lines.
  ASSERT_TRUE(log_file_install(folder_ / "elsewhere").has_value());  // the first sink goes
  info("app_lib", "moved");
  set_filter({});

  const auto lines = lines_of(read_file(folder_ / "tessary.log"));
  // Five calls came before the move; the library info and the debug line are filtered out.
  ASSERT_EQ(lines.size(), 3u);
  // The date and time are checked only by shape; the three groups capture target, level and
  // message.
  const std::regex format(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([^\]]+)\]\[(ERROR|WARN|INFO)\] (.*))");
  std::vector<std::string> seen;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, format)) << line;
    seen.push_back(match[1].str() + " " + match[2].str() + " " + match[3].str());
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"tessary::net WARN connection reset", "app_lib INFO started",
                                      "app_lib::hang ERROR marker: 3"}));
  EXPECT_EQ(read_file(folder_ / "elsewhere" / "tessary.log").find("moved") != std::string::npos,
            true);
}

// A name or origin from a page reaches the file escaped and bounded: it cannot start a line of its
// own, and two huge ones cannot take the file past its limit and so delete what was there.
TEST_F(LogFileTest, OutsideTextsCanNeitherForgeALineNorWipeTheFile) {
  ASSERT_TRUE(log_file_install(folder_).has_value());
  info("app_lib", "first line");
  // The text after the newline has the form of a complete log line, so written raw it would read
  // as a separate entry.
  const std::string forged = "x\n[2026-01-01][00:00:00][app_lib][ERROR] forged";
  warn("app_lib", "refused {} from main: not allowed", forged);
  warn("webview\n[app_lib]", "page line");
  // One such message fits below the limit of 2,000,000 bytes, but two raw ones would need
  // 3,000,000 and make the sink delete the file, "first line" included.
  const std::string huge(1'500'000, 'n');
  warn("app_lib", "refused {} from main: not allowed", huge);
  warn("app_lib", "refused {} from main: not allowed", huge);
  set_filter({});

  const std::string text = read_file(folder_ / "tessary.log");
  const auto lines = lines_of(text);
  // Five calls must give exactly five lines: more would mean a raw newline got through, fewer that
  // the file was started anew.
  ASSERT_EQ(lines.size(), 5u) << text.substr(0, 2000);
  EXPECT_TRUE(lines[0].ends_with("[app_lib][INFO] first line"));
  EXPECT_TRUE(lines[1].ends_with(
      "[app_lib][WARN] refused x\\n[2026-01-01][00:00:00][app_lib][ERROR] forged from main: not "
      "allowed"))
      << lines[1];
  EXPECT_NE(lines[2].find("[webview\\n[app_lib]][WARN] page line"), std::string::npos);
  EXPECT_TRUE(lines[3].ends_with(" bytes]")) << lines[3].substr(lines[3].size() - 80);
  // The two cut messages take at most one bound each, which leaves a third for the line heads and
  // the short lines.
  EXPECT_LT(text.size(), 3 * kMessageMaxBytes);
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
  fs::create_directories(folder_);
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // sink opens the file.
  std::ofstream(folder_ / "tessary.log") << "earlier line\n";
  auto sink = LogFileSink::open(folder_);
  ASSERT_TRUE(sink.has_value());
  (*sink)->write(record(Level::kInfo, "app_lib", "later"));
  const auto lines = lines_of(read_file(folder_ / "tessary.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(lines[1].ends_with("[app_lib][INFO] later"));
}

TEST_F(LogFileTest, AWriteThatWouldPassTheLimitStartsTheFileAnew) {
  auto sink = LogFileSink::open(folder_);
  ASSERT_TRUE(sink.has_value());
  const fs::path path = folder_ / "tessary.log";
  // The time has a fixed width and "y" is as long as "x", so this one size holds for both writes
  // below.
  const std::size_t line_size = log_file_line(record(Level::kInfo, "t", "x")).size();
  // Fill the file from outside, as the other process does, to exactly the limit minus one line.
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // Leaves room for exactly one line. A line here is 34 bytes, so 1,999,965 letters and a
    // newline make 1,999,966, and the next line brings the file to 2,000,000. The enclosing block
    // closes the stream, which flushes it before the sink writes.
    out << std::string(kLogFileLimit - line_size - 1, 'a') << '\n';
  }
  (*sink)->write(record(Level::kInfo, "t", "x"));  // lands exactly on the limit
  EXPECT_EQ(fs::file_size(path), kLogFileLimit);
  (*sink)->write(record(Level::kInfo, "t", "y"));  // would pass it
  const std::string text = read_file(path);
  // Only the new line remains, so the old content was dropped whole and not trimmed.
  EXPECT_EQ(text.size(), line_size);
  EXPECT_TRUE(text.ends_with("[t][INFO] y\n"));
}

TEST_F(LogFileTest, ALineLongerThanTheLimitStillGoesIntoAnEmptyFileWhole) {
  // Ten bytes is less than the date field alone, so no line can fit. The first goes into the empty
  // file regardless; the second finds a non-empty file and replaces it.
  auto sink = LogFileSink::open(folder_, 10);
  ASSERT_TRUE(sink.has_value());
  (*sink)->write(record(Level::kInfo, "t", "a long message"));
  (*sink)->write(record(Level::kInfo, "t", "next"));
  EXPECT_TRUE(read_file(folder_ / "tessary.log").ends_with("[t][INFO] next\n"));
  EXPECT_EQ(lines_of(read_file(folder_ / "tessary.log")).size(), 1u);
}

TEST_F(LogFileTest, FollowsTheFileWhenAnotherWriterReplacedIt) {
  auto sink = LogFileSink::open(folder_);
  ASSERT_TRUE(sink.has_value());
  (*sink)->write(record(Level::kInfo, "t", "one"));
  // An open descriptor still refers to the removed file, so a sink that kept using it would write
  // "two" where no path leads.
  fs::remove(folder_ / "tessary.log");
  (*sink)->write(record(Level::kInfo, "t", "two"));
  const auto lines = lines_of(read_file(folder_ / "tessary.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("two"));
}

TEST_F(LogFileTest, AFolderThatCannotBeMadeIsAnError) {
  fs::create_directories(folder_);
  // A regular file stands where a parent folder is needed, so the folder below it cannot be
  // created.
  std::ofstream(folder_ / "file") << "x";
  EXPECT_FALSE(LogFileSink::open(folder_ / "file" / "logs").has_value());
}

}  // namespace
}  // namespace tessary::log
