/*
 * Implements the read-write lock as a shared RwCore that holds the reader count, the writer flag
 * and one queue for both kinds of waiter. A request first tries to take the lock at once; failing
 * that, it suspends and enqueue() either admits it after all or stores it. Each release or
 * withdrawal admits from the head of the queue under the mutex, then resumes the chosen waiters
 * after unlocking. Guards share ownership of the core, so a hold can outlive the AsyncRwLock that
 * gave it.
 */
#include "base/async/rw_lock.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/pending.hpp"
#include "base/async/detail/wait_queue.hpp"

namespace tessary::async {
namespace detail {

// Whoever admits a request updates readers_ or writer_ under mutex_ before the waiter is resumed,
// so the lock already counts as held while the resumption is on its way. Methods ending in _locked
// expect the caller to hold mutex_.
class RwCore : public std::enable_shared_from_this<RwCore> {
 public:
  using ReadSignature = void(boost::system::error_code, AsyncRwLock::ReadGuard);
  using WriteSignature = void(boost::system::error_code, AsyncRwLock::WriteGuard);
  // Index 0 reads, index 1 writes.
  using Waiter = std::variant<Pending<ReadSignature>, Pending<WriteSignature>>;
  using Ticket = WaitQueue<Waiter>::Ticket;

  static std::optional<AsyncRwLock::ReadGuard> try_read(const std::shared_ptr<RwCore>& core) {
    std::lock_guard lock(core->mutex_);
    if (!core->admit_read_locked()) return std::nullopt;
    return AsyncRwLock::ReadGuard(core);
  }

  static std::optional<AsyncRwLock::WriteGuard> try_write(const std::shared_ptr<RwCore>& core) {
    std::lock_guard lock(core->mutex_);
    if (!core->admit_write_locked()) return std::nullopt;
    return AsyncRwLock::WriteGuard(core);
  }

  // Takes the core by value so that the coroutine frame keeps it alive while suspended. As an Asio
  // awaitable it does nothing, and holds no place in the queue, until it is awaited.
  static boost::asio::awaitable<AsyncRwLock::ReadGuard> read(std::shared_ptr<RwCore> core) {
    if (auto guard = try_read(core)) co_return std::move(*guard);
    auto start = [core](Pending<ReadSignature> pending) {
      core->enqueue(Waiter(std::in_place_index<0>, std::move(pending)));
    };
    co_return co_await suspend<ReadSignature>(std::move(start));
  }

  static boost::asio::awaitable<AsyncRwLock::WriteGuard> write(std::shared_ptr<RwCore> core) {
    if (auto guard = try_write(core)) co_return std::move(*guard);
    auto start = [core](Pending<WriteSignature> pending) {
      core->enqueue(Waiter(std::in_place_index<1>, std::move(pending)));
    };
    co_return co_await suspend<WriteSignature>(std::move(start));
  }

  void enqueue(Waiter waiter) {
    {
      std::lock_guard lock(mutex_);
      // Tried again because the holder may have released since try_read() or try_write() failed.
      // With the queue still empty, that release had nobody to wake, and this waiter would sleep
      // on a free lock.
      const bool granted = waiter.index() == 0 ? admit_read_locked() : admit_write_locked();
      if (!granted) {
        auto [ticket, stored] = queue_.push(std::move(waiter));
        // Hooked up while mutex_ is held, so no release on another thread can pop the waiter
        // before its cancellation is registered.
        std::visit([&](auto& pending) { withdraw_on_cancel(pending, shared_from_this(), ticket); },
                   stored);
        return;
      }
    }
    grant(std::move(waiter));
  }

  void release_read() {
    std::unique_lock lock(mutex_);
    --readers_;
    std::vector<Waiter> granted = admit_queued_locked();
    // Waiters are resumed without the mutex: a guard dropped on the way calls back into
    // release_read() or release_write(), which lock it again.
    lock.unlock();
    for (auto& waiter : granted) grant(std::move(waiter));
  }

  void release_write() {
    std::unique_lock lock(mutex_);
    writer_ = false;
    std::vector<Waiter> granted = admit_queued_locked();
    lock.unlock();
    for (auto& waiter : granted) grant(std::move(waiter));
  }

  void withdraw(Ticket ticket) {
    std::unique_lock lock(mutex_);
    // Empty when the ticket's waiter is no longer queued; then nothing is aborted and the queue
    // needs no new look. Otherwise, with R1 reading and W, R2 queued, taking W out leaves R2 at
    // the head and readers_ goes from 1 to 2.
    std::optional<Waiter> withdrawn = queue_.take(ticket);
    // A writer leaving the head may let the readers behind it in.
    std::vector<Waiter> granted = withdrawn ? admit_queued_locked() : std::vector<Waiter>{};
    lock.unlock();
    if (withdrawn) abort(std::move(*withdrawn));
    for (auto& waiter : granted) grant(std::move(waiter));
  }

  void abort_waiters() {
    // Leaves readers_ and writer_ alone: guards still held release normally later and then find an
    // empty queue.
    std::unique_lock lock(mutex_);
    std::vector<Waiter> all = queue_.take_all();
    lock.unlock();
    for (auto& waiter : all) abort(std::move(waiter));
  }

  std::size_t reader_count() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }
  bool is_write_locked() const {
    std::lock_guard lock(mutex_);
    return writer_;
  }
  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  bool admit_read_locked() {
    // A queue that is not empty refuses even a reader that could share, or a stream of readers
    // would starve a waiting writer.
    if (writer_ || !queue_.empty()) return false;
    ++readers_;
    return true;
  }

  bool admit_write_locked() {
    if (writer_ || readers_ > 0 || !queue_.empty()) return false;
    writer_ = true;
    return true;
  }

  // Admits from the head: a run of readers together, or one writer once the lock is free.
  std::vector<Waiter> admit_queued_locked() {
    // With R1, R2, W, R3 queued and the lock free, R1 and R2 raise readers_ to 2 and W stops the
    // loop; R3 stays behind it. When both have released, W is taken alone.
    std::vector<Waiter> granted;
    while (!queue_.empty() && !writer_) {
      if (queue_.front().index() == 1) {
        if (readers_ > 0) break;
        writer_ = true;
        granted.push_back(queue_.pop_front());
        break;
      }
      ++readers_;
      granted.push_back(queue_.pop_front());
    }
    return granted;
  }

  // Only wraps a hold that was already counted at admission; the guard made here is what gives it
  // back.
  void grant(Waiter waiter) {
    if (waiter.index() == 0) {
      resume(std::get<0>(std::move(waiter)), boost::system::error_code{},
             AsyncRwLock::ReadGuard(shared_from_this()));
    } else {
      resume(std::get<1>(std::move(waiter)), boost::system::error_code{},
             AsyncRwLock::WriteGuard(shared_from_this()));
    }
  }

  static void abort(Waiter waiter) {
    const boost::system::error_code aborted(boost::asio::error::operation_aborted);
    if (waiter.index() == 0) {
      // The empty guard owns nothing, so dropping it does not release a hold that was never
      // counted.
      resume(std::get<0>(std::move(waiter)), aborted, AsyncRwLock::ReadGuard());
    } else {
      resume(std::get<1>(std::move(waiter)), aborted, AsyncRwLock::WriteGuard());
    }
  }

  mutable std::mutex mutex_;
  // Zero whenever writer_ is true.
  std::size_t readers_ = 0;
  bool writer_ = false;
  // While this is not empty, its head conflicts with a current holder; each change that could end
  // the conflict runs admit_queued_locked().
  WaitQueue<Waiter> queue_;
};

}  // namespace detail

// A defaulted assignment would drop the old core without releasing its hold. The self check keeps
// a guard from unlocking itself.
AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() noexcept {
  // Clearing core_ first makes a second unlock() do nothing, and the local reference keeps the
  // core alive until release_read() returns, even if it is the last one.
  if (auto core = std::exchange(core_, nullptr)) core->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() noexcept {
  if (auto core = std::exchange(core_, nullptr)) core->release_write();
}

AsyncRwLock::AsyncRwLock() : core_(std::make_shared<detail::RwCore>()) {}

// Only waiters are ended here; holders keep the core through their guards.
AsyncRwLock::~AsyncRwLock() { core_->abort_waiters(); }

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  return detail::RwCore::read(core_);
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  return detail::RwCore::write(core_);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  return detail::RwCore::try_read(core_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  return detail::RwCore::try_write(core_);
}

std::size_t AsyncRwLock::reader_count() const { return core_->reader_count(); }

bool AsyncRwLock::is_write_locked() const { return core_->is_write_locked(); }

std::size_t AsyncRwLock::waiter_count() const { return core_->waiter_count(); }

}  // namespace tessary::async
