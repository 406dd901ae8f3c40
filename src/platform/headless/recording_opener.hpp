#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace tessary::platform::headless {

// Opens nothing: records each call and, when given somewhere to print, prints it as the line
// {"opener":"url","url":"..."}, {"opener":"open","path":"..."} or {"opener":"reveal","path":"..."}.
// Succeeds unless a failure was queued for the next call or a standing failure text is set; a
// failed call prints nothing.
class RecordingOpener final : public Opener {
 public:
  enum class Kind { kUrl, kOpen, kReveal };
  struct Call {
    Kind kind = Kind::kUrl;
    std::string target;  // the URL or the path
    friend bool operator==(const Call&, const Call&) = default;
  };
  using Print = std::function<void(const std::string& line)>;

  explicit RecordingOpener(std::FILE* out = nullptr);
  explicit RecordingOpener(Print print) : print_(std::move(print)) {}

  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_path(std::string_view path) override;
  std::expected<void, std::string> reveal_path(std::string_view path) override;

  // Every call fails with `text` while it is set.
  void fail_with(std::optional<std::string> text);
  // The next call (of any kind) fails with `text`; several queue up in order.
  void queue_failure(std::string text);

  std::vector<std::string> urls() const;
  std::vector<Call> calls() const;

 private:
  std::expected<void, std::string> record(Kind kind, std::string_view target);

  Print print_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
  std::deque<std::string> queued_failures_;
};

}  // namespace tessary::platform::headless
