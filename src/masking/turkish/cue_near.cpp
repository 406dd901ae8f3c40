/*
 * Decides whether a cue word stands close to a finding, by folding a window of text and searching
 * it for each folded cue. When the scanned text is a masked one, the finding's bounds are first
 * carried back to the original, and the window is cut from there. Both translations bisect the
 * stretches, so they depend on these being sorted and disjoint.
 */
#include "masking/turkish/cue_near.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text/unicode.hpp"
#include "masking/turkish/folding.hpp"

namespace tessary::masking {

namespace {

constexpr std::size_t kReach = 40;

// The character that ends just before `pos` (a boundary above 0) of valid UTF-8.
char32_t char_before(std::string_view text, std::size_t pos) {
  std::size_t at = pos - 1;
  while (at > 0 && !text::is_char_boundary(text, at)) --at;
  return text::utf8_decode_at(text, at);
}

}  // namespace

bool cue_near(std::string_view text, std::size_t start, std::size_t end,
              std::span<const std::string_view> cues) {
  // Offsets are unsigned, so the comparison comes before the subtraction: a start of 10 gives 0
  // instead of wrapping round.
  std::size_t low = start > kReach ? start - kReach : 0;
  while (low > 0 && !text::is_char_boundary(text, low)) --low;
  std::size_t high = std::min(end + kReach, text.size());
  while (high < text.size() && !text::is_char_boundary(text, high)) ++high;
  const std::string window = turkish_fold(text.substr(low, high - low));

  for (const std::string_view raw : cues) {
    if (raw.empty()) continue;
    const std::string cue = turkish_fold(raw);
    if (text::utf8_count(cue) >= 8) {
      if (window.find(cue) != std::string::npos) return true;
      continue;
    }
    for (std::size_t at = window.find(cue); at != std::string::npos;
         at = window.find(cue, at + 1)) {
      // This has to come before char_before, which needs a boundary above 0.
      if (at == 0) return true;
      const char32_t before = char_before(window, at);
      if (!text::is_alphabetic(before) && !text::is_numeric(before)) return true;
    }
  }
  return false;
}

std::uint64_t CueSource::original_start(std::uint64_t masked) const {
  // The last stretch that starts at or before `masked`.
  auto it = std::upper_bound(
      stretches_.begin(), stretches_.end(), masked,
      [](std::uint64_t at, const MaskedStretch& s) { return at < s.masked_start; });
  if (it == stretches_.begin()) return masked;
  --it;
  if (masked < it->masked_end) return it->original_start;
  // Past the stretch, the distance from its end is kept: with [10, 30) masked as [10, 18), offset
  // 25 becomes 25 - 18 + 30 = 37.
  return masked - it->masked_end + it->original_end;
}

std::uint64_t CueSource::original_end(std::uint64_t masked) const {
  // The last stretch that starts before `masked`.
  auto it = std::lower_bound(
      stretches_.begin(), stretches_.end(), masked,
      [](const MaskedStretch& s, std::uint64_t at) { return s.masked_start < at; });
  // An end that equals a stretch's masked_start belongs to the text before it. With the first
  // stretch at 10, an end of 10 stays 10 and does not take in the replaced text.
  if (it == stretches_.begin()) return masked;
  --it;
  if (masked <= it->masked_end) return it->original_end;
  return masked - it->masked_end + it->original_end;
}

bool CueSource::near(std::size_t start, std::size_t end,
                     std::span<const std::string_view> cues) const {
  if (stretches_.empty()) return cue_near(text_, start, end, cues);
  return cue_near(text_, original_start(start), original_end(end), cues);
}

}  // namespace tessary::masking
