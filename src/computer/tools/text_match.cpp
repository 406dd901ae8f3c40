/*
 * Turns labels into lower-case words and answers questions about those words: whether a field's
 * name denotes a one-time code, and whether a phrase opens with a hard verb. text_normalise is the
 * common base. Both the caller's text and the built-in phrase tables pass through it, so the two
 * sides are compared in the same form. The tables are function-local statics, built on the first
 * call that reaches them and shared afterwards. The two app-name comparisons stand apart: they
 * compare whole strings and do not split them into words.
 */
#include "computer/tools/text_match.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>

#include "base/text/normalize.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::computer {
namespace {

// Counted in code points, not bytes. text_normalise applies it after NFKC, and one_time_code_name
// applies it once more to the raw text before splitting.
constexpr std::size_t kNormaliseLimit = 256;

using Words = std::vector<std::string>;

// Table entries must have the form the input will have. "tek kullanımlık kod" is stored as "tek",
// "kullanimlik", "kod", since "ı" becomes "i"; a raw literal would not match a normalised label.
std::vector<Words> normalised(std::initializer_list<std::string_view> phrases) {
  std::vector<Words> out;
  for (std::string_view phrase : phrases) out.push_back(text_normalise(phrase));
  return out;
}

// The size test has to come first: std::equal reads prefix.size() words from `words` and would run
// past the end of a shorter list.
bool begins_with(std::span<const std::string> words, const Words& prefix) {
  return words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

// Whether `phrase` stands in `words` at some position; with `open_end` its last word need only
// begin the word at its place.
bool phrase_in(const Words& words, const Words& phrase, bool open_end) {
  // Without the first test an empty phrase would match everywhere, because the inner loop would
  // leave `found` true.
  if (phrase.empty() || phrase.size() > words.size()) return false;
  for (std::size_t at = 0; at + phrase.size() <= words.size(); ++at) {
    bool found = true;
    for (std::size_t i = 0; i < phrase.size() && found; ++i) {
      const bool last = i + 1 == phrase.size();
      // Earlier words must be equal even with `open_end`. "tek kullanimlik şifreniz" matches "tek
      // kullanimlik şifre" because only the last word is tested as a prefix.
      found = open_end && last ? words[at + i].starts_with(phrase[i]) : words[at + i] == phrase[i];
    }
    if (found) return true;
  }
  return false;
}

// Bytes outside A to Z pass unchanged, so the parts of a multi-byte UTF-8 character are left
// alone.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string> text_normalise(std::string_view text) {
  // When nfkc gives no result, the text is read as it came instead of being rejected.
  const std::string composed = text::nfkc(text).value_or(std::string(text));
  std::string lowered;
  std::size_t count = 0;
  int lower_run = 0;  // lower-case letters immediately before
  for (std::size_t pos = 0; pos < composed.size() && count < kNormaliseLimit; ++count) {
    const char32_t c = text::utf8_decode_at(composed, pos);
    // Two lower-case letters are required so that short prefixes stay attached: "accountNumber"
    // becomes "account number", while "iPhone" and "aB", with a run of 1, remain one word.
    if (text::is_uppercase_letter(c) && lower_run >= 2) lowered.push_back(' ');
    lower_run = text::is_lowercase_letter(c) ? lower_run + 1 : 0;
    // The full lower case of "İ" is "i" plus a combining dot. The word loop below would take that
    // dot for a separator and cut "İptal" into "i" and "ptal".
    if (c == U'I' || c == U'\u0130' || c == U'\u0131') {
      lowered.push_back('i');
    } else {
      text::append_full_lowercase(c, lowered);
    }
  }
  std::vector<std::string> words;
  std::string word;
  // The decoder advances `pos`, so `at` to `pos` spans the bytes of one character, which are
  // copied over undecoded.
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t at = pos;
    const char32_t c = text::utf8_decode_at(lowered, pos);
    if (text::is_alphabetic(c) || text::is_numeric(c)) {
      word.append(lowered, at, pos - at);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is appended to it.
      word.clear();
    }
  }
  // A text that ends in a letter or digit has no separator left to flush its last word.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool one_time_code_name(std::string_view text) {
  std::u32string chars;
  // Decoding to code points first lets the split look at the characters on both sides of a
  // capital.
  for (std::size_t pos = 0; pos < text.size() && chars.size() < kNormaliseLimit;) {
    chars.push_back(text::utf8_decode_at(text, pos));
  }
  std::string split;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (i > 0 && text::is_uppercase_letter(c)) {
      const char32_t before = chars[i - 1];
      const bool after_lower = i + 1 < chars.size() && text::is_lowercase_letter(chars[i + 1]);
      // The second condition ends a run of capitals before the one that starts a new word:
      // "smsOTPCode" becomes "sms OTP Code". text_normalise alone would break only before the "O"
      // and give "otpcode".
      if (text::is_lowercase_letter(before) || (text::is_uppercase_letter(before) && after_lower)) {
        split.push_back(' ');
      }
    }
    text::utf8_append(split, c);
  }
  const Words words = text_normalise(split);
  // Each entry normalises to a single word, which is why the search below can use front() alone.
  // An entry of several words would be matched by its first word only.
  static const std::vector<Words> kCodeWords = normalised({"otp", "totp", "2fa", "mfa"});
  static const std::vector<Words> kPhrases =
      normalised({"one time code", "one time password", "one time passcode", "one time pin",
                  "verification code", "authentication code"});
  // The last words are stems, since Turkish adds suffixes to them: "kod" also has to find "kodu".
  static const std::vector<Words> kOpenPhrases = normalised(
      {"doğrulama kod", "tek kullanımlık kod", "tek kullanımlık şifre", "tek kullanımlık parola"});
  for (const Words& word : kCodeWords) {
    // Whole words are compared, so "otpauth" does not count as "otp".
    if (std::ranges::find(words, word.front()) != words.end()) return true;
  }
  for (const Words& phrase : kPhrases) {
    if (phrase_in(words, phrase, false)) return true;
  }
  for (const Words& phrase : kOpenPhrases) {
    if (phrase_in(words, phrase, true)) return true;
  }
  return false;
}

std::optional<OutwardPhrase> outward_phrase_make(std::string_view text) {
  // Entries match word by word from the start of a phrase. "satın al" needs both words, so "Satın
  // alın" is not hard, and "checkOut" gives "check", "out", which differs from the single word
  // "checkout".
  static const std::vector<Words> kHardVerbs = normalised({"delete",
                                                           "remove",
                                                           "trash",
                                                           "send",
                                                           "pay",
                                                           "purchase",
                                                           "buy",
                                                           "checkout",
                                                           "transfer",
                                                           "publish",
                                                           "submit",
                                                           "sil",
                                                           "gönder",
                                                           "öde",
                                                           "satın al",
                                                           "yayınla",
                                                           "gönderi paylaş",
                                                           "gönderiyi paylaş",
                                                           "senden",
                                                           "absenden",
                                                           "löschen",
                                                           "kaufen",
                                                           "bezahlen",
                                                           "veröffentlichen",
                                                           "envoyer",
                                                           "supprimer",
                                                           "payer",
                                                           "acheter",
                                                           "publier",
                                                           "enviar",
                                                           "eliminar",
                                                           "borrar",
                                                           "pagar",
                                                           "comprar",
                                                           "publicar"});
  OutwardPhrase phrase{text_normalise(text)};
  // Keeps the rule that a phrase has at least one word; " - ! " ends here.
  if (phrase.words.empty()) return std::nullopt;
  // Only the opening counts: "Send now!" is hard, "Do not send" is not.
  phrase.hard = std::ranges::any_of(
      kHardVerbs, [&](const Words& verb) { return begins_with(phrase.words, verb); });
  return phrase;
}

bool app_names_match(std::string_view a, std::string_view b) {
  std::string x = text::lowercase(a);
  std::string y = text::lowercase(b);
  for (std::string* name : {&x, &y}) {
    // Lower case comes first, so ".EXE" is dropped too. One suffix is removed from each name:
    // "a.exe.exe" becomes "a.exe", and ".exe" becomes empty.
    if (name->ends_with(".exe")) name->resize(name->size() - 4);
  }
  return x == y;
}

bool app_name_eq_ascii(std::string_view name, const std::optional<std::string>& other) {
  // The sizes must agree before std::equal runs, because it takes the length from `name` and would
  // read beyond a shorter `other`.
  return other && other->size() == name.size() &&
         std::equal(name.begin(), name.end(), other->begin(),
                    [](char p, char q) { return ascii_lower(p) == ascii_lower(q); });
}

}  // namespace tessary::computer
