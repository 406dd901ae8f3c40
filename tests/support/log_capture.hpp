#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tessary::test {

// Installs a sink for as long as it lives and keeps every record as "LEVEL target message".
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), handle_(log::add_sink(sink_)) {}

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : log::Sink {
    void write(const log::Record& record) override {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(log::level_name(record.level)) + " " +
                      std::string(record.target) + " " + std::string(record.message));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  std::shared_ptr<Sink> sink_;
  log::SinkHandle handle_;
};

}  // namespace tessary::test
