/*
 * Reads real time from the standard clocks and runs each sleep as an Asio steady_timer on the
 * sleeping coroutine's executor.
 */
#include "base/async/clock.hpp"

#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async/detail/sleep_handler.hpp"

namespace tessary::async {

Clock::SteadyTime SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

Clock::SystemTime SystemClock::system_now() const { return std::chrono::system_clock::now(); }

void SystemClock::start_sleep(SteadyTime deadline, detail::SleepHandler&& handler) {
  auto& pending = handler.pending;
  // Shared so that the completion lambda can own the timer: a local one would be destroyed on
  // return, which cancels its wait.
  auto timer = std::make_shared<boost::asio::steady_timer>(pending.executor, deadline);
  // The timer takes over the coroutine's cancellation slot; cancelling removes the timer wait.
  auto slot = boost::asio::get_associated_cancellation_slot(pending.handler);
  timer->async_wait(boost::asio::bind_cancellation_slot(
      slot,
      boost::asio::bind_executor(pending.executor, [timer, handler = std::move(pending.handler)](
                                                       boost::system::error_code error) mutable {
        // The error goes on unchanged: none at the deadline, operation_aborted after a
        // cancellation.
        std::move(handler)(error);
      })));
}

Clock& system_clock() {
  // Built on first use, which the language makes thread-safe.
  static SystemClock clock;
  return clock;
}

}  // namespace tessary::async
