#include "net/websocket/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <boost/asio/ip/tcp.hpp>

namespace tessary::net::websocket::detail {
namespace {

// The socket and what one receive brought in beyond what the library has asked for so far:
// the library reads a record's five-byte head and then its body, and each of those would be a
// system call of its own.
struct SocketReader {
  // Asked for its descriptor at each call: once the socket is closed (an abort, say), its old
  // number may already belong to another file.
  boost::asio::ip::tcp::socket* socket = nullptr;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(TlsStream::kReadAhead);
  std::size_t start = 0;
  std::size_t end = 0;
};

SocketReader& reader_of(BIO* bio) { return *static_cast<SocketReader*>(BIO_get_data(bio)); }

int socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(reader_of(bio).socket->native_handle(), data,
                             static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int socket_read(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  SocketReader& reader = reader_of(bio);
  if (reader.start == reader.end) {
    reader.start = reader.end = 0;
    for (;;) {
      const ssize_t n =
          ::recv(reader.socket->native_handle(), reader.buffer.get(), TlsStream::kReadAhead, 0);
      if (n >= 0) {
        reader.end = static_cast<std::size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
      return -1;
    }
    if (reader.end == 0) return 0;  // the peer closed the connection
  }
  const std::size_t take = std::min(static_cast<std::size_t>(size), reader.end - reader.start);
  std::memcpy(out, reader.buffer.get() + reader.start, take);
  reader.start += take;
  return static_cast<int>(take);
}

long socket_control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING: {
      const SocketReader& reader = reader_of(bio);
      return static_cast<long>(reader.end - reader.start);
    }
    default:
      return 0;
  }
}

int socket_destroy(BIO* bio) {
  delete static_cast<SocketReader*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessary socket");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, socket_write);
    BIO_meth_set_read(made, socket_read);
    BIO_meth_set_ctrl(made, socket_control);
    BIO_meth_set_destroy(made, socket_destroy);
    return made;
  }();
  return method;
}

}  // namespace

bool attach_socket(SSL* ssl, boost::asio::ip::tcp::socket& socket) {
  const BIO_METHOD* method = socket_method();
  if (ssl == nullptr || method == nullptr || !socket.is_open()) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  auto* reader = new (std::nothrow) SocketReader;
  if (reader == nullptr) {
    BIO_free(bio);
    return false;
  }
  reader->socket = &socket;
  BIO_set_data(bio, reader);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // the SSL owns it now
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

}  // namespace tessary::net::websocket::detail
