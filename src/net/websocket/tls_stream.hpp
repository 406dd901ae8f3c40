#pragma once

// TLS over a TCP stream with OpenSSL reading and writing the socket itself. Asio's TLS stream
// moves every byte through a memory pipe and a buffer of its own on each side and receives at
// most one record per read; here one receive takes what the socket holds (up to kReadAhead
// bytes) into one buffer that the library decrypts record after record from, and the library
// encrypts straight into its send buffer. (OpenSSL's own read-ahead would move what is left of
// its buffer to the front before every record.) Non-blocking: an operation that would block
// waits for the socket to become readable or writable and tries again. One read and one write
// may be outstanding at a time, on an io_context run by one thread: there the reactor looks
// for readiness only between handlers, while on a context of several threads another thread's
// reactor could take the wake-up before a wait is queued, and the wait would never end.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace tessary::net::websocket::detail {

// Binds `ssl` to the connected `socket` (which must outlive it) through a socket reader and writer
// that never raise SIGPIPE and that receive up to TlsStream::kReadAhead bytes at once.
bool attach_socket(SSL* ssl, boost::asio::ip::tcp::socket& socket);

class TlsStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  // What one receive may take from the socket: the WebSocket layer's buffer size.
  static constexpr std::size_t kReadAhead = 131'072;

  TlsStream(const executor_type& executor, boost::asio::ssl::context& context)
      : tcp_(executor), ssl_(SSL_new(context.native_handle())) {}
  ~TlsStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tcp_; }
  const next_layer_type& next_layer() const noexcept { return tcp_; }
  // Null when the library could not make one (every operation then fails).
  SSL* native_handle() noexcept { return ssl_; }
  // Hands the connected socket to the library, reading ahead; false when it cannot.
  bool attach() { return attach_socket(ssl_, tcp_); }

  // The TLS handshake as a client, once the TCP connection is up.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<Handshake, true>{this, {}}, token, tcp_);
  }
  // At least one byte of plaintext into the first non-empty buffer, or an error (eof once the
  // peer's close_notify arrived).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Read, false>{this, Read{first_buffer<boost::asio::mutable_buffer>(buffers)}}, token,
        tcp_);
  }
  // The whole first non-empty buffer, or an error.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Write, false>{this, Write{first_buffer<boost::asio::const_buffer>(buffers)}}, token,
        tcp_);
  }
  // Sends close_notify.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<Shutdown, true>{this, {}}, token, tcp_);
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer piece(*it);
      if (piece.size() > 0) return piece;
    }
    return Buffer();
  }

  // One library call: 1 and the bytes moved on success, else its result for SSL_get_error.
  struct Handshake {
    int call(SSL* ssl, std::size_t&) { return SSL_connect(ssl); }
  };
  struct Read {
    boost::asio::mutable_buffer buffer;
    int call(SSL* ssl, std::size_t& n) {
      if (buffer.size() == 0) return 1;
      return SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
    }
  };
  struct Write {
    boost::asio::const_buffer buffer;
    int call(SSL* ssl, std::size_t& n) {
      if (buffer.size() == 0) return 1;
      return SSL_write_ex(ssl, buffer.data(), buffer.size(), &n);
    }
  };
  struct Shutdown {
    // 0 (ours sent, the peer's not yet seen) is as good as 1 here.
    int call(SSL* ssl, std::size_t&) { return SSL_shutdown(ssl) >= 0 ? 1 : -1; }
  };

  // Repeats the call until it succeeds or fails, waiting for the socket in between. A result
  // ready at once is delivered through the executor, never inside the initiating call.
  template <class Action, bool kNoSize>
  struct Op {
    TlsStream* stream;
    Action action;
    enum class Step { kTry, kWaited, kDeliver } step = Step::kTry;
    boost::system::error_code result{};
    std::size_t moved = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (step == Step::kDeliver) return finish(self);
      if (ec) return deliver(self, ec, 0, step == Step::kWaited);
      SSL* ssl = stream->ssl_;
      if (ssl == nullptr) {
        return deliver(self, boost::asio::ssl::error::unspecified_system_error, 0,
                       step == Step::kWaited);
      }
      ERR_clear_error();
      std::size_t n = 0;
      errno = 0;
      const int done = action.call(ssl, n);
      if (done == 1) return deliver(self, {}, n, step == Step::kWaited);
      const int reason = SSL_get_error(ssl, done);
      auto& socket = stream->tcp_;
      using wait = boost::asio::socket_base::wait_type;
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        step = Step::kWaited;
        socket.async_wait(reason == SSL_ERROR_WANT_READ ? wait::wait_read : wait::wait_write,
                          std::move(self));
        return;
      }
      deliver(self, error_of(reason), 0, step == Step::kWaited);
    }

   private:
    template <class Self>
    void deliver(Self& self, boost::system::error_code ec, std::size_t n, bool continued) {
      result = ec;
      moved = n;
      if (continued) return finish(self);
      step = Step::kDeliver;
      auto executor = stream->get_executor();
      boost::asio::post(executor,
                        boost::asio::append(std::move(self), boost::system::error_code{}));
    }
    template <class Self>
    void finish(Self& self) {
      if constexpr (kNoSize) {
        self.complete(result);
      } else {
        self.complete(result, moved);
      }
    }
  };

  static boost::system::error_code error_of(int reason) {
    namespace ssl_error = boost::asio::ssl::error;
    const unsigned long queued = ERR_get_error();
    if (reason == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
    if (reason == SSL_ERROR_SYSCALL && queued == 0) {
      // The peer closed the connection without close_notify, or the socket failed.
      if (errno == 0) return ssl_error::stream_truncated;
      return {errno, boost::system::system_category()};
    }
    if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return ssl_error::stream_truncated;
    }
    return {static_cast<int>(queued), boost::asio::error::get_ssl_category()};
  }

  next_layer_type tcp_;
  SSL* ssl_;
};

// Closing: close_notify, the send side shut, then whatever the peer still sends read and
// dropped until it closes, as for TCP.
struct TlsTeardownOp {
  TlsStream& stream;
  std::unique_ptr<std::array<char, 2048>> scratch;
  enum class Step { kStart, kNotified, kDraining } step = Step::kStart;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    auto& socket = stream.next_layer();
    switch (step) {
      case Step::kStart:
        step = Step::kNotified;
        stream.async_shutdown(std::move(self));
        return;
      case Step::kNotified: {
        boost::system::error_code ignored;
        socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
        step = Step::kDraining;
        break;
      }
      case Step::kDraining:
        if (ec) {
          boost::system::error_code ignored;
          socket.close(ignored);
          self.complete(ec == boost::asio::error::eof ? boost::system::error_code{} : ec);
          return;
        }
        break;
    }
    socket.async_read_some(boost::asio::buffer(*scratch), std::move(self));
  }
};

template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(
      TlsTeardownOp{stream, std::make_unique<std::array<char, 2048>>()}, handler,
      stream.next_layer());
}

inline void teardown(boost::beast::role_type, TlsStream& stream, boost::system::error_code& ec) {
  ERR_clear_error();
  if (stream.native_handle() != nullptr) (void)SSL_shutdown(stream.native_handle());
  stream.next_layer().close(ec);
}

}  // namespace tessary::net::websocket::detail
