#include "shell/chromium/cdp_connection.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"

namespace tessary::shell::chromium {
namespace {

constexpr std::string_view kLog = "tessary::shell::chromium";
constexpr std::size_t kReadChunk = 1 << 20;

}  // namespace

CdpConnection::CdpConnection(boost::asio::io_context& io, int command_fd, int message_fd,
                             CdpEventHandler on_event, std::function<void()> on_closed)
    : io_(io),
      commands_(io, command_fd),
      messages_(io, message_fd),
      on_event_(std::move(on_event)),
      on_closed_(std::move(on_closed)) {}

void CdpConnection::start() { read_more(); }

void CdpConnection::send(std::string method, nlohmann::json params, std::string session,
                         CdpCallback callback) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    if (callback) pending_.emplace(id, std::move(callback));
  }
  nlohmann::json message = {{"id", id}, {"method", std::move(method)}};
  message["params"] = params.is_null() ? nlohmann::json::object() : std::move(params);
  if (!session.empty()) message["sessionId"] = std::move(session);
  std::string frame = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  frame.push_back('\0');
  boost::asio::post(io_, [self = shared_from_this(), frame = std::move(frame), id]() mutable {
    if (self->closed_) {
      CdpCallback callback;
      {
        std::lock_guard lock(self->mutex_);
        if (auto it = self->pending_.find(id); it != self->pending_.end()) {
          callback = std::move(it->second);
          self->pending_.erase(it);
        }
      }
      if (callback) callback(std::unexpected(CdpError{0, "the browser's pipe is closed"}));
      return;
    }
    self->outgoing_ += frame;
    if (self->writing_.empty()) self->write_more();
  });
}

void CdpConnection::write_more() {
  if (outgoing_.empty() || closed_) return;
  writing_.swap(outgoing_);
  outgoing_.clear();
  boost::asio::async_write(
      commands_, boost::asio::buffer(writing_),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->writing_.clear();
        if (error) {
          if (!self->closed_) log::warn(kLog, "writing to the browser failed: {}", error.message());
          self->close();
          return;
        }
        self->write_more();
      });
}

void CdpConnection::read_more() {
  read_buffer_.resize(kReadChunk);
  messages_.async_read_some(
      boost::asio::buffer(read_buffer_),
      [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
        if (error) {
          self->close();
          return;
        }
        self->inbox_.append(self->read_buffer_.data(), n);
        std::size_t start = 0;
        for (;;) {
          std::size_t end = self->inbox_.find('\0', start);
          if (end == std::string::npos) break;
          self->handle(std::string_view(self->inbox_).substr(start, end - start));
          if (self->closed_) return;
          start = end + 1;
        }
        self->inbox_.erase(0, start);
        self->read_more();
      });
}

void CdpConnection::handle(std::string_view frame) {
  nlohmann::json message = nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) {
    log::warn(kLog, "the browser sent a frame that is not a JSON object");
    return;
  }
  if (auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
    CdpCallback callback;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(id->get<std::uint64_t>());
      if (it == pending_.end()) return;
      callback = std::move(it->second);
      pending_.erase(it);
    }
    if (auto error = message.find("error"); error != message.end() && error->is_object()) {
      callback(std::unexpected(CdpError{error->value("code", -1), error->value("message", "")}));
    } else if (auto result = message.find("result"); result != message.end()) {
      callback(std::move(*result));
    } else {
      callback(nlohmann::json::object());
    }
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || !on_event_) return;
  std::string session;
  if (auto sid = message.find("sessionId"); sid != message.end() && sid->is_string()) {
    session = sid->get<std::string>();
  }
  nlohmann::json& params = message["params"];
  on_event_(method->get_ref<const std::string&>(), params, session);
}

void CdpConnection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  commands_.close(ignored);
  messages_.close(ignored);
  fail_all("the browser's pipe closed");
  if (on_closed_) on_closed_();
}

void CdpConnection::fail_all(const std::string& why) {
  std::map<std::uint64_t, CdpCallback> pending;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  for (auto& [id, callback] : pending) callback(std::unexpected(CdpError{0, why}));
}

}  // namespace tessary::shell::chromium
