/*
 * Carries standard input and output over a masked WebSocket inside TLS to a loopback port, and
 * separately runs a command as a child and records its CPU time. The relay connects, shakes hands
 * and upgrades on a blocking socket, then turns its descriptors non-blocking and stays in one poll
 * loop. Upwards, each read becomes one frame in a single buffer, which must be sent before the
 * next read. Downwards, decrypted bytes wait in a second buffer while FrameReader tells heads from
 * payload. Neither buffer grows in the loop, so a slow receiver holds back its sender.
 */
#include "wss_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tessary::bench {
namespace {

constexpr std::size_t kReadSize = 32'768;  // what the proxy reads from standard input at once

// The 6 becomes the process's exit code, since callers return it straight through main. The
// OpenSSL error queue is printed too; it adds nothing when a plain socket call failed.
int fail(const char* what) {
  std::fprintf(stderr, "wss-relay: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 6;
}

// Returns the bytes unchanged, so a newline at the end of the token file would end up inside the
// Authorization header. A file that cannot be opened gives an empty string.
std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void set_nonblocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// XORs `size` bytes at `data` with the mask key, whose byte 0 applies at `data[0]`.
void apply_mask(unsigned char* data, std::size_t size, const std::array<unsigned char, 4>& key) {
  // Repeats the key twice in a 64-bit word. With little-endian byte order, byte i of the word in
  // memory is key[i % 4], which matches the byte-by-byte tail.
  std::uint64_t wide = 0;
  for (int i = 0; i < 8; ++i) wide |= std::uint64_t{key[i % 4]} << (8 * i);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    // memcpy rather than a pointer cast, because `data` need not be aligned for a 64-bit load.
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  // The wide loop stops at a multiple of 8, so i % 4 is still in step with the key: for 13 bytes,
  // the tail starts at i = 8 with key[0].
  for (; i < size; ++i) data[i] ^= key[i % 4];
}

// Follows the server's frames (never masked) as their bytes arrive.
struct FrameReader {
  std::array<unsigned char, 10> head{};
  // Kept between calls, because a head can be split across two TLS reads.
  std::size_t head_size = 0;
  std::uint64_t payload_left = 0;
  bool deliver = false;  // the current frame's payload goes to standard output
  bool closed = false;   // the server's close frame arrived

  // Takes header bytes from `data` until a frame's payload starts; returns how many it took.
  std::size_t take_head(const unsigned char* data, std::size_t size) {
    std::size_t used = 0;
    // An empty frame leaves payload_left at 0, so the loop goes straight on to the next head.
    while (used < size && payload_left == 0 && !closed) {
      head[head_size++] = data[used++];
      if (head_size < 2) continue;
      const unsigned length = head[1] & 0x7F;
      // A length below 126 is the size itself, 126 announces 2 more bytes and 127 announces 8. The
      // longest head is thus 10 bytes, the size of `head`.
      const std::size_t needed = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
      if (head_size < needed) continue;
      std::uint64_t payload = length;
      if (length >= 126) {
        payload = 0;
        for (std::size_t i = 2; i < needed; ++i) payload = payload << 8 | head[i];
      }
      const unsigned opcode = head[0] & 0x0F;
      closed = opcode == 0x8;
      // Binary frames and continuations are delivered. The payload of other frames is still
      // counted in payload_left, so that it can be skipped and the next head found.
      deliver = opcode == 0x2 || opcode == 0x0;
      payload_left = payload;
      head_size = 0;
    }
    return used;
  }
};

}  // namespace

// The cheapest relay of the same protocol stack as the proxy: TLS with the same library and
// defaults, the same upgrade, client frames masked word by word, one binary message per read of
// up to 32,768 bytes, one thread and non-blocking descriptors under poll(). No pongs: the
// bridge sends no pings.
int run_wss_relay(int argc, char** argv) {
  // main passes its arguments unshifted: argv[1] is the mode's name, so PORT is argv[2].
  if (argc != 6) return fail("usage: wss-relay PORT HOST CA_FILE TOKEN_FILE");
  (void)::prctl(PR_SET_NAME, "wss-relay");
  const int port = std::atoi(argv[2]);
  const std::string host = argv[3];
  const std::string ca = read_text(argv[4]);
  const std::string token = read_text(argv[5]);

  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot connect");
  }
  // Without this, Nagle's algorithm could hold back a small frame until earlier data is
  // acknowledged, which would slow the short exchanges of the ssh handshake.
  const int one = 1;
  (void)::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  BIO* ca_bio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
  X509* ca_cert = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
  BIO_free(ca_bio);
  if (ca_cert == nullptr || X509_STORE_add_cert(SSL_CTX_get_cert_store(context), ca_cert) != 1) {
    return fail("cannot read the CA");
  }
  X509_free(ca_cert);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context);
  // The first call names the host to the server (SNI); the second makes verification check the
  // certificate against that name. The connection itself goes to loopback whatever HOST says.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  SSL_set_fd(ssl, sock);
  if (SSL_connect(ssl) != 1) return fail("TLS handshake failed");

  std::array<unsigned char, 16> key_bytes{};
  std::random_device random;
  for (auto& byte : key_bytes) byte = static_cast<unsigned char>(random());
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string key;
  // Base64 of 16 bytes: five groups of 3 give 20 digits, and the last byte gives two digits and
  // two '=', 24 characters in all.
  for (std::size_t i = 0; i < 15; i += 3) {
    const unsigned v = key_bytes[i] << 16 | key_bytes[i + 1] << 8 | key_bytes[i + 2];
    key += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  key += {kDigits[key_bytes[15] >> 2], kDigits[(key_bytes[15] & 3) << 4], '=', '='};
  const std::string request = "GET /v2/agents/a1/computer/ssh/connect HTTP/1.1\r\nHost: " + host +
                              ":" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                              token + "\r\n\r\n";
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
    return fail("cannot send the upgrade");
  }

  std::vector<unsigned char> down(1 << 17);
  std::size_t down_start = 0, down_end = 0;
  std::string response;
  while (response.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, down.data(), static_cast<int>(down.size()));
    if (n <= 0) return fail("no upgrade response");
    response.append(reinterpret_cast<const char*>(down.data()), static_cast<std::size_t>(n));
  }
  if (response.compare(0, 12, "HTTP/1.1 101") != 0) return fail("upgrade refused");
  // The read that completes the headers may also hold the first frames. They move to the front of
  // `down`, so the loop handles them before it reads again.
  const std::size_t after = response.find("\r\n\r\n") + 4;
  down_end = response.size() - after;
  std::memcpy(down.data(), response.data() + after, down_end);

  // Only now, because the handshake and the upgrade above treat any incomplete read or write as a
  // failure.
  set_nonblocking(sock);
  set_nonblocking(STDIN_FILENO);
  set_nonblocking(STDOUT_FILENO);

  // A frame head of 8 bytes (2, the 16-bit length, the mask key) right before the payload.
  std::vector<unsigned char> up(8 + kReadSize);
  std::size_t up_size = 0;  // a frame waiting for SSL_write
  bool input_ended = false, close_sent = false;
  FrameReader frames;
  std::mt19937 masks(random());

  for (;;) {
    bool want_socket_in = false, want_socket_out = false, want_output = false;
    // Repeats until nothing moves. Going to poll() earlier could hang, as OpenSSL may hold bytes
    // it has already taken from the socket, which poll() cannot see.
    for (bool progress = true; progress;) {
      progress = false;
      if (up_size == 0 && !input_ended) {
        const ssize_t n = ::read(STDIN_FILENO, up.data() + 8, kReadSize);
        if (n > 0) {
          const std::uint32_t mask = masks();
          const std::array<unsigned char, 4> key4{
              static_cast<unsigned char>(mask >> 24), static_cast<unsigned char>(mask >> 16),
              static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
          std::size_t at = 0;
          up[at++] = 0x82;
          // The read size is at most 32,768, so the 16-bit length is enough. 300 bytes, for
          // example, give 126, 0x01, 0x2C.
          if (n < 126) {
            up[at++] = static_cast<unsigned char>(0x80 | n);
          } else {
            up[at++] = 0x80 | 126;
            up[at++] = static_cast<unsigned char>(n >> 8);
            up[at++] = static_cast<unsigned char>(n);
          }
          std::memcpy(up.data() + at, key4.data(), 4);
          at += 4;
          apply_mask(up.data() + 8, static_cast<std::size_t>(n), key4);
          // A short frame's head is only 6 bytes, so its payload moves down from offset 8 to close
          // the gap.
          if (at < 8) std::memmove(up.data() + at, up.data() + 8, static_cast<std::size_t>(n));
          up_size = at + static_cast<std::size_t>(n);
          progress = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // End of input and a real read error both queue an empty, masked close frame. up_size is
          // 0 here, so no data frame is overwritten.
          input_ended = true;
          up[0] = 0x88;
          up[1] = 0x80;
          const std::uint32_t mask = masks();
          std::memcpy(up.data() + 2, &mask, 4);
          up_size = 6;
          progress = true;
        }
      }
      if (up_size > 0 && !close_sent) {
        // After WANT_READ or WANT_WRITE, OpenSSL expects the same write again, so `up` and up_size
        // stay untouched until it succeeds.
        const int n = SSL_write(ssl, up.data(), static_cast<int>(up_size));
        if (n > 0) {
          // Once input has ended, the waiting frame can only be the close frame.
          close_sent = input_ended;
          up_size = 0;
          progress = true;
        } else {
          const int error = SSL_get_error(ssl, n);
          if (error == SSL_ERROR_WANT_WRITE) {
            want_socket_out = true;
          } else if (error == SSL_ERROR_WANT_READ) {
            want_socket_in = true;
          } else {
            return fail("write failed");
          }
        }
      }
      // Reads only when `down` is empty; while standard output is blocked, the server's data
      // therefore stays in the socket.
      if (down_start == down_end) {
        down_start = down_end = 0;
        const int n = SSL_read(ssl, down.data(), static_cast<int>(down.size()));
        if (n > 0) {
          down_end = static_cast<std::size_t>(n);
          progress = true;
        } else {
          const int error = SSL_get_error(ssl, n);
          if (error == SSL_ERROR_ZERO_RETURN) return 0;
          if (error == SSL_ERROR_WANT_READ) {
            want_socket_in = true;
          } else if (error == SSL_ERROR_WANT_WRITE) {
            want_socket_out = true;
          } else {
            // After our close frame, a connection that drops counts as a normal end.
            return close_sent ? 0 : fail("read failed");
          }
        }
      }
      while (down_start < down_end) {
        if (frames.payload_left == 0) {
          down_start += frames.take_head(down.data() + down_start, down_end - down_start);
          if (frames.closed) return 0;
          continue;
        }
        std::size_t take = down_end - down_start;
        if (frames.payload_left < take) take = static_cast<std::size_t>(frames.payload_left);
        if (frames.deliver) {
          const ssize_t n = ::write(STDOUT_FILENO, down.data() + down_start, take);
          if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
              want_output = true;
              break;
            }
            return 0;
          }
          // A short write advances by what was written; the rest stays in `down` for the next
          // round.
          take = static_cast<std::size_t>(n);
        }
        down_start += take;
        frames.payload_left -= take;
        progress = true;
      }
    }
    std::array<pollfd, 3> waits{};
    nfds_t count = 0;
    waits[count++] = {
        sock, static_cast<short>((want_socket_in ? POLLIN : 0) | (want_socket_out ? POLLOUT : 0)),
        0};
    // Left out while a frame waits or after the end of input; otherwise readable input would wake
    // poll() at once, over and over.
    if (up_size == 0 && !input_ended) waits[count++] = {STDIN_FILENO, POLLIN, 0};
    if (want_output) waits[count++] = {STDOUT_FILENO, POLLOUT, 0};
    if (::poll(waits.data(), count, -1) < 0 && errno != EINTR) return fail("poll failed");
  }
}

int run_cpu_of(int argc, char** argv) {
  if (argc < 4) return fail("usage: cpu-of FILE COMMAND...");
  const pid_t child = ::fork();
  if (child < 0) return fail("cannot fork");
  if (child == 0) {
    ::execv(argv[3], argv + 3);
    // Reached only if execv fails. _Exit keeps the child from running the parent's exit handlers
    // or flushing its copied stdio buffers.
    std::_Exit(127);
  }
  (void)std::signal(SIGHUP, SIG_IGN);
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  // Written under another name and then renamed, so that a reader waiting for the file to appear,
  // as take_command_cpu does, never sees it half written.
  const std::string temporary = std::string(argv[2]) + ".part";
  if (std::FILE* out = std::fopen(temporary.c_str(), "w")) {
    std::fprintf(out, "%.6f\n", seconds(usage.ru_utime) + seconds(usage.ru_stime));
    std::fclose(out);
    (void)std::rename(temporary.c_str(), argv[2]);
  }
  // Passes on the command's own exit code; a command killed by a signal gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace tessary::bench
