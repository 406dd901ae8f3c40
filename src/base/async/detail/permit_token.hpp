#pragma once

#include <cstddef>
#include <memory>

namespace tessary::async::detail {

class PermitCore;

// Permits taken from a PermitCore (one, or `count` of them); gives them back when released or
// destroyed.
class PermitToken {
 public:
  PermitToken() noexcept = default;
  explicit PermitToken(std::shared_ptr<PermitCore> core, std::size_t count = 1) noexcept
      : core_(std::move(core)), count_(count) {}
  PermitToken(PermitToken&& other) noexcept = default;
  PermitToken& operator=(PermitToken&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      count_ = other.count_;
    }
    return *this;
  }
  ~PermitToken() { release(); }

  void release() noexcept;
  bool held() const noexcept { return core_ != nullptr; }
  std::size_t count() const noexcept { return core_ ? count_ : 0; }

 private:
  std::shared_ptr<PermitCore> core_;
  std::size_t count_ = 1;
};

}  // namespace tessary::async::detail
