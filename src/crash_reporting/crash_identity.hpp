#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::crash_reporting {

using CrashTags = std::vector<std::pair<std::string, std::string>>;

// What every crash report says about where it comes from.
struct CrashIdentity {
  CrashTags tags;                        // the global tags, at most one entry per key
  std::optional<std::string> human_id;   // "hum_" + 32 lower-case hex digits
  std::optional<std::string> device_id;  // 8-4-4-4-12 lower-case hex digits
};

// The process-wide identity, copied under its read lock.
CrashIdentity crash_identity();

// Removes every tag with this key (the others keep their order) and appends (key, value).
void crash_tag_set(std::string_view key, std::string_view value);
// Stores the device id when one is given; nothing happens for none.
void crash_device_id_set(std::optional<std::string> device_id);
// Sets or clears the signed-in person's id (already checked with human_id_valid).
void crash_human_id_set(std::optional<std::string> human_id);

// "dev_" + 32 hex digits (either case), exactly 36 characters, as lower-case 8-4-4-4-12 with
// hyphens; none for anything else.
std::optional<std::string> device_id_to_uuid(std::string_view text);
// Exactly 36 characters: "hum_" + 32 of '0'-'9' and 'a'-'f'.
bool human_id_valid(std::string_view text);

// The operating system's version for the "os_version" tag; none where it cannot be read (always
// here: the reported platform is not the one this build runs on).
std::optional<std::string> os_version_text();
// The web-view runtime's version, read once; "unknown" when it cannot be read.
const std::string& webview_version_text();

// Offers a device id: the first offer in the life of the process is kept for good. Returns the
// kept value, whatever was offered.
std::string elected_device_id_offer(std::string candidate);
// The kept value, or none before the first offer.
std::optional<std::string> elected_device_id();

}  // namespace tessary::crash_reporting
