#include "support/fake_service/route.hpp"

#include <utility>

namespace tessary::test {

RouteMatch RouteMatch::exact(std::string method, std::string path) {
  RouteMatch match;
  match.method = std::move(method);
  match.path = std::move(path);
  return match;
}

RouteMatch RouteMatch::starts_with(std::string method, std::string prefix) {
  RouteMatch match;
  match.method = std::move(method);
  match.path = std::move(prefix);
  match.prefix = true;
  return match;
}

RouteMatch RouteMatch::when(std::function<bool(const RequestRecord&)> predicate) {
  RouteMatch match;
  match.predicate = std::move(predicate);
  return match;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers.push_back({"Content-Type", std::move(content_type)});
  reply.body.push_back({std::move(body)});
  return reply;
}

Reply Reply::chunks(int status, std::vector<BodyPiece> pieces) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(pieces);
  reply.framing = Framing::kChunked;
  return reply;
}

Reply Reply::never_answer() {
  Reply reply;
  reply.send_head = false;
  reply.ending = Ending::kHang;
  return reply;
}

Reply Reply::close_connection() {
  Reply reply;
  reply.send_head = false;
  reply.ending = Ending::kClose;
  return reply;
}

Reply Reply::reset_connection() {
  Reply reply;
  reply.send_head = false;
  reply.ending = Ending::kReset;
  return reply;
}

Reply Reply::raw_bytes(std::string bytes) {
  Reply reply;
  reply.raw = std::move(bytes);
  reply.ending = Ending::kClose;
  return reply;
}

void WebSocketFeed::push(WebSocketStep step) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    wake = std::exchange(wake_, nullptr);
  }
  if (wake) wake();
}

std::optional<WebSocketStep> WebSocketFeed::take(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (steps_.empty()) {
    wake_ = std::move(wake);
    return std::nullopt;
  }
  WebSocketStep step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

void WebSocketLog::add_message(std::string message) {
  const std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
}

void WebSocketLog::add_pong(std::string payload) {
  const std::lock_guard lock(mutex_);
  pongs_.push_back(std::move(payload));
}

void WebSocketLog::add_close(std::uint16_t code, std::string reason) {
  const std::lock_guard lock(mutex_);
  closes_.emplace_back(code, std::move(reason));
}

std::vector<std::string> WebSocketLog::messages() const {
  const std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> WebSocketLog::pongs() const {
  const std::lock_guard lock(mutex_);
  return pongs_;
}

std::vector<std::pair<std::uint16_t, std::string>> WebSocketLog::closes() const {
  const std::lock_guard lock(mutex_);
  return closes_;
}

void ReplyGate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

bool ReplyGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool ReplyGate::wait_held(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

void ReplyGate::arrived() {
  {
    std::lock_guard lock(mutex_);
    ++held_;
  }
  changed_.notify_all();
}

}  // namespace tessary::test
