#pragma once

#include <chrono>
#include <cstdint>

namespace tessary::sse {

// Whole seconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_time_secs(std::chrono::system_clock::time_point now);
std::uint64_t unix_time_secs();

}  // namespace tessary::sse
