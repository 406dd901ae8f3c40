// detect-spans: shows personal-data detection from outside.
//
//   detect-spans [--today YYYY-MM-DD]   one JSON line per span of stdin, in list order:
//                                       {"detector","kind","certainty","start","end","text","cued"}
//   detect-spans --patterns             one line per pattern: {"pattern","source","compiled"}
//   detect-spans --matches              every raw match of every pattern on stdin:
//                                       {"pattern","start","end","group1":[s,e]|null}
//
// --today fixes the UTC date of the two date checks. Input that is not UTF-8: a message on
// standard error, exit 2; a search that hits the engine's limits: exit 3.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/async/manual_clock.hpp"
#include "base/text/utf8.hpp"
#include "masking/detect/detect_spans.hpp"

namespace {

using tessary::masking::DetectError;
using Json = nlohmann::ordered_json;

// The final %c catches trailing text: "2024-01-05x" fills four fields instead of three and is
// refused. The widths are upper limits, so "2024-1-5" is accepted.
std::optional<std::chrono::year_month_day> parse_date(std::string_view s) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  char tail = 0;
  if (std::sscanf(std::string(s).c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m),
                                         std::chrono::day(d)};
  // The scan accepts numbers that form no real date, such as 2023-02-29; ok() turns those away.
  if (!date.ok()) return std::nullopt;
  return date;
}

int fail_detect(const DetectError& error) {
  std::cerr << "detect-spans: " << error.to_string() << "\n";
  return 3;
}

// The ordered JSON type keeps members in the order they were written, so the lines match the
// documented layout.
void print(const Json& line) { std::cout << line.dump() << "\n"; }

}  // namespace

// Settles the options first, then runs one of three modes. --patterns is tested first and wins
// over --matches if both are given.
int main(int argc, char** argv) {
  bool patterns = false;
  bool matches = false;
  std::optional<std::chrono::year_month_day> today;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--patterns") {
      patterns = true;
    } else if (arg == "--matches") {
      matches = true;
    } else if (arg == "--today" && i + 1 < argc) {
      // Steps over the date so that the loop does not take it for an option. A --today with
      // nothing after it fails the condition above and ends in the usage message.
      today = parse_date(argv[++i]);
      if (!today) {
        std::cerr << "detect-spans: --today wants YYYY-MM-DD\n";
        return 2;
      }
    } else {
      std::cerr << "usage: detect-spans [--today YYYY-MM-DD] [--patterns | --matches]\n";
      return 2;
    }
  }

  if (patterns) {
    // Returns without touching standard input, so this mode works with no input attached.
    for (const auto& [id, pattern] : tessary::masking::detection_patterns()) {
      print(
          Json{{"pattern", id}, {"source", pattern->source()}, {"compiled", pattern->compiled()}});
    }
    return 0;
  }

  // Takes the input whole, newlines included, so a span's start and end count from the beginning
  // of the input and not of a line.
  const std::string input{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  // Runs ahead of both remaining modes, so neither searches text that is not UTF-8.
  if (auto valid = tessary::text::utf8_validate(input); !valid) {
    std::cerr << "detect-spans: input is not UTF-8: " << valid.error().to_string() << "\n";
    return 2;
  }

  if (matches) {
    const auto subject = tessary::masking::Subject::make(input);
    for (const auto& [id, pattern] : tessary::masking::detection_patterns()) {
      auto found = pattern->find_all(*subject);
      // Matches of earlier patterns are already printed when a later one fails, so with exit code
      // 3 the output may be incomplete.
      if (!found) return fail_detect(found.error());
      for (const auto& m : *found) {
        // "group1" starts as null and is replaced if the group took part in the match, so the
        // member is present either way.
        Json line{{"pattern", id}, {"start", m.start}, {"end", m.end}, {"group1", nullptr}};
        if (m.group1) line["group1"] = Json::array({m.group1->first, m.group1->second});
        print(line);
      }
    }
    return 0;
  }

  // Declared outside the `if` because `clock` refers to it until detection is done.
  std::optional<tessary::async::ManualClock> fixed;
  if (today) {
    // sys_days turns the date into its midnight in UTC, which is the wall-clock time the manual
    // clock starts from.
    fixed.emplace(std::chrono::steady_clock::now(), std::chrono::sys_days(*today));
  }
  // The cast gives both branches the common base type, which lets one reference stand for either
  // clock.
  const tessary::async::Clock& clock =
      fixed ? static_cast<const tessary::async::Clock&>(*fixed) : tessary::async::system_clock();
  auto spans = tessary::masking::detect_spans(input, clock);
  // The spans arrive as one result, so a failure in this mode prints no span lines.
  if (!spans) return fail_detect(spans.error());
  for (const auto& s : *spans) {
    print(Json{{"detector", s.detector},
               {"kind", tessary::masking::kind_name(s.kind)},
               {"certainty", tessary::masking::certainty_name(s.certainty)},
               {"start", s.start},
               {"end", s.end},
               {"text", s.text},
               {"cued", s.cued}});
  }
  return 0;
}
