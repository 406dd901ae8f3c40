#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "masking/pattern/detect_error.hpp"
#include "masking/spans/span.hpp"

namespace tessary::masking {

// The short forms of person and organization names already found: every capitalised word
// ("\p{Lu}\w*") of `text` that equals, after turkish_lowercase, a word of such a span and
// overlaps no span of `spans` becomes a heuristic "person-alias" span carrying that span's
// canonical text and kind. Returns only the new spans, in text order. `spans` is free of
// overlaps. Fails only when the word search hits the engine's limits.
std::expected<std::vector<DetectedSpan>, DetectError> add_person_aliases(
    std::string_view text, const std::vector<DetectedSpan>& spans);

}  // namespace tessary::masking

namespace tessary::masking {
class Pattern;
// The capitalised-word pattern of add_person_aliases, id "person-alias", compiled once.
const Pattern& person_alias_pattern();
}  // namespace tessary::masking
