#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tessary::net::websocket {

// Connections to `host`:`port` go to `to_host`:`to_port` instead; the URL's host still names
// the peer for SNI, the certificate check and the Host header.
struct ConnectTo {
  std::string host{};
  std::uint16_t port = 0;
  std::string to_host{};
  std::uint16_t to_port = 0;
};

// Test-only redirections, given to the constructor and never read from the environment.
struct ClientInjections {
  std::vector<ConnectTo> connect_to{};
  std::string ca_pem{};  // a CA trusted besides the system roots (PEM text)
};

struct Header {
  std::string name{};
  std::string value{};
};

struct ConnectOptions {
  std::vector<Header> headers{};  // sent with the upgrade request, in this order
  // One limit over resolve, TCP, TLS and the upgrade together.
  std::chrono::milliseconds timeout{30'000};
  // The largest message (and so the largest frame) accepted from the peer.
  std::size_t message_limit = 2 * 1024 * 1024;
  // Messages may carry secrets: the read buffer's copy of each is zeroed once it is handed out,
  // and TLS keeps no copy of received plaintext.
  bool wipe_reads = false;
  // The connection's operations and its executor's reactor all run on one thread (an io_context
  // run by a single thread). TLS then reads and writes the socket itself, a whole buffer of
  // records per receive and no copies between the socket and the library; it waits for the
  // socket to become ready, which only such a context keeps free of lost wake-ups.
  bool single_threaded = false;
};

enum class ErrorKind {
  kBadUrl,     // not a ws:// or wss:// URL with a host
  kTimeout,    // the connect or write limit passed
  kRefused,    // the server answered the upgrade with another status
  kClosed,     // the connection is closed (by either side)
  kTransport,  // any other failure
};

struct Error {
  ErrorKind kind = ErrorKind::kTransport;
  std::string message{};  // the library's own text
  int status = 0;         // kRefused: the HTTP status
  std::string body{};     // kRefused: the response body
};

enum class MessageKind { kText, kBinary, kClose };

struct Message {
  MessageKind kind = MessageKind::kText;
  std::string data{};
  // kClose: the peer's close code and reason; no code when its close frame had none.
  std::optional<std::uint16_t> close_code{};
  std::string close_reason{};
};

// A message as read_view() gives it: `data` lives in the connection's read buffer until the next
// read.
struct MessageView {
  MessageKind kind = MessageKind::kText;
  std::string_view data{};
  std::optional<std::uint16_t> close_code{};
  std::string close_reason{};
};

// A message as read_bytes() gives it: a text or binary message's payload read straight into
// bytes of its own.
struct BytesMessage {
  MessageKind kind = MessageKind::kText;
  std::vector<std::uint8_t> data{};
  std::optional<std::uint16_t> close_code{};
  std::string close_reason{};
};

enum class ControlKind { kPing, kPong, kClose };
// Sees each control frame as it is read; a ping has already been queued for its pong.
using ControlCallback = std::function<void(ControlKind, std::string_view payload)>;

// An open WebSocket client connection. One read and one write (or close) may be outstanding
// at a time; pongs are sent by the library inside a read. A read that is cancelled or times out
// leaves the connection unusable: keep one read outstanding instead of racing it. A coroutine
// cancelled while it waits in any of these ends there with operation_aborted.
class Connection {
 public:
  class Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The next text or binary message, or the peer's close frame (also when a close of ours has
  // read it: a close with a code is reported instead of the read's failure).
  // A message that the connection's own side refused as larger than the limit fails with the
  // library's text for that ("The WebSocket message exceeded the locally configured limit").
  boost::asio::awaitable<std::expected<Message, Error>> read();
  // The same without copying the message out of the read buffer.
  boost::asio::awaitable<std::expected<MessageView, Error>> read_view();
  // The same read straight into the message's own bytes, with no copy out of a read buffer
  // (a connection that wipes its reads copies the message out and wipes its buffer instead).
  boost::asio::awaitable<std::expected<BytesMessage, Error>> read_bytes();
  // A write that does not finish within `timeout` fails with kTimeout and closes the socket.
  boost::asio::awaitable<std::expected<void, Error>> write_text(std::string_view data,
                                                                std::chrono::milliseconds timeout);
  boost::asio::awaitable<std::expected<void, Error>> write_binary(
      std::string_view data, std::chrono::milliseconds timeout);
  // A write with no limit of its own, for callers that bound the whole connection otherwise.
  boost::asio::awaitable<std::expected<void, Error>> write_binary(std::string_view data);
  // Sends a close frame, with `code` and `reason` or without a code, and waits for the peer's
  // answer (through a pending read when one is outstanding). Messages that arrive meanwhile are
  // read and dropped.
  boost::asio::awaitable<std::expected<void, Error>> close(std::optional<std::uint16_t> code,
                                                           std::string_view reason,
                                                           std::chrono::milliseconds timeout);
  // Sends a close frame without a code and returns once it is written; reads go on delivering
  // the peer's messages until its close arrives. Nothing more is sent afterwards (pongs and the
  // library's answer to the peer's close included). Not while a write or close of ours is
  // outstanding.
  boost::asio::awaitable<std::expected<void, Error>> send_close();
  void set_control_callback(ControlCallback callback);
  // Closes the socket at once; pending operations fail.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens WebSocket connections: ws:// over TCP, wss:// over TLS with the system roots (plus the
// injected CA), peer and host-name verification and SNI. No proxy, no permessage-deflate.
// Sockets use TCP_NODELAY; the kernel sizes their buffers (autotuning); the WebSocket layer's
// own write buffer is 131,072 bytes. Every copy the client makes of the caller's header values
// is wiped once the upgrade is over.
class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, ClientInjections injections = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  boost::asio::awaitable<std::expected<Connection, Error>> connect(std::string_view url,
                                                                   ConnectOptions options);
  // With the default options. (No default argument: GCC 12 mishandles brace-initialised
  // temporaries in a co_await expression.)
  boost::asio::awaitable<std::expected<Connection, Error>> connect(std::string_view url);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessary::net::websocket
