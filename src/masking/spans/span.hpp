#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::masking {

// What a span is. The first thirteen are the Turkish kinds; they outrank the two country kinds
// when overlapping spans are ranked.
enum class SpanKind : std::uint8_t {
  tckn,
  vkn,
  iban,
  credit_card,
  phone,
  email,
  case_number,
  court,
  person,
  organization,
  address,
  date_of_birth,
  plate,
  national_id,
  tax_number,
};
inline constexpr int kSpanKindCount = 15;

// How sure a detection is, lowest first. Weak spans are reported, never masked.
enum class Certainty : std::uint8_t { weak, heuristic, strong, validated, human };

// One finding in a UTF-8 text: byte offsets on character boundaries, end exclusive, and `text`
// equal to the slice between them.
struct DetectedSpan {
  std::string text;
  // Set on person-alias spans only: the full name the word came from.
  std::optional<std::string> alias_of;
  // Id of the detector, a string with static storage ("tckn-checksum", "person-alias").
  std::string_view detector;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // A cue word stood near the match (country detectors only).
  bool cued = false;
  Certainty certainty = Certainty::weak;
  SpanKind kind = SpanKind::tckn;

  std::uint64_t length() const { return end - start; }
  // alias_of when present, else text.
  const std::string& canonical_text() const { return alias_of ? *alias_of : text; }

  friend bool operator==(const DetectedSpan&, const DetectedSpan&) = default;
};

// "tckn", "credit_card", ...: the kind's form in JSON messages.
std::string_view kind_name(SpanKind kind);
// "T.C. kimlik numarası", ...: the kind's wording in reasons.
std::string_view kind_label(SpanKind kind);
// "TCKN", "KISI", ...: the kind's part of a placeholder.
std::string_view kind_placeholder_prefix(SpanKind kind);
// "weak", "heuristic", "strong", "validated", "human".
std::string_view certainty_name(Certainty certainty);

}  // namespace tessary::masking
