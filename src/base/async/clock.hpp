#pragma once

#include <chrono>

namespace tessary::async {
namespace detail {
struct SleepHandler;
struct SleepAccess;
}  // namespace detail

// Source of time for every rule with a duration, so that tests can replace it with a
// ManualClock. The sleeping awaitables are in clock_sleep.hpp; this header stays free of Asio.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  // Monotonic time: for timeouts and intervals.
  virtual SteadyTime steady_now() const = 0;
  // Wall-clock time: for timestamps and dates; may jump.
  virtual SystemTime system_now() const = 0;

 private:
  friend struct detail::SleepAccess;
  // Completes `handler` once steady_now() reaches `deadline` (which is in the future when
  // called), honouring the handler's per-operation cancellation.
  virtual void start_sleep(SteadyTime deadline, detail::SleepHandler&& handler) = 0;
};

// The real clocks; sleeps use the coroutine's own executor's timers.
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override;
  SystemTime system_now() const override;

 private:
  void start_sleep(SteadyTime deadline, detail::SleepHandler&& handler) override;
};

// The process-wide SystemClock.
Clock& system_clock();

}  // namespace tessary::async
