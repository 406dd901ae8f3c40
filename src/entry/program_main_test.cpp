/*
 * Tests the mode choice from outside, by starting a probe program with a given command line and
 * comparing its standard output and exit code. A separate process is needed because program_main
 * does not return. One table drives most cases; a direct call covers the empty argument list.
 */
#include "entry/program_main.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace tessary::entry {
namespace {

// One command line and what the probe must do with it. The codes differ by mode (5 application, 3
// extraction, 4 proxy), so a wrong choice shows in the code as well as in the text.
struct ModeCase {
  std::string name;
  std::vector<std::string> argv;  // argv[0] is the program name
  std::string expected_out;
  int expected_code;
};

class ModeChoice : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeChoice, RunsTheChosenModeAndEndsWithItsCode) {
  const ModeCase& c = GetParam();
  const auto result = test::run_process(TESSARY_MODE_PROBE, c.argv);
  EXPECT_EQ(result.out, c.expected_out);
  EXPECT_EQ(result.exit_code, c.expected_code);
}

// The near misses (capitals, a suffix, "=1") hold the markers to an exact match of the whole
// argument.
const ModeCase kCases[] = {
    {"NoArgumentsAtAll", {}, "app\n", 5},
    {"OnlyTheProgramName", {"tessary"}, "app\n", 5},
    {"ExtractionMarker", {"tessary", "--tessary-extract-pdf"}, "extract\n", 3},
    {"ExtractionMarkerAfterOtherArguments",
     {"tessary", "a", "b", "--tessary-extract-pdf"},
     "extract\n",
     3},
    {"ProxyMarkerFirst", {"tessary", "ssh-proxy", "--agent", "x"}, "proxy\n", 4},
    {"ProxyThenExtraction", {"tessary", "ssh-proxy", "--tessary-extract-pdf"}, "extract\n", 3},
    {"ExtractionThenProxy", {"tessary", "--tessary-extract-pdf", "ssh-proxy"}, "extract\n", 3},
    {"ProxyMarkerSecond", {"tessary", "other", "ssh-proxy"}, "app\n", 5},
    {"ApplicationGetsItsCommandLine", {"tessary", "--app-arg", "x"}, "app with its arguments\n", 5},
    {"ProxyMarkerInCapitals", {"tessary", "SSH-PROXY"}, "app\n", 5},
    {"ProxyMarkerWithSuffix", {"tessary", "ssh-proxyx"}, "app\n", 5},
    {"ExtractionMarkerWithValue", {"tessary", "--tessary-extract-pdf=1"}, "app\n", 5},
    {"ExtractionMarkerInCapitals", {"tessary", "--TESSARY-EXTRACT-PDF"}, "app\n", 5},
    {"ProgramNameIsTheExtractionMarker", {"--tessary-extract-pdf"}, "app\n", 5},
    {"ProgramNameIsTheProxyMarker", {"ssh-proxy", "x"}, "app\n", 5},
    {"NonUtf8ArgumentMatchesNothing", {"tessary", "\xff\xfe", "ssh-proxy"}, "app\n", 5},
    {"EmptyFirstArgument", {"tessary", ""}, "app\n", 5},
};

// GoogleTest builds test names from these, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(CommandLines, ModeChoice, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(ProgramMain, DeliversAllBufferedOutputAndSkipsDestructors) {
  const auto result = test::run_process(TESSARY_MODE_PROBE, {"tessary", "--tessary-extract-pdf"},
                                        {}, {{"MODE_PROBE_BULK", "1024"}});
  EXPECT_EQ(result.exit_code, 3);
  // 8 bytes of "extract\n" plus 1024 * 1024 make 1048584; a smaller size would mean that buffered
  // output was dropped at exit.
  ASSERT_EQ(result.out.size(), std::string("extract\n").size() + 1024 * 1024);
  EXPECT_EQ(result.out.find("destructor ran"), std::string::npos);
}

TEST(ChooseMode, AnEmptyArgumentListIsTheApplication) {
  // The size test in choose_mode must come before subspan(1), which needs at least one element.
  EXPECT_EQ(choose_mode({}), Mode::kApplication);
}

}  // namespace
}  // namespace tessary::entry
