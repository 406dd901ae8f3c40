#include "platform/headless/recording_opener.hpp"

#include "base/json/writer.hpp"

namespace tessary::platform::headless {

std::expected<void, std::string> RecordingOpener::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  urls_.emplace_back(url);
  if (failure_) return std::unexpected(*failure_);
  if (out_ != nullptr) {
    std::string line = R"({"opener":"url","url":)";
    json::write_string(line, url);
    line += "}\n";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
  }
  return {};
}

void RecordingOpener::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<std::string> RecordingOpener::urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

}  // namespace tessary::platform::headless
