#include "base/async/deadline.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/error_waiters.hpp"
#include "base/async/detail/sleep_handler.hpp"
#include "base/async/wait_any.hpp"

namespace tessary::async {
namespace detail {

// Keeps at most one clock sleep in flight, and only while coroutines wait. The sleep never ends
// after the armed time: a sleep that would is replaced, one that ends before it is started
// again.
class DeadlineCore : public std::enable_shared_from_this<DeadlineCore> {
 public:
  using Signature = void(boost::system::error_code);
  using Ticket = WaitQueue<Pending<Signature>>::Ticket;

  explicit DeadlineCore(Clock& clock) : clock_(clock) {}

  void arm(Clock::SteadyTime at) {
    std::unique_lock lock(mutex_);
    at_ = at;
    if (waiters_.empty()) return;
    if (clock_.steady_now() >= at_) {
      std::vector<Pending<Signature>> due = waiters_.take_all();
      lock.unlock();
      resume_all(std::move(due), boost::system::error_code{});
      return;
    }
    ensure_sleep(waiters_.front().executor);
  }

  Clock::SteadyTime at() const {
    std::lock_guard lock(mutex_);
    return at_;
  }

  bool reached() const { return clock_.steady_now() >= at(); }

  void enqueue(Pending<Signature> pending) {
    {
      std::lock_guard lock(mutex_);
      if (clock_.steady_now() < at_) {
        auto [ticket, stored] = waiters_.push(std::move(pending));
        withdraw_on_cancel(stored, shared_from_this(), ticket);
        ensure_sleep(stored.executor);
        return;
      }
    }
    resume(std::move(pending), boost::system::error_code{});
  }

  void withdraw(Ticket ticket) { withdraw_aborted(mutex_, waiters_, ticket); }

  // The deadline is gone: waiters end aborted and the sleep is cancelled.
  void shut_down() {
    std::unique_lock lock(mutex_);
    end_sleep();
    abort_all(lock, waiters_);
  }

  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  // Under the lock, with waiters and the armed time in the future.
  void ensure_sleep(const boost::asio::any_io_executor& executor) {
    if (at_ == Clock::SteadyTime::max()) return;
    if (sleep_until_ && *sleep_until_ <= at_) return;
    end_sleep();
    sleep_until_ = at_;
    sleep_cancel_ = std::make_shared<boost::asio::cancellation_signal>();
    // The signal lives as long as the sleep may use its slot.
    auto on_end = [core = weak_from_this(), generation = generation_,
                   signal = sleep_cancel_](boost::system::error_code error) {
      if (auto held = core.lock()) held->sleep_ended(generation, error);
    };
    auto handler = boost::asio::bind_cancellation_slot(
        sleep_cancel_->slot(), boost::asio::bind_executor(executor, std::move(on_end)));
    SleepAccess::start_sleep(clock_, at_,
                             SleepHandler{make_pending<Signature>(std::move(handler))});
  }

  // Under the lock: the sleep in flight, if any, no longer counts.
  void end_sleep() {
    ++generation_;
    sleep_until_.reset();
    if (auto signal = std::exchange(sleep_cancel_, nullptr)) {
      signal->emit(boost::asio::cancellation_type::all);
    }
  }

  void sleep_ended(std::uint64_t generation, boost::system::error_code error) {
    std::unique_lock lock(mutex_);
    if (generation != generation_) return;  // replaced or cancelled meanwhile
    sleep_until_.reset();
    sleep_cancel_.reset();
    ++generation_;
    if (waiters_.empty()) return;
    if (!error && clock_.steady_now() < at_) {
      ensure_sleep(waiters_.front().executor);  // moved later while it slept
      return;
    }
    // Reached, or the clock could not sleep (it went away): a lone sleep would end so too.
    std::vector<Pending<Signature>> waiters = waiters_.take_all();
    lock.unlock();
    resume_all(std::move(waiters), error);
  }

  Clock& clock_;
  mutable std::mutex mutex_;
  Clock::SteadyTime at_ = Clock::SteadyTime::max();
  WaitQueue<Pending<Signature>> waiters_;
  std::optional<Clock::SteadyTime> sleep_until_;
  std::shared_ptr<boost::asio::cancellation_signal> sleep_cancel_;
  std::uint64_t generation_ = 0;
};

}  // namespace detail

namespace {

boost::asio::awaitable<void> wait_for_deadline(std::shared_ptr<detail::DeadlineCore> core) {
  if (core->reached()) co_return;
  auto start = [core](detail::Pending<detail::DeadlineCore::Signature> pending) {
    core->enqueue(std::move(pending));
  };
  co_await detail::suspend<detail::DeadlineCore::Signature>(std::move(start));
}

}  // namespace

Deadline::Deadline(Clock& clock) : core_(std::make_shared<detail::DeadlineCore>(clock)) {}

Deadline::~Deadline() { core_->shut_down(); }

void Deadline::arm(Clock::SteadyTime at) { core_->arm(at); }

void Deadline::disarm() { core_->arm(Clock::SteadyTime::max()); }

Clock::SteadyTime Deadline::at() const { return core_->at(); }

bool Deadline::reached() const { return core_->reached(); }

boost::asio::awaitable<void> Deadline::wait() { return wait_for_deadline(core_); }

Wait Deadline::when_reached() {
  return Wait(core_, 0,
              [](const std::shared_ptr<void>& core, std::uint64_t,
                 detail::Pending<Wait::Signature> pending) {
                static_cast<detail::DeadlineCore*>(core.get())->enqueue(std::move(pending));
              });
}

std::size_t Deadline::waiter_count() const { return core_->waiter_count(); }

}  // namespace tessary::async
