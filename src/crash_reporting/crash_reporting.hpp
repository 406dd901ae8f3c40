#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "crash_reporting/crash_identity.hpp"

namespace tessary::crash_reporting {

// How long a panic waits for its report, and a clean exit for what is still held.
inline constexpr std::chrono::seconds kCrashDeliveryWait{2};

struct CrashReportingOptions {
  std::string dsn{};
  // Test-only trust anchors; the system roots otherwise.
  std::string ca_pem{};
  std::string ca_file{};
};

// Starts the process's crash reporting: the global tags "os" and "arch", the client, and the panic
// and terminate hooks. Once per process. A DSN that does not parse starts nothing (no tags, no
// hooks) and returns false; every operation below then sends nothing.
bool crash_reporting_start(CrashReportingOptions options);
bool crash_reporting_active();

// One error-level message event with these tags on top of the global ones (a later duplicate
// key wins), for this event only.
void crash_event_send(std::string_view message, const CrashTags& tags);
// Waits at most `timeout` for the events held to be sent; at once when reporting is not active.
void crash_flush(std::chrono::milliseconds timeout);

}  // namespace tessary::crash_reporting
