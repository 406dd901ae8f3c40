// libFuzzer target: the first bytes choose how the rest, an event stream, is cut into chunks.
// The buffer gives the same events and keeps the same bytes whether the stream comes whole, in
// those cuts or byte by byte. The first line is also read as a Retry-After value, and the first
// bytes as a reconnect attempt and hint: the delay stays inside the back-off's bounds.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sse/reconnect_backoff.hpp"
#include "sse/retry_after.hpp"
#include "sse/sse_buffer.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;
using std::chrono::milliseconds;

// What one way of feeding a stream gave: the events in the order they came out, and the bytes
// still held once no more events were complete. Two ways agree only if both fields match.
struct Received {
  std::vector<sse::SseEvent> events;
  std::string rest;
};

// Takes events until the buffer has no complete one left. The result has three cases: an error
// fails the run, an empty optional ends the loop, and an event is moved to the end of the list.
void drain(sse::SseBuffer& buf, Received& into, std::string_view stream) {
  for (;;) {
    auto next = sse::sse_event_next(buf);
    if (!next) test::fuzz_fail("overflow below the limit", stream);
    if (!next->has_value()) return;
    into.events.push_back(std::move(**next));
  }
}

// Cuts of 1 to 64 bytes, drawn from `seed`; a cut of 1 everywhere when `seed` is zero.
Received receive(std::string_view stream, std::uint64_t seed) {
  Received got;
  auto buf = sse::sse_buffer_new();
  std::mt19937_64 cuts(seed);
  std::size_t at = 0;
  while (at < stream.size()) {
    // The remainder is 0 to 63, so a cut has at least one byte and the loop always moves forward.
    const std::size_t len = seed == 0 ? 1 : 1 + cuts() % 64;
    // The last cut shrinks to what is left: with 10 bytes remaining, a length of 40 takes 10.
    const std::size_t take = std::min(len, stream.size() - at);
    sse::sse_buffer_extend(buf, stream.substr(at, take));
    at += take;
    drain(buf, got, stream);
  }
  got.rest = std::string(buf.bytes());
  return got;
}

void check_cuts(std::string_view stream, std::uint64_t seed) {
  Received whole;
  auto buf = sse::sse_buffer_new();
  sse::sse_buffer_extend(buf, stream);
  drain(buf, whole, stream);
  whole.rest = std::string(buf.bytes());
  // Setting the low bit keeps the first seed from being zero, which would mean byte by byte; the
  // second pass asks for exactly that. Seeds 6 and 7 therefore give the same cuts.
  for (const std::uint64_t s : {seed | 1, std::uint64_t{0}}) {
    const Received cut = receive(stream, s);
    if (cut.events != whole.events) test::fuzz_fail("the events depend on the cuts", stream);
    if (cut.rest != whole.rest) test::fuzz_fail("the kept bytes depend on the cuts", stream);
  }
}

void check_retry_after(std::string_view value) {
  // The odd case of the name tests matching without regard to case. The later "1" catches a reader
  // that skips an unreadable first value and takes the next: the result 1 would not match the
  // digits of `value`.
  const std::vector<std::pair<std::string_view, std::string_view>> headers = {
      {"Content-Type", "text/plain"}, {"rETRY-aFTER", value}, {"Retry-After", "1"}};
  const auto secs = sse::retry_after_secs(headers);
  // No number is accepted for any value; only a number that was read is checked against the text.
  if (!secs) return;
  // Reduces the text to the form std::to_string gives: blanks at both ends, one plus sign and
  // leading zeros go, but the last digit stays. " +007" becomes "7" and "000" becomes "0".
  std::string_view digits = value;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
    digits.remove_prefix(1);
  }
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
    digits.remove_suffix(1);
  }
  if (digits.starts_with('+')) digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits != std::to_string(*secs))
    test::fuzz_fail("Retry-After read a number not written", value);
}

void check_backoff(std::uint64_t seed, std::uint32_t attempt, std::uint64_t hint_secs,
                   bool with_hint) {
  const auto hint = sse::backoff_hint_from_secs(with_hint ? std::optional<std::uint64_t>(hint_secs)
                                                          : std::nullopt);
  if (with_hint != hint.has_value()) test::fuzz_fail("the hint came and went", "");
  if (hint && *hint > sse::kBackoffHintCap) test::fuzz_fail("the hint passed its cap", "");
  // Seeded from the input, so a failing input draws the same delay again.
  std::mt19937_64 rng(seed);
  const milliseconds delay = sse::reconnect_backoff_delay(attempt, hint, rng);
  // The window doubles from 1000 ms, so attempt 3 gives 8000 ms unless the ceiling is lower. From
  // attempt 6 on the ceiling is used directly, which keeps the shift small for attempts up to 255.
  const milliseconds window =
      attempt >= 6 ? milliseconds(sse::kBackoffCeiling)
                   : std::min<milliseconds>(milliseconds(1000LL << attempt), sse::kBackoffCeiling);
  const milliseconds least = std::max(sse::kBackoffFloor, hint.value_or(milliseconds(0)));
  if (delay < least) test::fuzz_fail("the delay is below its floor or the hint", "");
  // A hint above the window raises the upper bound to itself, so the delay must then equal the
  // hint.
  if (delay > std::max(window, least)) test::fuzz_fail("the delay is past its window", "");
}

// Reads eight bytes with the first as the highest, so the caller must have at least eight.
std::uint64_t read_u64(const std::uint8_t* bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | bytes[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 8) return 0;
  const std::uint64_t seed = read_u64(bytes);
  const std::string_view stream(reinterpret_cast<const char*>(bytes + 8), size - 8);
  return test::fuzz_run([&] {
    check_cuts(stream, seed);
    // Without a line break the search gives npos, and substr then takes the whole stream.
    check_retry_after(stream.substr(0, stream.find_first_of("\r\n")));
    // The first input byte is the attempt, the low bit of the fifth says whether there is a hint,
    // and the last three of the eight are its seconds, up to 16777215.
    check_backoff(seed, static_cast<std::uint32_t>(seed >> 56), seed & 0xFFFFFF,
                  (seed & 0x1000000) != 0);
  });
}
