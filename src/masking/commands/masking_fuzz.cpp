// libFuzzer target: the input is a text a person sends. Detection must answer spans that lie
// in the text on character boundaries, or its own error (an unreadable text, a search past the
// engine's limits); resolving them must leave them sorted and free of overlap. Masking the text
// and restoring its placeholders through the vault must give the text back, save where the
// vault keeps one spelling for several (case, the short form of a name, a run of a name and
// its short forms); and the placeholders read from any text must be ones the text holds and
// the placeholder reader accepts (save a number past 32 bits, which no vault gives out).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/manual_clock.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "masking/commands/mask_in_vault.hpp"
#include "masking/commands/vault_commands.hpp"
#include "masking/detect/detect_spans.hpp"
#include "masking/spans/resolve.hpp"
#include "masking/turkish/folding.hpp"
#include "masking/turkish/stop_words.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;
using namespace tessary::masking;

void check_in_text(const std::vector<DetectedSpan>& spans, std::string_view text,
                   const char* what) {
  for (const DetectedSpan& span : spans) {
    if (span.start >= span.end || span.end > text.size() ||
        !text::is_char_boundary(text, span.start) || !text::is_char_boundary(text, span.end) ||
        span.text != text.substr(span.start, span.end - span.start)) {
      tessary::test::fuzz_fail(what, text);
    }
  }
}

void check_resolved(const std::vector<DetectedSpan>& spans, std::string_view text,
                    const char* what) {
  check_in_text(spans, text, what);
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i - 1].end > spans[i].start) tessary::test::fuzz_fail(what, text);
  }
}

// The words of a name that may stand for it alone: each piece between white space, cut to
// what lies from its first to its last letter or digit, of three characters or more and no
// stop word, lower-cased.
std::vector<std::string> alias_words(std::string_view name) {
  std::vector<std::string> words;
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t core_start = std::string_view::npos;
    std::size_t core_end = pos;
    while (pos < name.size()) {
      const std::size_t at = pos;
      const char32_t c = text::utf8_decode_at(name, pos);
      if (text::is_white_space(c)) break;
      if (!text::is_alphabetic(c) && !text::is_numeric(c)) continue;
      if (core_start == std::string_view::npos) core_start = at;
      core_end = pos;
    }
    if (core_start == std::string_view::npos) continue;
    const std::string_view word = name.substr(core_start, core_end - core_start);
    if (text::utf8_count(word) >= 3 && !is_name_stop_word(word))
      words.push_back(turkish_lowercase(word));
  }
  return words;
}

// Whether `restored` is a spelling the vault may keep for `original`: the same folded, or for
// a person or an organization a run of pieces, each the name or one of its alias words (folded),
// each next to the one before it or apart from it by white space alone.
bool same_value(SpanKind kind, const std::string& restored, const std::string& original) {
  const std::string name = turkish_lowercase(restored);
  const std::string run = turkish_lowercase(original);
  if (name == run) return true;
  if (kind != SpanKind::person && kind != SpanKind::organization) return false;
  std::vector<std::string> pieces = alias_words(restored);
  pieces.push_back(name);
  // ends[i]: run[0, i) is pieces and the gaps between them; opens[i]: a piece may start at i.
  std::vector<bool> ends(run.size() + 1), opens(run.size() + 1);
  opens[0] = true;
  for (std::size_t pos = 0; pos < run.size();) {
    const std::size_t at = pos;
    if (opens[at]) {
      for (const std::string& piece : pieces) {
        if (run.compare(at, piece.size(), piece) != 0) continue;
        ends[at + piece.size()] = true;
        opens[at + piece.size()] = true;
      }
    }
    if (text::is_white_space(text::utf8_decode_at(run, pos)) && at > 0 && opens[at])
      opens[pos] = true;
  }
  return ends[run.size()];
}

// Whether the number of "[PREFIX_NUMBER...]" is ten digits above the largest 32-bit one.
bool past_32_bits(std::string_view placeholder) {
  std::string_view inside = placeholder.substr(1, placeholder.size() - 2);
  if (inside.starts_with("U_")) inside.remove_prefix(2);
  inside.remove_prefix(std::min(inside.find('_') + 1, inside.size()));
  const std::string_view number = inside.substr(0, inside.find('_'));
  return number.size() == 10 && number > "4294967295";
}

RandomSource fixed_source() {
  return [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    return true;
  };
}

void check_placeholder_text(const std::uint8_t* bytes, std::size_t size) {
  if (size < 5) return;
  const auto kind = static_cast<SpanKind>(bytes[0] % kSpanKindCount);
  const std::uint32_t number = static_cast<std::uint32_t>(bytes[1]) << 24 |
                               static_cast<std::uint32_t>(bytes[2]) << 16 |
                               static_cast<std::uint32_t>(bytes[3]) << 8 | bytes[4];
  const VaultText text = placeholder_text("", kind, number, "BCDFGHJK");
  const auto parts = placeholder_parse(std::string_view(text.data(), text.size()));
  if (!parts || parts->prefix != kind_placeholder_prefix(kind) || parts->number != number ||
      placeholder_prefix_kind(parts->prefix) != kind) {
    tessary::test::fuzz_fail("a placeholder the vault writes does not read back",
                             {text.data(), text.size()});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static async::ManualClock clock;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  check_placeholder_text(bytes, size);

  const bool utf8 = text::utf8_validate(text).has_value();
  const auto spans = detect_spans(text, clock);
  if (!utf8 && spans) tessary::test::fuzz_fail("detection read a text that is not UTF-8", text);
  if (utf8 && !spans && spans.error().pattern.empty()) {
    tessary::test::fuzz_fail("detection called a UTF-8 text unreadable", text);
  }
  if (spans) {
    check_in_text(*spans, text, "a detected span does not lie in the text");
    check_resolved(resolve_overlaps(*spans), text, "resolved spans overlap");
    check_resolved(resolve_overlaps_keeping_remainders(text, *spans), text,
                   "resolved spans with their remainders overlap");
  }

  VaultStore store(clock, fixed_source());
  const auto found = mask_names_apply(store, text);
  if (!found)
    tessary::test::fuzz_fail("reading placeholders failed on a text within the limit", text);
  if (!found->names.empty())
    tessary::test::fuzz_fail("a placeholder resolved in a store with no vault", text);
  const std::string upper = text::ascii_upper(text);
  for (const std::string& placeholder : found->unresolved) {
    // Up to ten digits are read, so a number past 32 bits is a placeholder that no vault holds.
    const auto parts = placeholder_parse(placeholder);
    if ((parts && !placeholder_prefix_kind(parts->prefix)) ||
        (!parts && !past_32_bits(placeholder)) || upper.find(placeholder) == std::string::npos) {
      tessary::test::fuzz_fail("a placeholder read from the text is not one it holds", text);
    }
  }

  const auto masked = mask_in_vault(store, std::nullopt, text, {}, 0, {});
  if (!spans) {
    if (masked) tessary::test::fuzz_fail("masking sent a text detection could not read", text);
    return 0;
  }
  if (!masked) {
    if (masked.error().empty()) tessary::test::fuzz_fail("masking failed without a sentence", text);
    return 0;
  }
  const auto names = mask_names_apply(store, masked->text);
  if (!names) tessary::test::fuzz_fail("reading the masked text's placeholders failed", text);
  std::string rebuilt;
  std::uint64_t copied = 0;
  for (const MaskedEntry& entry : masked->masked) {
    if (entry.start < copied || entry.end > text.size() || entry.start >= entry.end ||
        entry.original != text.substr(entry.start, entry.end - entry.start)) {
      tessary::test::fuzz_fail("a masked entry does not lie in the text, in order", text);
    }
    const auto parts = placeholder_parse(entry.placeholder);
    if (!parts || placeholder_prefix_kind(parts->prefix) != entry.kind) {
      tessary::test::fuzz_fail("a placeholder does not name its entry's kind", text);
    }
    const auto original = names->names.find(entry.placeholder);
    if (original == names->names.end())
      tessary::test::fuzz_fail("a placeholder of the masked text is unknown", text);
    if (!same_value(entry.kind, original->second, entry.original)) {
      std::fprintf(stderr, "%s: \"%s\" restores as \"%s\"\n",
                   std::string(kind_name(entry.kind)).c_str(), entry.original.c_str(),
                   original->second.c_str());
      tessary::test::fuzz_fail("a placeholder restores another value than it replaced", text);
    }
    rebuilt.append(text.substr(copied, entry.start - copied)).append(entry.placeholder);
    copied = entry.end;
  }
  rebuilt.append(text.substr(copied));
  if (rebuilt != masked->text)
    tessary::test::fuzz_fail("the masked text is not the text with its placeholders", text);
  return 0;
}
