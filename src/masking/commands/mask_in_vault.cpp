/*
 * Turns a text into a masked copy whose hidden values live in a vault, and refuses the copy if a
 * strong finding survives in it. The call first takes a lease on the vault, then detects and
 * settles spans without holding the vault lock, and looks the vault up again to hand out
 * placeholders. Mentions remove detected spans before promotions add theirs, so a promotion wins
 * over a mention. The output is then detected afresh, with its stretches mapped back to the input.
 * Later steps rely on the mask list being sorted and free of overlaps. Every failure after the
 * lease is taken releases it on return.
 */
#include "masking/commands/mask_in_vault.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/text/unicode.hpp"
#include "masking/commands/vault_commands.hpp"
#include "masking/detect/detect_spans.hpp"
#include "masking/persist/vault_file.hpp"
#include "masking/spans/aliases.hpp"
#include "masking/spans/resolve.hpp"
#include "masking/turkish/folding.hpp"

namespace tessary::masking {

namespace {

using Spans = std::vector<DetectedSpan>;

// Ends are exclusive, so ranges that merely touch, such as 0..3 and 3..15, do not overlap.
bool overlaps(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
              std::uint64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

// A selection is a non-empty stretch of the text between two character boundaries.
bool selection_fits(std::string_view text, std::uint64_t start, std::uint64_t end) {
  // The size test comes before the boundary tests so that these never get an offset past the text.
  // In "ışık" the first two letters take two bytes each, so 0..3 is refused for cutting "ş" in
  // half, while 0..4 fits.
  return start < end && end <= text.size() && text::is_char_boundary(text, start) &&
         text::is_char_boundary(text, end);
}

// Resolve, add the aliases of the winning names, resolve again, merge neighbours. What a
// masked span leaves over when it loses an overlap is masked as a span of its own, so no piece
// of a name or a court stays readable beside the span that won.
std::expected<Spans, DetectError> mask_list_settle(std::string_view text, Spans spans) {
  spans = resolve_overlaps_keeping_remainders(text, std::move(spans));
  auto aliases = add_person_aliases(text, spans);
  if (!aliases) return std::unexpected(std::move(aliases.error()));
  // The new aliases are appended out of order and may overlap spans already there, which is why
  // the list has to be resolved a second time.
  std::move(aliases->begin(), aliases->end(), std::back_inserter(spans));
  return merge_adjacent_spans(text, resolve_overlaps_keeping_remainders(text, std::move(spans)));
}

// Drops every span of `spans` that overlaps one of `by`. Both lists are sorted by start and
// free of overlaps, so their ends rise with their starts too and one walk of each suffices.
void drop_overlapping(Spans& spans, const Spans& by) {
  auto other = by.begin();
  std::size_t kept = 0;
  for (DetectedSpan& span : spans) {
    while (other != by.end() && other->end <= span.start) ++other;
    // `other` stays where it is after a drop, because one long span in `by` can cover several of
    // `spans`. With `by` at 0..10, both 2..4 and 6..8 go before the walk moves on.
    if (other != by.end() && overlaps(span.start, span.end, other->start, other->end)) continue;
    // Skipped while nothing has been dropped yet, since moving a span onto itself could lose its
    // strings.
    if (&spans[kept] != &span) spans[kept] = std::move(span);
    ++kept;
  }
  // Cuts off the tail, which holds dropped or moved-from spans.
  spans.resize(kept);
}

// Releases the call's lease unless it is kept on success.
class LeaseHold {
 public:
  LeaseHold(VaultStore& store, std::string vault_id, std::string lease_id)
      : store_(store), vault_id_(std::move(vault_id)), lease_id_(std::move(lease_id)) {}
  ~LeaseHold() {
    if (!kept_) mask_vault_lease_release(store_, vault_id_, lease_id_);
  }
  // A copy would release the same lease a second time when it is destroyed.
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;
  void keep() { kept_ = true; }

 private:
  VaultStore& store_;
  std::string vault_id_;
  std::string lease_id_;
  bool kept_ = false;
};

// (kind, turkish_lowercase(canonical text)), the folded copy wiped.
std::pair<SpanKind, VaultText> original_key(const DetectedSpan& span) {
  // "Ahmet Yılmaz" and "AHMET YILMAZ" fold to one key and so share a placeholder. The kind is part
  // of the key, so equal text found as two kinds gets two.
  std::string folded = turkish_lowercase(span.canonical_text());
  VaultText key(folded.data(), folded.size());
  zeroize_bytes(folded);
  return {span.kind, std::move(key)};
}

}  // namespace

std::string mask_leak_sentence(std::string_view prefixes) {
  return fmt::format(
      "masking did not fully succeed — {} was still detectable in the masked text, \t\t so "
      "nothing was sent. Please report this document's shape to Tessary.",
      prefixes);
}

std::expected<MaskResult, std::string> mask_in_vault(VaultStore& store,
                                                     std::optional<std::string> vault_id,
                                                     std::string_view text,
                                                     const std::vector<Promotion>& promotions,
                                                     std::uint64_t unmasked_attachments,
                                                     const std::vector<MentionSpan>& mentions) {
  const auto fail = [](std::string_view sentence) {
    return std::unexpected(std::string(sentence));
  };
  // Comes before the store is touched, so a text that is too large uses up no lease number and
  // opens no vault.
  if (auto too_large = mask_text_size_check(text)) return std::unexpected(std::move(*too_large));

  MaskResult result;
  if (vault_id) {
    result.vault_id = std::move(*vault_id);
  } else {
    mask_vault_store_sweep(store);
    result.vault_id = mask_vault_open_new(store);
  }

  // The lease number is used up even when the vault turns out to be gone.
  mask_vault_store_sweep(store);
  const std::uint64_t lease = mask_vault_lease_number_take(store);
  {
    std::lock_guard map(store.vaults_mutex);
    const auto vault = store.vaults.find(result.vault_id);
    if (vault == store.vaults.end()) return fail(kMaskSessionEnded);
    vault->second.leases.insert_or_assign(lease, store.clock.steady_now() + kVaultLeaseLife);
  }
  result.lease_id = lease_id_text(lease);
  // Built only once the lease is in the map, and outside the locked blocks: a return from inside
  // one of those unlocks `vaults_mutex` before this destructor runs.
  LeaseHold hold(store, result.vault_id, result.lease_id);

  auto detected = detect_spans(text, store.clock);
  if (!detected) return fail(kMaskUnreadable);
  Spans mask;
  Spans weak;
  // Weak spans are kept out of settling, so a guess can never win an overlap against a span that
  // will be masked. They only become candidates.
  for (DetectedSpan& span : *detected) {
    (span.certainty == Certainty::weak ? weak : mask).push_back(std::move(span));
  }
  auto settled = mask_list_settle(text, std::move(mask));
  if (!settled) return fail(kMaskUnreadable);
  mask = std::move(*settled);
  // Resolving also gives the sorted list without overlaps that `drop_overlapping` needs.
  weak = resolve_overlaps(std::move(weak));
  drop_overlapping(weak, mask);

  if (!mentions.empty()) {
    for (const MentionSpan& mention : mentions) {
      if (!selection_fits(text, mention.start, mention.end)) return fail(kMaskBadSelection);
    }
    for (const MentionSpan& mention : mentions) {
      result.excluded_mentions.push_back(
          {mention.start, mention.end,
           std::string(text.substr(mention.start, mention.end - mention.start)), mention.id});
    }
    const auto in_mention = [&](const DetectedSpan& span) {
      return std::any_of(mentions.begin(), mentions.end(), [&](const MentionSpan& mention) {
        return overlaps(span.start, span.end, mention.start, mention.end);
      });
    };
    // A span that shares even one byte with a mention is dropped whole, not trimmed.
    std::erase_if(mask, in_mention);
    std::erase_if(weak, in_mention);
  }

  if (!promotions.empty()) {
    for (const Promotion& promotion : promotions) {
      if (!selection_fits(text, promotion.start, promotion.end)) return fail(kMaskBadSelection);
      DetectedSpan span;
      span.text = std::string(text.substr(promotion.start, promotion.end - promotion.start));
      span.detector = "human-promoted";
      span.start = promotion.start;
      span.end = promotion.end;
      span.certainty = Certainty::human;
      span.kind = promotion.kind;
      mask.push_back(std::move(span));
    }
    // Promotions were appended at the end and may overlap detected spans, so order and precedence
    // are settled anew. A promotion of 4..9 inside a detected name at 4..17 is absorbed and then
    // not counted as promoted.
    auto again = mask_list_settle(text, std::move(mask));
    if (!again) return fail(kMaskUnreadable);
    mask = std::move(*again);
    // A promotion may now cover a candidate that was clear of the mask before, and a value must
    // not be both masked and listed as left in the text.
    drop_overlapping(weak, mask);
  }

  mask_vault_store_sweep(store);
  std::vector<MaskedStretch> stretches;
  {
    std::lock_guard map(store.vaults_mutex);
    // Looked up again because the lock was free during detection and the vault may have gone
    // since.
    const auto found = store.vaults.find(result.vault_id);
    if (found == store.vaults.end()) return fail(kMaskSessionEnded);
    MaskVault& vault = found->second;
    vault.last_use = store.clock.steady_now();
    result.text.reserve(text.size());
    stretches.reserve(mask.size());
    // Input offset up to which the output is written. An unsorted or overlapping span would make
    // `span.start - copied` wrap around.
    std::uint64_t copied = 0;
    for (const DetectedSpan& span : mask) {
      result.text.append(text.substr(copied, span.start - copied));
      const std::uint64_t masked_start = result.text.size();
      auto key = original_key(span);
      const auto known = vault.by_original.find(key);
      VaultText placeholder;
      if (known != vault.by_original.end()) {
        placeholder = known->second;
      } else {
        // A placeholder already out in some text is never given a second original.
        do {
          const auto number = placeholder_number_take(store);
          // Entries added earlier in this loop stay in the vault, so a later call reuses their
          // placeholders.
          if (!number) return fail(kMaskNumbersUsedUp);
          placeholder = placeholder_text(vault.tag, span.kind, *number, vault.disc);
        } while (vault.by_placeholder.contains(placeholder));
        vault.by_original.emplace(std::move(key), placeholder);
        // Keeps the spelling of the first occurrence; later spellings with the same key restore to
        // that one.
        vault.by_placeholder.emplace(placeholder, VaultText(span.canonical_text()));
      }
      result.text.append(placeholder);
      // Pairs the input range with the output range. "Ahmet Yılmaz" at 4..17 becomes a 17-byte
      // placeholder at 4..21, and the next span starts four bytes later in the output than in the
      // input.
      stretches.push_back({span.start, span.end, masked_start, result.text.size()});
      result.masked.push_back({span.kind, span.start, span.end, span.text, std::string(placeholder),
                               span.certainty, span.detector});
      copied = span.end;
    }
    result.text.append(text.substr(copied));
  }

  for (const DetectedSpan& span : weak) {
    result.candidates.push_back(
        {span.kind, span.start, span.end, span.text, span.certainty, span.detector,
         fmt::format("looks like a {} but nothing confirmed it, so it was left in the text",
                     kind_label(span.kind))});
  }

  // A mention that no masked span touches is copied unchanged: a finding wholly inside its
  // place in the output is the mention itself, which the page chose to send as it is.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept_mentions;
  for (const MentionSpan& mention : mentions) {
    std::int64_t shift = 0;
    bool touched = false;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (overlaps(mask[i].start, mask[i].end, mention.start, mention.end)) touched = true;
      if (mask[i].end <= mention.start) {
        // Signed, because a placeholder can be shorter than what it replaces. An 11-byte number
        // replaced by 17 bytes gives +6, so a mention at 28..43 is found at 34..49. `masked[i]`
        // belongs to `mask[i]`, as the loop above adds one entry per span in order.
        shift += static_cast<std::int64_t>(result.masked[i].placeholder.size()) -
                 static_cast<std::int64_t>(mask[i].length());
      }
    }
    if (!touched) {
      kept_mentions.emplace_back(
          static_cast<std::uint64_t>(static_cast<std::int64_t>(mention.start) + shift),
          static_cast<std::uint64_t>(static_cast<std::int64_t>(mention.end) + shift));
    }
  }
  // The re-check looks for what masking left, not for what it made: cue words are read in the
  // input around where each finding came from (see CueSource).
  auto residual = detect_spans(result.text, CueSource(text, std::move(stretches)), store.clock);
  if (!residual) return fail(kMaskUnreadable);
  std::set<std::string_view> leaked;
  for (const DetectedSpan& span : *residual) {
    if (span.certainty < Certainty::strong) continue;
    const bool in_kept_mention = std::any_of(
        kept_mentions.begin(), kept_mentions.end(),
        [&](const auto& place) { return span.start >= place.first && span.end <= place.second; });
    // The set removes repeats and sorts, so two numbers and an IBAN read "IBAN, TCKN".
    if (!in_kept_mention) leaked.insert(kind_placeholder_prefix(span.kind));
  }

  for (const MaskedEntry& entry : result.masked) {
    // Counts entries, not distinct values: one person named twice adds two.
    ++result.receipt.counts[kind_placeholder_prefix(entry.kind)];
    if (entry.certainty == Certainty::human) ++result.receipt.promoted;
  }
  result.receipt.candidates = result.candidates.size();
  result.receipt.unmasked_attachments = unmasked_attachments;

  if (!leaked.empty()) {
    std::string joined;
    for (const std::string_view prefix : leaked) {
      if (!joined.empty()) joined += ", ";
      joined += prefix;
    }
    // The vault keeps the placeholders made for this text, but the result is discarded and the
    // lease released.
    return std::unexpected(mask_leak_sentence(joined));
  }

  {
    // Held through both the check and the write, while `vaults_mutex` is let go before the write
    // begins.
    std::lock_guard persist(store.persist_mutex);
    bool bound = false;
    {
      std::lock_guard map(store.vaults_mutex);
      const auto found = store.vaults.find(result.vault_id);
      bound = found != store.vaults.end() && found->second.binding.has_value();
    }
    if (bound && store.attachment) mask_vaults_persist(store, *store.attachment);
  }
  // Comes last, so that every earlier return still gives the lease back.
  hold.keep();
  return result;
}

}  // namespace tessary::masking
