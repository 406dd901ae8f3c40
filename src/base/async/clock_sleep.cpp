#include "base/async/clock_sleep.hpp"

#include <utility>

#include <boost/system/error_code.hpp>

#include "base/async/detail/pending.hpp"
#include "base/async/detail/sleep_handler.hpp"

namespace tessary::async {

boost::asio::awaitable<void> sleep_until(Clock& clock, Clock::SteadyTime deadline) {
  if (clock.steady_now() >= deadline) co_return;
  using Signature = void(boost::system::error_code);
  auto start = [&clock, deadline](detail::Pending<Signature> pending) {
    detail::SleepAccess::start_sleep(clock, deadline, detail::SleepHandler{std::move(pending)});
  };
  co_await detail::suspend<Signature>(std::move(start));
}

boost::asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration duration) {
  const Clock::SteadyTime now = clock.steady_now();
  const Clock::SteadyTime deadline =
      duration > Clock::SteadyTime::max() - now ? Clock::SteadyTime::max() : now + duration;
  co_await sleep_until(clock, deadline);
}

}  // namespace tessary::async
