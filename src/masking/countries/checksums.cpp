/*
 * Decides whether a matched text satisfies the check-digit or check-letter rule of a national
 * number scheme. The checkers first reduce or test the text until its length and characters are
 * known, and only then do arithmetic, because the helpers `weighted` and `two` index without
 * bounds checks. The strict readers refuse foreign characters, while the lenient one drops them.
 * No state is kept between calls, so they may run in any order; today's date enters only through
 * the clock given to the two checkers that compare a year or birth date with it.
 */
#include "masking/countries/checksums.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"

namespace tessary::masking {

namespace {

using Digits = std::string;

int value(char c) { return c - '0'; }

// The digits of `text` with `skip` characters left out; any other character fails.
template <typename Skip>
std::optional<Digits> strict_digits(std::string_view text, Skip skip) {
  Digits out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves `pos` past the whole character, so its start has to be remembered here.
    const std::size_t at = pos;
    const char32_t c = text::utf8_decode_at(text, pos);
    if (c >= '0' && c <= '9') {
      // An ASCII digit is a single UTF-8 byte, so copying one byte copies the whole character.
      out.push_back(text[at]);
    } else if (!skip(c)) {
      return std::nullopt;
    }
  }
  // Empty text yields an empty string rather than a failure, so callers must still test the
  // length.
  return out;
}

std::optional<Digits> strict_digits_of(std::string_view text, std::u32string_view skip) {
  return strict_digits(text, [&](char32_t c) { return skip.find(c) != std::u32string_view::npos; });
}

// Works on bytes: no byte of a multi-byte UTF-8 character is an ASCII digit, so such characters
// drop out just like letters and separators.
Digits lenient_digits(std::string_view text) {
  Digits out;
  for (const char c : text) {
    if (text::is_ascii_digit(c)) out.push_back(c);
  }
  return out;
}

// `digits` must hold at least N characters, and digits after the Nth are ignored. Many checkers
// rely on that: they weigh the leading digits and compare the check digit separately.
template <std::size_t N>
int weighted(std::string_view digits, const std::array<int, N>& weights) {
  int sum = 0;
  for (std::size_t i = 0; i < N; ++i) sum += value(digits[i]) * weights[i];
  return sum;
}

std::optional<Digits> au_digits(std::string_view text, std::size_t count) {
  auto digits =
      strict_digits(text, [](char32_t c) { return c == U'-' || text::is_white_space(c); });
  if (!digits || digits->size() != count) return std::nullopt;
  return digits;
}

std::string upper_ascii(std::string_view text, std::u32string_view remove = {}) {
  std::string out;
  for (const char c : text) {
    // Bytes are compared one at a time, so `remove` should hold ASCII only. The cast keeps bytes
    // from 0x80 up from becoming huge code points where char is signed.
    if (remove.find(static_cast<unsigned char>(c)) != std::u32string_view::npos) continue;
    out.push_back(text::ascii_upper(c));
  }
  return out;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Rounds down to whole days, so the date changes at 00:00 UTC and not at local midnight.
std::chrono::year_month_day today_utc(const async::Clock& clock) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(clock.system_now()));
}

bool real_date(int year, int month, int day) {
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // `ok()` knows month lengths and leap years: 29 February passes for 2000 and fails for 1900.
  return month >= 1 && month <= 12 && day >= 1 && date.ok();
}

int two(std::string_view s, std::size_t at) { return value(s[at]) * 10 + value(s[at + 1]); }

std::optional<Digits> kr_digits(std::string_view text) {
  auto digits = strict_digits_of(text, U"-");
  if (!digits || digits->size() != 13) return std::nullopt;
  // Indexes 7 and 8 hold the region value. Rejecting it here makes the valid and the shape
  // functions agree on what is readable.
  if (two(*digits, 7) >= 96) return std::nullopt;
  return digits;
}

// Weighs the first twelve digits: 900101-123456 gives 124, and 124 % 11 = 3. kr_rrn_valid then
// expects 11 - 3 = 8, and kr_frn_valid expects (13 - 3) % 10 = 0.
int kr_remainder(std::string_view d) {
  return weighted(d, std::array{2, 3, 4, 5, 6, 7, 8, 9, 2, 3, 4, 5}) % 11;
}

// Indexed by a number modulo 23, so it must keep exactly 23 letters in this order.
constexpr std::string_view kSpanishLetters = "TRWAGMYFPDXBNJZSQVHLCKE";

}  // namespace

// Empty input sums to 0 and returns true, so callers test the length first.
bool luhn_digits_valid(std::string_view digits) {
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = value(*it);
    if (twice) {
      d *= 2;
      // Same as adding the two digits of the product: 7 doubles to 14, and 14 - 9 = 5 = 1 + 4.
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

bool au_abn_valid(std::string_view text) {
  auto d = au_digits(text, 11);
  if (!d) return false;
  // The first digit less one may be -1; the sum stays exact.
  const int sum = weighted(*d, std::array{10, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19}) - 10;
  // 51 824 753 556 weighs 544, less 10 is 534 = 6 * 89, so it passes.
  return sum % 89 == 0;
}

bool au_acn_valid(std::string_view text) {
  auto d = au_digits(text, 9);
  if (!d) return false;
  const int sum = weighted(*d, std::array{8, 7, 6, 5, 4, 3, 2, 1});
  // The outer % 10 turns a 10 into 0 when the sum is a multiple of ten. For 000 000 019 the sum is
  // 1 and the check digit 9.
  return value((*d)[8]) == (10 - sum % 10) % 10;
}

bool au_tfn_valid(std::string_view text) {
  auto d = au_digits(text, 9);
  // The last weight covers the check digit itself, so the full sum must divide by 11: 100 000 001
  // gives 1 + 10.
  return d && weighted(*d, std::array{1, 4, 3, 7, 5, 8, 6, 9, 10}) % 11 == 0;
}

bool au_medicare_valid(std::string_view text) {
  auto d = au_digits(text, 10);
  return d && value((*d)[8]) == weighted(*d, std::array{1, 3, 7, 9, 1, 3, 7, 9}) % 10;
}

bool ca_sin_valid(std::string_view text) {
  auto d = strict_digits_of(text, U" -");
  return d && d->size() == 9 && luhn_digits_valid(*d);
}

bool fi_hetu_valid(std::string_view text) {
  if (text.size() != 11 || !text::all_ascii_digits(text.substr(0, 6)) ||
      !text::all_ascii_digits(text.substr(7, 3))) {
    return false;
  }
  const char sign = upper_ascii(text.substr(6, 1))[0];
  // The sign at index 6 supplies the century, so 131052 with '-' means 13 October 1952; the
  // leap-day test needs the full year.
  int century;
  if (sign == '+') {
    century = 1800;
  } else if (sign == '-' || (sign >= 'U' && sign <= 'Y')) {
    century = 1900;
  } else if (sign >= 'A' && sign <= 'F') {
    century = 2000;
  } else {
    return false;
  }
  if (!real_date(century + two(text, 4), two(text, 2), two(text, 0))) return false;
  // The digits around the sign form one number: 131052 and 308 give 131052308, whose remainder 25
  // modulo 31 selects 'T'.
  const long n = std::stol(std::string(text.substr(0, 6)) + std::string(text.substr(7, 3)));
  constexpr std::string_view kCheck = "0123456789ABCDEFHJKLMNPRSTUVWXY";
  return upper_ascii(text.substr(10, 1))[0] == kCheck[static_cast<std::size_t>(n % 31)];
}

bool de_tax_id_valid(std::string_view text) {
  const Digits d = lenient_digits(text);
  if (d.size() != 11 || d[0] == '0') return false;
  std::array<int, 10> seen{};
  for (std::size_t i = 0; i < 10; ++i) {
    if (++seen[static_cast<std::size_t>(value(d[i]))] > 3) return false;
  }
  // `product` stays within 1 to 10, because a zero `s` is replaced by 10 and 2 * s is then never a
  // multiple of 11. So 11 - product is also 1 to 10, and only 10 needs mapping to 0.
  int product = 10;
  for (std::size_t i = 0; i < 10; ++i) {
    int s = (value(d[i]) + product) % 10;
    if (s == 0) s = 10;
    product = (2 * s) % 11;
  }
  int check = 11 - product;
  if (check == 10) check = 0;
  return value(d[10]) == check;
}

bool in_aadhaar_valid(std::string_view text) {
  static constexpr int kMul[10][10] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
      {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
      {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
      {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
      {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
  static constexpr int kPerm[8][10] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
      {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
      {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
      {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
  auto d = strict_digits_of(text, U" -:");
  if (!d || d->size() != 12 || (*d)[0] < '2') return false;
  // Refuses numbers that read the same backwards, such as 234567765432, whatever their checksum.
  if (std::string(d->rbegin(), d->rend()) == *d) return false;
  int check = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    // The Verhoeff scheme, walked from the right: the check digit comes first, under the identity
    // row of `kPerm`, and the rows repeat every eight digits.
    check = kMul[check][kPerm[i % 8][value((*d)[11 - i])]];
  }
  return check == 0;
}

bool it_fiscal_code_valid(std::string_view text) {
  if (text.size() != 16) return false;
  const std::string s = upper_ascii(text);
  static constexpr std::array<int, 26> kOddLetters = {
      1, 0, 5, 7, 9, 13, 15, 17, 19, 21, 2, 4, 18, 20, 11, 3, 6, 8, 12, 14, 16, 10, 22, 25, 24, 23};
  // Equal to the first ten entries of `kOddLetters`, so '2' and 'C' both add 5 in an odd position,
  // and both add 2 in an even one.
  static constexpr std::array<int, 10> kOddDigits = {1, 0, 5, 7, 9, 13, 15, 17, 19, 21};
  int sum = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    const char c = s[i];
    const bool odd = i % 2 == 0;  // positions 1, 3, ... 15
    if (text::is_ascii_digit(c)) {
      sum += odd ? kOddDigits[static_cast<std::size_t>(value(c))] : value(c);
    } else if (is_upper(c)) {
      sum += odd ? kOddLetters[static_cast<std::size_t>(c - 'A')] : c - 'A';
    } else {
      return false;
    }
  }
  return s[15] == static_cast<char>('A' + sum % 26);
}

bool it_vat_code_valid(std::string_view text) {
  const std::string s = upper_ascii(text, U" -_");
  // All zeros would sum to 0 and match their own check digit 0, so they are refused by name.
  if (s.size() != 11 || !text::all_ascii_digits(s) || s == "00000000000") return false;
  int sum = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    int d = value(s[i]);
    if (i % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return value(s[10]) == (10 - sum % 10) % 10;
}

bool kr_rrn_valid(std::string_view text) {
  auto d = kr_digits(text);
  // A remainder of 0 gives 11 and so 1, and a remainder of 1 gives 10 and so 0; the result is
  // always a single digit.
  return d && value((*d)[12]) == (11 - kr_remainder(*d)) % 10;
}

bool kr_frn_valid(std::string_view text) {
  auto d = kr_digits(text);
  return d && value((*d)[12]) == (13 - kr_remainder(*d)) % 10;
}

bool kr_rrn_shape_without_check(std::string_view text) {
  // Parsing comes first so that unreadable text is not reported as a number with a failing check.
  return kr_digits(text) && !kr_rrn_valid(text);
}

bool kr_frn_shape_without_check(std::string_view text) {
  return kr_digits(text) && !kr_frn_valid(text);
}

bool kr_brn_valid(std::string_view text) {
  auto d = strict_digits_of(text, U"-");
  if (!d || d->size() != 10) return false;
  const int d9 = value((*d)[8]);
  // The ninth digit counts five times, plus the tens of that product: a 7 adds 35 + 3.
  const int sum = weighted(*d, std::array{1, 3, 7, 1, 3, 7, 1, 3}) + 5 * d9 + (5 * d9) / 10;
  return value((*d)[9]) == (10 - sum % 10) % 10;
}

bool ph_tin_valid(std::string_view text) {
  auto d = strict_digits_of(text, U" -");
  if (!d || (d->size() != 9 && d->size() != 12)) return false;
  // A remainder of 10 equals no digit, so such numbers fail. In the 12-digit form the last three
  // digits only count towards the length.
  return value((*d)[8]) == weighted(*d, std::array{9, 8, 7, 6, 5, 4, 3, 2}) % 11;
}

bool pl_pesel_valid(std::string_view text) {
  if (text.size() != 11 || !text::all_ascii_digits(text)) return false;
  const int sum = weighted(text, std::array{1, 3, 7, 9, 1, 3, 7, 9, 1, 3});
  return value(text[10]) == (10 - sum % 10) % 10;
}

bool sg_uen_valid(std::string_view text, const async::Clock& clock) {
  const std::string s = upper_ascii(text);
  if (s.size() == 9 && text::all_ascii_digits(std::string_view(s).substr(0, 8)) && is_upper(s[8])) {
    const int sum = weighted(s, std::array{10, 4, 9, 3, 8, 2, 7, 1});
    return s[8] == std::string_view("XMKECAWLJDB")[static_cast<std::size_t>(sum % 11)];
  }
  if (s.size() != 10) return false;
  if (!is_upper(s[0])) {
    if (!text::all_ascii_digits(std::string_view(s).substr(0, 9)) || !is_upper(s[9])) return false;
    // The leading nine characters are known to be digits here, so `stoi` cannot throw.
    const int year = std::stoi(s.substr(0, 4));
    if (year > static_cast<int>(today_utc(clock).year())) return false;
    const int sum = weighted(s, std::array{10, 8, 6, 4, 9, 7, 5, 3, 1});
    return s[9] == std::string_view("ZKCMDNERGWH")[static_cast<std::size_t>(sum % 11)];
  }
  if (s[0] != 'R' && s[0] != 'S' && s[0] != 'T') return false;
  static constexpr std::array<std::string_view, 39> kEntities = {
      "LP", "LL", "FC", "PF", "RF", "MQ", "MM", "NB", "CC", "CS", "MB", "FM", "GS",
      "DP", "CP", "NR", "CM", "CD", "MD", "HS", "VH", "CH", "MH", "CL", "XL", "CX",
      "HC", "RP", "TU", "TC", "FB", "FN", "PA", "PB", "SS", "MC", "SM", "GA", "GB"};
  const std::string_view code = std::string_view(s).substr(3, 2);
  if (std::find(kEntities.begin(), kEntities.end(), code) == kEntities.end()) return false;
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWX0123456789";
  constexpr std::array<int, 9> kWeights = {4, 3, 5, 3, 10, 2, 2, 5, 7};
  int sum = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    // `kAlphabet` has no I, O, Y or Z, so a text with one of these among its first nine characters
    // fails here.
    const std::size_t index = kAlphabet.find(s[i]);
    if (index == std::string_view::npos) return false;
    sum += static_cast<int>(index) * kWeights[i];
  }
  // The result is 0 to 10, so the check letter is one of the first eleven characters, A to L.
  const int at = ((sum - 5) % 11 + 11) % 11;
  return s[9] == kAlphabet[static_cast<std::size_t>(at)];
}

bool za_id_valid(std::string_view text, const async::Clock& clock) {
  if (text.size() != 13 || !text::all_ascii_digits(text)) return false;
  if (text[10] > '2' || (text[11] != '8' && text[11] != '9')) return false;
  const auto today = today_utc(clock);
  const int this_year = static_cast<int>(today.year());
  const int yy = two(text, 0);
  // With today in 2024, YY 24 means 2024 and YY 25 means 1925.
  const int year = yy > this_year % 100 ? 1900 + yy : 2000 + yy;
  const int month = two(text, 2);
  const int day = two(text, 4);
  if (!real_date(year, month, day)) return false;
  const std::chrono::year_month_day born{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The century rule looks at the year only, so a date later in the current year still gets this
  // far.
  if (born > today) return false;
  return luhn_digits_valid(text);
}

bool es_nif_valid(std::string_view text) {
  const std::string s = upper_ascii(text, U" -");
  if (s.empty() || !is_upper(s.back())) return false;
  std::uint64_t n = 0;
  bool any = false;
  for (const char c : s) {
    if (!text::is_ascii_digit(c)) continue;
    // Stops before n * 10 + 9 could wrap around.
    if (n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<std::uint64_t>(value(c));
    any = true;
  }
  // Without `any`, a lone "T" would pass as number 0. For 1234567 the remainder is 19, which
  // selects 'L'.
  return any && s.back() == kSpanishLetters[n % 23];
}

bool es_nie_valid(std::string_view text) {
  const std::string s = upper_ascii(text, U" -");
  if (s.size() != 8 && s.size() != 9) return false;
  const std::size_t prefix = std::string_view("XYZ").find(s[0]);
  if (prefix == std::string_view::npos || !is_upper(s.back())) return false;
  const std::string_view digits = std::string_view(s).substr(1, s.size() - 2);
  if (!text::all_ascii_digits(digits)) return false;
  // X, Y and Z become a leading 0, 1 or 2: Y1234567 is read as 11234567, remainder 10, letter 'X'.
  // At most eight digits reach `stoull`, so it cannot overflow.
  const std::uint64_t n = std::stoull(std::to_string(prefix) + std::string(digits));
  return s.back() == kSpanishLetters[n % 23];
}

bool se_personnummer_valid(std::string_view text) {
  const Digits d = lenient_digits(text);
  if (d.size() < 10) return false;
  // Keeps the last ten digits, since leading century digits would add to the Luhn sum.
  const std::string_view ten = std::string_view(d).substr(d.size() - 10);
  const int month = two(ten, 2);
  const int day = two(ten, 4);
  if (month < 1 || month > 12) return false;
  // The second range is an ordinary day plus 60, so 61 stands for day 1.
  if (!((day >= 1 && day <= 31) || (day >= 61 && day <= 91))) return false;
  return luhn_digits_valid(ten);
}

bool se_orgnr_valid(std::string_view text) {
  const Digits d = lenient_digits(text);
  // A third digit of 2 or more makes the month pair at least 20, so no number passes both this and
  // se_personnummer_valid.
  return d.size() == 10 && d[2] >= '2' && luhn_digits_valid(d);
}

bool th_tnin_valid(std::string_view text) {
  if (text.size() != 13 || !text::all_ascii_digits(text)) return false;
  const int sum = weighted(text, std::array{13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2});
  return value(text[12]) == (11 - sum % 11) % 10;
}

bool uk_nhs_valid(std::string_view text) {
  auto d = strict_digits_of(text, U" -");
  // The check digit is weighed too, with 1: 100 000 0001 gives 10 + 1 = 11 and passes.
  return d && d->size() == 10 && weighted(*d, std::array{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}) % 11 == 0;
}

}  // namespace tessary::masking
