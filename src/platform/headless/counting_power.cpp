/*
 * Counts keep-awake calls under one mutex and wakes waiters after each, so that another thread can
 * wait for a given number of ends.
 */
#include "platform/headless/counting_power.hpp"

#include <pthread.h>

#include <chrono>

namespace tessary::platform {

void CountingPower::keep_awake_begin() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  const std::lock_guard lock(mutex_);
  ++begins_;
  names_.emplace_back(name);
  changed_.notify_all();
}

void CountingPower::keep_awake_end() {
  const std::lock_guard lock(mutex_);
  ++ends_;
  changed_.notify_all();
}

std::size_t CountingPower::begins() const {
  const std::lock_guard lock(mutex_);
  return begins_;
}

std::size_t CountingPower::ends() const {
  const std::lock_guard lock(mutex_);
  return ends_;
}

std::vector<std::string> CountingPower::begin_thread_names() const {
  const std::lock_guard lock(mutex_);
  return names_;
}

bool CountingPower::wait_for_ends(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting and after each wake-up, so ends already made count at
  // once and a spurious wake-up does not end the wait.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return ends_ >= count; });
}

}  // namespace tessary::platform
