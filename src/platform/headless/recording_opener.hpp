#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace tessary::platform::headless {

// Opens nothing: records each URL and, when given a stream, prints it there as the line
// {"opener":"url","url":"..."}. Succeeds unless a failure text is set.
class RecordingOpener final : public Opener {
 public:
  explicit RecordingOpener(std::FILE* out = nullptr) : out_(out) {}

  std::expected<void, std::string> open_url(std::string_view url) override;

  void fail_with(std::optional<std::string> text);
  std::vector<std::string> urls() const;

 private:
  std::FILE* out_;
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  std::optional<std::string> failure_;
};

}  // namespace tessary::platform::headless
