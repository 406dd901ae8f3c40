#pragma once

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/clock.hpp"
#include "masking/pattern/pattern.hpp"
#include "masking/spans/span.hpp"
#include "masking/turkish/cue_near.hpp"

namespace tessary::masking {

// Every piece of personal data found in a UTF-8 text: the country detectors' spans first, then
// those of the 21 Turkish passes, each pass over the whole text in match order. Nothing is
// sorted, merged or removed. `clock` gives today's UTC date to the two date checks. Fails only
// when the text is not UTF-8 or a search hits the engine's limits; the caller then refuses the
// text.
std::expected<std::vector<DetectedSpan>, DetectError> detect_spans(
    std::string_view text, const async::Clock& clock = async::system_clock());
// The same, reading cue words from `cues`: a masked text's findings are cued as they were in
// the text it was masked from.
std::expected<std::vector<DetectedSpan>, DetectError> detect_spans(std::string_view text,
                                                                   const CueSource& cues,
                                                                   const async::Clock& clock);

// Every pattern detection searches with, under its id: the 19 Turkish ones (a pass's first
// detector id), the 37 country detectors' (after the boundary rewrite) and "person-alias".
std::vector<std::pair<std::string_view, const Pattern*>> detection_patterns();

}  // namespace tessary::masking
