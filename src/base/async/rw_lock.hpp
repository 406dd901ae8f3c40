#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tessary::async {
namespace detail {
class RwCore;
}

// Fair read-write lock for coroutines, fine to hold across awaits. Requests are served in
// arrival order: readers share, a writer is alone, a waiting writer holds back every reader
// that arrives after it, and the readers at the head of the queue are admitted together.
class AsyncRwLock {
 public:
  // Shared hold; released when destroyed or unlock()ed. Move-only.
  class ReadGuard {
   public:
    ReadGuard() noexcept = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return core_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class detail::RwCore;
    explicit ReadGuard(std::shared_ptr<detail::RwCore> core) noexcept : core_(std::move(core)) {}

    std::shared_ptr<detail::RwCore> core_;
  };

  // Exclusive hold; released when destroyed or unlock()ed. Move-only.
  class WriteGuard {
   public:
    WriteGuard() noexcept = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return core_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class detail::RwCore;
    explicit WriteGuard(std::shared_ptr<detail::RwCore> core) noexcept : core_(std::move(core)) {}

    std::shared_ptr<detail::RwCore> core_;
  };

  AsyncRwLock();
  // Coroutines still waiting are resumed with operation_aborted.
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Both complete with the lock held. Cancellable per operation: a cancelled wait leaves the
  // queue (letting the readers behind a cancelled writer in) and throws
  // boost::system::system_error(operation_aborted) in the awaiting coroutine.
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  // Succeed only when the request would be granted at once and nobody waits.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  std::size_t reader_count() const;
  bool is_write_locked() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::RwCore> core_;
};

// A value behind an AsyncRwLock. The guards give access to the value while they hold the lock;
// the AsyncRw must outlive them.
template <typename T>
class AsyncRw {
 public:
  class ReadGuard {
   public:
    ReadGuard() noexcept = default;
    ReadGuard(ReadGuard&& other) noexcept
        : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      lock_ = std::move(other.lock_);
      value_ = std::exchange(other.value_, nullptr);
      return *this;
    }

    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    void unlock() noexcept {
      lock_.unlock();
      value_ = nullptr;
    }
    explicit operator bool() const noexcept { return value_ != nullptr; }

   private:
    friend class AsyncRw;
    ReadGuard(AsyncRwLock::ReadGuard lock, const T& value) noexcept
        : lock_(std::move(lock)), value_(&value) {}

    AsyncRwLock::ReadGuard lock_;
    const T* value_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() noexcept = default;
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::move(other.lock_)), value_(std::exchange(other.value_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      lock_ = std::move(other.lock_);
      value_ = std::exchange(other.value_, nullptr);
      return *this;
    }

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() noexcept {
      lock_.unlock();
      value_ = nullptr;
    }
    explicit operator bool() const noexcept { return value_ != nullptr; }

   private:
    friend class AsyncRw;
    WriteGuard(AsyncRwLock::WriteGuard lock, T& value) noexcept
        : lock_(std::move(lock)), value_(&value) {}

    AsyncRwLock::WriteGuard lock_;
    T* value_ = nullptr;
  };

  AsyncRw() requires std::default_initializable<T>
  = default;
  explicit AsyncRw(T value) : value_(std::move(value)) {}
  template <typename... Args>
  explicit AsyncRw(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<ReadGuard> read() {
    AsyncRwLock::ReadGuard lock = co_await lock_.read();
    co_return ReadGuard(std::move(lock), value_);
  }
  boost::asio::awaitable<WriteGuard> write() {
    AsyncRwLock::WriteGuard lock = co_await lock_.write();
    co_return WriteGuard(std::move(lock), value_);
  }
  std::optional<ReadGuard> try_read() {
    auto lock = lock_.try_read();
    if (!lock) return std::nullopt;
    return ReadGuard(std::move(*lock), value_);
  }
  std::optional<WriteGuard> try_write() {
    auto lock = lock_.try_write();
    if (!lock) return std::nullopt;
    return WriteGuard(std::move(*lock), value_);
  }

  AsyncRwLock& lock() noexcept { return lock_; }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace tessary::async
