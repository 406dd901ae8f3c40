/*
 * Runs the detect-spans program as a child process, feeds it text on standard input and checks its
 * exit code and output. Results are read as one JSON object per line, compared whole or by
 * fragment, so key order and spacing are part of what is pinned.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.hpp"

namespace {

using tessary::test::run_process;

// Only text ended by a newline counts: "a\nb" gives just "a", and empty output gives no lines.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = out.find('\n', from)) != std::string::npos; from = at + 1) {
    lines.push_back(out.substr(from, at - from));
  }
  return lines;
}

TEST(DetectSpansTool, WritesOneLinePerSpanWithKeysInOrder) {
  const auto r = run_process(DETECT_SPANS, {"detect-spans"}, "Av. Ahmet Yılmaz");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Offsets count UTF-8 bytes with an exclusive end: the name starts after "Av. " at 4 and its 12
  // letters and space take 13 bytes, since "ı" takes two, giving 17. Two detectors finding the
  // same span give two lines.
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                R"({"detector":"person-role-cue","kind":"person","certainty":"heuristic",)"
                R"("start":4,"end":17,"text":"Ahmet Yılmaz","cued":false})",
                R"({"detector":"person-gazetteer","kind":"person","certainty":"heuristic",)"
                R"("start":4,"end":17,"text":"Ahmet Yılmaz","cued":false})"}));
}

TEST(DetectSpansTool, TodayMovesTheDateChecks) {
  const std::string text = "ref 2405015004087 and 202512345G";
  const auto count = [&](const char* today, const std::string& id) {
    const auto r = run_process(DETECT_SPANS, {"detect-spans", "--today", today}, text);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    int n = 0;
    // The quotes make the id match as a whole JSON string; the comparison adds 0 or 1 per line.
    for (const auto& line : lines_of(r.out)) n += line.find("\"" + id + "\"") != std::string::npos;
    return n;
  };
  // The number opens with 240501, so it counts from that very day but not the day before.
  EXPECT_EQ(count("2024-05-01", "za-id"), 1);
  EXPECT_EQ(count("2024-04-30", "za-id"), 0);
  // Here the leading 2025 is compared as a year.
  EXPECT_EQ(count("2025-01-01", "sg-uen"), 1);
  EXPECT_EQ(count("2024-12-31", "sg-uen"), 0);
}

TEST(DetectSpansTool, RefusesInputThatIsNotUtf8) {
  // C3 opens a two-byte sequence that the input ends without completing.
  const auto r = run_process(DETECT_SPANS, {"detect-spans"}, "ab\xC3");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("not UTF-8"), std::string::npos) << r.err;
  EXPECT_EQ(run_process(DETECT_SPANS, {"detect-spans", "--today", "2024-13-01"}, "").exit_code, 2);
}

TEST(DetectSpansTool, ListsPatternsAndMatches) {
  const auto patterns = run_process(DETECT_SPANS, {"detect-spans", "--patterns"});
  ASSERT_EQ(patterns.exit_code, 0);
  const auto lines = lines_of(patterns.out);
  // Fatal on mismatch, so front() and back() below never touch an empty list.
  ASSERT_EQ(lines.size(), 57u);
  // rfind from position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(
      lines.front().rfind(R"({"pattern":"tckn-checksum","source":"\\b[1-9][0-9]{10}\\b",)", 0), 0u)
      << lines.front();
  EXPECT_EQ(lines.back().rfind(R"({"pattern":"person-alias","source":"\\p{Lu}\\w*",)", 0), 0u);
  const auto matches =
      run_process(DETECT_SPANS, {"detect-spans", "--matches"}, "tel 0532 123 45 67");
  ASSERT_EQ(matches.exit_code, 0);
  EXPECT_NE(matches.out.find(R"({"pattern":"phone-tr","start":4,"end":18,"group1":[4,18]})"),
            std::string::npos)
      << matches.out;
  // That pattern needs an uppercase letter, and this text has none.
  EXPECT_EQ(matches.out.find(R"({"pattern":"person-alias")"), std::string::npos);
}

}  // namespace
