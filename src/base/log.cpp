#include "base/log.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace tessary::log {
namespace {

struct Registry {
  std::shared_mutex mutex;
  Filter filter;
  // Replaced as a whole on change, so writers iterate a snapshot without holding the lock.
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks =
      std::make_shared<std::vector<std::shared_ptr<Sink>>>();
  // Serialises calls into sinks so each sink sees one record at a time.
  std::mutex write_mutex;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: logging may run during exit
  return *r;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*r.sinks);
  std::erase(*next, sink);
  r.sinks = std::move(next);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "?";
}

SinkHandle& SinkHandle::operator=(SinkHandle&& other) noexcept {
  if (this != &other) {
    if (sink_) remove_sink(sink_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

SinkHandle::~SinkHandle() {
  if (sink_) remove_sink(sink_);
}

SinkHandle add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  {
    std::unique_lock lock(r.mutex);
    auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*r.sinks);
    next->push_back(sink);
    r.sinks = std::move(next);
  }
  return SinkHandle(std::move(sink));
}

void set_filter(Filter filter) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  Level limit = r.filter.default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, prefix_level] : r.filter.targets) {
    if (target_matches(target, prefix) && (!matched || prefix.size() > best)) {
      matched = true;
      best = prefix.size();
      limit = prefix_level;
    }
  }
  return level <= limit;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& r = registry();
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks;
  {
    std::shared_lock lock(r.mutex);
    sinks = r.sinks;
  }
  if (sinks->empty()) return;
  const Record record{level, target, message, std::chrono::system_clock::now()};
  std::lock_guard lock(r.write_mutex);
  for (const auto& sink : *sinks) sink->write(record);
}

}  // namespace tessary::log
