#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessary::masking {

// Whether one of `cues` stands near [start, end) of `text`: inside the window of 40 bytes on
// either side (widened to character boundaries), both folded with turkish_fold. A folded cue of
// 8 or more characters hits anywhere in the window; a shorter one only where it begins a word
// (at the window's first character, or after a character that is neither Alphabetic nor
// numeric). Empty cues are skipped.
bool cue_near(std::string_view text, std::size_t start, std::size_t end,
              std::span<const std::string_view> cues);

// One stretch of a text that masking replaced: [original_start, original_end) of the original
// became [masked_start, masked_end) of the masked text.
struct MaskedStretch {
  std::uint64_t original_start = 0;
  std::uint64_t original_end = 0;
  std::uint64_t masked_start = 0;
  std::uint64_t masked_end = 0;
};

// Where the detectors read the cue words of the text they scan. A text scanned as it is reads
// them around each finding (cue_near). A masked text reads them in the text it was masked from,
// around the stretch a finding came from: masking neither moves a cue nearer by shortening the
// text between, nor makes one out of a placeholder's own letters, so a finding is cued in the
// masked text exactly when it was in the original.
class CueSource {
 public:
  explicit CueSource(std::string_view text) : text_(text) {}
  // `stretches` sorted and disjoint, as the masking made them.
  CueSource(std::string_view original, std::vector<MaskedStretch> stretches)
      : text_(original), stretches_(std::move(stretches)) {}

  // cue_near over the scanned text's [start, end), read as said above.
  bool near(std::size_t start, std::size_t end, std::span<const std::string_view> cues) const;

 private:
  std::uint64_t original_start(std::uint64_t masked) const;
  std::uint64_t original_end(std::uint64_t masked) const;

  std::string_view text_;
  std::vector<MaskedStretch> stretches_;
};

}  // namespace tessary::masking
