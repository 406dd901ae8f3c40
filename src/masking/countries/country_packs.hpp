#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "masking/pattern/pattern.hpp"
#include "masking/spans/span.hpp"
#include "masking/turkish/cue_near.hpp"

namespace tessary::masking {

// A checksum or shape test over the matched text; the clock gives today's date to the two that
// need it.
using CountryCheck = bool (*)(std::string_view text, const async::Clock& clock);

struct CountryDetector {
  Pattern pattern;
  std::span<const std::string_view> cues;
  std::string_view id;
  CountryCheck checksum = nullptr;
  CountryCheck alternative_shape = nullptr;
  SpanKind kind = SpanKind::national_id;
};

// The 17 packs ("australia" ... "us") flattened into the 37 detectors, with every "\b" of a
// pattern made ASCII-only ("(?-u:\b)") where that compiles.
std::vector<CountryDetector> country_packs_build();

// The list built once per process, shared read-only.
const std::vector<CountryDetector>& country_detectors();

// Runs every detector over the text, appending spans in list order, each detector's in match
// order: validated when the checksum holds; a failed checksum keeps only cued matches (weak);
// a detector without a checksum reports strong when cued, else weak; a shape without a valid
// check is strong when cued, else weak. Cue words are read from `cues`, the subject's own text
// unless it is a masked text.
std::expected<void, DetectError> country_pass(const Subject& subject, const async::Clock& clock,
                                              std::vector<DetectedSpan>& out,
                                              const CueSource& cues);
std::expected<void, DetectError> country_pass(const Subject& subject, const async::Clock& clock,
                                              std::vector<DetectedSpan>& out);

}  // namespace tessary::masking
