#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessary::platform {

// Hands URLs and files to the system's default handlers. Every call is blocking (it may wait for
// a helper program) and runs on the blocking pool. A failure is the opener's own text.
class Opener {
 public:
  virtual ~Opener() = default;
  // The default handler of the URL's scheme.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // The file type's default application for the file at `path`.
  virtual std::expected<void, std::string> open_path(std::string_view path);
  // The file manager, showing the file at `path`.
  virtual std::expected<void, std::string> reveal_path(std::string_view path);
};

}  // namespace tessary::platform
