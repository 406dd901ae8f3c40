#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/power.hpp"

namespace tessary::platform {

// The headless build's power port: nothing to keep awake, so it only counts the calls and
// records the name of the thread that made each begin.
class CountingPower final : public PowerPort {
 public:
  void keep_awake_begin() override;
  void keep_awake_end() override;

  std::size_t begins() const;
  std::size_t ends() const;
  std::vector<std::string> begin_thread_names() const;
  // Blocks until at least `count` ends were made; false when `timeout_ms` passes first.
  bool wait_for_ends(std::size_t count, int timeout_ms) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t begins_ = 0;
  std::size_t ends_ = 0;
  std::vector<std::string> names_;
};

}  // namespace tessary::platform
