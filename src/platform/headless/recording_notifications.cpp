/*
 * Records each notification, then either fails with the set text or prints it as a JSON line.
 */
#include "platform/headless/recording_notifications.hpp"

#include "base/json/writer.hpp"

namespace tessary::platform::headless {

std::expected<void, std::string> RecordingNotifications::show(std::string_view title,
                                                              std::string_view body) {
  {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(std::string(title), std::string(body));
    // The early return comes after recording but before printing, so a failed notice appears in
    // shown() and prints no line.
    if (failure_) return std::unexpected(*failure_);
  }
  if (print_) {
    std::string line = "{\"driver\":\"notice\",\"title\":";
    // write_string adds the surrounding quotes as well as the escapes, so the literals here leave
    // them out.
    json::write_string(line, title);
    line += ",\"body\":";
    json::write_string(line, body);
    line += '}';
    print_(line);
  }
  return {};
}

void RecordingNotifications::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<std::pair<std::string, std::string>> RecordingNotifications::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace tessary::platform::headless
