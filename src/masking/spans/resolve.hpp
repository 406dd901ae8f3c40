#pragma once

#include <string_view>
#include <vector>

#include "masking/spans/span.hpp"

namespace tessary::masking {

// Whether `a` ranks before `b`: longer first, then higher certainty, then a Turkish kind before
// a country kind, then cued first, then the smaller start.
bool span_ranks_before(const DetectedSpan& a, const DetectedSpan& b);

// Keeps, in rank order (stable), each span that overlaps none kept before it; returns the kept
// spans sorted by start (stable). Spans that only touch do not overlap. O(n log n).
std::vector<DetectedSpan> resolve_overlaps(std::vector<DetectedSpan> spans);

// resolve_overlaps for spans that are about to be masked: a span that loses an overlap is not
// dropped whole. Each stretch of it that the spans kept before it leave uncovered, cut to its
// first and last letter or digit, competes again in rank order as a span of the same kind,
// certainty, detector and canonical text, so no piece of a finding stays in the text because a
// longer finding took the rest. `spans` lie in `text`. O(n log n) for spans that overlap few.
std::vector<DetectedSpan> resolve_overlaps_keeping_remainders(std::string_view text,
                                                              std::vector<DetectedSpan> spans);

// Spans whose canonical texts are equal, of one kind, with only white space between them,
// joined into one (the first keeps its detector, cued and alias_of, takes the higher
// certainty, and is re-sliced from `text`). Input sorted by start and free of overlaps.
std::vector<DetectedSpan> merge_adjacent_spans(std::string_view text,
                                               std::vector<DetectedSpan> spans);

}  // namespace tessary::masking
