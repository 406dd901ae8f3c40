#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace tessary::log {

// Ordered from most to least severe; a filter at level L passes L and everything above it.
enum class Level { kError = 1, kWarn, kInfo, kDebug, kTrace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One log line as the sinks receive it. The views live only for the call.
struct Record {
  Level level;
  std::string_view target;  // the emitting module, e.g. "tessary::gateway"
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread, one record at a time per sink.
  virtual void write(const Record& record) = 0;
};

// Keeps a sink installed while it lives.
class SinkHandle {
 public:
  SinkHandle() = default;
  explicit SinkHandle(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  SinkHandle(SinkHandle&&) noexcept = default;
  SinkHandle& operator=(SinkHandle&& other) noexcept;
  ~SinkHandle();

 private:
  std::shared_ptr<Sink> sink_;
};

// Installs `sink` until the returned handle is destroyed.
[[nodiscard]] SinkHandle add_sink(std::shared_ptr<Sink> sink);

// Which records pass: `default_level` for every target, overridden per target prefix
// ("hyper" covers "hyper" and "hyper::client", not "hyperx"). The longest matching prefix wins.
struct Filter {
  Level default_level = Level::kInfo;
  std::vector<std::pair<std::string, Level>> targets;
};
void set_filter(Filter filter);
bool enabled(Level level, std::string_view target);

// Bounds for the texts of a record: a longer target or message reaches the sinks cut.
inline constexpr std::size_t kTargetMaxBytes = 128;
inline constexpr std::size_t kMessageMaxBytes = 8192;

// Appends `text` as it may appear on one line of a log or report, in at most `max_bytes` bytes
// (at least 64): tab, line feed and carriage return as \t \n \r; every other C0 control, DEL and
// each byte that is not part of well-formed UTF-8 as \xNN; the C1 controls, the line and
// paragraph separators and the bidirectional controls as \u{hex}; everything else as it is.
// A text that does not fit is cut at a character and ends in " [cut N bytes]" (N counted in
// the input).
void safe_text_append(std::string& out, std::string_view text, std::size_t max_bytes);
std::string safe_text(std::string_view text, std::size_t max_bytes);

// Hands a record to every sink when the filter passes it. Its target and message reach the
// sinks through safe_text (bounded by the limits above), so texts from outside the program can
// neither add lines to a log nor fill it with one call.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::kError, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::kWarn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::kInfo, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::kDebug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::kTrace, target, format, std::forward<Args>(args)...);
}

}  // namespace tessary::log
