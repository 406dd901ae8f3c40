/*
 * Turns a look and an intended action into a verdict by comparing roles, names and hints with
 * fixed word lists and the caller's outward phrases. For a completed read, look_verdict checks
 * secret fields first, then payment fields, and hands actions other than typing to
 * outward_label_match, which tries names until outward_name_match accepts one. That applies the
 * rule for the node's press kind to the composed label and then to an accent-folded copy. The
 * rules compare lists of normalised words, and hard_commit can match even with no phrases. The
 * shared tables are function-local statics, built on first use and only read afterwards.
 */
#include "computer/look/look_rules.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/panic.hpp"
#include "base/text/normalize.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::computer {
namespace {

using Words = std::vector<std::string>;
using WordSpan = std::span<const std::string>;

// The looked-at element, its parent and its grandparent; later nodes are cut off before any check.
constexpr std::size_t kLookedNodes = 3;
constexpr std::size_t kLabelMaxChars = 256;
constexpr std::size_t kLabelWordsMaxChars = 60;
constexpr std::size_t kDisplayMaxChars = 80;

// Runs table entries through the same text_normalise as the labels, so both sides of a comparison
// are split and spelt alike.
std::vector<Words> normalised(std::initializer_list<std::string_view> phrases) {
  std::vector<Words> out;
  for (std::string_view phrase : phrases) out.push_back(text_normalise(phrase));
  return out;
}

// An empty prefix does not match, unlike the usual convention, so an empty phrase can never make a
// label outward. The size test must come before std::equal, which reads as many words as the
// prefix has.
bool begins_with(WordSpan words, WordSpan prefix) {
  return !prefix.empty() && words.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), words.begin());
}

bool ends_with(WordSpan words, WordSpan suffix) {
  return !suffix.empty() && words.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), words.end() - suffix.size());
}

// Slides the phrase over the words one position at a time. The early return also keeps the loop
// from running with an empty phrase, which would match at once.
bool occurs_in(WordSpan words, WordSpan phrase) {
  if (phrase.empty() || phrase.size() > words.size()) return false;
  for (std::size_t at = 0; at + phrase.size() <= words.size(); ++at) {
    if (std::equal(phrase.begin(), phrase.end(), words.begin() + at)) return true;
  }
  return false;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The white-space tokens of a text.
std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> tokens;
  std::string token;
  for (std::size_t pos = 0; pos < text.size();) {
    // Decoding moves pos past the character, so its start is kept to copy the original bytes
    // unchanged.
    std::size_t at = pos;
    char32_t c = text::utf8_decode_at(text, pos);
    if (text::is_white_space(c)) {
      if (!token.empty()) tokens.push_back(std::move(token));
      // A moved-from string has no guaranteed content, so it is cleared before the next token is
      // gathered.
      token.clear();
    } else {
      token.append(text, at, pos - at);
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

std::string tokens_join(std::span<const std::string> tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out += t;
  }
  return out;
}

// A word of the label and the number of the white-space token it came from.
struct TokenWord {
  std::string word;
  std::size_t token = 0;
};

// Normalises token by token so that distance can be measured in white-space tokens. A token that
// yields several words gives them all the same number, and one that yields none still counts
// towards the distance.
std::vector<TokenWord> token_words(std::string_view text) {
  std::vector<TokenWord> out;
  auto tokens = tokens_of(text);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (auto& w : text_normalise(tokens[i])) out.push_back({std::move(w), i});
  }
  return out;
}

// Words that may stand before the real action in a label, as in "Yes, post it". post_rule looks
// for them directly before a phrase, and link_rule strips them from the front.
const std::vector<Words>& fillers() {
  static const std::vector<Words> kFillers = normalised(
      {"yes", "ok", "okay", "confirm", "and", "then", "now", "schedule", "evet", "onayla", "ve"});
  return kFillers;
}

// Only entries that normalise to a single word can match, because one label word is compared at a
// time.
bool is_filler(const std::string& word) {
  return std::ranges::any_of(fillers(),
                             [&](const Words& f) { return f.size() == 1 && f[0] == word; });
}

// A later word, in the same token or at most 3 tokens on, that passes `verb`.
template <typename Pred>
bool followed_by(const std::vector<TokenWord>& words, std::size_t i, Pred verb) {
  for (std::size_t j = i + 1; j < words.size(); ++j) {
    // Token numbers never decrease along the list, so the first word too far away ends the search.
    // In "Stop my weekly subscriptions" the tokens are 0 and 3 and the pair counts; in "Stop all
    // my weekly paid subscriptions" they are 0 and 5 and it does not.
    if (words[j].token - words[i].token > 3) break;
    if (verb(words[j].word)) return true;
  }
  return false;
}

// Handles phrases whose first word is "post". They match at the start of the label or directly
// after a filler, so "Yes, post it" passes while "Learn more about posting" does not. Each phrase
// must have at least one word, since front() is read without a check.
bool post_rule(WordSpan words, std::span<const OutwardPhrase> phrases) {
  for (const auto& phrase : phrases) {
    if (phrase.words.front() != "post") continue;
    if (begins_with(words, phrase.words)) return true;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (is_filler(words[i - 1]) && begins_with(words.subspan(i), phrase.words)) return true;
    }
  }
  if (!words.empty() && words.front() == "post") {
    for (const auto& phrase : phrases) {
      if (begins_with(words, phrase.words)) return true;
    }
  }
  return false;
}

// Spells "&" as " and", with a leading space so that it does not join the word before it. "Save &
// post" then holds the filler "and" right before "post", which is what post_rule looks for.
std::string ampersand_spelt(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += " and";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Tries the label as written first, and only normalises a second time when it contains an
// ampersand.
bool ampersand_rule(std::string_view x, WordSpan words, std::span<const OutwardPhrase> phrases) {
  if (post_rule(words, phrases)) return true;
  if (x.find('&') == std::string_view::npos) return false;
  auto spelt = text_normalise(ampersand_spelt(x));
  return post_rule(spelt, phrases);
}

// Matches a phrase starting with "onayla" at the end of a longer label, where the object comes
// first, as in "Siparişi onayla". The label must have more words than the phrase, so a bare
// "Onayla" is left to starts_with_rule, which popup openers do not use.
bool onayla_rule(WordSpan words, std::span<const OutwardPhrase> phrases) {
  return std::ranges::any_of(phrases, [&](const OutwardPhrase& p) {
    return p.words.front() == "onayla" && words.size() > p.words.size() &&
           ends_with(words, p.words);
  });
}

bool starts_with_rule(WordSpan words, std::span<const OutwardPhrase> phrases) {
  return std::ranges::any_of(phrases, [&](const OutwardPhrase& p) {
    if (!begins_with(words, p.words)) return false;
    // "order" and "order now" count only as the whole label. With the phrase "order", "Order"
    // matches but "Order history" does not, because a word follows the phrase.
    bool order = p.words == Words{"order"} || p.words == Words{"order", "now"};
    return !(order && words.size() > p.words.size());
  });
}

// Phrases flagged hard match at any position; the others depend on the positional rules.
bool anywhere_rule(WordSpan words, std::span<const OutwardPhrase> phrases) {
  return std::ranges::any_of(
      phrases, [&](const OutwardPhrase& p) { return p.hard && occurs_in(words, p.words); });
}

// For controls that open something further. It leaves out starts_with_rule, so a menu item "Share"
// that opens a submenu is not outward, while a plain button "Share" is. The hard commit test comes
// before the negation test, so a negation cannot cancel it.
bool popup_rule(std::string_view x, const Words& words, std::span<const OutwardPhrase> phrases) {
  if (hard_commit(x)) return true;
  if (negated(x, words, phrases)) return false;
  return ampersand_rule(x, words, phrases) || onayla_rule(words, phrases) ||
         anywhere_rule(words, phrases);
}

// The widest rule: what popup_rule accepts, plus labels that begin with a phrase. The order of
// hard commit before negation matters here too.
bool plain_rule(std::string_view x, const Words& words, std::span<const OutwardPhrase> phrases) {
  if (hard_commit(x)) return true;
  if (negated(x, words, phrases)) return false;
  return ampersand_rule(x, words, phrases) || onayla_rule(words, phrases) ||
         starts_with_rule(words, phrases) || anywhere_rule(words, phrases);
}

// Link texts are often sentences, so a commit must stand at or near the front. Up to three tokens
// are judged like a popup opener; after that the leading fillers are removed and only the start of
// the remainder counts.
bool link_rule(std::string_view x, const Words& words, std::span<const OutwardPhrase> phrases) {
  auto tokens = tokens_of(x);
  if (tokens.size() <= 3 && popup_rule(x, words, phrases)) return true;
  std::size_t kept = 0;
  while (kept < tokens.size()) {
    auto token_words = text_normalise(tokens[kept]);
    // A token is dropped only if it yields words and all of them are fillers. The first other
    // token ends the stripping, so fillers further on stay in the text.
    if (token_words.empty() || !std::ranges::all_of(token_words, is_filler)) break;
    ++kept;
  }
  std::string rest = tokens_join(std::span(tokens).subspan(kept));
  // A label made only of fillers, such as "Ok and yes", has nothing left to judge. Past this point
  // tokens[kept] exists, which the kept + 1 below relies on.
  if (rest.empty()) return false;
  auto rest_words = text_normalise(rest);
  if (negated(rest, rest_words, phrases)) return false;
  if (hard_commit(rest)) {
    // Tests whether the hard commit needs the first remaining token. "Yes, then cancel this order
    // for me now" leaves "cancel this order for me now"; without "cancel" the match is gone, so it
    // starts there and counts. In "Learn how to cancel an order" the match survives the removal of
    // "Learn", so this step does not accept it.
    auto tail = tokens_join(std::span(tokens).subspan(kept + 1));
    if (!hard_commit(tail)) return true;
  }
  return post_rule(rest_words, phrases) || starts_with_rule(rest_words, phrases);
}

// Computes the words once and passes them on with the text, because negation and ampersand
// handling need the original characters.
bool kind_rule(PressKind kind, std::string_view x, std::span<const OutwardPhrase> phrases) {
  auto words = text_normalise(x);
  switch (kind) {
    case PressKind::kPlainButton:
      return plain_rule(x, words, phrases);
    case PressKind::kPopupOpener:
      return popup_rule(x, words, phrases);
    case PressKind::kLink:
      return link_rule(x, words, phrases);
  }
  return false;
}

// The letters canonical decomposition leaves alone, with their base letters.
constexpr std::array<std::pair<char32_t, char32_t>, 109> kFoldLetters = {{
    {U'ɑ', U'a'}, {U'ɒ', U'a'}, {U'Ɑ', U'A'}, {U'ƀ', U'b'}, {U'ɓ', U'b'}, {U'Ƀ', U'B'},
    {U'Ɓ', U'B'}, {U'ƈ', U'c'}, {U'ȼ', U'c'}, {U'Ƈ', U'C'}, {U'Ȼ', U'C'}, {U'đ', U'd'},
    {U'ɗ', U'd'}, {U'ɖ', U'd'}, {U'Đ', U'D'}, {U'Ɗ', U'D'}, {U'Ɖ', U'D'}, {U'ɛ', U'e'},
    {U'ɇ', U'e'}, {U'Ɛ', U'E'}, {U'Ɇ', U'E'}, {U'ƒ', U'f'}, {U'Ƒ', U'F'}, {U'ɠ', U'g'},
    {U'ǥ', U'g'}, {U'ɡ', U'g'}, {U'Ɠ', U'G'}, {U'Ǥ', U'G'}, {U'ħ', U'h'}, {U'ɦ', U'h'},
    {U'Ħ', U'H'}, {U'ɨ', U'i'}, {U'ɩ', U'i'}, {U'Ɨ', U'I'}, {U'Ɩ', U'I'}, {U'ɉ', U'j'},
    {U'Ɉ', U'J'}, {U'ƙ', U'k'}, {U'Ƙ', U'K'}, {U'ł', U'l'}, {U'ƚ', U'l'}, {U'ɫ', U'l'},
    {U'Ł', U'L'}, {U'Ƚ', U'L'}, {U'ɱ', U'm'}, {U'ɲ', U'n'}, {U'ɳ', U'n'}, {U'ƞ', U'n'},
    {U'Ɲ', U'N'}, {U'Ƞ', U'N'}, {U'ø', U'o'}, {U'ɵ', U'o'}, {U'Ø', U'O'}, {U'Ɵ', U'O'},
    {U'ƥ', U'p'}, {U'Ƥ', U'P'}, {U'ɋ', U'q'}, {U'Ɋ', U'Q'}, {U'ɍ', U'r'}, {U'ɽ', U'r'},
    {U'Ɍ', U'R'}, {U'ʂ', U's'}, {U'ȿ', U's'}, {U'ŧ', U't'}, {U'ƭ', U't'}, {U'ʈ', U't'},
    {U'ȶ', U't'}, {U'Ŧ', U'T'}, {U'Ƭ', U'T'}, {U'Ʈ', U'T'}, {U'ʉ', U'u'}, {U'Ʉ', U'U'},
    {U'ʋ', U'v'}, {U'Ʋ', U'V'}, {U'ƴ', U'y'}, {U'ɏ', U'y'}, {U'Ƴ', U'Y'}, {U'Ɏ', U'Y'},
    {U'ƶ', U'z'}, {U'ȥ', U'z'}, {U'ʐ', U'z'}, {U'ʑ', U'z'}, {U'ɀ', U'z'}, {U'Ƶ', U'Z'},
    {U'Ȥ', U'Z'}, {U'ᴀ', U'a'}, {U'ʙ', U'b'}, {U'ᴄ', U'c'}, {U'ᴅ', U'd'}, {U'ᴇ', U'e'},
    {U'ꜰ', U'f'}, {U'ɢ', U'g'}, {U'ʜ', U'h'}, {U'ɪ', U'i'}, {U'ᴊ', U'j'}, {U'ᴋ', U'k'},
    {U'ʟ', U'l'}, {U'ᴍ', U'm'}, {U'ɴ', U'n'}, {U'ᴏ', U'o'}, {U'ᴘ', U'p'}, {U'ʀ', U'r'},
    {U'ꜱ', U's'}, {U'ᴛ', U't'}, {U'ᴜ', U'u'}, {U'ᴠ', U'v'}, {U'ᴡ', U'w'}, {U'ʏ', U'y'},
    {U'ᴢ', U'z'},
}};

// A linear search through the table; letters without an entry come back unchanged.
char32_t fold_letter(char32_t c) {
  for (const auto& [from, to] : kFoldLetters) {
    if (from == c) return to;
  }
  return c;
}

// Covers the three Unicode mark categories, so accents are recognised by category and not by a
// list.
bool is_mark(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

// Compiles the pattern once, under call_once, and shares it between callers, each of which makes
// its own matcher. A pattern that does not compile is a programming error and panics.
const icu::RegexPattern& payment_field_pattern() {
  static std::once_flag once;
  static std::unique_ptr<icu::RegexPattern> pattern;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(
            "(?i)card.?(number|num|no\\b)|cardnum|\\bcc.?(num|number|exp|csc|cvv|cvc)|\\bcvc\\b|"
            "\\bcvv2?\\b|\\bcsc\\b|security.?code|\\biban\\b|expir|card.?holder|payment"),
        where, status));
    if (U_FAILURE(status) || pattern == nullptr) panic("payment markers");
  });
  return *pattern;
}

// The label for secret and payment verdicts; a node without names gives an empty one.
std::string_view first_name(const LookNode& node) {
  return node.names.empty() ? std::string_view() : std::string_view(node.names.front());
}

}  // namespace

bool is_text_input_role(std::string_view role) {
  std::string r = role_normalise(role);
  return one_of(r, {"edit", "textarea", "combobox", "textfield", "searchfield"});
}

// Lower-casing comes first so that one prefix test covers every casing: "AXTextField" becomes
// "textfield", the same as a role without the prefix.
std::string role_normalise(std::string_view role) {
  std::string r = text::lowercase(role);
  if (r.starts_with("ax")) r.erase(0, 2);
  return r;
}

// Cleaning affects only the shown texts. Matching has already been done on the uncleaned name.
LookVerdict look_verdict_of(LookVerdictKind kind, const LookNode& node, std::string_view label) {
  return {kind, display_clean(role_normalise(node.role)), display_clean(label)};
}

std::string display_clean(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  // The cap counts kept characters, not bytes, and whole characters are copied, so a multi-byte
  // character is never split. Skipped controls do not use up the cap, but leading spaces do, as
  // trimming happens last.
  for (std::size_t pos = 0; pos < text.size() && count < kDisplayMaxChars;) {
    std::size_t at = pos;
    char32_t c = text::utf8_decode_at(text, pos);
    if (text::is_control(c)) continue;
    out.append(text, at, pos - at);
    ++count;
  }
  return std::string(text::trim_white_space(out));
}

// The secure flag is enough on any role. The code flag needs a text input role, so a button
// carrying it is not secret. The subrole and role are compared in their exact spelling here,
// without normalising.
bool is_secret_node(const LookNode& node) {
  return node.secure || node.subrole == "AXSecureTextField" || node.role == "AXSecureTextField" ||
         (node.code && is_text_input_role(node.role));
}

bool payment_field_match(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString subject = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> matcher(payment_field_pattern().matcher(subject, status));
  // A matcher that cannot be created, or a search that fails below, counts as no match.
  if (U_FAILURE(status) || matcher == nullptr) return false;
  bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

// The popup flag matters only for "button" and "menuitem". Menu buttons and popup buttons open
// something by role, links have their own rule, and a split button counts as plain whatever its
// flag says.
std::optional<PressKind> node_press_kind(const LookNode& node) {
  std::string role = role_normalise(node.role);
  if (role == "link" || role == "hyperlink") return PressKind::kLink;
  if (role == "button" || role == "menuitem") {
    return node.popup ? PressKind::kPopupOpener : PressKind::kPlainButton;
  }
  if (role == "menubutton" || role == "popupbutton") return PressKind::kPopupOpener;
  if (role == "splitbutton") return PressKind::kPlainButton;
  return std::nullopt;
}

std::optional<std::string> label_limit(std::string_view label) {
  // This first limit is on the raw text, white space included, and is checked before any composing
  // or splitting, which bounds the work on very long names.
  if (text::utf8_count(label) > kLabelMaxChars) return std::nullopt;
  std::string composed = text::nfc(label).value_or(std::string(label));
  // The second limit ignores extra spacing, since tokens are rejoined with single spaces. The
  // returned label keeps its original spacing; the joined text is used only for counting.
  if (text::utf8_count(tokens_join(tokens_of(composed))) > kLabelWordsMaxChars) {
    return std::nullopt;
  }
  return composed;
}

// Decomposes first so that "é" becomes "e" and a separate mark, which is then dropped. Letters
// such as "đ" have no decomposition and go through the table instead. Composing again at the end
// rejoins what decomposition split without marks, such as Hangul syllables.
std::string label_fold(std::string_view label) {
  std::string decomposed = text::nfd(label).value_or(std::string(label));
  std::string folded;
  for (std::size_t pos = 0; pos < decomposed.size();) {
    char32_t c = text::utf8_decode_at(decomposed, pos);
    if (is_mark(c)) continue;
    text::utf8_append(folded, fold_letter(c));
  }
  return text::nfc(folded).value_or(folded);
}

// Needs no phrases from the caller. Whole phrases are looked for anywhere in the words; the pairs
// then use token distance, with the verb first in English and the object first in Turkish.
bool hard_commit(std::string_view label) {
  static const std::vector<Words> kWhole =
      normalised({"unsubscribe", "bestellen", "versenden", "abschicken", "kündigen",
                  "valider la commande", "résilier", "realizar pedido", "finalizar compra",
                  "cancelar suscripción", "ödemeyi tamamla"});
  Words words = text_normalise(label);
  for (const Words& phrase : kWhole) {
    if (occurs_in(words, phrase)) return true;
  }
  auto tw = token_words(label);
  // Accepts a noun or the noun with one added "s", so "order" and "orders" match but "ordering"
  // does not.
  auto plural_of = [](std::string_view word, std::initializer_list<std::string_view> nouns) {
    for (std::string_view noun : nouns) {
      if (word == noun) return true;
      if (word.size() == noun.size() + 1 && word.starts_with(noun) && word.back() == 's') {
        return true;
      }
    }
    return false;
  };
  // Compares beginnings because Turkish adds case and possessive endings to the noun: "aboneliği"
  // still starts with "abonel".
  auto is_tr_object = [](std::string_view word) {
    return word.starts_with("sipariş") || word.starts_with("abonel") ||
           word.starts_with("rezervasyon") || word.starts_with("ödeme");
  };
  for (std::size_t i = 0; i < tw.size(); ++i) {
    const std::string& w = tw[i].word;
    if (w == "cancel" || w == "stop") {
      if (followed_by(tw, i, [&](const std::string& next) {
            return plural_of(next, {"order", "subscription", "booking", "reservation", "payment",
                                    "transfer", "purchase", "checkout"});
          })) {
        return true;
      }
    }
    if ((w == "close" || w == "delete") && followed_by(tw, i, [](const std::string& next) {
          return next == "account" || next == "accounts";
        })) {
      return true;
    }
    if (is_tr_object(w) && followed_by(tw, i, [](const std::string& next) {
          return next == "iptal" || next == "durdur";
        })) {
      return true;
    }
    // "Hesap makinesi" is a calculator, not an account, so "hesap" directly followed by a form of
    // "makine" is left out. "Hesap kapat" still counts.
    bool hesap = w == "hesap" &&
                 !(i + 1 < tw.size() && one_of(tw[i + 1].word, {"makine", "makinesi", "makinesini",
                                                                "makinesinde", "makineyi"}));
    if ((w.starts_with("hesab") || hesap || w.starts_with("hesaplar")) &&
        followed_by(tw, i,
                    [](const std::string& next) { return next == "kapat" || next == "sil"; })) {
      return true;
    }
    // "vazgeç" takes its object in the ablative, so the noun must carry that ending: "Siparişten
    // vazgeç" matches and "Sipariş vazgeç" does not.
    bool ablative =
        w.ends_with("den") || w.ends_with("dan") || w.ends_with("ten") || w.ends_with("tan");
    if (is_tr_object(w) && ablative &&
        followed_by(tw, i, [](const std::string& next) { return next == "vazgeç"; })) {
      return true;
    }
  }
  return false;
}

// The whole label must be a negation plus one verb. "Do not send" has three words, the negation
// "do not" has two, and the remaining "send" must be both a listed commit verb and a one-word
// phrase of the caller. Any further word makes the result false.
bool negated(std::string_view label, std::span<const std::string> words,
             std::span<const OutwardPhrase> phrases) {
  if (phrases.empty()) return false;
  for (std::size_t pos = 0; pos < label.size();) {
    char32_t c = text::utf8_decode_at(label, pos);
    bool allowed = text::is_alphabetic(c) || text::is_numeric(c) || text::is_white_space(c) ||
                   c == U'\'' || c == U'\u2019';
    // Any other punctuation or symbol rules out a negation, so "Do not send!" goes on to the
    // phrase rules. Both apostrophe forms are allowed for "Don't".
    if (!allowed) return false;
  }
  static const std::vector<Words> kNegations =
      normalised({"don t", "dont", "do not", "cancel", "undo", "stop", "unsend", "iptal", "vazgeç",
                  "geri al"});
  static const Words kCommitVerbs = [] {
    Words verbs;
    for (auto& w :
         normalised({"send",    "delete",    "post",     "publish",   "share",  "submit",
                     "remove",  "reply",     "gönder",   "sil",       "paylaş", "yayınla",
                     "senden",  "absenden",  "löschen",  "entfernen", "teilen", "veröffentlichen",
                     "envoyer", "supprimer", "partager", "publier",   "enviar", "eliminar",
                     "borrar",  "compartir", "publicar"})) {
      verbs.push_back(w.front());
    }
    return verbs;
  }();
  for (const Words& negation : kNegations) {
    if (words.size() != negation.size() + 1 || !begins_with(words, negation)) continue;
    const std::string& verb = words.back();
    if (std::ranges::find(kCommitVerbs, verb) == kCommitVerbs.end()) continue;
    if (std::ranges::any_of(phrases, [&](const OutwardPhrase& p) {
          return p.words.size() == 1 && p.words[0] == verb;
        })) {
      return true;
    }
  }
  return false;
}

bool outward_name_match(std::span<const OutwardPhrase> phrases, PressKind kind,
                        std::string_view name) {
  auto x = label_limit(name);
  if (!x) return false;
  if (kind_rule(kind, *x, phrases)) return true;
  std::string folded = label_fold(*x);
  // Folding changed nothing, so the same rule would only give the same answer.
  if (folded == *x) return false;
  auto fx = label_limit(folded);
  // Negation is tested here ahead of kind_rule, because the rules inside it try hard_commit first.
  // A label that reads as negated only once folded is therefore not outward.
  if (!fx || negated(*fx, text_normalise(*fx), phrases)) return false;
  return kind_rule(kind, *fx, phrases);
}

std::optional<LookVerdict> outward_label_match(std::span<const OutwardPhrase> phrases,
                                               std::span<const LookNode> nodes) {
  nodes = nodes.first(std::min(nodes.size(), kLookedNodes));
  // When the looked-at element is the opener part of a split button, pressing it only opens the
  // menu. The parent's label, for example "Send", belongs to the other part and must not be
  // charged to this press. The size test guards nodes[1].
  bool skip_second = !nodes.empty() && node_press_kind(nodes[0]) == PressKind::kPopupOpener &&
                     nodes.size() > 1 && role_normalise(nodes[1].role) == "splitbutton";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i == 1 && skip_second) continue;
    auto kind = node_press_kind(nodes[i]);
    if (!kind) continue;
    // Nodes run from the element outwards, so the nearest match wins and its own matching name
    // becomes the label.
    for (const auto& name : nodes[i].names) {
      if (outward_name_match(phrases, *kind, name)) {
        return look_verdict_of(LookVerdictKind::kOutward, nodes[i], name);
      }
    }
  }
  return std::nullopt;
}

std::optional<LookVerdict> look_verdict(std::span<const OutwardPhrase> phrases, LookAction action,
                                        const LookResult& look) {
  // Typing and Return need a look that could be read; for these two, a failed look gives a verdict
  // of its own.
  const bool writes = action == LookAction::Type || action == LookAction::Return;
  const LookVerdict unreadable{LookVerdictKind::kUnreadable, "", ""};
  std::span<const LookNode> nodes(look.nodes);
  nodes = nodes.first(std::min(nodes.size(), kLookedNodes));
  switch (look.kind) {
    case LookResult::Kind::kRead: {
      // Secrets are searched in all examined nodes before anything else, so a password field as
      // grandparent outranks an outward name on the element itself.
      for (const auto& node : nodes) {
        if (is_secret_node(node)) {
          return look_verdict_of(LookVerdictKind::kSecret, node, first_name(node));
        }
      }
      // Payment is judged on the element alone and only if it takes text. A button with the hint
      // "cardNumber" is not a payment field.
      if (!nodes.empty() && is_text_input_role(nodes[0].role)) {
        const LookNode& first = nodes[0];
        bool payment = std::ranges::any_of(first.names, payment_field_match) ||
                       std::ranges::any_of(first.hints, payment_field_match);
        if (payment) return look_verdict_of(LookVerdictKind::kPayment, first, first_name(first));
      }
      // Typing into a node does not press it, so its outward names are not considered.
      if (action != LookAction::Type) return outward_label_match(phrases, nodes);
      return std::nullopt;
    }
    case LookResult::Kind::kMismatch:
      if (writes) return unreadable;
      // The nodes of a mismatch are still used for presses, but only for outward names; the secret
      // and payment checks belong to a completed read.
      return outward_label_match(phrases, nodes);
    case LookResult::Kind::kUnavailable:
    case LookResult::Kind::kUntrusted:
      // There are no nodes to judge here, so writing is reported as unreadable and other actions
      // get no verdict.
      if (writes) return unreadable;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tessary::computer
