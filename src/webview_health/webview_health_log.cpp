/*
 * Turns one health note into a Warn log line and, when asked to and crash reporting is active,
 * into a crash event whose tags come from the same fields.
 */
#include "webview_health/webview_health_log.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "crash_reporting/crash_reporting.hpp"

namespace tessary::webview_health {

std::string health_note_line(std::string_view message, const HealthFields& fields) {
  std::string line = "webview health: ";
  line += message;
  line += ' ';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ' ';
    line += fields[i].first;
    line += '=';
    line += fields[i].second;
  }
  return line;
}

// A field with a key already present replaces the earlier value, the preset "area" included,
// whereas the log line prints each repeat.
crash_reporting::CrashTags health_note_tags(const HealthFields& fields) {
  crash_reporting::CrashTags tags = {{"area", "webview_health"}};
  for (const auto& [key, value] : fields) {
    auto it = std::ranges::find(tags, key, &crash_reporting::CrashTags::value_type::first);
    if (it != tags.end()) {
      it->second = value;
    } else {
      tags.emplace_back(key, value);
    }
  }
  return tags;
}

void webview_health_log(std::string_view message, const HealthFields& fields, bool report) {
  if (log::enabled(log::Level::kWarn, kHealthLogTarget)) {
    log::write(log::Level::kWarn, kHealthLogTarget, health_note_line(message, fields));
  }
  // Does not depend on the log level: a note whose line is filtered out can still be reported.
  if (report && crash_reporting::crash_reporting_active()) {
    crash_reporting::crash_event_send(message, health_note_tags(fields));
  }
}

}  // namespace tessary::webview_health
