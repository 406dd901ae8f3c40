#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace tessary::net::http::detail {

// Operations being started on this thread: while one is, a completion is queued rather than
// run in place, so that an awaiting task is never resumed inside its own suspension.
inline thread_local int starting_operations = 0;

class StartingOperation {
 public:
  StartingOperation() { ++starting_operations; }
  ~StartingOperation() { --starting_operations; }
  StartingOperation(const StartingOperation&) = delete;
  StartingOperation& operator=(const StartingOperation&) = delete;
};

// A completion handler parked on the client's strand. It is completed only through
// MultiDriver::defer, outside libcurl and once the driver's state is settled. The handler then
// runs in place when its own executor allows it here (the awaiting task resumes on this thread
// at once, in its own strand, with no queue round and no other thread woken). While this thread
// is still starting an operation it is queued on that executor instead, as a continuation of
// the current handler (asio::defer), which also wakes no other thread.
template <class Result>
class Waiter {
 public:
  Waiter() = default;

  template <class Handler>
  Waiter(Handler handler, std::uint64_t id) : id_(id) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto work = boost::asio::make_work_guard(handler);
    complete_ = [handler = std::move(handler), work = std::move(work),
                 slot](Result result) mutable {
      auto executor = work.get_executor();
      auto run = [handler = std::move(handler), slot, result = std::move(result)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(result));
      };
      if (starting_operations > 0) {
        boost::asio::defer(executor, std::move(run));
      } else {
        boost::asio::dispatch(executor, std::move(run));
      }
      work.reset();
    };
  }

  explicit operator bool() const { return static_cast<bool>(complete_); }
  std::uint64_t id() const { return id_; }

  void complete(Result result) {
    auto complete = std::move(complete_);
    complete_ = nullptr;
    if (complete) complete(std::move(result));
  }

 private:
  std::move_only_function<void(Result)> complete_;
  std::uint64_t id_ = 0;
};

}  // namespace tessary::net::http::detail
