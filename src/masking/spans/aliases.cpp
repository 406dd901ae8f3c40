/*
 * Finds further mentions of detected people and organizations by the single words of their names.
 * Each name is split at white space, trimmed and folded into a map from word to source span; each
 * match of the capitalised-word pattern in the text is then folded the same way and looked up.
 * Matches that overlap a given span are dropped, and the others become heuristic spans tied to the
 * full name. The map points into `spans` instead of copying the names, so the spans must stay
 * unchanged during the call.
 */
#include "masking/spans/aliases.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/text/unicode.hpp"
#include "masking/pattern/pattern.hpp"
#include "masking/turkish/folding.hpp"
#include "masking/turkish/stop_words.hpp"

namespace tessary::masking {

namespace {

struct NameWord {
  const std::string* canonical;
  SpanKind kind;
};

bool alphanumeric(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// `piece` without its leading and trailing characters that are neither letters nor digits.
std::string_view trim_to_alphanumeric(std::string_view piece) {
  std::size_t from = 0;
  while (from < piece.size()) {
    std::size_t next = from;
    if (alphanumeric(text::utf8_decode_at(piece, next))) break;
    from = next;
  }
  // `to` moves only past a letter or digit, so inner punctuation stays: "(O'Neil)," gives
  // "O'Neil". With no such character the result is empty.
  std::size_t to = from;
  for (std::size_t pos = from; pos < piece.size();) {
    if (alphanumeric(text::utf8_decode_at(piece, pos))) to = pos;
  }
  return piece.substr(from, to - from);
}

// Spans sorted by start with the running maximum of their ends, to ask in O(log n) whether any
// of them overlaps [start, end).
class OverlapIndex {
 public:
  explicit OverlapIndex(const std::vector<DetectedSpan>& spans) {
    for (const DetectedSpan& s : spans) ranges_.emplace_back(s.start, s.end);
    std::sort(ranges_.begin(), ranges_.end());
    std::uint64_t max_end = 0;
    // Spans [0,9), [2,4), [12,15) store the ends 9, 9, 15. The starts stay untouched, so the order
    // still suits a binary search.
    for (auto& [start, end] : ranges_) {
      max_end = std::max(max_end, end);
      end = max_end;
    }
  }

  bool overlaps(std::uint64_t start, std::uint64_t end) const {
    // Everything before `it` starts before `end`, and the entry just before it carries the largest
    // end of them all. With the ends 9, 9, 15, asking for [5,7) lands on the second entry and 9 >
    // 5 reports the overlap.
    auto it = std::lower_bound(ranges_.begin(), ranges_.end(), end,
                               [](const auto& r, std::uint64_t v) { return r.first < v; });
    return it != ranges_.begin() && std::prev(it)->second > start;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // start, running max end
};

}  // namespace

const Pattern& person_alias_pattern() {
  static const Pattern pattern = Pattern::compile_or_panic("person-alias", "\\p{Lu}\\w*");
  return pattern;
}

std::expected<std::vector<DetectedSpan>, DetectError> add_person_aliases(
    std::string_view text, const std::vector<DetectedSpan>& spans) {
  std::unordered_map<std::string, NameWord> words;
  for (const DetectedSpan& span : spans) {
    if (span.kind != SpanKind::person && span.kind != SpanKind::organization) continue;
    const std::string& canonical = span.canonical_text();
    const std::string_view name = canonical;
    std::size_t pos = 0;
    while (pos < name.size()) {
      std::size_t piece_start = pos;
      std::size_t next = pos;
      if (text::is_white_space(text::utf8_decode_at(name, next))) {
        pos = next;
        continue;
      }
      pos = next;
      while (pos < name.size()) {
        next = pos;
        if (text::is_white_space(text::utf8_decode_at(name, next))) break;
        pos = next;
      }
      const std::string_view word =
          trim_to_alphanumeric(name.substr(piece_start, pos - piece_start));
      // Counts characters, not bytes: "Öz" takes three bytes but is two characters long, so it is
      // skipped.
      if (text::utf8_count(word) < 3 || is_name_stop_word(word)) continue;
      // try_emplace leaves an existing entry alone, so a word shared by two names belongs to the
      // span listed first.
      words.try_emplace(turkish_lowercase(word), NameWord{&canonical, span.kind});
    }
  }
  std::vector<DetectedSpan> out;
  // Without a usable word the text is not even checked for valid UTF-8.
  if (words.empty()) return out;

  const auto subject = Subject::make(text);
  if (!subject) return std::unexpected(DetectError{"", "text is not valid UTF-8"});
  auto matches = person_alias_pattern().find_all(*subject);
  if (!matches) return std::unexpected(std::move(matches.error()));
  const OverlapIndex index(spans);
  for (const Match& m : *matches) {
    const std::string_view found = text.substr(m.start, m.end - m.start);
    const auto word = words.find(turkish_lowercase(found));
    // The overlap test also drops the words of the name where it was first found.
    if (word == words.end() || index.overlaps(m.start, m.end)) continue;
    DetectedSpan alias;
    alias.text = std::string(found);
    alias.alias_of = *word->second.canonical;
    alias.detector = "person-alias";
    alias.start = m.start;
    alias.end = m.end;
    alias.certainty = Certainty::heuristic;
    alias.kind = word->second.kind;
    out.push_back(std::move(alias));
  }
  return out;
}

}  // namespace tessary::masking
