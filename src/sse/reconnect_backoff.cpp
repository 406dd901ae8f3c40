/*
 * Turns an attempt number and an optional server hint into a random wait. The overload without a
 * generator passes in the thread's own one, so both share the same arithmetic.
 */
#include "sse/reconnect_backoff.hpp"

#include <algorithm>

namespace tessary::sse {

namespace {

std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return rng;
}

}  // namespace

std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t attempt,
                                                  std::optional<std::chrono::milliseconds> hint,
                                                  std::mt19937_64& rng) {
  using std::chrono::milliseconds;
  // The shift count stops at 16 because shifting a 64-bit value by 64 or more is undefined. 2^16 s
  // is already far above the ceiling: attempt 3 gives 8 s, attempt 6 gives 64 s cut to 60 s.
  const std::chrono::seconds ceiling =
      std::min(std::chrono::seconds(std::uint64_t{1} << std::min<std::uint32_t>(attempt, 16)),
               kBackoffCeiling);
  std::uniform_int_distribution<std::int64_t> pick(0, milliseconds(ceiling).count());
  milliseconds delay = std::max(milliseconds(pick(rng)), kBackoffFloor);
  if (hint) delay = std::max(delay, std::min(*hint, milliseconds(kBackoffHintCap)));
  return delay;
}

std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t attempt,
                                                  std::optional<std::chrono::milliseconds> hint) {
  return reconnect_backoff_delay(attempt, hint, thread_generator());
}

std::optional<std::chrono::milliseconds> backoff_hint_from_secs(std::optional<std::uint64_t> secs) {
  if (!secs) return std::nullopt;
  const auto cap = static_cast<std::uint64_t>(kBackoffHintCap.count());
  // The minimum is taken while both sides are unsigned, so the cast to a signed count cannot
  // overflow.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*secs, cap)));
}

}  // namespace tessary::sse
