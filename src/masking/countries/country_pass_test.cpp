/*
 * Checks what country_pass reports and with what certainty, using short texts run against the real
 * detector list. found_by runs the whole pass and keeps one detector's spans, so a row of the
 * certainty table looks at a single rule. The other tests fix the order of the list, the order of
 * the spans and their cue flag, and the effect of the clock's date on a verdict.
 */
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/manual_clock.hpp"
#include "masking/countries/country_packs.hpp"

namespace tessary::masking {
namespace {

using Found = std::tuple<std::string, Certainty, std::string>;  // detector, certainty, text

std::vector<Found> found_by(std::string_view text, std::string_view detector,
                            const async::Clock& clock = async::system_clock()) {
  auto subject = Subject::make(text);
  std::vector<DetectedSpan> spans;
  EXPECT_TRUE(country_pass(*subject, clock, spans));
  std::vector<Found> out;
  for (const auto& s : spans) {
    // Offsets are byte positions into the input, and this holds for the spans of the other
    // detectors too, before they are filtered out.
    EXPECT_EQ(text.substr(s.start, s.end - s.start), s.text);
    if (s.detector == detector) out.emplace_back(std::string(s.detector), s.certainty, s.text);
  }
  return out;
}

TEST(CountryPacks, ThirtySevenDetectorsInPackOrder) {
  const auto& list = country_detectors();
  ASSERT_EQ(list.size(), 37u);
  EXPECT_EQ(list.front().id, "au-abn");
  EXPECT_EQ(list[6].id, "fi-hetu");
  EXPECT_EQ(list[19].id, "ph-tin");
  EXPECT_EQ(list.back().id, "us-itin");
  // Every boundary is the ASCII one after the rewrite.
  for (const auto& d : list) {
    // The prefix "(?-u:" is five characters long, so the first "\b" has to sit inside the first
    // rewritten group. A pattern without a boundary fails as well: npos + 5 wraps round to 4,
    // which is not npos.
    EXPECT_EQ(d.pattern.source().find("\\b"), d.pattern.source().find("(?-u:\\b)") + 5) << d.id;
  }
  EXPECT_EQ(list[0].pattern.source(), R"((?-u:\b)[1-9][0-9]{10}(?-u:\b))");
}

TEST(CountryPass, CertaintyRule) {
  struct Case {
    std::string name;
    std::string text;
    std::string detector;
    std::vector<Found> want;
  };
  const auto V = Certainty::validated;
  const auto S = Certainty::strong;
  const auto W = Certainty::weak;
  // The two kr-rrn groups differ in shape: 900101-1234567 has only a wrong last digit (8 would be
  // right) and is still reported uncued, while region 96 also breaks the shape and needs a cue
  // even to be weak. String literals are split after a byte escape because a hex escape would
  // otherwise swallow the digits or the letters A and B that follow.
  const std::vector<Case> cases = {
      {"empty", "", "uk-passport", {}},
      {"checksum holds without a cue", "no 51824753556.", "au-abn", {{"au-abn", V, "51824753556"}}},
      {"grouped with a no-break space",
       "51\xC2\xA0"
       "824 753 556",
       "au-abn-grouped",
       {{"au-abn-grouped", V,
         "51\xC2\xA0"
         "824 753 556"}}},
      {"no checksum, no cue: weak",
       "ref AB1234567",
       "uk-passport",
       {{"uk-passport", W, "AB1234567"}}},
      {"no checksum, cued: strong",
       "UK passport: AB1234567",
       "uk-passport",
       {{"uk-passport", S, "AB1234567"}}},
      {"palindrome aadhaar cued",
       "Aadhaar 234567765432",
       "in-aadhaar",
       {{"in-aadhaar", W, "234567765432"}}},
      {"palindrome aadhaar uncued", "ref 234567765432", "in-aadhaar", {}},
      {"rrn valid", "x 900101-1234568", "kr-rrn", {{"kr-rrn", V, "900101-1234568"}}},
      {"rrn bad check cued", "RRN 900101-1234567", "kr-rrn", {{"kr-rrn", S, "900101-1234567"}}},
      {"rrn bad check uncued", "x 900101-1234567", "kr-rrn", {{"kr-rrn", W, "900101-1234567"}}},
      {"rrn region 96 cued", "RRN 900101-1964567", "kr-rrn", {{"kr-rrn", W, "900101-1964567"}}},
      {"rrn region 96 uncued", "x 900101-1964567", "kr-rrn", {}},
      {"glued to Hangul",
       "\xEB\xB2\x88\xED\x98\xB8"
       "900101-1234568\xEC\x9E\x85",
       "kr-rrn",
       {{"kr-rrn", V, "900101-1234568"}}},
      {"glued to Thai",
       "\xE0\xB8\x81"
       "AB1234567",
       "uk-passport",
       {{"uk-passport", W, "AB1234567"}}},
      {"ssn separators",
       "123-45-6789 123 45 6789 123.45.6789 123-45.6789 123456789 666-45-6789",
       "us-ssn",
       {{"us-ssn", W, "123-45-6789"}, {"us-ssn", W, "123 45 6789"}, {"us-ssn", W, "123.45.6789"}}},
      {"ssn cued", "SSN: 123-45-6789", "us-ssn", {{"us-ssn", S, "123-45-6789"}}},
      {"de four repeats cued",
       "Steuer-ID 11112345670",
       "de-tax-id",
       {{"de-tax-id", W, "11112345670"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found_by(c.text, c.detector), c.want) << c.name;
}

TEST(CountryPass, SpansCarryTheCueAndComeInListOrder) {
  const std::string text = "SSN 123-45-6789 and AB1234567";
  auto subject = Subject::make(text);
  std::vector<DetectedSpan> spans;
  ASSERT_TRUE(country_pass(*subject, async::system_clock(), spans));
  std::vector<std::string_view> ids;
  for (const auto& s : spans) ids.push_back(s.detector);
  // The SSN stands first in the text, yet uk-passport comes first here, because spans follow the
  // detector list and not their position.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"uk-passport", "us-ssn"}));
  EXPECT_TRUE(spans[1].cued);
  EXPECT_EQ(spans[1].kind, SpanKind::national_id);
}

TEST(CountryPass, TodayMovesTheSouthAfricanVerdict) {
  using namespace std::chrono;
  // Born 2024-05-01, Luhn-valid.
  std::string za = "2405015004080";
  // Tries each check digit until the Luhn sum is a multiple of ten. The other twelve digits add up
  // to 33, so the loop stops at 7 and za becomes 2405015004087.
  for (char c = '0'; c <= '9'; ++c) {
    za.back() = c;
    std::string probe = za;
    int sum = 0;
    bool twice = false;
    for (auto it = probe.rbegin(); it != probe.rend(); ++it, twice = !twice) {
      int d = *it - '0';
      if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
      sum += d;
    }
    if (sum % 10 == 0) break;
  }
  const auto at = [](year_month_day day) {
    return async::ManualClock(steady_clock::time_point(hours(1)), sys_days(day));
  };
  const std::string text = "ref " + za;
  // On 2 May 2024 the birth date is one day old and the number validates. On 2 April it still lies
  // ahead, the check fails, and "ref" is no cue, so nothing is reported.
  EXPECT_EQ(found_by(text, "za-id", at(2024y / May / 2d)),
            (std::vector<Found>{{"za-id", Certainty::validated, za}}));
  EXPECT_TRUE(found_by(text, "za-id", at(2024y / April / 2d)).empty());
}

}  // namespace
}  // namespace tessary::masking
