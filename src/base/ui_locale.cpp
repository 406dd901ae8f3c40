/*
 * Function-local static, so static initializers elsewhere can use the flag too.
 */
#include "base/ui_locale.hpp"

namespace tessary {

std::atomic<bool>& ui_locale_is_turkish() {
  static std::atomic<bool> cell{false};
  return cell;
}

}  // namespace tessary
