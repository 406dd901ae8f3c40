/*
 * Funnels the three kinds of open request into record(), which logs the call, picks a failure if
 * one is set, and otherwise prints a JSON line. The log and the failures share a mutex; printing
 * happens after it is released.
 */
#include "platform/headless/recording_opener.hpp"

#include "base/json/writer.hpp"

namespace tessary::platform::headless {

RecordingOpener::RecordingOpener(std::FILE* out) {
  if (out == nullptr) return;
  // The stream is borrowed, so it must outlive this object. Flushing after each line lets a reader
  // at the other end of a pipe see it at once.
  print_ = [out](const std::string& line) {
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
  };
}

std::expected<void, std::string> RecordingOpener::open_url(std::string_view url) {
  return record(Kind::kUrl, url);
}

std::expected<void, std::string> RecordingOpener::open_path(std::string_view path) {
  return record(Kind::kOpen, path);
}

std::expected<void, std::string> RecordingOpener::reveal_path(std::string_view path) {
  return record(Kind::kReveal, path);
}

std::expected<void, std::string> RecordingOpener::record(Kind kind, std::string_view target) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({kind, std::string(target)});
    // Queued failures go before the standing one and are used up one per call. With "a" queued and
    // "b" standing, the calls fail with "a", "b", "b".
    if (!queued_failures_.empty()) {
      std::string text = std::move(queued_failures_.front());
      queued_failures_.pop_front();
      return std::unexpected(std::move(text));
    }
    if (failure_) return std::unexpected(*failure_);
  }
  if (!print_) return {};
  switch (kind) {
    case Kind::kUrl:
      line = R"({"opener":"url","url":)";
      break;
    case Kind::kOpen:
      line = R"({"opener":"open","path":)";
      break;
    case Kind::kReveal:
      line = R"({"opener":"reveal","path":)";
      break;
  }
  json::write_string(line, target);
  line += "}";
  print_(line);
  return {};
}

void RecordingOpener::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

void RecordingOpener::queue_failure(std::string text) {
  std::lock_guard lock(mutex_);
  queued_failures_.push_back(std::move(text));
}

std::vector<std::string> RecordingOpener::urls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> urls;
  for (const Call& call : calls_) {
    // Failed calls are included, as record() logs before it decides the outcome.
    if (call.kind == Kind::kUrl) urls.push_back(call.target);
  }
  return urls;
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace tessary::platform::headless
