#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace tessary::net::http::detail {

// A completion handler parked on the client's strand. It is completed only through
// MultiDriver::defer, outside libcurl; the handler is then posted to its own executor, so the
// awaiting task resumes in its own turn and never inside the client's strand.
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
      boost::asio::post(executor,
                        [handler = std::move(handler), slot, result = std::move(result)]() mutable {
                          if (slot.is_connected()) slot.clear();
                          std::move(handler)(std::move(result));
                        });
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
