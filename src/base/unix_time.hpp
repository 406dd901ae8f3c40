#pragma once

#include <cstdint>

namespace tessary {

// The wall clock as whole milliseconds since 1970-01-01 00:00 UTC; 0 for a time before 1970.
std::uint64_t unix_time_millis();

}  // namespace tessary
