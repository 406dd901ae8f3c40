#pragma once

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/blocking.hpp"
#include "base/exception_text.hpp"

namespace tessary::doc_cache {

// Runs a blocking step on the runtime's blocking pool, mapping its abnormal end (the step
// threw, or the pool withdrew it) to its text.
template <typename F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> blocking(F f) {
  std::exception_ptr failed;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      co_await async::run_blocking(std::move(f));
      co_return std::expected<void, std::string>{};
    } else {
      co_return co_await async::run_blocking(std::move(f));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  co_return std::unexpected(exception_text(failed));
}

}  // namespace tessary::doc_cache
