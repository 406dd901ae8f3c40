#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_service/request_record.hpp"

namespace tessary::test {

// Which requests a route answers. Routes are tried in the order they were added.
struct RouteMatch {
  std::string method{};  // compared exactly (case kept); empty matches every method
  std::string path{};    // compared with the target's path (query dropped)
  bool prefix = false;
  // When set, replaces the path test. Sees the request head only (no body yet).
  std::function<bool(const RequestRecord&)> predicate{};

  static RouteMatch exact(std::string method, std::string path);
  static RouteMatch starts_with(std::string method, std::string prefix);
  static RouteMatch when(std::function<bool(const RequestRecord&)> predicate);
};

struct BodyPiece {
  std::string data{};
  std::chrono::milliseconds delay{0};  // waited before the piece is written
};

// Holds back every reply that carries it until the test opens it: the slow service, at the
// moment the test chooses. Shared between the test and the service thread.
class ReplyGate {
 public:
  void open();
  bool is_open() const;
  // Waits until `count` requests in all have reached the gate; false on timeout.
  bool wait_held(std::size_t count, std::chrono::milliseconds timeout) const;
  // The service's side: a request reached the gate.
  void arrived();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  std::size_t held_ = 0;
};

enum class Framing { kContentLength, kChunked };

// What follows the written part of a reply.
enum class Ending {
  kKeepAlive,  // finish the reply; serve the next request when the client keeps the connection
  kClose,      // finish the reply, then close the connection
  kReset,      // stop where the script ends (no last chunk) and reset the connection (RST)
  kHang,       // stop where the script ends and never write again; the connection stays open
};

struct Reply {
  int status = 200;
  std::vector<Header> headers{};  // written in this order, names as given
  std::vector<BodyPiece> body{};
  Framing framing = Framing::kContentLength;
  // Declared Content-Length when it must differ from the pieces (a truncated reply).
  std::optional<std::uint64_t> content_length{};
  std::chrono::milliseconds head_delay{0};
  // When set, nothing is written (after head_delay) until the gate opens.
  std::shared_ptr<ReplyGate> gate{};
  bool send_head = true;  // false: write nothing, go straight to the ending
  Ending ending = Ending::kKeepAlive;
  // Stop reading the request body once this many bytes were read, then reply; the connection
  // is not reused afterwards.
  std::optional<std::uint64_t> stop_reading_after{};
  // Written exactly as given in place of the head and body (after head_delay), then the ending:
  // for replies no well-behaved server would send.
  std::optional<std::string> raw{};

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply chunks(int status, std::vector<BodyPiece> pieces);
  static Reply never_answer();
  static Reply close_connection();
  static Reply reset_connection();
  // These bytes as the whole reply, then the connection closes.
  static Reply raw_bytes(std::string bytes);
};

// Builds the reply from the request (its body captured up to the limit). Runs on the service
// thread.
using ReplyHandler = std::function<Reply(const RequestRecord&)>;

// Server-sent events over a chunked response.
struct SseScript {
  int status = 200;
  std::vector<Header> headers{};  // content-type text/event-stream is added unless given
  std::vector<BodyPiece> events{};
  // After the events, keep the stream open until FakeService::release_streams() or stop().
  bool hold_open = true;
  Ending ending = Ending::kKeepAlive;
};

// One step a WebSocket route takes after its on_open messages, each after its delay.
struct WebSocketStep {
  enum class Kind {
    kText,
    kBinary,
    kPing,     // `data` is the payload; the pong is logged
    kClose,    // a close frame with `close_code` (0: no code) and `data` as the reason
    kSilence,  // write nothing more, but keep reading
    kDrop,     // close the TCP connection without a close frame
  };
  Kind kind = Kind::kText;
  std::string data{};
  std::uint16_t close_code = 1000;
  std::chrono::milliseconds delay{0};
};

// What a WebSocket route received, shared with the test.
class WebSocketLog {
 public:
  void add_message(std::string message);
  void add_pong(std::string payload);
  void add_close(std::uint16_t code, std::string reason);
  std::vector<std::string> messages() const;
  std::vector<std::string> pongs() const;
  // Close frames received: their code (0 without one) and reason.
  std::vector<std::pair<std::uint16_t, std::string>> closes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> pongs_;
  std::vector<std::pair<std::uint16_t, std::string>> closes_;
};

// Steps the test hands to an open WebSocket route while it runs, taken in order after the
// script's own steps. Any thread may push.
class WebSocketFeed {
 public:
  void push(WebSocketStep step);
  // The next step, or none; `wake` (called at most once, from the pushing thread) is kept for
  // the next push while the queue is empty.
  std::optional<WebSocketStep> take(std::function<void()> wake);

 private:
  std::mutex mutex_;
  std::deque<WebSocketStep> steps_;
  std::function<void()> wake_;
};

// The handshake's request target and headers are in FakeService::requests(), as received.
struct WebSocketScript {
  std::vector<std::string> on_open{};  // text messages sent right after the handshake
  // Replies to each text message received; unset: echo the message.
  std::function<std::vector<std::string>(std::string_view)> on_message{};
  std::optional<std::size_t> close_after{};  // close (normal) once this many messages arrived
  // Run after on_open while incoming messages are read (and answered) on the side.
  std::vector<WebSocketStep> steps{};
  std::shared_ptr<WebSocketLog> log{};  // when set, records what arrived
  // When set, the route reads (and logs) on the side and, after `steps`, waits for the test's
  // steps until one closes or drops the connection. Incoming messages get no answer, so the
  // peer's keepalive pings stay unanswered.
  std::shared_ptr<WebSocketFeed> feed{};
  // Answers the upgrade with this reply instead of accepting it.
  std::optional<Reply> refuse{};
};

// What one request to a RangedBytes route gets in place of a well-behaved answer.
struct RangeFault {
  std::optional<int> status{};                 // this status; a 200 or 206 still carries the slice
  std::optional<std::string> content_range{};  // sent in place of the true Content-Range
  std::chrono::milliseconds head_delay{0};
  std::optional<std::uint64_t> cut_after{};  // write this many body bytes, then `cut`
  Ending cut = Ending::kClose;               // kClose, kReset or kHang
};

// Slices of one shared buffer, written without a copy: "bytes=a-b" gets 206 with its
// Content-Range (the end clamped to the buffer), a request without Range 200 and the whole
// buffer, an unsatisfiable range 416 with "bytes */{size}".
struct RangedBytes {
  std::shared_ptr<const std::string> data{};
  // Faults by the request's Range value ("" when absent) and its number on this route (from 0).
  // Runs on the service thread.
  std::function<RangeFault(std::string_view range, std::size_t number)> fault{};
};

}  // namespace tessary::test
