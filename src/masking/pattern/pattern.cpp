/*
 * Turns patterns of the written dialect into PCRE2 programs and searches checked UTF-8 text with
 * them. try_compile translates first and hands PCRE2 only the translated form; compile_or_panic
 * wraps it for patterns that must not fail. find_at runs one search with the calling thread's
 * scratch, and find_all repeats it, moving the start offset past each match. Searches skip PCRE2's
 * UTF check, which is why they take a Subject, whose make has already validated the text.
 */
#include "masking/pattern/pattern.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>

// Must come before pcre2.h, which uses it to map its generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/panic.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "masking/pattern/translate.hpp"

namespace tessary::masking {

namespace {

std::atomic<std::uint64_t> compile_count{0};

// Room for the whole match and 63 groups. When more groups are captured than fit, pcre2_match
// returns 0, which find_at takes as a match.
constexpr std::uint32_t kOvectorPairs = 64;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int len = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (len < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(len));
}

// Search scratch of one thread, shared by every pattern.
struct Scratch {
  pcre2_match_data* data = pcre2_match_data_create(kOvectorPairs, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);

  Scratch() {
    if (data == nullptr || context == nullptr || stack == nullptr) {
      panic("out of memory for the pattern engine's search scratch");
    }
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~Scratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
  // Built at the thread's first search and freed when the thread ends, so searches need no lock.
  thread_local Scratch per_thread;
  return per_thread;
}

}  // namespace

std::string DetectError::to_string() const {
  if (pattern.empty()) return message;
  return fmt::format("pattern {}: {}", pattern, message);
}

std::optional<Subject> Subject::make(std::string_view text) {
  if (!text::utf8_validate(text)) return std::nullopt;
  return Subject(text);
}

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string id, std::string source, std::string compiled,
                 std::shared_ptr<Code> code)
    : id_(std::move(id)),
      source_(std::move(source)),
      compiled_(std::move(compiled)),
      code_(std::move(code)) {}

std::expected<Pattern, std::string> Pattern::try_compile(std::string id, std::string source) {
  auto translated = translate_pattern(source);
  if (!translated)
    return std::unexpected(fmt::format("does not translate: {}", translated.error()));
  int error = 0;
  // The offset counts bytes of the translated form, not of the source as written.
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &error, &offset, nullptr);
  if (code == nullptr) {
    return std::unexpected(
        fmt::format("does not compile: {} at offset {}", pcre2_message(error), offset));
  }
  auto owned = std::make_shared<Code>();
  owned->code = code;
  compile_count.fetch_add(1, std::memory_order_relaxed);
  // Without JIT (a platform that lacks it) the interpreter serves, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Pattern(std::move(id), std::move(source), std::move(*translated), std::move(owned));
}

Pattern Pattern::compile_or_panic(std::string id, std::string source) {
  // id is copied, not moved, as the panic message still needs it.
  auto pattern = try_compile(id, std::move(source));
  if (!pattern) panic(fmt::format("pattern {} {}", id, pattern.error()));
  return std::move(*pattern);
}

std::expected<std::optional<Match>, DetectError> Pattern::find_at(const Subject& subject,
                                                                  std::size_t from,
                                                                  MatchLimits limits) const {
  const std::string_view text = subject.text();
  Scratch& s = scratch();
  // from must not exceed the text's size, or the subtraction wraps. By default 1,000 bytes from
  // offset 0 give 1,000,000 + 64 * 1,000 = 1,064,000. The sum is 64-bit and is then capped to the
  // 32 bits PCRE2 takes.
  const std::uint64_t limit =
      limits.base + static_cast<std::uint64_t>(limits.per_byte) * (text.size() - from);
  pcre2_set_match_limit(s.context,
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX)));
  // The whole text is passed with a start offset, not cut at from, so lookbehinds see what comes
  // before.
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             from, PCRE2_NO_UTF_CHECK, s.data, s.context);
  // NOMATCH is negative too, so it must be told apart before the error test.
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) return std::unexpected(DetectError{id_, pcre2_message(rc)});
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  Match m;
  m.start = ov[0];
  m.end = ov[1];
  // rc is one more than the highest group set, so 1 means no group. (a)|(b) on b gives 3 with
  // group 1 unset.
  if ((rc == 0 || rc >= 2) && ov[2] != PCRE2_UNSET) m.group1 = std::pair{ov[2], ov[3]};
  return m;
}

std::expected<std::vector<Match>, DetectError> Pattern::find_all(const Subject& subject,
                                                                 MatchLimits limits) const {
  std::vector<Match> matches;
  const std::string_view text = subject.text();
  std::size_t from = 0;
  // An offset equal to the size is still searched, since an empty match can sit there: a* on "ba"
  // gives 0-0, 1-2 and 2-2.
  while (from <= text.size()) {
    auto found = find_at(subject, from, limits);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) break;
    const Match& m = **found;
    if (m.end > m.start) {
      from = m.end;
    } else {
      // An empty match: the next search starts one character further on.
      if (m.end >= text.size()) {
        matches.push_back(m);
        break;
      }
      from = m.end;
      text::utf8_decode_at(text, from);
    }
    matches.push_back(m);
  }
  return matches;
}

std::uint64_t pattern_compile_count() { return compile_count.load(std::memory_order_relaxed); }

}  // namespace tessary::masking
