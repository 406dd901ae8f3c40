#pragma once

#include <chrono>
#include <cstdint>

namespace tessary {

// Whole milliseconds since 1970-01-01T00:00:00Z of a wall-clock time, cut (not rounded); 0 for a
// time before 1970. Never fails, takes no lock.
std::uint64_t unix_time_millis(std::chrono::system_clock::time_point time);

// The same of the system's wall clock now.
std::uint64_t unix_time_millis();

// Whole seconds since 1970-01-01T00:00:00Z of a wall-clock time, cut; 0 for a time before 1970.
std::uint64_t unix_time_secs(std::chrono::system_clock::time_point time);

// The same of the system's wall clock now.
std::uint64_t unix_time_secs();

}  // namespace tessary
