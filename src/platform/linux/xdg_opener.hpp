#pragma once

#include <string>

#include "platform/opener.hpp"

namespace tessary::platform {

// The desktop's opener: runs `program` (xdg-open by default, found on PATH) with the URL or path
// as its one argument, without a shell, and waits for it. A file is revealed by opening its
// folder. The child's standard input is /dev/null and its standard output goes to standard error.
// Failures: "<strerror> (os error <n>)" when the program cannot start, "<program> exited with
// status <n>" or "<program> was ended by signal <n>".
class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_path(std::string_view path) override;
  std::expected<void, std::string> reveal_path(std::string_view path) override;

 private:
  std::expected<void, std::string> run(std::string_view argument) const;

  std::string program_;
};

}  // namespace tessary::platform
