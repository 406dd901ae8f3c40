/*
 * Tests the checksum predicates in two ways: against the output of an external Python oracle, and
 * against hand-written cases for rules that the oracle map leaves out. The oracle comparison needs
 * /usr/bin/python3 and the script in the source tree, and it uses the real clock for the two
 * checkers that read a date. The date tests pass a manual clock instead, so that their results do
 * not depend on the day they run.
 */
#include "masking/countries/checksums.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/async/manual_clock.hpp"
#include "support/source_paths.hpp"
#include "support/subprocess.hpp"

namespace tessary::masking {
namespace {

using namespace std::chrono;

// The date becomes midnight UTC of that day. The steady reading of one hour has no effect here,
// because the checkers read only the system time.
async::ManualClock clock_on(year_month_day date) {
  return async::ManualClock(std::chrono::steady_clock::time_point(std::chrono::hours(1)),
                            sys_days(date));
}

// Our predicates agree with python-stdnum (Debian's python3-stdnum) on generated valid numbers
// and their one-character spoils, except for the deliberately laxer rules the oracle encodes.
TEST(CountryChecksums, AgreeWithStdnum) {
  // The two checkers with a clock need lambdas, since a default argument is lost when a function
  // is stored in `std::function`.
  const std::map<std::string, std::function<bool(std::string_view)>> ours = {
      {"au_abn", au_abn_valid},
      {"au_acn", au_acn_valid},
      {"au_tfn", au_tfn_valid},
      {"ca_sin", ca_sin_valid},
      {"fi_hetu", fi_hetu_valid},
      {"de_tax_id", de_tax_id_valid},
      {"in_aadhaar", in_aadhaar_valid},
      {"it_fiscal_code", it_fiscal_code_valid},
      {"it_vat_code", it_vat_code_valid},
      {"kr_rrn", kr_rrn_valid},
      {"pl_pesel", pl_pesel_valid},
      {"sg_uen", [](std::string_view s) { return sg_uen_valid(s); }},
      {"za_id", [](std::string_view s) { return za_id_valid(s); }},
      {"es_nif", es_nif_valid},
      {"es_nie", es_nie_valid},
      {"se_personnummer", se_personnummer_valid},
      {"se_orgnr", se_orgnr_valid},
      {"th_tnin", th_tnin_valid},
      {"uk_nhs", uk_nhs_valid},
  };
  const auto result = test::run_process(
      "/usr/bin/python3",
      {"python3", test::source_dir() + "/src/masking/countries/checksum_oracle.py", "7"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  std::map<std::string, int> checked;
  int mismatches = 0;
  while (std::getline(lines, line)) {
    // A line holds scheme, number and verdict. Searching for the first and the last tab leaves
    // everything between them to the number.
    const auto tab1 = line.find('\t');
    const auto tab2 = line.rfind('\t');
    const std::string scheme = line.substr(0, tab1);
    const std::string number = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const bool want = line.substr(tab2 + 1) == "1";
    ASSERT_TRUE(ours.contains(scheme)) << scheme;
    ++checked[scheme];
    // The increment runs for each mismatch, but only the first 20 are printed; the total is still
    // checked after the loop.
    if (ours.at(scheme)(number) != want && ++mismatches <= 20) {
      ADD_FAILURE() << scheme << " " << number << " stdnum says " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Each scheme seen is known to be in `ours`, so equal sizes mean that none was left out. Without
  // this, empty output from the script would pass.
  EXPECT_EQ(checked.size(), ours.size());
}

TEST(CountryChecksums, RulesWithoutAnOracle) {
  struct Case {
    std::string name;
    std::function<bool(std::string_view)> check;
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      // Medicare: weights 1 3 7 9 1 3 7 9 over 2123 4567 -> 2+3+14+27+4+15+42+63 = 170 -> 0.
      {"medicare valid", au_medicare_valid, "2123 45670 1", true},
      {"medicare check digit", au_medicare_valid, "2123 45671 1", false},
      {"medicare tenth digit plays no part", au_medicare_valid, "2123 45670 9", true},
      {"abn grouped with white space", au_abn_valid, "51 824 753 556", true},
      {"abn foreign character", au_abn_valid, "51 824 753 55x6", false},
      {"fi individual number 000 accepted", fi_hetu_valid, "131052-000S", false},
      {"kr frn check", kr_frn_valid, "900101-5000008", false},
      {"kr region 96 or more fails", kr_rrn_valid, "9001011960000", false},
      {"ph tin 9 digits", ph_tin_valid, "123-456-789", false},
      {"ph tin valid", ph_tin_valid, "100-000-009", true},
      {"ph tin 12 digits", ph_tin_valid, "100-000-009-000", true},
      {"de four repeats", de_tax_id_valid, "11112345670", false},
      {"nif 7 digits", es_nif_valid, "1234567L", true},
      {"it vat all zeros", it_vat_code_valid, "00000000000", false},
      // 123-45-67891: 1+6+21+4+15+42+7+24 = 120, plus 5*9 = 45 and 4 -> 169 -> check 1.
      {"kr brn valid", kr_brn_valid, "123-45-67891", true},
      {"kr brn check digit", kr_brn_valid, "123-45-67890", false},
      {"luhn", [](std::string_view d) { return luhn_digits_valid(d); }, "79927398713", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.want) << c.name;
}

TEST(CountryChecksums, KoreanShapesWithoutCheck) {
  // 900101-1234568 has a failing check digit and region 23 < 96.
  const std::string bad = "900101-1234560";
  ASSERT_FALSE(kr_rrn_valid(bad) && kr_rrn_shape_without_check(bad));
  // A readable number is either valid or a shape without check, never both and never neither.
  EXPECT_NE(kr_rrn_valid(bad), kr_rrn_shape_without_check(bad));
  EXPECT_FALSE(kr_rrn_shape_without_check("900101-1960000"));  // region 96
  EXPECT_FALSE(kr_frn_shape_without_check("900101-12345"));
}

TEST(CountryChecksums, TodayMovesTheDateChecks) {
  // A South African id born 2024-05-01 (YY 24): Luhn-valid check digit found by trying.
  std::string za;
  // The last digit is not doubled, so exactly one of the ten candidates passes: the others add up
  // to 33, which makes it 7.
  for (char c = '0'; c <= '9'; ++c) {
    const std::string candidate = std::string("240501500408") + c;
    if (luhn_digits_valid(candidate)) za = candidate;
  }
  ASSERT_FALSE(za.empty());
  // The birth day itself is accepted; one day earlier the same number lies in the future.
  EXPECT_TRUE(za_id_valid(za, clock_on(2024y / May / 1d)));
  EXPECT_FALSE(za_id_valid(za, clock_on(2024y / April / 30d)));
  // With today in 2023, YY 24 > 23 places the birth in 1924.
  EXPECT_TRUE(za_id_valid(za, clock_on(2023y / January / 1d)));
  EXPECT_FALSE(za_id_valid("9104315004081", clock_on(2024y / May / 1d)));  // 31 April

  // Local company: year 2025 must not be after the current year.
  std::string uen;
  // The 2030 clock lets the year pass, so only the letter decides: 202512345 weighs 107, 107 % 11
  // = 8, and the letter is 'G'.
  for (char c = 'A'; c <= 'Z'; ++c) {
    const std::string candidate = std::string("202512345") + c;
    if (sg_uen_valid(candidate, clock_on(2030y / January / 1d))) uen = candidate;
  }
  ASSERT_FALSE(uen.empty());
  // Only the year is compared, so the first day of 2025 is enough and the last day of 2024 is not.
  EXPECT_TRUE(sg_uen_valid(uen, clock_on(2025y / January / 1d)));
  EXPECT_FALSE(sg_uen_valid(uen, clock_on(2024y / December / 31d)));
}

}  // namespace
}  // namespace tessary::masking
