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

  // The stretches of [start, end) that no kept span covers, in order. A kept empty span inside
  // cuts it in two.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> uncovered(std::uint64_t start,
                                                                 std::uint64_t end) const {
    std::vector<std::uint64_t> cuts;  // covered stretches as (from, to) pairs, in order
    auto it = spans_.lower_bound(start);
    if (it != spans_.begin() && std::prev(it)->second > start) --it;
    for (; it != spans_.end() && it->first < end; ++it) {
      if (it->second <= start) continue;
      cuts.push_back(std::max(it->first, start));
      cuts.push_back(std::min(it->second, end));
    }
    for (auto p = points_.upper_bound(start); p != points_.end() && *p < end; ++p) {
      const auto at = std::lower_bound(cuts.begin(), cuts.end(), *p);
      // Inside a covered stretch (odd position) the point changes nothing.
      if ((at - cuts.begin()) % 2 == 0) cuts.insert(at, {*p, *p});
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t from = start;
    for (std::size_t i = 0; i < cuts.size(); i += 2) {
      if (cuts[i] > from) out.emplace_back(from, cuts[i]);
      from = std::max(from, cuts[i + 1]);
    }
    if (from < end) out.emplace_back(from, end);
    return out;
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

std::vector<DetectedSpan> resolve_overlaps_keeping_remainders(std::string_view text,
                                                              std::vector<DetectedSpan> spans) {
  const auto alphanumeric = [](char32_t c) {
    return text::is_alphabetic(c) || text::is_numeric(c);
  };
  // [from, to) without its leading and trailing characters that are neither letters nor digits.
  const auto trimmed = [&](std::uint64_t from, std::uint64_t to) {
    std::uint64_t first = to;
    std::uint64_t last = from;
    for (std::size_t pos = from; pos < to;) {
      const std::size_t at = pos;
      if (alphanumeric(text::utf8_decode_at(text, pos))) {
        first = std::min<std::uint64_t>(first, at);
        last = pos;
      }
    }
    return std::pair{first, last};
  };
  // Rank order, then arrival: a remainder arrives after every span it came from.
  struct Entry {
    DetectedSpan span;
    std::size_t arrival;
  };
  const auto after = [](const Entry& a, const Entry& b) {
    if (span_ranks_before(a.span, b.span)) return false;
    if (span_ranks_before(b.span, a.span)) return true;
    return a.arrival > b.arrival;
  };
  std::vector<Entry> queue;  // a heap whose front ranks first
  std::size_t arrivals = 0;
  for (DetectedSpan& span : spans) queue.push_back({std::move(span), arrivals++});
  std::make_heap(queue.begin(), queue.end(), after);

  std::vector<DetectedSpan> kept;
  KeptSet index;
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), after);
    Entry entry = std::move(queue.back());
    queue.pop_back();
    DetectedSpan& span = entry.span;
    if (!index.overlaps(span.start, span.end)) {
      index.insert(span.start, span.end);
      kept.push_back(std::move(span));
      continue;
    }
    for (const auto& [from, to] : index.uncovered(span.start, span.end)) {
      const auto [start, end] = trimmed(from, to);
      if (start >= end) continue;
      DetectedSpan rest = span;
      rest.start = start;
      rest.end = end;
      rest.text = std::string(text.substr(start, end - start));
      queue.push_back({std::move(rest), arrivals++});
      std::push_heap(queue.begin(), queue.end(), after);
    }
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
