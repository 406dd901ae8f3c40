#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

namespace tessary::shell::chromium {

// An error answer of the browser, or the connection's own failure.
struct CdpError {
  int code = 0;  // 0 for a failure of the connection itself
  std::string message;
};

using CdpResult = std::expected<nlohmann::json, CdpError>;
using CdpCallback = std::move_only_function<void(CdpResult)>;
// An event: method, params and the session it came from ("" for the browser).
using CdpEventHandler =
    std::function<void(std::string_view method, nlohmann::json& params, std::string_view session)>;

// The DevTools protocol over the browser's pipe: one JSON message per NUL-terminated frame.
// Every callback and event handler runs on the connection's executor (one thread), in the order
// the browser sent the messages.
class CdpConnection : public std::enable_shared_from_this<CdpConnection> {
 public:
  // Takes ownership of both descriptors.
  CdpConnection(boost::asio::io_context& io, int command_fd, int message_fd,
                CdpEventHandler on_event, std::function<void()> on_closed);

  // Starts reading; call once on the connection's thread.
  void start();
  // From any thread. A callback answers once: with the result, the browser's error, or a
  // connection error when the pipe closed first. A null callback ignores the answer.
  void send(std::string method, nlohmann::json params, std::string session = {},
            CdpCallback callback = {});
  // Closes both ends; pending calls fail. On the connection's thread.
  void close();

 private:
  void read_more();
  void handle(std::string_view frame);
  void write_more();
  void fail_all(const std::string& why);

  boost::asio::io_context& io_;
  boost::asio::posix::stream_descriptor commands_;
  boost::asio::posix::stream_descriptor messages_;
  CdpEventHandler on_event_;
  std::function<void()> on_closed_;

  // Connection thread only.
  std::string inbox_;
  std::string read_buffer_;
  std::string outgoing_;  // frames queued behind the one being written
  std::string writing_;
  bool closed_ = false;

  std::mutex mutex_;  // guards the two members below
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, CdpCallback> pending_;
};

}  // namespace tessary::shell::chromium
