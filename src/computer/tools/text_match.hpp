#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::computer {

// The words of a label: NFKC, its first 256 characters, a camel-case break before an upper-case
// letter that follows two lower-case ones, "I", "İ" and "ı" as "i", Unicode lower case, then the
// runs of alphabetic and numeric characters. May be empty.
std::vector<std::string> text_normalise(std::string_view text);

// Whether a field's name or description names a one-time code: camel case split (also before
// the last capital of a capital run followed by a lower-case letter), normalised, then holding
// "otp", "totp", "2fa" or "mfa", an English code phrase, or a Turkish one whose last word begins
// the next word ("doğrulama kodu").
bool one_time_code_name(std::string_view text);

// One phrase of a call's outward list, normalised; hard when it begins with the words of one
// of the hard verbs (delete, send, pay ... in several languages).
struct OutwardPhrase {
  std::vector<std::string> words;  // never empty
  bool hard = false;

  friend bool operator==(const OutwardPhrase&, const OutwardPhrase&) = default;
};

// The phrase of `text`; none when it normalises to no words.
std::optional<OutwardPhrase> outward_phrase_make(std::string_view text);

// Whether two app names denote one app: Unicode lower case, a final ".exe" dropped, then equal.
bool app_names_match(std::string_view a, std::string_view b);

// Equal ignoring ASCII case; an absent `other` never matches.
bool app_name_eq_ascii(std::string_view name, const std::optional<std::string>& other);

}  // namespace tessary::computer
