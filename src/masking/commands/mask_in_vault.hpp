#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "masking/spans/span.hpp"
#include "masking/vault/vault_store.hpp"

// The one masking operation behind both masking commands: detect, replace each masked span with
// the vault's placeholder for its value, check the output again and refuse it whole when
// anything strong is still there.
namespace tessary::masking {

// A span the person selected for masking: byte offsets into the text, end exclusive.
struct Promotion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  SpanKind kind = SpanKind::tckn;
};

// A stretch the page marks as a mention; detected spans over it are not masked.
struct MentionSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string id;
};

struct MaskedEntry {
  SpanKind kind = SpanKind::tckn;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string original;  // the span's own text in the input
  std::string placeholder;
  Certainty certainty = Certainty::heuristic;
  std::string_view detector;
};

struct CandidateEntry {
  SpanKind kind = SpanKind::tckn;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
  Certainty certainty = Certainty::weak;
  std::string_view detector;
  std::string reason;
};

struct ExcludedMention {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
  std::string id;
};

inline constexpr std::string_view kReceiptDetector = "tr-det-1";
inline constexpr std::string_view kReceiptLocale = "tr";

// What travels with the chat turn: numbers only, never a masked value.
struct MaskingReceipt {
  std::map<std::string_view, std::uint64_t> counts;  // placeholder prefix -> masked entries
  std::uint64_t candidates = 0;
  std::uint64_t promoted = 0;
  std::uint64_t unmasked_attachments = 0;
};

struct MaskResult {
  std::string text;
  std::string vault_id;
  std::vector<MaskedEntry> masked;
  std::vector<CandidateEntry> candidates;
  std::vector<CandidateEntry> residual;  // always empty: a leak is a failure
  bool clean = true;
  MaskingReceipt receipt;
  std::vector<ExcludedMention> excluded_mentions;
  std::string lease_id;
};

inline constexpr std::string_view kMaskSessionEnded =
    "the masking session for this document has ended, so names cannot be restored";
inline constexpr std::string_view kMaskBadSelection =
    "that selection does not match the text being masked, so nothing was changed";
inline constexpr std::string_view kMaskNumbersUsedUp =
    "masking has given out every placeholder number it has until Tessary is restarted, so "
    "nothing was sent";
inline constexpr std::string_view kMaskUnreadable =
    "masking could not finish reading this text, so nothing was sent";

// Masks `text` into the vault `vault_id` (a new vault when none), taking a lease on it that
// outlives a success and is released by every failure after it was taken. Synchronous; takes the
// store's locks one at a time. A failure is one plain sentence.
std::expected<MaskResult, std::string> mask_in_vault(VaultStore& store,
                                                     std::optional<std::string> vault_id,
                                                     std::string_view text,
                                                     const std::vector<Promotion>& promotions,
                                                     std::uint64_t unmasked_attachments,
                                                     const std::vector<MentionSpan>& mentions);

// The refusal of a masked text in which `prefixes` (already sorted and joined) stayed
// detectable.
std::string mask_leak_sentence(std::string_view prefixes);

}  // namespace tessary::masking
