/*
 * Rethrows the held exception to learn its type, so `failure` must not be null.
 */
#include "base/exception_text.hpp"

namespace tessary {

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace tessary
