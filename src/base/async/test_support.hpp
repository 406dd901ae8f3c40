#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tessary::async::testing {

// How a coroutine started with start() ended. Safe to read from another thread.
class Outcome {
 public:
  bool done() const noexcept { return done_.load(std::memory_order_acquire); }
  // Ended by a boost::system::system_error carrying operation_aborted.
  bool aborted() const {
    if (!done() || !error_) return false;
    try {
      std::rethrow_exception(error_);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
  bool succeeded() const { return done() && !error_; }
  std::string what() const {
    if (!error_) return "no error";
    try {
      std::rethrow_exception(error_);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "non-standard exception";
    }
  }

  void finish(std::exception_ptr error) {
    error_ = std::move(error);
    done_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_{false};
  std::exception_ptr error_;
};

// Starts the coroutine `make()` on `where` (an io_context or an executor). `make` is kept alive
// until the coroutine ends, so a lambda may capture what the coroutine uses.
template <typename Where, typename MakeTask>
std::shared_ptr<Outcome> start(Where&& where, MakeTask make) {
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(std::forward<Where>(where), std::move(make),
                        [outcome](std::exception_ptr error) { outcome->finish(std::move(error)); });
  return outcome;
}

// Lets other handlers run and possibly moves the coroutine to another thread of its executor.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Polls `condition` every millisecond until it holds or `timeout` passes; for waiting on other
// threads without fixed sleeps.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tessary::async::testing
