#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "masking/pattern/detect_error.hpp"

namespace tessary::masking {

// A text checked once to be UTF-8, so that searches skip PCRE2's own check (which would look at
// the whole rest of the text on every find).
class Subject {
 public:
  static std::optional<Subject> make(std::string_view text);
  std::string_view text() const { return text_; }

 private:
  explicit Subject(std::string_view text) : text_(text) {}
  std::string_view text_;
};

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  // Capture group 1, when the pattern has one and it took part in the match.
  std::optional<std::pair<std::size_t, std::size_t>> group1;
};

// The match limit of one find: base + per_byte * (bytes from the start offset to the end).
// PCRE2 counts its work over every start position it tries, so the limit grows with the text.
struct MatchLimits {
  std::uint32_t base = 1'000'000;
  std::uint32_t per_byte = 64;
};

// A pattern of the written dialect, translated (translate.hpp) and compiled with PCRE2 (UTF, UCP,
// JIT). Read-only after construction, so one instance serves every thread; the search scratch
// (match data, JIT stack) is per thread.
class Pattern {
 public:
  // Translates and compiles; a pattern that does not panics with its id (fixed patterns are
  // programming errors when they fail).
  static Pattern compile_or_panic(std::string id, std::string source);
  // Same, answering the failure as a message.
  static std::expected<Pattern, std::string> try_compile(std::string id, std::string source);

  const std::string& id() const { return id_; }
  // The pattern as written, and its PCRE2 form.
  const std::string& source() const { return source_; }
  const std::string& compiled() const { return compiled_; }

  // Every match, leftmost-first, non-overlapping, left to right; each search resumes at the end
  // of the previous match. A limit hit is an error, never "no match".
  std::expected<std::vector<Match>, DetectError> find_all(const Subject& subject,
                                                          MatchLimits limits = {}) const;

  // The first match that starts at or after `from` (a character boundary).
  std::expected<std::optional<Match>, DetectError> find_at(const Subject& subject, std::size_t from,
                                                           MatchLimits limits = {}) const;

 private:
  struct Code;
  Pattern(std::string id, std::string source, std::string compiled, std::shared_ptr<Code> code);

  std::string id_;
  std::string source_;
  std::string compiled_;
  std::shared_ptr<Code> code_;
};

// How many patterns this process has compiled so far.
std::uint64_t pattern_compile_count();

}  // namespace tessary::masking
