#pragma once

#include <utility>

#include <boost/system/error_code.hpp>

#include "base/async/clock.hpp"
#include "base/async/detail/pending.hpp"

namespace tessary::async::detail {

// A coroutine suspended in sleep_until(), as a Clock receives it.
struct SleepHandler {
  Pending<void(boost::system::error_code)> pending;
};

struct SleepAccess {
  static void start_sleep(Clock& clock, Clock::SteadyTime deadline, SleepHandler&& handler) {
    clock.start_sleep(deadline, std::move(handler));
  }
};

}  // namespace tessary::async::detail
