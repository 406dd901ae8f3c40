/*
 * Builds sleeping awaitables and Waits on top of a Clock. Durations are turned into deadlines
 * first, and a deadline already reached completes without start_sleep(), which expects one in the
 * future.
 */
#include "base/async/clock_sleep.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/system/error_code.hpp>

#include "base/async/detail/pending.hpp"
#include "base/async/detail/sleep_handler.hpp"
#include "base/async/wait_any.hpp"

namespace tessary::async {

boost::asio::awaitable<void> sleep_until(Clock& clock, Clock::SteadyTime deadline) {
  if (clock.steady_now() >= deadline) co_return;
  using Signature = void(boost::system::error_code);
  auto start = [&clock, deadline](detail::Pending<Signature> pending) {
    detail::SleepAccess::start_sleep(clock, deadline, detail::SleepHandler{std::move(pending)});
  };
  co_await detail::suspend<Signature>(std::move(start));
}

namespace {

Clock::SteadyTime deadline_after(const Clock& clock, Clock::Duration duration) {
  const Clock::SteadyTime now = clock.steady_now();
  // Compares before adding, so the sum cannot overflow: 10 ticks short of the maximum, a duration
  // of 25 gives the maximum and one of 10 gives now + 10.
  return duration > Clock::SteadyTime::max() - now ? Clock::SteadyTime::max() : now + duration;
}

}  // namespace

// The deadline is computed when the awaitable starts running, whereas when_elapsed() fixes it at
// the call.
boost::asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration duration) {
  co_await sleep_until(clock, deadline_after(clock, duration));
}

Wait when_reached(Clock& clock, Clock::SteadyTime deadline) {
  // The Wait points at the clock without owning it (an aliasing pointer to no owner), and
  // carries the deadline's tick count as its argument: making one allocates nothing.
  std::shared_ptr<void> unowned(std::shared_ptr<void>(), &clock);
  // The cast is undone below, so a negative tick count survives the trip through the unsigned
  // argument.
  const auto ticks = static_cast<std::uint64_t>(deadline.time_since_epoch().count());
  return Wait(
      std::move(unowned), ticks,
      [](const std::shared_ptr<void>& core, std::uint64_t arg,
         detail::Pending<Wait::Signature> pending) {
        Clock& clock = *static_cast<Clock*>(core.get());
        const Clock::SteadyTime deadline{Clock::Duration(static_cast<Clock::Duration::rep>(arg))};
        // Tested when the wait starts, as time may have passed since the Wait was made. The clock
        // must still exist then.
        if (clock.steady_now() >= deadline) {
          detail::resume(std::move(pending), boost::system::error_code{});
          return;
        }
        detail::SleepAccess::start_sleep(clock, deadline, detail::SleepHandler{std::move(pending)});
      });
}

Wait when_elapsed(Clock& clock, Clock::Duration duration) {
  return when_reached(clock, deadline_after(clock, duration));
}

}  // namespace tessary::async
