#pragma once

#include <mutex>
#include <utility>

namespace tessary {

// A value and the mutex that guards it: the value is reached only through a held lock, so no
// caller can read it unguarded or take the wrong mutex for it.
template <typename T>
class Guarded {
 public:
  // The value while its lock is held; the lock ends with this handle.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}

    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

// A guarded value whose lock, where both are held, is taken after the lock of `Outer`'s guard:
// the nested form asks for the outer's held handle, so the order is written where it is kept.
template <typename T, typename Outer>
class GuardedAfter : public Guarded<T> {
 public:
  using Guarded<T>::Guarded;
  using Guarded<T>::lock;
  [[nodiscard]] typename Guarded<T>::Locked lock(const typename Guarded<Outer>::Locked& /*outer*/) {
    return lock();
  }
};

}  // namespace tessary
