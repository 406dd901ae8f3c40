#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/async/clock.hpp"

namespace tessary::async {
namespace detail {
class ManualClockCore;
}

// Test clock: time moves only when the test says so. Thread-safe: a test thread may advance
// it while workers sleep on it.
//
// Woken sleeps are posted to their coroutines' executors in deadline order (equal deadlines in
// the order the sleeps started) before advance() returns. To let them run:
//  - io_context run by the test thread: run_until_idle(io) (run_until_idle.hpp);
//  - io_context run by other threads (a Runtime): wait_woken().
class ManualClock final : public Clock {
 public:
  // Starts at a fixed, non-zero steady time and at 2025-01-01T00:00:00Z.
  ManualClock();
  ManualClock(SteadyTime steady_start, SystemTime system_start);
  // Sleeps still pending are resumed with operation_aborted.
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;

  // Moves both clocks forward by `duration` (negative counts as zero) and wakes every sleep
  // whose deadline is now reached. Returns how many were woken.
  std::size_t advance(Duration duration);

  // Same, in steps: time moves to each deadline within reach in turn, the sleeps due then are
  // woken and `settle` runs (e.g. [&] { run_until_idle(io); }) so that they see that time and
  // can start new sleeps, which fire too if they fall within `duration`. Ends at the full
  // duration. Returns how many sleeps were woken in all.
  std::size_t advance(Duration duration, const std::function<void()>& settle);

  // Sets the wall clock only; steady time and sleeps are unaffected.
  void set_system(SystemTime time);

  // Sleeps waiting for their deadline.
  std::size_t pending_sleeps() const;

  // Blocks until every coroutine this clock has woken so far has run up to its next suspension
  // point. Only when other threads run their executors; on the thread that runs them it would
  // wait forever.
  void wait_woken() const;

 private:
  void start_sleep(SteadyTime deadline, detail::SleepHandler&& handler) override;

  std::shared_ptr<detail::ManualClockCore> core_;
};

}  // namespace tessary::async
