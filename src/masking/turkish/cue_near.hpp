#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tessary::masking {

// Whether one of `cues` stands near [start, end) of `text`: inside the window of 40 bytes on
// either side (widened to character boundaries), both folded with turkish_fold. A folded cue of
// 8 or more characters hits anywhere in the window; a shorter one only where it begins a word
// (at the window's first character, or after a character that is neither Alphabetic nor
// numeric). Empty cues are skipped.
bool cue_near(std::string_view text, std::size_t start, std::size_t end,
              std::span<const std::string_view> cues);

}  // namespace tessary::masking
