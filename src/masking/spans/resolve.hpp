#pragma once

#include <vector>

#include "masking/spans/span.hpp"

namespace tessary::masking {

// Whether `a` ranks before `b`: longer first, then higher certainty, then a Turkish kind before
// a country kind, then cued first, then the smaller start.
bool span_ranks_before(const DetectedSpan& a, const DetectedSpan& b);

// Keeps, in rank order (stable), each span that overlaps none kept before it; returns the kept
// spans sorted by start (stable). Spans that only touch do not overlap. O(n log n).
std::vector<DetectedSpan> resolve_overlaps(std::vector<DetectedSpan> spans);

// Spans whose canonical texts are equal, of one kind, with only white space between them,
// joined into one (the first keeps its detector, cued and alias_of, takes the higher
// certainty, and is re-sliced from `text`). Input sorted by start and free of overlaps.
std::vector<DetectedSpan> merge_adjacent_spans(std::string_view text,
                                               std::vector<DetectedSpan> spans);

}  // namespace tessary::masking
