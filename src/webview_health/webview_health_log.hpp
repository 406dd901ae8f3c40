#pragma once

#include <string_view>

#include "crash_reporting/crash_identity.hpp"

namespace tessary::webview_health {

using HealthFields = crash_reporting::CrashTags;

inline constexpr std::string_view kHealthLogTarget = "app_lib::webview_health";

// "webview health: <message> k=v k=v" (a note without fields ends in a space).
std::string health_note_line(std::string_view message, const HealthFields& fields);
// The tags of the note's crash report: "area" = "webview_health" first, then the fields in
// order, a field whose key is a tag already replacing that tag's value.
crash_reporting::CrashTags health_note_tags(const HealthFields& fields);

// Writes the note's Warn line under "app_lib::webview_health" and, when `report` is true and
// crash reporting is active, sends it as an error-level crash report with the note's tags.
void webview_health_log(std::string_view message, const HealthFields& fields, bool report);

}  // namespace tessary::webview_health
