/*
 * Function-local static, so static initializers elsewhere can use the cell too.
 */
#include "base/ui_last_seen.hpp"

namespace tessary {

std::atomic<std::uint64_t>& ui_last_seen_secs() {
  static std::atomic<std::uint64_t> cell{0};
  return cell;
}

}  // namespace tessary
