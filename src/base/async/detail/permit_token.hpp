#pragma once

#include <memory>

namespace tessary::async::detail {

class PermitCore;

// One permit taken from a PermitCore; gives it back when released or destroyed.
class PermitToken {
 public:
  PermitToken() noexcept = default;
  explicit PermitToken(std::shared_ptr<PermitCore> core) noexcept : core_(std::move(core)) {}
  PermitToken(PermitToken&& other) noexcept = default;
  PermitToken& operator=(PermitToken&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~PermitToken() { release(); }

  void release() noexcept;
  bool held() const noexcept { return core_ != nullptr; }

 private:
  std::shared_ptr<PermitCore> core_;
};

}  // namespace tessary::async::detail
