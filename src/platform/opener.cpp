/*
 * Default answers for an opener that overrides only open_url(): both file requests fail with a
 * fixed text, whatever the path.
 */
#include "platform/opener.hpp"

namespace tessary::platform {

std::expected<void, std::string> Opener::open_path(std::string_view) {
  return std::unexpected(std::string("this opener does not open files"));
}

std::expected<void, std::string> Opener::reveal_path(std::string_view) {
  return std::unexpected(std::string("this opener does not show files"));
}

}  // namespace tessary::platform
