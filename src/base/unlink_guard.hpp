#pragma once

#include <unistd.h>

#include <filesystem>
#include <utility>

namespace tessary {

// Removes a file when it goes out of scope unless keep() was called first, so that a temporary
// or staging file is gone on every way out of a step that failed.
class UnlinkGuard {
 public:
  UnlinkGuard() = default;
  explicit UnlinkGuard(std::filesystem::path path) : path_(std::move(path)) {}
  UnlinkGuard(UnlinkGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  UnlinkGuard& operator=(UnlinkGuard&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  UnlinkGuard(const UnlinkGuard&) = delete;
  UnlinkGuard& operator=(const UnlinkGuard&) = delete;
  ~UnlinkGuard() { remove(); }

  // The file stays: it was renamed into place, or it was never this step's to remove.
  void keep() { path_.clear(); }
  // Whether the file is still to be removed.
  bool armed() const { return !path_.empty(); }

 private:
  void remove() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  std::filesystem::path path_;
};

}  // namespace tessary
