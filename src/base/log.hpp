#pragma once

#include <chrono>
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

// Hands a record to every sink when the filter passes it.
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
