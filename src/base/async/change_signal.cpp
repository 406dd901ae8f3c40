#include "base/async/change_signal.hpp"

namespace tessary::async {

void ChangeSignal::bump() {
  value_.fetch_add(1, std::memory_order_acq_rel);
  notify_.notify_all();
}

boost::asio::awaitable<void> ChangeSignal::changed_after(std::uint64_t seen) {
  for (;;) {
    const std::uint64_t epoch = notify_.epoch();
    if (value() != seen) co_return;
    co_await notify_.wait_after(epoch);
  }
}

}  // namespace tessary::async
