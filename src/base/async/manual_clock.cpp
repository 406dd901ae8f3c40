/*
 * Implements a clock whose time moves only when it is told to. Sleeps are kept in a map ordered by
 * deadline; advancing moves the time under the lock, takes out the sleeps now due and posts their
 * handlers to their own executors after unlocking. Every handler taken out is also counted until
 * it has run or been destroyed, which is what wait_woken() blocks on. The state sits in a shared
 * core, so posted handlers and cancellation slots can outlast the ManualClock itself.
 */
#include "base/async/manual_clock.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/pending.hpp"
#include "base/async/detail/sleep_handler.hpp"

namespace tessary::async {
namespace detail {

class ManualClockCore : public std::enable_shared_from_this<ManualClockCore> {
 public:
  using Signature = void(boost::system::error_code);
  // Deadline, then start order.
  using Key = std::pair<Clock::SteadyTime, std::uint64_t>;

  ManualClockCore(Clock::SteadyTime steady, Clock::SystemTime system)
      : steady_(steady), system_(system) {}

  Clock::SteadyTime steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
  }

  Clock::SystemTime system_now() const {
    std::lock_guard lock(mutex_);
    return system_;
  }

  // Leaves steady time and the sleepers alone, so a wall clock jump wakes nobody.
  void set_system(Clock::SystemTime time) {
    std::lock_guard lock(mutex_);
    system_ = time;
  }

  // Compares with the room left before max() instead of adding first, as the sum could overflow. A
  // negative duration gives the present time, so steady time never runs backwards.
  Clock::SteadyTime target_after(Clock::Duration duration) const {
    std::lock_guard lock(mutex_);
    if (duration < Clock::Duration::zero()) return steady_;
    return duration > Clock::SteadyTime::max() - steady_ ? Clock::SteadyTime::max()
                                                         : steady_ + duration;
  }

  void start(Clock::SteadyTime deadline, Pending<Signature> pending) {
    {
      std::lock_guard lock(mutex_);
      if (deadline > steady_) {
        // The sequence number keeps keys unique, so two sleeps with the same deadline are both
        // stored and wake in the order they started.
        auto [it, inserted] = sleepers_.emplace(Key{deadline, next_seq_++}, std::move(pending));
        withdraw_on_cancel(it->second, shared_from_this(), it->first);
        return;
      }
      // Counted before the lock is given up, so wait_woken() cannot see zero between this decision
      // and the post.
      ++in_flight_;
    }
    resume_tracked(std::move(pending), boost::system::error_code{});
  }

  // Does nothing when the key is gone: whoever erased it, wake() or abort_all(), already owns the
  // resumption.
  void withdraw(const Key& key) {
    std::unique_lock lock(mutex_);
    auto it = sleepers_.find(key);
    if (it == sleepers_.end()) return;
    Pending<Signature> pending = std::move(it->second);
    sleepers_.erase(it);
    ++in_flight_;
    lock.unlock();
    resume_tracked(std::move(pending),
                   boost::system::error_code(boost::asio::error::operation_aborted));
  }

  // Moves time to `target` (or, stepping, to the first deadline before it) and wakes the
  // sleeps due then, in key order. Returns how many.
  std::size_t wake(Clock::SteadyTime target, bool step) {
    std::unique_lock lock(mutex_);
    Clock::SteadyTime next = target;
    // With sleeps due in 3s and 7s and a target 10s away, successive steps stop at 3s, at 7s and
    // then at the target, where the last one wakes nobody.
    if (step && !sleepers_.empty() && sleepers_.begin()->first.first < target) {
      next = sleepers_.begin()->first.first;
    }
    if (next > steady_) {
      // Both clocks move by the same amount, which preserves any offset made by set_system().
      system_ += next - steady_;
      steady_ = next;
    }
    std::vector<Pending<Signature>> due;
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= steady_) {
      due.push_back(std::move(sleepers_.begin()->second));
      sleepers_.erase(sleepers_.begin());
    }
    in_flight_ += due.size();
    lock.unlock();
    for (auto& pending : due) resume_tracked(std::move(pending), boost::system::error_code{});
    // Moving from the elements leaves the vector's length unchanged, so this is still the number
    // woken.
    return due.size();
  }

  void abort_all() {
    std::unique_lock lock(mutex_);
    std::vector<Pending<Signature>> all;
    for (auto& [key, pending] : sleepers_) all.push_back(std::move(pending));
    sleepers_.clear();
    in_flight_ += all.size();
    lock.unlock();
    for (auto& pending : all) {
      resume_tracked(std::move(pending),
                     boost::system::error_code(boost::asio::error::operation_aborted));
    }
  }

  std::size_t pending_sleeps() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

  // Blocks the calling thread. Another thread must be running the executors of the woken handlers,
  // or the count never falls to zero.
  void wait_woken() const {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

 private:
  // Counts a resumed coroutine as in flight until its handler has returned, that is until it
  // has run to its next suspension point, or until the handler is destroyed unrun.
  class InFlight {
   public:
    explicit InFlight(std::shared_ptr<ManualClockCore> core) noexcept : core_(std::move(core)) {}
    // Moving empties the source's core_, so however often the closure is moved on its way through
    // the executor, the count drops only once.
    InFlight(InFlight&&) noexcept = default;
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() { done(); }

    void done() noexcept {
      if (auto core = std::exchange(core_, nullptr)) core->finished_one();
    }

   private:
    std::shared_ptr<ManualClockCore> core_;
  };

  // The caller has counted `pending` in in_flight_.
  void resume_tracked(Pending<Signature> pending, boost::system::error_code error) {
    boost::asio::any_io_executor executor = std::move(pending.executor);
    // The closure shares ownership of the core, which keeps the mutex and the count valid even if
    // the clock is destroyed before the handler runs.
    boost::asio::post(executor, [handler = std::move(pending.handler), error,
                                 in_flight = InFlight(shared_from_this())]() mutable {
      std::move(handler)(error);
      in_flight.done();
    });
  }

  void finished_one() {
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0) idle_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  Clock::SteadyTime steady_;
  Clock::SystemTime system_;
  std::map<Key, Pending<Signature>> sleepers_;
  std::uint64_t next_seq_ = 0;
  // Raised under mutex_ by the method that takes a handler out for resumption, lowered through
  // InFlight.
  std::size_t in_flight_ = 0;
};

}  // namespace detail

namespace {

constexpr Clock::SteadyTime kDefaultSteadyStart{std::chrono::hours{1000}};
// 2025-01-01T00:00:00Z.
constexpr Clock::SystemTime kDefaultSystemStart{std::chrono::seconds{1735689600}};

}  // namespace

ManualClock::ManualClock() : ManualClock(kDefaultSteadyStart, kDefaultSystemStart) {}

ManualClock::ManualClock(SteadyTime steady_start, SystemTime system_start)
    : core_(std::make_shared<detail::ManualClockCore>(steady_start, system_start)) {}

ManualClock::~ManualClock() { core_->abort_all(); }

Clock::SteadyTime ManualClock::steady_now() const { return core_->steady_now(); }

Clock::SystemTime ManualClock::system_now() const { return core_->system_now(); }

// Goes to the target in one jump: after advance(10s), a coroutine whose sleep was due in 3s
// already reads the time 10s on.
std::size_t ManualClock::advance(Duration duration) {
  return core_->wake(core_->target_after(duration), /*step=*/false);
}

// Stops at each deadline on the way and calls `settle` there, so sleeps started meanwhile are
// woken too if they fall due by the target. A loop sleeping 3s per turn, advanced by 10s, wakes at
// 3s, 6s and 9s and the result is 3, provided `settle` lets it reach its next sleep each time.
std::size_t ManualClock::advance(Duration duration, const std::function<void()>& settle) {
  // Fixed once, before the first step; computed per round, it would move away as time advances.
  const SteadyTime target = core_->target_after(duration);
  std::size_t woken = 0;
  // Queued sleeps always lie in the future, so every round with wake-ups moves time on.
  for (;;) {
    const std::size_t now_woken = core_->wake(target, /*step=*/true);
    // A round that wakes nobody found no deadline before the target and has therefore moved time
    // all the way there.
    if (now_woken == 0) break;
    woken += now_woken;
    if (settle) settle();
  }
  return woken;
}

void ManualClock::set_system(SystemTime time) { core_->set_system(time); }

std::size_t ManualClock::pending_sleeps() const { return core_->pending_sleeps(); }

void ManualClock::wait_woken() const { core_->wait_woken(); }

void ManualClock::start_sleep(SteadyTime deadline, detail::SleepHandler&& handler) {
  core_->start(deadline, std::move(handler.pending));
}

}  // namespace tessary::async
