#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace tessary::sse {

inline constexpr std::chrono::milliseconds kBackoffFloor{500};
inline constexpr std::chrono::seconds kBackoffCeiling{60};
// A server's hint is honoured up to this long.
inline constexpr std::chrono::seconds kBackoffHintCap{300};

// Full-jitter delay before reconnect number `attempt` (0 for the first): uniform in
// [0, min(2^attempt s, 60 s)], at least 500 ms, and at least the server's hint capped at 300 s.
std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t attempt,
                                                  std::optional<std::chrono::milliseconds> hint,
                                                  std::mt19937_64& rng);
// The same with this thread's generator, seeded from std::random_device.
std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t attempt,
                                                  std::optional<std::chrono::milliseconds> hint);

// A Retry-After value as a hint; values past the hint cap become the cap, so no conversion
// overflows.
std::optional<std::chrono::milliseconds> backoff_hint_from_secs(std::optional<std::uint64_t> secs);

}  // namespace tessary::sse
