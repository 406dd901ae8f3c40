#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/pending.hpp"

namespace tessary::async {

// One wait on a primitive of this library, not yet started: Notify::when_notified_after(),
// CancelReceiver::when_cancelled(), Deadline::when_reached(). It starts when wait_any() (or
// async_wait()) starts it, and completes with an error code rather than an exception:
// operation_aborted when it is cancelled or its primitive goes away. It keeps its primitive's
// state alive, like the awaitable forms do.
class Wait {
 public:
  using Signature = void(boost::system::error_code);
  using Start = void (*)(const std::shared_ptr<void>& core, std::uint64_t arg,
                         detail::Pending<Signature> pending);

  Wait(std::shared_ptr<void> core, std::uint64_t arg, Start start) noexcept
      : core_(std::move(core)), arg_(arg), start_(start) {}

  // As an Asio operation; cancellable per operation.
  template <typename Token>
  auto async_wait(Token&& token) && {
    return boost::asio::async_initiate<Token, Signature>(
        [core = std::move(core_), arg = arg_, start = start_](auto handler) mutable {
          start(core, arg, detail::make_pending<Signature>(std::move(handler)));
        },
        token);
  }

 private:
  std::shared_ptr<void> core_;
  std::uint64_t arg_;
  Start start_;
};

namespace detail {

// A Wait as an operation of a parallel group, on the executor of the coroutine that awaits the
// group: the losing waits are cancelled from there and resume there.
struct GroupWait {
  using executor_type = boost::asio::any_io_executor;

  Wait wait;
  executor_type executor;

  executor_type get_executor() const noexcept { return executor; }

  template <typename Token>
  auto operator()(Token&& token) && {
    return std::move(wait).async_wait(std::forward<Token>(token));
  }
};

}  // namespace detail

// Suspends until the first of `waits` completes and returns its position among them (from 0).
// The others are cancelled, leave nothing behind in their primitives and throw nothing: a turn
// of a loop that races a few signals and a deadline costs no coroutine frame and no exception
// per branch, unlike `||` on awaitables. When the first to complete was aborted (this wait was
// cancelled, or that primitive went away) it throws boost::system::system_error, as a lone wait
// does.
template <typename... Waits>
requires(sizeof...(Waits) >= 2 &&
         (std::same_as<Waits, Wait> &&
          ...)) boost::asio::awaitable<std::size_t> wait_any(Waits... waits) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto group =
      asio::experimental::make_parallel_group(detail::GroupWait{std::move(waits), executor}...);
  const auto result =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = std::get<0>(result)[0];
  const std::array<boost::system::error_code, sizeof...(Waits)> errors = std::apply(
      [](const auto&, const auto&... error) {
        return std::array<boost::system::error_code, sizeof...(Waits)>{error...};
      },
      result);
  if (errors[first]) throw boost::system::system_error(errors[first]);
  co_return first;
}

}  // namespace tessary::async
