#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/pending.hpp"

namespace tessary::async {

// One wait on a primitive of this library, not yet started: Notify::when_notified_after(),
// CancelReceiver::when_cancelled(), Deadline::when_reached(), when_elapsed(clock, d) and the
// others. It starts when wait_any() or unless() (or async_wait()) starts it, and completes with an
// error code rather than an exception: operation_aborted when it is cancelled or its primitive goes
// away. It keeps its primitive's state alive, like the awaitable forms do.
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

// What `work` of unless() is spawned as: co_spawn hands a default-constructed result to an
// awaitable that threw, so a T without a default constructor travels in an optional, as it does
// in the awaitable operators.
template <typename T>
using Spawned = std::conditional_t<std::is_default_constructible_v<T>, T, std::optional<T>>;

template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

template <typename T>
boost::asio::awaitable<Spawned<T>> spawnable(boost::asio::awaitable<T> work) {
  if constexpr (std::is_same_v<Spawned<T>, T>) {
    return work;
  } else {
    return as_optional(std::move(work));
  }
}

template <typename T>
std::optional<T> take_spawned(Spawned<T>& result) {
  if constexpr (std::is_same_v<Spawned<T>, T>) {
    return std::optional<T>(std::move(result));
  } else {
    return std::move(result);
  }
}

// Ends a race of unless() as the lone waits would end: the wait that won aborted throws
// (cancelled, or its primitive went away), the exception of `work` that won propagates, and a
// cancelled awaiting coroutine that throws on cancellation ends with operation_aborted whatever
// won (a cancelled request may have come back as a value), as cancellation_point() has it.
inline void end_race(bool work_won, boost::system::error_code wait_error,
                     const std::exception_ptr& thrown, bool throws_if_cancelled,
                     boost::asio::cancellation_type_t cancelled) {
  if (!work_won && wait_error) throw boost::system::system_error(wait_error);
  if (work_won && thrown) std::rethrow_exception(thrown);
  if (throws_if_cancelled && cancelled != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace detail

// Suspends until the first of `waits` completes and returns its position among them (from 0).
// The others are cancelled, leave nothing behind in their primitives and throw nothing: a turn
// of a loop that races a few signals and a deadline costs no coroutine frame and no exception
// per branch, unlike `||` on awaitables. When the first to complete was aborted (this wait was
// cancelled, or that primitive went away) it throws boost::system::system_error, as a lone wait
// does. unless() below races one wait against an awaitable that is no primitive.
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

// Runs `work` unless `wait` completes first: the result of `work`, or none when the wait won.
// The counterpart of wait_any() for a race of one primitive wait (a cancel, a deadline, a sleep
// on the injected clock) against an awaitable that is none (a send, a body read, a semaphore
// acquire):
//   auto sent = co_await unless(cancel.when_cancelled(), client->send(std::move(request)));
//   if (!sent) co_return Cancelled{};
// `work` is spawned on this coroutine's executor and raced against the wait in one parallel
// group, as `||` does, but the wait costs no coroutine frame and, when it loses, is cancelled
// without a throw and leaves nothing behind in its primitive. When the wait wins, `work` is
// cancelled and awaited (it ends however its cancelled wait ends; that is dropped). When both
// have completed, the first to complete wins. An exception thrown by `work` propagates; a wait
// that won aborted, or a cancel of this coroutine, ends it with
// boost::system::system_error(operation_aborted), as a lone wait does.
template <typename T>
boost::asio::awaitable<std::optional<T>> unless(Wait wait, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      detail::GroupWait{std::move(wait), executor},
      asio::co_spawn(executor, detail::spawnable(std::move(work)), asio::deferred));
  auto result =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const bool work_won = std::get<0>(result)[0] == 1;
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  detail::end_race(work_won, std::get<1>(result), std::get<2>(result), throws, state.cancelled());
  if (!work_won) co_return std::nullopt;
  co_return detail::take_spawned<T>(std::get<3>(result));
}

// The same for `work` without a result: true when it completed, false when the wait won.
inline boost::asio::awaitable<bool> unless(Wait wait, boost::asio::awaitable<void> work) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      detail::GroupWait{std::move(wait), executor},
      asio::co_spawn(executor, std::move(work), asio::deferred));
  const auto result =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const bool work_won = std::get<0>(result)[0] == 1;
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  detail::end_race(work_won, std::get<1>(result), std::get<2>(result), throws, state.cancelled());
  co_return work_won;
}

}  // namespace tessary::async
