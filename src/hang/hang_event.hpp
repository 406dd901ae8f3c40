#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "webview_health/webview_health_log.hpp"

namespace tessary::hang {

// At most this many hang-area events of a process become crash reports.
inline constexpr std::uint64_t kHangEventsReported = 20;

// How many hang-area events this process has had.
std::atomic<std::uint64_t>& hang_event_count();

// Logs one hang-area event with "area" = "hang" before its fields, and sends it as a crash report
// while fewer than 20 came before it.
void hang_log_event(std::string_view name, const webview_health::HealthFields& fields);

}  // namespace tessary::hang
