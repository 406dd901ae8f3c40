#include "masking/spans/resolve.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/text/unicode.hpp"

namespace tessary::masking {

namespace {

bool is_country_kind(SpanKind kind) {
  return kind == SpanKind::national_id || kind == SpanKind::tax_number;
}

// The spans kept so far, pairwise free of overlaps. Non-empty ones are disjoint, so ordered by
// start they are ordered by end too; empty ones are kept apart by position.
class KeptSet {
 public:
  bool overlaps(std::uint64_t start, std::uint64_t end) const {
    if (start < end) {
      // The non-empty kept span that starts last before `end` has the largest end among those.
      auto it = spans_.lower_bound(end);
      if (it != spans_.begin() && std::prev(it)->second > start) return true;
      // An empty kept span at p overlaps when start < p < end.
      auto p = points_.upper_bound(start);
      return p != points_.end() && *p < end;
    }
    auto it = spans_.lower_bound(start);
    return it != spans_.begin() && std::prev(it)->second > start;
  }

  void insert(std::uint64_t start, std::uint64_t end) {
    if (start < end) {
      spans_.emplace(start, end);
    } else {
      points_.insert(start);
    }
  }

 private:
  std::map<std::uint64_t, std::uint64_t> spans_;
  std::multiset<std::uint64_t> points_;
};

}  // namespace

bool span_ranks_before(const DetectedSpan& a, const DetectedSpan& b) {
  if (a.length() != b.length()) return a.length() > b.length();
  if (a.certainty != b.certainty) return a.certainty > b.certainty;
  const bool a_country = is_country_kind(a.kind);
  if (a_country != is_country_kind(b.kind)) return !a_country;
  if (a.cued != b.cued) return a.cued;
  return a.start < b.start;
}

std::vector<DetectedSpan> resolve_overlaps(std::vector<DetectedSpan> spans) {
  std::stable_sort(spans.begin(), spans.end(), span_ranks_before);
  std::vector<DetectedSpan> kept;
  KeptSet index;
  for (DetectedSpan& span : spans) {
    if (index.overlaps(span.start, span.end)) continue;
    index.insert(span.start, span.end);
    kept.push_back(std::move(span));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const DetectedSpan& a, const DetectedSpan& b) { return a.start < b.start; });
  return kept;
}

std::vector<DetectedSpan> merge_adjacent_spans(std::string_view text,
                                               std::vector<DetectedSpan> spans) {
  std::vector<DetectedSpan> out;
  const auto only_space = [&](std::uint64_t from, std::uint64_t to) {
    const std::string_view gap = text.substr(from, to - from);
    std::size_t pos = 0;
    while (pos < gap.size()) {
      if (!text::is_white_space(text::utf8_decode_at(gap, pos))) return false;
    }
    return true;
  };
  for (DetectedSpan& span : spans) {
    if (!out.empty()) {
      DetectedSpan& last = out.back();
      if (last.kind == span.kind && last.canonical_text() == span.canonical_text() &&
          span.start >= last.end && only_space(last.end, span.start)) {
        last.end = span.end;
        last.text = std::string(text.substr(last.start, last.end - last.start));
        last.certainty = std::max(last.certainty, span.certainty);
        continue;
      }
    }
    out.push_back(std::move(span));
  }
  return out;
}

}  // namespace tessary::masking
