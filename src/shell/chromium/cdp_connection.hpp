#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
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

// Runs on a worker with each large message once it is parsed, before it is handled.
using CdpPrepare = std::function<void(nlohmann::json& message)>;

// The DevTools protocol over the browser's pipe: one JSON message per NUL-terminated frame.
// Every callback and event handler runs on the connection's executor (one thread). The messages
// of one session are handled in the order the browser sent them; a large one is parsed (and
// prepared) on a worker meanwhile, so the pipe's thread only frames it and the other sessions'
// messages go on. The first message of a session not seen before waits for every message sent
// before it: a session's attachment is announced in another session.
class CdpConnection : public std::enable_shared_from_this<CdpConnection> {
 public:
  // Messages of at least this size are parsed on a worker.
  static constexpr std::size_t kLargeFrame = 256 * 1024;

  // Takes ownership of both descriptors. Without `workers` every message is parsed on the
  // connection's thread.
  CdpConnection(boost::asio::io_context& io, int command_fd, int message_fd,
                CdpEventHandler on_event, std::function<void()> on_closed,
                boost::asio::thread_pool* workers = nullptr, CdpPrepare prepare = {});

  // Starts reading; call once on the connection's thread.
  void start();
  // From any thread. A callback answers once: with the result, the browser's error, or a
  // connection error when the pipe closed first. A null callback ignores the answer.
  void send(std::string method, nlohmann::json params, std::string session = {},
            CdpCallback callback = {});
  // Closes both ends; pending calls fail. On the connection's thread.
  void close();

 private:
  // A message in the queue of its session.
  struct Queued {
    std::uint64_t seq = 0;
    bool ready = false;      // parsed
    bool after_all = false;  // its session was new: it waits for every earlier message
    nlohmann::json message;
  };

  void read_more();
  void take(std::string_view frame);
  void dispatch(std::string session, nlohmann::json& message);
  void drain();
  bool may_dispatch(const Queued& queued) const;
  void handle(nlohmann::json& message);
  void write_more();
  void fail_all(const std::string& why);

  boost::asio::io_context& io_;
  boost::asio::posix::stream_descriptor commands_;
  boost::asio::posix::stream_descriptor messages_;
  CdpEventHandler on_event_;
  std::function<void()> on_closed_;
  boost::asio::thread_pool* workers_;
  CdpPrepare prepare_;

  // Connection thread only.
  std::string inbox_;
  std::string read_buffer_;
  std::string outgoing_;  // frames queued behind the one being written
  std::string writing_;
  bool closed_ = false;
  std::uint64_t next_seq_ = 0;
  std::map<std::string, std::deque<std::shared_ptr<Queued>>> queues_;  // by session
  std::set<std::uint64_t> queued_;     // the messages in the queues, by arrival
  std::set<std::string> seen_ = {""};  // sessions with a message handled

  std::mutex mutex_;  // guards the two members below
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, CdpCallback> pending_;
};

}  // namespace tessary::shell::chromium
