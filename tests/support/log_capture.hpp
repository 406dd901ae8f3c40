#pragma once

// Test-only: the log lines written while a capture lives, as "LEVEL target: message".

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tessary::test {

// Records the lines of `targets` (compared exactly), or of every target when none is named,
// while it lives. Thread-safe.
class LogCapture {
 public:
  LogCapture() : LogCapture(std::vector<std::string>{}) {}
  explicit LogCapture(std::vector<std::string> targets)
      : sink_(std::make_shared<Sink>(std::move(targets))), handle_(log::add_sink(sink_)) {}

  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  class Sink : public log::Sink {
   public:
    explicit Sink(std::vector<std::string> targets) : targets_(std::move(targets)) {}
    void write(const log::Record& record) override {
      if (!targets_.empty() && std::ranges::find(targets_, record.target) == targets_.end()) {
        return;
      }
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(record.level)) + " " +
                       std::string(record.target) + ": " + std::string(record.message));
    }
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   private:
    const std::vector<std::string> targets_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
  log::SinkHandle handle_;
};

}  // namespace tessary::test
