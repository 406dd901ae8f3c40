/*
 * Checks the logging core: which levels the filter lets through, how sinks come and go, and how
 * outside text is escaped and cut before a sink sees it. A capturing sink stores what it receives,
 * and the tests compare those strings. The escaping function is also tested directly, with chosen
 * bounds.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary::log {
namespace {

// Keeps each record as "LEVEL target message". The mutex guards the list because several threads
// may log at once.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(level_name(record.level)) + " " + std::string(record.target) +
                     " " + std::string(record.message));
  }
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The filter is shared by the whole process, so each test's setting is undone here, even after a
// failed assertion.
class LogTest : public testing::Test {
 protected:
  void TearDown() override { set_filter({}); }
};

TEST_F(LogTest, FilterPassesLevelsUpToTheLongestMatchingPrefix) {
  // The longer prefix wins: "hyper::pool" passes debug although "hyper" stops at warn.
  // "hyper::client" falls back to "hyper", and "hyperx" matches neither, so it gets the default.
  set_filter({.default_level = Level::kInfo,
              .targets = {{"hyper", Level::kWarn}, {"hyper::pool", Level::kDebug}}});
  struct Case {
    Level level;
    std::string_view target;
    bool passes;
  } cases[] = {
      {Level::kInfo, "tessary::chat", true},  {Level::kDebug, "tessary::chat", false},
      {Level::kInfo, "hyper", false},         {Level::kWarn, "hyper::client", true},
      {Level::kInfo, "hyper::client", false}, {Level::kDebug, "hyper::pool", true},
      {Level::kInfo, "hyperx", true},         {Level::kError, "hyper", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enabled(c.level, c.target), c.passes) << level_name(c.level) << " " << c.target;
  }
}

TEST_F(LogTest, SinksReceiveFormattedRecordsWhileInstalled) {
  auto sink = std::make_shared<CaptureSink>();
  {
    // The sink stays installed only as long as this handle lives; the closing brace removes it, so
    // the later warning is not captured.
    SinkHandle handle = add_sink(sink);
    info("tessary::gateway", "gateway: {} of {}", 1, 2);
    debug("tessary::gateway", "hidden {}", 3);
  }
  warn("tessary::gateway", "after removal");
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"INFO tessary::gateway gateway: 1 of 2"});
}

TEST(SafeText, ShowsWhatWouldMoveTheLineAndKeepsEveryOtherCharacter) {
  using std::string_literals::operator""s;
  // Inputs with a NUL need the s suffix, since a plain literal would end at that byte. A backslash
  // in the input stays single, so escaped text cannot be turned back unambiguously. Bytes that are
  // not valid UTF-8 are shown one by one, as with the encoded surrogate ED A0 80.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain ascii ~ \\ \"q\"", "plain ascii ~ \\ \"q\""},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"nul\0esc\x1b[2Jdel\x7f"s, "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"é ü 😀 \u200b", "é ü 😀 \u200b"},
      {"c1 \u0085 \u009b ls \u2028 ps \u2029", "c1 \\u{85} \\u{9b} ls \\u{2028} ps \\u{2029}"},
      {"bidi \u202e \u2066 \u200f", "bidi \\u{202e} \\u{2066} \\u{200f}"},
      {"bad \xFF\xFE \xC3( \xED\xA0\x80"s, "bad \\xff\\xfe \\xc3( \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_text(c.in, 1000), c.out) << c.out;
}

TEST(SafeText, CutsAtACharacterWithinTheBoundAndSaysHowMuchWasLeft) {
  // Fits exactly: no cut, whatever the escapes cost.
  EXPECT_EQ(safe_text(std::string(100, 'a'), 100), std::string(100, 'a'));
  // Each newline becomes two characters, so 50 of them fill the bound of 100 exactly: the bound
  // counts escaped bytes, not input bytes.
  EXPECT_EQ(safe_text(std::string(50, '\n'), 100).size(), 100u);
  for (const std::size_t bound : {64u, 100u, 1000u}) {
    // The inputs cost 1, 2 and 4 output bytes per character, and the last one mixes 2 and 4, so
    // the cut falls at different places within a character or an escape.
    for (const std::string& in :
         {std::string(5000, 'a'), std::string(3000, '\n'), std::string(2000, '\x01'), [] {
            std::string s;
            for (int i = 0; i < 1000; ++i) s += "é😀";
            return s;
          }()}) {
      const std::string out = safe_text(in, bound);
      EXPECT_LE(out.size(), bound);
      EXPECT_TRUE(out.ends_with(" bytes]")) << out;
      const std::size_t note = out.rfind(" [cut ");
      ASSERT_NE(note, std::string::npos);
      // Skips the six characters of " [cut "; the number that follows counts input bytes left out,
      // not escaped ones.
      const std::size_t left = std::stoul(out.substr(note + 6));
      EXPECT_GT(left, 0u);
      // What stands before the note is the escaped form of the input's first bytes, whole.
      EXPECT_EQ(out.substr(0, note), safe_text(in.substr(0, in.size() - left), 100000));
    }
  }
}

TEST_F(LogTest, SinksReceiveSafeBoundedTexts) {
  auto sink = std::make_shared<CaptureSink>();
  SinkHandle handle = add_sink(sink);
  warn("page\nforged", "name {}", "a\nb");
  info("t", "{}", std::string(3 * kMessageMaxBytes, 'x'));
  info(std::string(1000, 'T'), "m");
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "WARN page\\nforged name a\\nb");
  EXPECT_LE(lines[1].size(), std::string("INFO t ").size() + kMessageMaxBytes);
  EXPECT_TRUE(lines[1].ends_with(" bytes]"));
  // The double space is the line with an empty target, so the rest of the length is what the
  // target may take.
  EXPECT_LE(lines[2].size(), std::string("INFO  m").size() + kTargetMaxBytes);
}

TEST_F(LogTest, ConcurrentWritersLoseNothing) {
  auto sink = std::make_shared<CaptureSink>();
  SinkHandle handle = add_sink(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 250; ++i) info("t", "line {}", i);
    });
  }
  // All writers must be done before the count: 4 threads with 250 lines each make 1000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink->lines().size(), 1000u);
}

}  // namespace
}  // namespace tessary::log
