/*
 * Keeps a claim's digest write-once under its own mutex, so concurrent readers see either nothing
 * or the first value.
 */
#include "computer/call_claim.hpp"

namespace tessary::computer {

bool CallClaim::digest_set(std::string value) {
  std::lock_guard lock(digest_mutex_);
  if (digest_) return false;
  digest_ = std::move(value);
  return true;
}

std::optional<std::string> CallClaim::digest() const {
  std::lock_guard lock(digest_mutex_);
  return digest_;
}

}  // namespace tessary::computer
