/*
 * Words errno values through the standard system category; the numbered form builds on the plain
 * one and appends the value.
 */
#include "base/os_error_text.hpp"

#include <string_view>
#include <system_error>

namespace tessary {

std::string os_error_text(int error) { return std::system_category().message(error); }

std::string os_error_text_numbered(int error) {
  std::string text = os_error_text(error);
  text += " (os error ";
  text += std::to_string(error);
  text += ')';
  return text;
}

}  // namespace tessary
