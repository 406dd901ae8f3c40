#pragma once

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/blocking.hpp"
#include "base/exception_text.hpp"

namespace tessary::async {

namespace detail {

template <bool Long, typename F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> blocking_on_lane(F f) {
  std::exception_ptr failed;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      if constexpr (Long) {
        co_await run_long_blocking(std::move(f));
      } else {
        co_await run_blocking(std::move(f));
      }
      co_return std::expected<void, std::string>{};
    } else if constexpr (Long) {
      co_return co_await run_long_blocking(std::move(f));
    } else {
      co_return co_await run_blocking(std::move(f));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  co_return std::unexpected(exception_text(failed));
}

}  // namespace detail

// Runs a blocking step on the runtime's blocking pool, mapping its abnormal end (the step
// threw, or the pool withdrew it) to its text.
template <typename F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> blocking_step(F f) {
  co_return co_await detail::blocking_on_lane<false>(std::move(f));
}

// The same on the lane for long work: a step that copies a whole document, so that copies of
// large documents cannot hold the threads that reads of cached ranges need.
template <typename F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> long_blocking_step(
    F f) {
  co_return co_await detail::blocking_on_lane<true>(std::move(f));
}

}  // namespace tessary::async
