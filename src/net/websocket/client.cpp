/*
 * Opens WebSocket client connections and carries messages over them, on plain TCP or one of two
 * TLS transports. A connect parses the URL, resolves the host, then runs the TCP, TLS and upgrade
 * steps under one time limit and hands back a connection that hides which transport it uses. Reads
 * go through the Beast stream, while data frames are built, masked and written here, directly to
 * the transport beneath the library. Since both sides can write, a gate between library and
 * transport keeps frames from interleaving, and each writer waits on it first. Once a close has
 * begun, data writes are refused.
 */
#include "net/websocket/client.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <iterator>
#include <random>
#include <utility>
#include <variant>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/async/cancellation_point.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/wait_any.hpp"
#include "base/zeroize.hpp"
#include "net/url/url.hpp"
#include "net/websocket/bytes_buffer.hpp"
#include "net/websocket/frame_gate.hpp"
#include "net/websocket/tls_stream.hpp"

namespace tessary::net::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Operations hand their error codes back as values; a cancellation of the awaiting coroutine
// still ends it at the wait (async::cancellation_point), never reported as a transport failure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The size of the client's own frame buffer and of the library's write buffer; the socket's kernel
// buffers are not set from it.
constexpr int kSocketBufferBytes = 131'072;

// Sorts library and socket errors into the kinds callers act on. An end of stream counts as closed
// even when no close frame came; whatever is not a timeout or a close is a transport failure.
Error error_from(const error_code& ec) {
  if (ec == beast::error::timeout) return Error{ErrorKind::kTimeout, ec.message()};
  if (ec == ws::error::closed || ec == asio::error::eof) {
    return Error{ErrorKind::kClosed, ec.message()};
  }
  return Error{ErrorKind::kTransport, ec.message()};
}

// Takes its text from the library's timeout code, so a limit that ran out here reads the same as a
// timeout passed through error_from.
Error timeout_error() {
  return Error{ErrorKind::kTimeout, error_code(beast::error::timeout).message()};
}

// Copies `size` bytes from `in` to `out` XORed with the mask `key`, whose byte `phase % 4` applies
// to the first byte; eight bytes at a time.
void copy_masked(unsigned char* out, const unsigned char* in, std::size_t size,
                 const std::array<unsigned char, 4>& key, std::size_t phase) {
  // The key repeats every 4 bytes, so 8 bytes of pattern hold two whole turns and fit each later
  // word unchanged. With phase 2 the pattern is key bytes 2, 3, 0, 1, 2, 3, 0, 1.
  std::array<unsigned char, 8> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = key[(phase + i) % 4];
  std::uint64_t wide;
  std::memcpy(&wide, pattern.data(), sizeof wide);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    // memcpy because neither pointer need be aligned for a 64-bit access. Byte order does not
    // matter, as the pattern was loaded the same way.
    std::memcpy(&word, in + i, sizeof word);
    word ^= wide;
    std::memcpy(out + i, &word, sizeof word);
  }
  // The last 0 to 7 bytes. i is a multiple of 8 when this loop starts, so i % 8 carries on from
  // the right pattern byte.
  for (; i < size; ++i) out[i] = in[i] ^ pattern[i % 8];
}

// Races `operation` with a timer that starts now; nullopt when the timer won (the operation was
// cancelled).
template <typename T>
asio::awaitable<std::optional<T>> with_limit(asio::awaitable<T> operation,
                                             std::chrono::milliseconds limit) {
  return async::unless(async::when_elapsed(async::system_clock(), limit), std::move(operation));
}

}  // namespace

// The interface that keeps the transport's type out of Connection. Calls are forwarded one to one,
// except that Connection::read() is built from read_view() and release_view().
class Connection::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<std::expected<MessageView, Error>> read_view() = 0;
  virtual asio::awaitable<std::expected<BytesMessage, Error>> read_bytes() = 0;
  virtual asio::awaitable<std::expected<void, Error>> write(
      std::string_view data, bool binary, std::optional<std::chrono::milliseconds> limit) = 0;
  virtual asio::awaitable<std::expected<void, Error>> close(std::optional<std::uint16_t> code,
                                                            std::string_view reason,
                                                            std::chrono::milliseconds limit) = 0;
  virtual asio::awaitable<std::expected<void, Error>> send_close() = 0;
  virtual void set_control_callback(ControlCallback callback) = 0;
  virtual void abort() = 0;
  // The view read_view() handed out is no longer used.
  virtual void release_view() = 0;
};

namespace {

// The one implementation, instantiated per transport. The layers are the WebSocket stream, the
// gate, then the transport, so gate().next_layer() writes past the library.
template <typename Transport>
class StreamImpl final : public Connection::Impl {
 public:
  template <typename... Args>
  explicit StreamImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  ws::stream<detail::FrameGate<Transport>>& stream() { return ws_; }
  detail::FrameGate<Transport>& gate() { return ws_.next_layer(); }

  void wipe_reads() { wipe_reads_ = true; }

  // The view points into buffer_ and stays valid only until the next read_view(), read_bytes() or
  // release_view(), each of which empties that buffer first. A peer's close comes back as a
  // message, not as an error.
  asio::awaitable<std::expected<MessageView, Error>> read_view() override {
    spent();
    auto [ec, n] = co_await ws_.async_read(buffer_, kAwait);
    co_await async::cancellation_point();
    if (ec) co_return read_end(ec);
    const auto data = buffer_.cdata();
    co_return MessageView{data_kind(),
                          std::string_view(static_cast<const char*>(data.data()), data.size())};
  }

  asio::awaitable<std::expected<BytesMessage, Error>> read_bytes() override {
    // Bytes that grow while they are read would leave unwiped copies behind.
    if (wipe_reads_) {
      // Reads into the zeroizing buffer first, then copies once into a vector allocated at its
      // final size, so the vector never moves its contents while growing.
      auto view = co_await read_view();
      if (!view) co_return std::unexpected(std::move(view.error()));
      const auto* data = reinterpret_cast<const std::uint8_t*>(view->data.data());
      BytesMessage message{view->kind, std::vector<std::uint8_t>(data, data + view->data.size()),
                           view->close_code, std::move(view->close_reason)};
      // Wipes the buffer now instead of at the next read, which may come much later or not at all.
      spent();
      co_return message;
    }
    // This read does not use buffer_, but emptying it keeps the rule that any read ends the life
    // of the last view.
    spent();
    BytesMessage message;
    // Zero before the first message. Afterwards a stream of similar sized messages is read without
    // the vector having to move.
    message.data.reserve(last_bytes_size_);
    detail::BytesBuffer into(message.data);
    auto [ec, n] = co_await ws_.async_read(into, kAwait);
    // Must come before the size is taken: until then the vector's size is the room prepared for
    // reads, not the bytes received. It runs on failure too, so the remembered size is then what
    // had arrived.
    into.trim();
    last_bytes_size_ = message.data.size();
    co_await async::cancellation_point();
    if (ec) {
      // read_end gives a value for a close and an error for the rest. A close carries no data, so
      // whatever was read into the vector is dropped.
      auto end = read_end(ec);
      if (!end) co_return std::unexpected(std::move(end.error()));
      co_return BytesMessage{
          MessageKind::kClose, {}, end->close_code, std::move(end->close_reason)};
    }
    message.kind = data_kind();
    co_return message;
  }

  // Without a limit no timer is started and the write lasts as long as the socket takes.
  asio::awaitable<std::expected<void, Error>> write(
      std::string_view data, bool binary, std::optional<std::chrono::milliseconds> limit) override {
    if (!limit) {
      auto written = co_await write_frame(data, binary);
      co_await async::cancellation_point();
      co_return written;
    }
    auto done = co_await with_limit(write_frame(data, binary), *limit);
    co_await async::cancellation_point();
    if (!done) {
      // The cancelled write may have left part of a frame on the wire, after which the peer could
      // not find the start of the next one, so the connection is dropped.
      abort();
      co_return std::unexpected(timeout_error());
    }
    co_return std::move(*done);
  }

  // Runs the whole closing handshake: sends the close frame and waits for the peer's, both within
  // the limit. Without a code the frame is sent empty and the reason is ignored.
  asio::awaitable<std::expected<void, Error>> close(std::optional<std::uint16_t> code,
                                                    std::string_view reason,
                                                    std::chrono::milliseconds limit) override {
    // Set before the first wait, so a write_frame that starts while the close is under way is
    // refused.
    closing_ = true;
    ws::close_reason frame;
    if (code) {
      frame.code = *code;
      // A control frame's payload is at most 125 bytes and the code takes 2 of them, so a longer
      // reason is cut to 123 bytes.
      const std::string_view kept = reason.substr(0, ws::reason_string::static_capacity);
      frame.reason = ws::reason_string(kept.data(), kept.size());
    }
    auto done = co_await with_limit(ws_.async_close(frame, kAwait), limit);
    co_await async::cancellation_point();
    if (!done) {
      abort();
      co_return std::unexpected(timeout_error());
    }
    if (auto [ec] = *done; ec) co_return std::unexpected(error_from(ec));
    co_return std::expected<void, Error>{};
  }

  // Sends a close frame and returns without waiting for the peer's answer, which a later read
  // reports.
  asio::awaitable<std::expected<void, Error>> send_close() override {
    closing_ = true;
    // A pong the library is writing finishes first; the frame never lands inside another.
    while (!gate().between_frames()) {
      (void)co_await gate().async_wait_between_frames(kAwait);
    }
    // Comes after the wait, when no frame is half written, and before the close frame goes out.
    gate().drop_writes();
    // A close frame without payload: FIN and opcode 8, the mask bit and a mask key.
    std::random_device random;
    const std::uint32_t key = random();
    // 0x80 in the second byte is the mask bit with a length of 0. The key masks nothing here, but
    // a client's frame must carry one even without payload.
    close_frame_ = {'\x88',
                    '\x80',
                    static_cast<char>(key >> 24),
                    static_cast<char>(key >> 16),
                    static_cast<char>(key >> 8),
                    static_cast<char>(key)};
    // Goes straight to the transport, so the library does not learn of this close and may still
    // consider the stream open. closing_ is what stops later data frames.
    auto [ec, n] = co_await asio::async_write(
        gate().next_layer(), asio::buffer(close_frame_.data(), close_frame_.size()), kAwait);
    co_await async::cancellation_point();
    if (ec) co_return std::unexpected(error_from(ec));
    co_return std::expected<void, Error>{};
  }

  // An empty callback removes the one set before.
  void set_control_callback(ControlCallback callback) override {
    if (!callback) {
      ws_.control_callback();
      return;
    }
    ws_.control_callback(
        [callback = std::move(callback)](ws::frame_type kind, beast::string_view payload) {
          // The library knows three control frame kinds, so what is neither ping nor pong is a
          // close.
          const ControlKind mapped = kind == ws::frame_type::ping   ? ControlKind::kPing
                                     : kind == ws::frame_type::pong ? ControlKind::kPong
                                                                    : ControlKind::kClose;
          callback(mapped, std::string_view(payload.data(), payload.size()));
        });
  }

  // Closes the socket at once, with no close frame and no TLS shutdown. Operations still waiting
  // on it end with an error. An error from closing is ignored, as there is nothing left to do
  // about it.
  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void release_view() override { spent(); }

 private:
  // One unfragmented data frame, masked as a client's must be, written by the client itself: the
  // library would copy the payload into its write buffer and mask it byte by byte, then send the
  // frame head in a TLS record (and a send) of its own. Here head and payload share a buffer of
  // kSocketBufferBytes (a larger frame goes out in several writes of it), masked word by word.
  asio::awaitable<std::expected<void, Error>> write_frame(std::string_view data, bool binary) {
    // is_open() covers what the library knows of; closing_ covers closes it has not seen or not
    // finished.
    if (closing_ || !ws_.is_open()) {
      co_return std::unexpected(Error{ErrorKind::kClosed, error_code(ws::error::closed).message()});
    }
    // A pong the library is writing finishes first.
    while (!gate().between_frames()) {
      (void)co_await gate().async_wait_between_frames(kAwait);
    }
    // No wait stands between the last check above and this call, so another coroutine on the same
    // thread cannot start a frame in between.
    gate().begin_own_frame();
    // Gives the gate back on every way out, including a failed write and a cancellation that
    // destroys the coroutine at a wait.
    struct EndFrame {
      detail::FrameGate<Transport>& gate;
      ~EndFrame() { gate.end_own_frame(); }
    } const end_frame{gate()};

    const std::array<unsigned char, 4> key = next_mask_key();
    std::size_t head = 0;
    // Allocated by the first write and kept, so a connection that only reads never pays for it.
    if (out_.empty()) out_.resize(kSocketBufferBytes);
    // The FIN bit with the opcode: 0x82 for a binary frame, 0x81 for text.
    out_[head++] = static_cast<unsigned char>(0x80 | (binary ? 0x2 : 0x1));
    const std::uint64_t size = data.size();
    // The length takes one of three forms, always with the mask bit. 5 bytes give 0x85; 300 give
    // 0xFE 0x01 0x2C; 70000 give 0xFF and then eight bytes, 00 00 00 00 00 01 11 70. The high byte
    // comes first.
    if (size < 126) {
      out_[head++] = static_cast<unsigned char>(0x80 | size);
    } else if (size <= 0xFFFF) {
      out_[head++] = 0x80 | 126;
      for (int shift = 8; shift >= 0; shift -= 8)
        out_[head++] = static_cast<unsigned char>(size >> shift);
    } else {
      out_[head++] = 0x80 | 127;
      for (int shift = 56; shift >= 0; shift -= 8)
        out_[head++] = static_cast<unsigned char>(size >> shift);
    }
    std::memcpy(out_.data() + head, key.data(), key.size());
    head += key.size();

    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t done = 0;
    // The body runs at least once, so an empty message still sends its head.
    do {
      const std::size_t take = std::min(data.size() - done, out_.size() - head);
      // `done` is passed as the phase because a chunk need not end on a key boundary. A 200000
      // byte message has a 14 byte head, so the first chunk takes 131058 bytes and the second
      // starts at key byte 131058 % 4 = 2.
      copy_masked(out_.data() + head, in + done, take, key, done);
      auto [ec, n] = co_await asio::async_write(gate().next_layer(),
                                                asio::buffer(out_.data(), head + take), kAwait);
      if (ec) co_return std::unexpected(error_from(ec));
      done += take;
      // Only the first chunk carries the head; later ones fill the buffer from its start.
      head = 0;
    } while (done < data.size());
    co_return std::expected<void, Error>{};
  }

  // Mask keys come from the system's random generator, a batch at a time.
  std::array<unsigned char, 4> next_mask_key() {
    // A batch of 256 bytes gives 64 keys. Each key is used for one frame only, and a new batch is
    // drawn when fewer than 4 bytes remain.
    if (keys_used_ + 4 > mask_keys_.size()) {
      // RAND_bytes returns 1 only on success; otherwise the batch is filled from
      // std::random_device, one draw per byte.
      if (RAND_bytes(mask_keys_.data(), static_cast<int>(mask_keys_.size())) != 1) {
        std::random_device fallback;
        for (auto& byte : mask_keys_) byte = static_cast<unsigned char>(fallback());
      }
      keys_used_ = 0;
    }
    std::array<unsigned char, 4> key{};
    std::memcpy(key.data(), mask_keys_.data() + keys_used_, key.size());
    keys_used_ += key.size();
    return key;
  }

  // Empties the read buffer, zeroing what it held first when asked to.
  void spent() {
    if (wipe_reads_) {
      const auto data = buffer_.data();
      secure_zero(data.data(), data.size());
    }
    // Clearing drops the contents but keeps the storage, so the next message reuses it.
    buffer_.clear();
  }

  MessageKind data_kind() { return ws_.got_binary() ? MessageKind::kBinary : MessageKind::kText; }

  // What a read that failed with `ec` reports: the peer's close, or the failure.
  std::expected<MessageView, Error> read_end(const error_code& ec) {
    // Returned as a value, so the caller gets a message of kind kClose with the peer's code and
    // reason.
    if (ec == ws::error::closed) return close_message();
    // A close of ours read the peer's close frame first: report it all the same.
    if (ws_.reason().code != ws::close_code::none) return close_message();
    // The library failed the connection over a message above the limit; the teardown that
    // followed may have reported a failure of its own instead.
    if (!closing_ &&
        gate().last_close_code_sent() == static_cast<std::uint16_t>(ws::close_code::too_big)) {
      return std::unexpected(
          Error{ErrorKind::kTransport, error_code(ws::error::message_too_big).message()});
    }
    // An end of stream without a close frame ends up here and becomes a kClosed error, not a close
    // message.
    return std::unexpected(error_from(ec));
  }

  MessageView close_message() {
    MessageView message{MessageKind::kClose};
    const ws::close_reason& reason = ws_.reason();
    // A close frame may come without a code; close_code is then left at its default.
    if (reason.code != ws::close_code::none) {
      message.close_code = static_cast<std::uint16_t>(reason.code);
    }
    // Copied, so the reason does not depend on the stream's state once the message is handed out.
    message.close_reason = std::string(reason.reason.data(), reason.reason.size());
    return message;
  }

  ws::stream<detail::FrameGate<Transport>> ws_;
  // The allocator zeroes what the buffer leaves behind when it grows or goes.
  beast::basic_flat_buffer<ZeroizingAllocator<char>> buffer_;
  // Once set it stays set for the life of the connection.
  bool wipe_reads_ = false;
  // The size of the last message read_bytes() read: room reserved for the next.
  std::size_t last_bytes_size_ = 0;
  std::array<char, 6> close_frame_{};
  // Set by close() and send_close() and never reset.
  bool closing_ = false;            // a close of ours is under way
  std::vector<unsigned char> out_;  // data frames on their way out
  std::array<unsigned char, 256> mask_keys_{};
  // Starts at the end of the batch, so the first frame draws the keys.
  std::size_t keys_used_ = mask_keys_.size();
};

// Every transport reads and writes the socket itself: the library's stream wrapper would add a
// shared state, a timer check and executor copies to every read, and none of its deadlines is
// used (the limits are the client's own).
using PlainImpl = StreamImpl<tcp::socket>;
using TlsImpl = StreamImpl<beast::ssl_stream<tcp::socket>>;
using DirectTlsImpl = StreamImpl<detail::TlsStream>;

// The kernel's buffer sizes stay its own: pinning them turns off receive autotuning, which caps
// a direction far below what a long round trip needs.
void tune_socket(tcp::socket& socket) {
  error_code ignored;
  // Without this, a small frame could be held back until earlier data is acknowledged. A failure
  // costs only delay, so it does not fail the connect.
  socket.set_option(tcp::no_delay(true), ignored);
}

// Wipes the values of the caller's headers when the scope ends.
struct HeaderWipe {
  std::vector<Header>& headers;
  ~HeaderWipe() {
    // Only the values are wiped; the names stay.
    for (Header& header : headers) wipe(header.value);
  }
};

// The host appears twice because its uses differ: `host` is resolved and checked against the
// certificate, while `host_header` is what the request sends, with brackets and any unusual port.
struct Target {
  bool tls = false;
  std::string host{};  // without brackets
  std::uint16_t port = 0;
  std::string host_header{};
  std::string target{};
};

// For a wss URL whose host parses as [::1] with port 8443, host is ::1 and host_header is
// [::1]:8443.
std::expected<Target, Error> target_from(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(Error{ErrorKind::kBadUrl, url.error()});
  Target out;
  if (url->scheme == "wss") {
    out.tls = true;
  } else if (url->scheme != "ws") {
    return std::unexpected(Error{ErrorKind::kBadUrl, "unsupported scheme " + url->scheme});
  }
  if (!url->host) return std::unexpected(Error{ErrorKind::kBadUrl, "no host"});
  out.host = *url->host;
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  const std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = url->port.value_or(default_port);
  out.host_header = *url->host;
  // The port is left out only when it is the scheme's own: 443 is omitted for wss but written out
  // for ws.
  if (out.port != default_port) out.host_header += ":" + std::to_string(out.port);
  out.target = url->path;
  if (url->query) out.target += "?" + *url->query;
  return out;
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type, as destroying it
// through the unique_ptr requires.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// Copies the message out of the read buffer, so it stays valid across later reads, unlike a view.
asio::awaitable<std::expected<Message, Error>> Connection::read() {
  auto view = co_await impl_->read_view();
  if (!view) co_return std::unexpected(std::move(view.error()));
  Message message{view->kind, std::string(view->data), view->close_code,
                  std::move(view->close_reason)};
  // Comes after the copy, since it empties the buffer the view points into, zeroing it first when
  // reads are wiped.
  impl_->release_view();
  co_return message;
}

asio::awaitable<std::expected<MessageView, Error>> Connection::read_view() {
  return impl_->read_view();
}

asio::awaitable<std::expected<BytesMessage, Error>> Connection::read_bytes() {
  return impl_->read_bytes();
}

// The data is not copied here, so the caller must keep it alive until the awaited write ends.
asio::awaitable<std::expected<void, Error>> Connection::write_text(
    std::string_view data, std::chrono::milliseconds timeout) {
  return impl_->write(data, false, timeout);
}

asio::awaitable<std::expected<void, Error>> Connection::write_binary(
    std::string_view data, std::chrono::milliseconds timeout) {
  return impl_->write(data, true, timeout);
}

// No limit of its own: a peer that stops reading can hold this write up indefinitely.
asio::awaitable<std::expected<void, Error>> Connection::write_binary(std::string_view data) {
  return impl_->write(data, true, std::nullopt);
}

asio::awaitable<std::expected<void, Error>> Connection::send_close() { return impl_->send_close(); }

asio::awaitable<std::expected<void, Error>> Connection::close(std::optional<std::uint16_t> code,
                                                              std::string_view reason,
                                                              std::chrono::milliseconds timeout) {
  return impl_->close(code, reason, timeout);
}

void Connection::set_control_callback(ControlCallback callback) {
  impl_->set_control_callback(std::move(callback));
}

void Connection::abort() { impl_->abort(); }

// What a client's connects share. It lives behind a pointer, so moving the Client does not move it
// from under a connect in progress, which refers to it.
struct Client::State {
  asio::any_io_executor executor;
  ClientInjections injections;
  std::optional<ssl::context> tls;
  std::string tls_error{};

  // Built on the first TLS connect and reused after that; plain connections never load
  // certificates. A failure is kept in tls_error, and since the context is not built again, later
  // TLS connects report it too.
  ssl::context& tls_context() {
    if (!tls) {
      tls.emplace(ssl::context::tls_client);
      error_code ec;
      tls->set_default_verify_paths(ec);
      if (ec) tls_error = ec.message();
      if (!injections.ca_pem.empty()) {
        // Adds to the system's authorities instead of replacing them.
        tls->add_certificate_authority(
            asio::buffer(injections.ca_pem.data(), injections.ca_pem.size()), ec);
        if (ec) tls_error = ec.message();
      }
      tls->set_verify_mode(ssl::verify_peer);
    }
    return *tls;
  }

  // Changes only where the socket connects; the Host header, the TLS server name and the
  // certificate check still use the URL's host. The first matching rule wins.
  std::pair<std::string, std::uint16_t> destination(const Target& target) const {
    for (const ConnectTo& rule : injections.connect_to) {
      if (rule.host == target.host && rule.port == target.port) return {rule.to_host, rule.to_port};
    }
    return {target.host, target.port};
  }

  // Takes the implementation by its concrete type, so that the TLS branch for it is chosen at
  // compile time; the plain one takes neither.
  template <typename Impl>
  asio::awaitable<std::expected<void, Error>> handshake(Impl& impl, const Target& target,
                                                        const tcp::resolver::results_type& peers,
                                                        const ConnectOptions& options) {
    auto& stream = impl.stream();
    tcp::socket& socket = beast::get_lowest_layer(stream);
    // Tries the resolved addresses in turn until one accepts.
    auto [connect_ec, peer] = co_await asio::async_connect(socket, peers, kAwait);
    if (connect_ec) co_return std::unexpected(error_from(connect_ec));
    // After the connect, because each attempt opens the socket anew and an option set earlier
    // would be lost.
    tune_socket(socket);
    if constexpr (std::is_same_v<Impl, TlsImpl>) {
      auto& tls_stream = stream.next_layer().next_layer();
      error_code address_ec;
      // The parsed address is not used: an error here means the host is a name and not an IP
      // literal.
      asio::ip::make_address(target.host, address_ec);
      // SNI carries names only; IP literals are checked against the certificate's IP entries.
      if (address_ec &&
          !SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str())) {
        co_return std::unexpected(Error{ErrorKind::kTransport, "cannot set the TLS server name"});
      }
      // A valid chain alone would let a certificate issued for another host pass; this ties it to
      // the URL's host.
      tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
      if (options.wipe_reads) SSL_set_options(tls_stream.native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
      auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAwait);
      if (tls_ec) co_return std::unexpected(error_from(tls_ec));
    }
    if constexpr (std::is_same_v<Impl, DirectTlsImpl>) {
      auto& tls_stream = stream.next_layer().next_layer();
      SSL* ssl = tls_stream.native_handle();
      if (ssl == nullptr || !tls_stream.attach()) {
        co_return std::unexpected(Error{ErrorKind::kTransport, "cannot set up TLS"});
      }
      error_code address_ec;
      asio::ip::make_address(target.host, address_ec);
      // SNI carries names only; IP literals are checked against the certificate's IP entries.
      const bool named = address_ec.failed();
      // The first call tells the server which name is wanted, the second makes OpenSSL check the
      // certificate against it. Both must be set before the handshake.
      if (named && (!SSL_set_tlsext_host_name(ssl, target.host.c_str()) ||
                    !SSL_set1_host(ssl, target.host.c_str()))) {
        co_return std::unexpected(Error{ErrorKind::kTransport, "cannot set the TLS server name"});
      }
      if (!named && !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str())) {
        co_return std::unexpected(
            Error{ErrorKind::kTransport, "cannot set the TLS server address"});
      }
      // With no callback, OpenSSL's own verdict stands, and a bad chain or a wrong host fails the
      // handshake.
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      if (options.wipe_reads) SSL_set_options(ssl, SSL_OP_CLEANSE_PLAINTEXT);
      auto [tls_ec] = co_await tls_stream.async_handshake(kAwait);
      if (tls_ec) co_return std::unexpected(error_from(tls_ec));
    }
    // A longer message makes the library fail the connection; read_end reports that as too big.
    stream.read_message_max(options.message_limit);
    if (options.wipe_reads) impl.wipe_reads();
    stream.write_buffer_bytes(kSocketBufferBytes);
    stream.auto_fragment(false);
    // The request's copies of the values are wiped by the gate once the request is written.
    auto& gate = impl.gate();
    // Runs while async_handshake builds the request. It reaches the caller's headers through a
    // pointer, so the options must outlive the handshake.
    stream.set_option(
        ws::stream_base::decorator([headers = &options.headers, &gate](ws::request_type& request) {
          for (const Header& header : *headers) {
            request.insert(header.name, header.value);
            const beast::string_view value = std::prev(request.end())->value();
            gate.wipe_after_request(std::span<char>(const_cast<char*>(value.data()), value.size()));
          }
        }));
    ws::response_type response;
    auto [upgrade_ec] =
        co_await stream.async_handshake(response, target.host_header, target.target, kAwait);
    // The request is gone; the decorator, which points at the caller's headers, goes too.
    stream.set_option(ws::stream_base::decorator([](ws::request_type&) {}));
    if (upgrade_ec) {
      // The gate was given spans into the request, which no longer exists, so it must not keep
      // them.
      gate.forget_request_values();
    } else {
      gate.upgraded();
    }
    if (upgrade_ec == ws::error::upgrade_declined ||
        (upgrade_ec && response.result_int() != 0 && response.result_int() != 101)) {
      // Carries the server's answer to the caller: a 401 instead of the upgrade comes back as
      // kRefused with status 401 and the response body.
      Error refused{ErrorKind::kRefused, upgrade_ec.message()};
      refused.status = static_cast<int>(response.result_int());
      refused.body = response.body();
      co_return std::unexpected(std::move(refused));
    }
    if (upgrade_ec) co_return std::unexpected(error_from(upgrade_ec));
    co_return std::expected<void, Error>{};
  }

  // Owns its target but only refers to the options, which connect() keeps in its own frame until
  // this ends.
  asio::awaitable<std::expected<Connection, Error>> open(Target target,
                                                         const ConnectOptions& options) {
    const auto [host, port] = destination(target);
    tcp::resolver resolver(executor);
    auto [resolve_ec, peers] = co_await resolver.async_resolve(host, std::to_string(port), kAwait);
    if (resolve_ec) co_return std::unexpected(error_from(resolve_ec));
    if (target.tls) {
      ssl::context& context = tls_context();
      // Checked after tls_context(), which is what fills it in.
      if (!tls_error.empty()) co_return std::unexpected(Error{ErrorKind::kTransport, tls_error});
      // The branches repeat the same steps because each needs its own concrete type. When the
      // handshake fails, impl goes out of scope and its socket closes with it.
      if (options.single_threaded) {
        auto impl = std::make_unique<DirectTlsImpl>(executor, context);
        auto done = co_await handshake(*impl, target, peers, options);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return Connection(std::move(impl));
      }
      auto impl = std::make_unique<TlsImpl>(executor, context);
      auto done = co_await handshake(*impl, target, peers, options);
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return Connection(std::move(impl));
    }
    auto impl = std::make_unique<PlainImpl>(executor);
    auto done = co_await handshake(*impl, target, peers, options);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Connection(std::move(impl));
  }
};

Client::Client(asio::any_io_executor executor, ClientInjections injections)
    : state_(std::make_unique<State>(State{std::move(executor), std::move(injections), {}, {}})) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

asio::awaitable<std::expected<Connection, Error>> Client::connect(std::string_view url) {
  return connect(url, ConnectOptions{});
}

// The URL is parsed into strings of its own before the first wait, so `url` need only stay valid
// until the returned awaitable starts running.
asio::awaitable<std::expected<Connection, Error>> Client::connect(std::string_view url,
                                                                  ConnectOptions options) {
  // Declared before the URL is parsed, so the values are wiped on every way out: a bad URL, a
  // timeout, a cancellation or success.
  const HeaderWipe wipe{options.headers};
  auto target = target_from(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // One limit covers resolving, connecting, TLS and the upgrade together, not each of them.
  auto opened = co_await with_limit(state_->open(std::move(*target), options), options.timeout);
  co_await async::cancellation_point();
  if (!opened) co_return std::unexpected(timeout_error());
  // Holds either the connection or the error that open() met within the limit.
  co_return std::move(*opened);
}

}  // namespace tessary::net::websocket
