#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "crash_reporting/crash_identity.hpp"

namespace tessary::crash_reporting {

struct CrashFrame {
  std::uintptr_t instruction_addr = 0;
  std::string function{};  // empty when the symbol is not known
  std::string module{};    // the file the code was loaded from
  bool in_app = false;     // the program's own code, not a library's
};

struct CrashException {
  std::string type{};
  std::string value{};
  std::string mechanism{};
  bool handled = true;
  std::vector<CrashFrame> frames{};  // innermost first
};

struct CrashUser {
  std::optional<std::string> id{};
  std::optional<std::string> email{};
  std::optional<std::string> username{};
  std::optional<std::string> ip_address{};
  json::Value data = json::Value::object();  // anything else the user record held
};

// One event as the report client holds it before it is written.
struct CrashEvent {
  std::string event_id{};  // 32 lower-case hex digits
  std::uint64_t timestamp_ms = 0;
  std::string level{};  // "fatal" or "error"
  std::optional<std::string> message{};
  std::optional<std::string> logentry_message{};
  std::optional<std::string> culprit{};
  std::optional<std::string> transaction{};
  std::vector<CrashException> exceptions{};
  std::vector<CrashFrame> stacktrace{};  // innermost first; message events
  CrashTags tags{};                      // at most one entry per key
  std::optional<CrashUser> user{};
  std::optional<std::string> server_name{};
  std::optional<json::Value> request{};
  std::vector<json::Value> breadcrumbs{};
};

// Every event leaves through this: the global tags and the device id where the event has no tag
// of that key, the user reduced to a valid person id (or removed), no server name, request or
// breadcrumbs, and every URL in the culprit, transaction, messages, exception values and tag
// values redacted; tag keys and values are then shown as one line each (controls escaped, as in
// the log) and cut to their bounds.
inline constexpr std::size_t kTagKeyMaxBytes = 64;
inline constexpr std::size_t kTagValueMaxBytes = 200;
void crash_before_send(CrashEvent& event, const CrashIdentity& identity);

// The client's breadcrumb hook: the program records no breadcrumbs, so every one is discarded.
std::optional<json::Value> crash_before_breadcrumb(json::Value breadcrumb);

// Sets `key` to `value`, in place when the event has the key already, else at the end.
void crash_event_tag(CrashEvent& event, std::string_view key, std::string_view value);

// The calling thread's stack from the caller of this function's caller outwards.
std::vector<CrashFrame> capture_stack();

// A fatal event for a panic with this message at this place.
CrashEvent panic_event(std::string_view message, const std::source_location& where);
// An error-level message event with these tags (a later duplicate key wins).
CrashEvent message_event(std::string_view message, const CrashTags& tags);

// What the client adds to every event it writes.
struct CrashClientInfo {
  std::string release;
  std::string environment;
  std::string server_name;
};
inline constexpr std::string_view kCrashEnvironment = "production";
inline constexpr std::string_view kCrashServerName = "tessary-desktop";

// The event as the JSON payload of the ingest protocol.
std::string crash_event_json(const CrashEvent& event, const CrashClientInfo& info);
// One envelope holding one event payload.
std::string crash_envelope(const CrashEvent& event, std::string_view payload, std::string_view dsn);

}  // namespace tessary::crash_reporting
