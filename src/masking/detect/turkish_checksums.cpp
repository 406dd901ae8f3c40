/*
 * Checks Turkish identity, tax, IBAN and card numbers by their check digits. The identity and tax
 * checks take bare ASCII digits of an exact length, while the IBAN check first drops white space
 * and raises lower-case letters, then consults the country length table. The card check is passed
 * on to the one the country detectors share.
 */
#include "masking/detect/turkish_checksums.hpp"

#include <string>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "masking/countries/checksums.hpp"
#include "masking/detect/tables.hpp"

namespace tessary::masking {

namespace {

int digit(char c) { return c - '0'; }

}  // namespace

bool tckn_valid(std::string_view s) {
  if (s.size() != 11 || !text::all_ascii_digits(s) || s[0] == '0') return false;
  const int odd = digit(s[0]) + digit(s[2]) + digit(s[4]) + digit(s[6]) + digit(s[8]);
  const int even = digit(s[1]) + digit(s[3]) + digit(s[5]) + digit(s[7]);
  // The difference can be negative, and % keeps the sign: sums of 1 and 36 give -29, then -9, and
  // adding 10 makes it 1.
  const int d10 = ((odd * 7 - even) % 10 + 10) % 10;
  if (digit(s[9]) != d10) return false;
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += digit(s[static_cast<std::size_t>(i)]);
  return digit(s[10]) == sum % 10;
}

bool vkn_valid(std::string_view s) {
  if (s.size() != 10 || !text::all_ascii_digits(s)) return false;
  int sum = 0;
  for (int i = 1; i <= 9; ++i) {
    const int t = (digit(s[static_cast<std::size_t>(i - 1)]) + 10 - i) % 10;
    // A zero term must add nothing; without this skip the next lines would turn its remainder 0
    // into 9.
    if (t == 0) continue;
    int v = (t * (1 << (10 - i))) % 9;
    if (v == 0) v = 9;
    sum += v;
  }
  return digit(s[9]) == (10 - sum % 10) % 10;
}

bool iban_mod97_valid(std::string_view s) {
  std::string compact;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = text::utf8_decode_at(s, pos);
    if (text::is_white_space(c)) continue;
    if (c >= 'a' && c <= 'z') {
      compact.push_back(static_cast<char>(c - 32));
    } else {
      compact.append(s.substr(at, pos - at));
    }
  }
  if (compact.size() < 15 || compact.size() > 34) return false;
  for (const char c : compact) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  const auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!letter(compact[0]) || !letter(compact[1])) return false;
  const auto length = iban_length(std::string_view(compact).substr(0, 2));
  if (!length || static_cast<std::size_t>(*length) != compact.size()) return false;
  if (letter(compact[2]) || letter(compact[3])) return false;
  const std::string moved = compact.substr(4) + compact.substr(0, 4);
  int r = 0;
  for (const char c : moved) {
    // Letters count as two decimal digits, A as 10 up to Z as 35. Reducing at each step keeps the
    // value below 9,700, so no big integer is needed.
    r = letter(c) ? (r * 100 + (c - 'A' + 10)) % 97 : (r * 10 + digit(c)) % 97;
  }
  return r == 1;
}

bool luhn_valid(std::string_view digits) { return luhn_digits_valid(digits); }

}  // namespace tessary::masking
