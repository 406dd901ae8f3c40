#include "support/fake_service/fake_service.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tessary::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using namespace asio::experimental::awaitable_operators;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a cancelled timer or a closed socket is an ordinary branch.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using RouteKind = std::variant<Reply, ReplyHandler, SseScript, WebSocketScript, RangedBytes>;

// Shared between the route list and the connections being served, through pointers to const. The
// counter is therefore mutable, and atomic. `index` is the position in routes_ and also in stats_.
struct RouteEntry {
  RouteMatch match;
  RouteKind kind;
  std::size_t index = 0;
  mutable std::atomic<std::size_t> served{0};  // requests answered by a RangedBytes route
};

// "bytes=a-b" or "bytes=a-" against a buffer of `size` bytes: [a, min(b + 1, size)).
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view value,
                                                                  std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::uint64_t first = 0;
  // One below the maximum, so that adding 1 further down cannot wrap for an open range. "bytes=5-"
  // on 10 bytes gives [5, 10).
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max() - 1;
  const std::string_view a = value.substr(0, dash);
  const std::string_view b = value.substr(dash + 1);
  // from_chars must consume the whole text, which rejects trailing characters. An empty first
  // number would pass that test, so it is refused separately; the suffix form "bytes=-5" is thus
  // not supported.
  if (std::from_chars(a.data(), a.data() + a.size(), first).ptr != a.data() + a.size() ||
      a.empty()) {
    return std::nullopt;
  }
  if (!b.empty() &&
      std::from_chars(b.data(), b.data() + b.size(), last).ptr != b.data() + b.size()) {
    return std::nullopt;
  }
  // Nothing here means a 416 answer in write_ranged(). A last byte beyond the end is not an error:
  // "bytes=0-99" on 10 bytes gives [0, 10).
  if (first > last || first >= size) return std::nullopt;
  return std::pair{first, std::min(last + 1, size)};
}

// `active` counts requests between log_arrival() and log_completed(); `peak` is the highest value
// it reached.
struct RouteStats {
  std::size_t active = 0;
  std::size_t peak = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The cast matters: tolower() is undefined for negative values, which a plain char may hold.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return iequals(h.name, name); });
}

// An empty method matches any method. A predicate replaces the path test, but not the method test.
bool matches(const RouteMatch& match, const RequestRecord& record) {
  if (!match.method.empty() && match.method != record.method) return false;
  if (match.predicate) return match.predicate(record);
  const std::string path = record.path();
  return match.prefix ? path.starts_with(match.path) : path == match.path;
}

// An incremental digest. hex() finishes the context, so it may be called once, after the last
// update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      // High half first: the byte 0x4F becomes "4f".
      out += kDigits[digest[i] >> 4];
      out += kDigits[digest[i] & 0xF];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// One stream type for plain and TLS connections, so the HTTP and WebSocket code is compiled
// once. Reads fill the first non-empty buffer; writes go out from a copy of up to 64 KiB of the
// sequence, which keeps the read_some / write_some contracts.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // What differs between a plain and a TLS connection. Virtual functions cannot be templates, so
  // completion handlers cross this border in the type-erased Handler.
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual executor_type executor() = 0;
    virtual tcp::socket& socket() = 0;
    virtual void read_some(asio::mutable_buffer buffer, Handler handler) = 0;
    virtual void write_some(asio::const_buffer buffer, Handler handler) = 0;
    virtual asio::awaitable<bool> handshake() = 0;
    virtual asio::awaitable<void> shutdown() = 0;
  };

  explicit AnyStream(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

  executor_type get_executor() { return backend_->executor(); }
  Backend& backend() { return *backend_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Filling just one buffer is a legal short read; composed operations call again for the rest.
    // If the whole sequence is empty, a zero-sized buffer is passed on.
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          backend_->read_some(buffer, Handler(std::move(handler)));
        },
        token, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // Copies before the operation starts, so the backend sees one contiguous buffer. A 100 KiB
    // sequence sends at most 64 KiB in the first call, and the composed write comes back with the
    // remainder.
    const std::size_t size = asio::buffer_copy(asio::buffer(scratch_), buffers);
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::size_t n) {
          backend_->write_some(asio::buffer(scratch_.data(), n), Handler(std::move(handler)));
        },
        token, size);
  }

 private:
  std::unique_ptr<Backend> backend_;
  // Holds the bytes of the write in progress. A second write started before the first completes
  // would overwrite them, so writes on a connection must follow one another.
  std::array<char, 64 * 1024> scratch_;
};

// The type-erased handler is invoked from a plain function object: asio 1.81's
// any_completion_executor cannot be required to be non-blocking, as the SSL stream wants.
auto forward_to(AnyStream::Handler handler) {
  // The handler can be moved but not copied, hence the move capture; the lambda is mutable so that
  // it can give the handler away when called.
  return [handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
    std::move(handler)(ec, n);
  };
}

// Beast's customisation points for WebSocket closing; the session closes the socket itself.
void beast_close_socket(AnyStream& stream) {
  boost::system::error_code ec;
  stream.backend().socket().close(ec);
}

// Reports success without touching the socket. Posting keeps the handler from running inside the
// call that starts the teardown.
template <class TeardownHandler>
void async_teardown(beast::role_type, AnyStream& stream, TeardownHandler&& handler) {
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                       boost::system::error_code{}));
}

// Forwards to the socket. Without TLS there is nothing to negotiate or to wind down, so
// handshake() succeeds at once and shutdown() does nothing.
class PlainBackend final : public AnyStream::Backend {
 public:
  explicit PlainBackend(tcp::socket socket) : socket_(std::move(socket)) {}
  AnyStream::executor_type executor() override { return socket_.get_executor(); }
  tcp::socket& socket() override { return socket_; }
  void read_some(asio::mutable_buffer buffer, AnyStream::Handler handler) override {
    socket_.async_read_some(buffer, forward_to(std::move(handler)));
  }
  void write_some(asio::const_buffer buffer, AnyStream::Handler handler) override {
    socket_.async_write_some(buffer, forward_to(std::move(handler)));
  }
  asio::awaitable<bool> handshake() override { co_return true; }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  tcp::socket socket_;
};

// The same operations through an SSL stream. The context is borrowed from Impl, where it outlives
// the pending coroutines.
class TlsBackend final : public AnyStream::Backend {
 public:
  TlsBackend(tcp::socket socket, asio::ssl::context& context)
      : stream_(std::move(socket), context) {}
  AnyStream::executor_type executor() override { return stream_.get_executor(); }
  tcp::socket& socket() override { return beast::get_lowest_layer(stream_).socket(); }
  void read_some(asio::mutable_buffer buffer, AnyStream::Handler handler) override {
    stream_.async_read_some(buffer, forward_to(std::move(handler)));
  }
  void write_some(asio::const_buffer buffer, AnyStream::Handler handler) override {
    stream_.async_write_some(buffer, forward_to(std::move(handler)));
  }
  asio::awaitable<bool> handshake() override {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kAwait);
    co_return !ec;
  }
  asio::awaitable<void> shutdown() override {
    // A TLS shutdown waits for the peer's own closing message. The limit keeps a client that does
    // not answer from holding the connection open.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::milliseconds(500));
    // The result is dropped because the caller closes the socket in either case.
    co_await stream_.async_shutdown(kAwait);
  }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

// Records the header fields exactly in arrival order; the message's own field list groups
// equal names together.
class RecordingParser : public http::request_parser<http::buffer_body> {
 public:
  // serve() moves this into the request record; the parsed message keeps its own copy of the
  // fields.
  std::vector<Header> fields;

 private:
  // Replaces the step in which Beast stores a field, so the insert at the end is still needed:
  // serve() reads keep-alive, Expect and the upgrade request from the message.
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    std::string_view text(value.data(), value.size());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    fields.push_back({std::string(name), std::string(text)});
    get().insert(name, text);
  }
};

// A live connection, as stop() and release_streams() reach it.
class Session {
 public:
  // The timer takes its executor from the stream, so `stream` must stay declared before `timer`.
  Session(std::uint64_t connection_id, std::unique_ptr<AnyStream::Backend> backend)
      : id(connection_id), stream(std::move(backend)), timer(stream.get_executor()) {}

  tcp::socket& socket() { return stream.backend().socket(); }
  // Closing the socket makes pending reads and writes fail, and cancelling the timer wakes a
  // script that is waiting. Must run on the service thread, which owns both.
  void abort() {
    boost::system::error_code ec;
    socket().close(ec);
    timer.cancel();
  }

  const std::uint64_t id;
  AnyStream stream;
  asio::steady_timer timer;  // every wait of the connection's script; cancelling it wakes it
  bool holding = false;      // an SSE stream waiting for release_streams()
};

// `size` and `sha256` cover the bytes received, while `captured` may be cut to the configured
// limit. `complete` is false when the body broke off or the route stopped reading early.
struct BodyResult {
  std::uint64_t size = 0;
  std::string sha256;
  std::string captured;
  bool complete = false;
};

// Picks HTTP/1.1 when the client offers it. Otherwise the handshake goes on without an agreed
// protocol instead of failing.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                  unsigned int in_size, void*) {
  // The list format puts a length byte before each name, here 8 for "http/1.1". It is static
  // because the selected pointer may refer into it after the callback returns.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_size, kHttp11, sizeof kHttp11, in, in_size) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

class FakeService::Impl {
 public:
  explicit Impl(FakeServiceOptions options) : options_(std::move(options)) {}

  // Joins the service thread before members are destroyed, then removes the temporary CA file if
  // one was created.
  ~Impl() {
    stop();
    if (!ca_file_.empty()) {
      std::error_code ec;
      std::filesystem::remove(ca_file_, ec);
    }
  }

  std::expected<void, std::string> start();
  void stop();
  void release_streams();
  std::size_t add_route(RouteMatch match, RouteKind kind);

  // Returns a copy taken under the lock. Records of requests still in progress may lack their body
  // or completion time.
  std::vector<RequestRecord> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Counts requests completed since the start, not since this call, so a count already reached
  // returns at once. The result is false on timeout.
  bool wait_for_completed(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return completed_ >= count; });
  }
  std::size_t peak_concurrency(std::size_t route) const {
    std::lock_guard lock(mutex_);
    // An unknown route index reads as 0.
    return route < stats_.size() ? stats_[route].peak : 0;
  }
  std::uint64_t connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

  // This and the next three members are read directly by FakeService. start() fills them before
  // the service thread exists, and they do not change afterwards.
  FakeServiceOptions options_;
  TestPki pki_;
  std::string ca_file_;
  std::uint16_t port_ = 0;

 private:
  std::expected<void, std::string> set_up_tls();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Session> session);
  asio::awaitable<bool> read_body(Session& session, beast::flat_buffer& buffer,
                                  RecordingParser& parser, std::optional<std::uint64_t> stop_after,
                                  BodyResult& out);
  asio::awaitable<bool> write_head_and_pieces(Session& session, const Reply& reply, bool head_only,
                                              bool close_after);
  asio::awaitable<bool> write_last_chunk(Session& session);
  asio::awaitable<bool> write_reply(Session& session, const Reply& reply, bool head_only,
                                    bool client_keep_alive);
  asio::awaitable<bool> write_ranged(Session& session, const RangedBytes& ranged,
                                     const RequestRecord& record, std::size_t number,
                                     bool head_only, bool client_keep_alive);
  asio::awaitable<bool> write_sse(Session& session, const SseScript& script,
                                  bool client_keep_alive);
  asio::awaitable<void> run_websocket(Session& session,
                                      const http::request<http::buffer_body>& request,
                                      const WebSocketScript& script);
  asio::awaitable<bool> finish(Session& session, Ending ending);
  asio::awaitable<void> close_gracefully(Session& session);
  asio::awaitable<bool> pause(Session& connection, std::chrono::milliseconds delay);
  asio::awaitable<void> hold(Session& connection);

  std::shared_ptr<const RouteEntry> find_route(const RequestRecord& record) const;
  std::size_t log_arrival(const RequestRecord& record);
  void log_body(std::size_t slot, const BodyResult& body);
  void log_completed(std::size_t slot, int route);

  // Shared with the test thread, under mutex_.
  mutable std::mutex mutex_;
  // Notified by log_completed(), the one place where completed_ grows.
  mutable std::condition_variable changed_;
  // Grows only at the end, together with stats_, so an index returned by add_route() stays valid
  // for both.
  std::vector<std::shared_ptr<const RouteEntry>> routes_;
  std::vector<RouteStats> stats_;
  std::vector<RequestRecord> log_;
  std::size_t completed_ = 0;
  std::uint64_t accepted_ = 0;
  // Raised by release_streams(). A held SSE stream goes on once the number differs from the one it
  // saw at its start.
  std::atomic<std::uint64_t> release_generation_{0};
  // Set by the thread that calls stop(), so that the work is done once. stopping_ below is the
  // flag the coroutines read, and it changes on the service thread.
  std::atomic<bool> stopped_{false};
  // Empty for a plain service; accept_loop() chooses the backend by it.
  std::optional<asio::ssl::context> ssl_;

  // Service thread only.
  std::map<std::uint64_t, std::weak_ptr<Session>> connections_;
  // Incremented before use, so the first connection has id 1.
  std::uint64_t next_connection_id_ = 0;
  bool stopping_ = false;

  // Declared last so they go first: destroying the io_context destroys the coroutine frames
  // still pending, which refer to the members above.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// Takes the given certificates or makes new ones, writes the CA certificate to a temporary file
// for clients that want a path, and prepares the server context.
std::expected<void, std::string> FakeService::Impl::set_up_tls() {
  if (options_.pki) {
    pki_ = *options_.pki;
  } else {
    auto pki = make_test_pki(options_.extra_names);
    if (!pki) return std::unexpected(pki.error());
    pki_ = std::move(*pki);
  }

  std::string path =
      (std::filesystem::temp_directory_path() / "tessary-test-ca-XXXXXX.pem").string();
  // The 4 is the length of the ".pem" suffix, which mkstemps() must leave alone while it replaces
  // the X characters.
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) return std::unexpected("cannot create the CA file " + path);
  ::close(fd);
  // Stored as soon as the file exists, so the destructor removes it even when a later step fails.
  ca_file_ = path;
  std::ofstream(ca_file_, std::ios::binary | std::ios::trunc) << pki_.ca_cert_pem;

  ssl_.emplace(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ssl_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3,
                    ec);
  // A step runs only if the ones before it succeeded, so the error reported is that of the first
  // failure.
  if (!ec) ssl_->use_certificate_chain(asio::buffer(pki_.server_cert_pem), ec);
  if (!ec) ssl_->use_private_key(asio::buffer(pki_.server_key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("TLS set-up: " + ec.message());
  SSL_CTX_set_alpn_select_cb(ssl_->native_handle(), select_http11, nullptr);
  return {};
}

std::expected<void, std::string> FakeService::Impl::start() {
  if (options_.tls) {
    if (auto tls = set_up_tls(); !tls) return tls;
  }
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, so several services can run side by side. The
  // chosen number is read back after binding.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  // Set on the listening socket before it listens, so that accepted sockets inherit the size.
  if (!ec && options_.receive_buffer_bytes) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(*options_.receive_buffer_bytes),
                         ec);
  }
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1: " + ec.message());
  port_ = acceptor_.local_endpoint(ec).port();

  // Spawned before the thread starts, because run() returns at once when the io_context has no
  // work. The empty completion handler swallows an exception that ends the loop.
  asio::co_spawn(ioc_, accept_loop(), [](std::exception_ptr) {});
  thread_ = std::thread([this] {
    // An exception leaves run() without stopping the context, so run() can simply be called again.
    // A normal return ends the thread.
    while (true) {
      try {
        ioc_.run();
        return;
      } catch (...) {
        // A script threw on the service thread; keep serving the others.
      }
    }
  });
  return {};
}

// Later calls return at once. Must not be called on the service thread, for example from a reply
// handler, because the thread cannot join itself.
void FakeService::Impl::stop() {
  if (stopped_.exchange(true)) return;
  // The acceptor, the connection map and the sessions belong to the service thread, so they are
  // closed there and not by the caller.
  asio::post(ioc_, [this] {
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& [id, weak] : connections_) {
      if (auto connection = weak.lock()) connection->abort();
    }
    // Coroutines still suspended are not resumed after this; their frames go when ioc_ is
    // destroyed.
    ioc_.stop();
  });
  // There is no thread to join when start() failed before creating it.
  if (thread_.joinable()) thread_.join();
}

void FakeService::Impl::release_streams() {
  // Raised before the wake-up is posted, so a woken stream sees the new number. A stream still
  // writing its events compares later and then does not hold at all.
  ++release_generation_;
  asio::post(ioc_, [this] {
    for (auto& [id, weak] : connections_) {
      auto connection = weak.lock();
      // Cancels just the timers of held streams, so scripted delays on other connections keep
      // their length.
      if (connection && connection->holding) connection->timer.cancel();
    }
  });
}

// May be called while the service runs. The first match in order of adding wins, so a specific
// route must be added before a broader prefix. The returned index is the one found in request
// records and taken by peak_concurrency().
std::size_t FakeService::Impl::add_route(RouteMatch match, RouteKind kind) {
  std::lock_guard lock(mutex_);
  auto entry = std::make_shared<RouteEntry>();
  entry->match = std::move(match);
  entry->kind = std::move(kind);
  entry->index = routes_.size();
  routes_.push_back(std::move(entry));
  stats_.emplace_back();
  return routes_.size() - 1;
}

std::shared_ptr<const RouteEntry> FakeService::Impl::find_route(const RequestRecord& record) const {
  std::vector<std::shared_ptr<const RouteEntry>> routes;
  {
    // Copies the list and releases the lock before matching: a predicate is the test's code and
    // may itself ask the service for its requests, which takes the same mutex.
    std::lock_guard lock(mutex_);
    routes = routes_;
  }
  for (const auto& route : routes) {
    if (matches(route->match, record)) return route;
  }
  return nullptr;
}

// Returns the record's slot in log_. The log only grows, so the slot stays valid for log_body()
// and log_completed().
std::size_t FakeService::Impl::log_arrival(const RequestRecord& record) {
  std::lock_guard lock(mutex_);
  log_.push_back(record);
  if (record.route >= 0) {
    RouteStats& stats = stats_[static_cast<std::size_t>(record.route)];
    // The increment comes first, so the new request counts itself: two active requests plus this
    // one make a peak of at least 3.
    stats.peak = std::max(stats.peak, ++stats.active);
  }
  return log_.size() - 1;
}

void FakeService::Impl::log_body(std::size_t slot, const BodyResult& body) {
  std::lock_guard lock(mutex_);
  RequestRecord& record = log_[slot];
  record.body_size = body.size;
  record.body_sha256 = body.sha256;
  record.body = body.captured;
  record.body_complete = body.complete;
}

// Undoes the active count of log_arrival(), so it must be called at most once for a slot, with the
// same route.
void FakeService::Impl::log_completed(std::size_t slot, int route) {
  {
    std::lock_guard lock(mutex_);
    log_[slot].completed = Clock::now();
    if (route >= 0) --stats_[static_cast<std::size_t>(route)].active;
    ++completed_;
  }
  // Notified after the lock is released, so that a woken waiter does not block on it straight
  // away.
  changed_.notify_all();
}

asio::awaitable<void> FakeService::Impl::accept_loop() {
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) {
      // Any other accept error concerns a single attempt, so the loop goes on as long as the
      // acceptor is open.
      if (stopping_ || !acceptor_.is_open()) co_return;
      continue;
    }
    boost::system::error_code ignored;
    // Sends small pieces at once instead of letting TCP merge them, so that scripted delays and
    // splits reach the client more faithfully.
    socket.set_option(tcp::no_delay(true), ignored);
    const std::uint64_t id = ++next_connection_id_;
    {
      std::lock_guard lock(mutex_);
      // Counted before the TLS handshake, so connections whose handshake fails are included.
      ++accepted_;
    }
    std::unique_ptr<AnyStream::Backend> backend;
    if (ssl_) {
      backend = std::make_unique<TlsBackend>(std::move(socket), *ssl_);
    } else {
      backend = std::make_unique<PlainBackend>(std::move(socket));
    }
    auto session = std::make_shared<Session>(id, std::move(backend));
    // The map holds a weak pointer; the serve() coroutine owns the session and removes the entry
    // when it ends.
    connections_[id] = session;
    asio::co_spawn(ioc_, serve(std::move(session)), [](std::exception_ptr) {});
  }
}

// Waits on the session's timer. False means that the wait was cancelled or the service is
// stopping, and the caller must give up the connection. A zero delay leaves the timer alone.
asio::awaitable<bool> FakeService::Impl::pause(Session& connection,
                                               std::chrono::milliseconds delay) {
  if (delay.count() > 0) {
    connection.timer.expires_after(delay);
    auto [ec] = co_await connection.timer.async_wait(kAwait);
    if (ec) co_return false;
  }
  co_return !stopping_;
}

asio::awaitable<void> FakeService::Impl::hold(Session& connection) {
  while (!stopping_) {
    // A time that does not come, so only a cancel wakes the wait, and the loop then waits again
    // unless the service is stopping. Nothing reads the socket meanwhile, so a client that leaves
    // goes unnoticed.
    connection.timer.expires_at(asio::steady_timer::time_point::max());
    co_await connection.timer.async_wait(kAwait);
  }
}

// Handles one connection from handshake to close, one request after another. Each round logs the
// arrival, reads the body, answers by the kind of route and decides whether the connection can
// carry another request.
asio::awaitable<void> FakeService::Impl::serve(std::shared_ptr<Session> session) {
  if (!co_await session->stream.backend().handshake()) {
    connections_.erase(session->id);
    co_return;
  }
  // Lives outside the loop because a read may already have fetched the start of the next request.
  beast::flat_buffer buffer;
  bool keep = true;
  while (keep && !stopping_) {
    RecordingParser parser;
    // Lifts Beast's default body limit, so large uploads are received. The header stays limited to
    // 64 KiB.
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    auto [ec, read] = co_await http::async_read_header(session->stream, buffer, parser, kAwait);
    // Also the normal end, when the client closes a kept-alive connection between requests.
    if (ec) break;
    const auto& request = parser.get();

    RequestRecord record;
    record.connection_id = session->id;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    record.headers = std::move(parser.fields);
    record.arrived = Clock::now();
    // Chosen before the body is read, so a predicate sees the method, target and headers, but an
    // empty body.
    const std::shared_ptr<const RouteEntry> route = find_route(record);
    record.route = route ? static_cast<int>(route->index) : -1;
    const std::size_t slot = log_arrival(record);
    const bool client_keep_alive = request.keep_alive();
    const bool head_only = iequals(record.method, "HEAD");

    if (route) {
      // An accepted upgrade takes over the connection for good, so the loop ends after it. A
      // script with `refuse`, or a request that is no upgrade, is answered as plain HTTP further
      // down.
      if (const auto* script = std::get_if<WebSocketScript>(&route->kind);
          script && !script->refuse && websocket::is_upgrade(request)) {
        co_await run_websocket(*session, request, *script);
        log_completed(slot, record.route);
        break;
      }
    }

    std::optional<std::uint64_t> stop_after;
    if (route) {
      if (const auto* reply = std::get_if<Reply>(&route->kind))
        stop_after = reply->stop_reading_after;
    }
    // Such a client holds back its body until it gets this interim answer, so reading first could
    // leave both sides waiting.
    if (!parser.is_done() && iequals(request[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [write_ec, written] =
          co_await asio::async_write(session->stream, asio::buffer(kContinue), kAwait);
      if (write_ec) break;
    }
    BodyResult body;
    const bool body_ok = co_await read_body(*session, buffer, parser, stop_after, body);
    // Logged before the answer is written, so a test that has received the answer can already see
    // the body.
    log_body(slot, body);
    record.body_size = body.size;
    record.body_sha256 = body.sha256;
    record.body = std::move(body.captured);
    record.body_complete = body.complete;
    // The body broke off, so no answer is sent.
    if (!body_ok) {
      log_completed(slot, record.route);
      break;
    }

    bool keep_going = false;
    if (!route) {
      keep_going = co_await write_reply(*session, Reply::text(404, "no route\n"), head_only,
                                        client_keep_alive);
    } else if (const auto* reply = std::get_if<Reply>(&route->kind)) {
      keep_going = co_await write_reply(*session, *reply, head_only, client_keep_alive);
    } else if (const auto* handler = std::get_if<ReplyHandler>(&route->kind)) {
      Reply built;
      try {
        // Runs on the service thread with the full record, body included. While it blocks, no
        // other connection makes progress.
        built = (*handler)(record);
      } catch (...) {
        built = Reply::text(500, "reply handler threw\n");
      }
      keep_going = co_await write_reply(*session, built, head_only, client_keep_alive);
    } else if (const auto* sse = std::get_if<SseScript>(&route->kind)) {
      keep_going = co_await write_sse(*session, *sse, client_keep_alive);
    } else if (const auto* ranged = std::get_if<RangedBytes>(&route->kind)) {
      // Passes the count before the increment, so the first request of the route is number 0.
      keep_going = co_await write_ranged(*session, *ranged, record, route->served++, head_only,
                                         client_keep_alive);
    } else if (const auto* ws = std::get_if<WebSocketScript>(&route->kind); ws && ws->refuse) {
      keep_going = co_await write_reply(*session, *ws->refuse, head_only, client_keep_alive);
    } else {
      keep_going = co_await write_reply(*session, Reply::text(400, "websocket route\n"), head_only,
                                        client_keep_alive);
    }
    log_completed(slot, record.route);
    // After an early stop, unread body bytes remain on the connection and would be parsed as the
    // next request, so it is not reused.
    keep = keep_going && record.body_complete;
  }
  // When stopping, abort() has closed the socket already.
  if (!stopping_) {
    boost::system::error_code ec;
    session->socket().shutdown(tcp::socket::shutdown_both, ec);
    session->socket().close(ec);
    connections_.erase(session->id);
  }
}

// Reads the body in pieces of up to 16 KiB, hashing and counting what arrives and keeping the
// start of it. False means that the transfer failed; an early stop counts as success with
// `complete` false.
asio::awaitable<bool> FakeService::Impl::read_body(Session& session, beast::flat_buffer& buffer,
                                                   RecordingParser& parser,
                                                   std::optional<std::uint64_t> stop_after,
                                                   BodyResult& out) {
  Sha256 digest;
  std::array<char, 16 * 1024> chunk;
  bool ok = true;
  while (!parser.is_done()) {
    std::size_t want = chunk.size();
    if (stop_after) {
      if (out.size >= *stop_after) break;
      // Narrows the last piece to what is still wanted. With a stop after 20000 bytes, the first
      // piece may take 16384 and the rest at most 3616.
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *stop_after - out.size));
    }
    auto& body = parser.get().body();
    // The parser writes into this memory and lowers `size` to the room left, so it has to be set
    // again before each read.
    body.data = chunk.data();
    body.size = want;
    body.more = true;
    auto [ec, read] = co_await http::async_read(session.stream, buffer, parser, kAwait);
    // Requested room minus remaining room: with 16384 wanted and 4096 left, 12288 bytes arrived.
    // This is done before the error check, so bytes that came with an error count too.
    const std::size_t got = want - parser.get().body().size;
    digest.update(chunk.data(), got);
    out.size += got;
    if (out.captured.size() < options_.body_capture_limit) {
      out.captured.append(chunk.data(),
                          std::min(got, options_.body_capture_limit - out.captured.size()));
    }
    // Means that the piece is full, not that something failed.
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      ok = false;
      break;
    }
  }
  out.sha256 = digest.hex();
  out.complete = parser.is_done();
  co_return ok;
}

// Writes the head and the body pieces with their delays, but no final chunk. The callers add that
// themselves, so a script can leave a chunked body unfinished.
asio::awaitable<bool> FakeService::Impl::write_head_and_pieces(Session& session, const Reply& reply,
                                                               bool head_only, bool close_after) {
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(reply.status));
  for (const Header& h : reply.headers) head.insert(h.name, h.value);
  const bool chunked = reply.framing == Framing::kChunked;
  if (chunked) {
    // A framing header set by the script is kept as it is, here and for Content-Length below.
    if (!has_header(reply.headers, "transfer-encoding")) head.chunked(true);
  } else if (!has_header(reply.headers, "content-length")) {
    std::uint64_t total = 0;
    for (const BodyPiece& piece : reply.body) total += piece.data.size();
    // A scripted length wins over the real total, so it may disagree with the bytes sent. Without
    // one, pieces of 3 and 5 bytes announce 8.
    head.content_length(reply.content_length.value_or(total));
  }
  if (close_after) head.keep_alive(false);

  http::response_serializer<http::empty_body> serializer(head);
  auto [ec, written] = co_await http::async_write_header(session.stream, serializer, kAwait);
  if (ec) co_return false;
  if (head_only) co_return true;
  for (const BodyPiece& piece : reply.body) {
    if (!co_await pause(session, piece.delay)) co_return false;
    if (piece.data.empty()) continue;  // an empty chunk would end the body
    boost::system::error_code write_ec;
    if (chunked) {
      std::tie(write_ec, written) = co_await asio::async_write(
          session.stream, http::make_chunk(asio::buffer(piece.data)), kAwait);
    } else {
      std::tie(write_ec, written) =
          co_await asio::async_write(session.stream, asio::buffer(piece.data), kAwait);
    }
    if (write_ec) co_return false;
  }
  co_return true;
}

// Sends the zero-length chunk that marks the end of a chunked body.
asio::awaitable<bool> FakeService::Impl::write_last_chunk(Session& session) {
  auto [ec, written] = co_await asio::async_write(session.stream, http::make_chunk_last(), kAwait);
  co_return !ec;
}

// Plays a scripted reply: delay, gate, then raw bytes or a built head and body, then the ending.
// True means that the connection may carry another request.
asio::awaitable<bool> FakeService::Impl::write_reply(Session& session, const Reply& reply,
                                                     bool head_only, bool client_keep_alive) {
  // Sends nothing at all and goes straight to the ending, such as a reset or a hang.
  if (!reply.send_head) co_return co_await finish(session, reply.ending);
  if (!co_await pause(session, reply.head_delay)) co_return false;
  if (reply.gate) {
    reply.gate->arrived();
    // Looks at the gate every 2 ms instead of blocking on it, since a blocked service thread would
    // stall the other connections too.
    while (!reply.gate->is_open()) {
      if (!co_await pause(session, std::chrono::milliseconds(2))) co_return false;
    }
  }
  // Raw bytes replace the status, headers and body, also for a HEAD request.
  if (reply.raw) {
    auto [ec, written] =
        co_await asio::async_write(session.stream, asio::buffer(*reply.raw), kAwait);
    if (ec) co_return false;
    co_return co_await finish(session, reply.ending) && client_keep_alive;
  }
  // The reset and hang endings leave a chunked body without its final chunk, so the client sees an
  // incomplete answer.
  const bool finishes = reply.ending == Ending::kKeepAlive || reply.ending == Ending::kClose;
  const bool close_after = reply.ending == Ending::kClose || !client_keep_alive;
  if (!co_await write_head_and_pieces(session, reply, head_only, close_after)) co_return false;
  if (!head_only && finishes && reply.framing == Framing::kChunked &&
      !co_await write_last_chunk(session)) {
    co_return false;
  }
  const bool keep = co_await finish(session, reply.ending);
  co_return keep&& client_keep_alive;
}

// Serves a slice of a buffer as a range request asks for, with faults chosen by the range text and
// the number of the request. A fault can change the status, the Content-Range or the delay, or cut
// the body short.
asio::awaitable<bool> FakeService::Impl::write_ranged(Session& session, const RangedBytes& ranged,
                                                      const RequestRecord& record,
                                                      std::size_t number, bool head_only,
                                                      bool client_keep_alive) {
  // Static because `data` is a reference and needs something to refer to when the route has no
  // buffer.
  static const std::string kEmpty;
  const std::string& data = ranged.data ? *ranged.data : kEmpty;
  const std::string range_value = record.header("range").value_or("");
  RangeFault fault;
  if (ranged.fault) fault = ranged.fault(range_value, number);

  int status = 200;
  std::uint64_t begin = 0;
  std::uint64_t end = data.size();
  std::string content_range;
  if (!range_value.empty()) {
    if (auto slice = byte_range(range_value, data.size())) {
      status = 206;
      std::tie(begin, end) = *slice;
      // The header names the last byte itself, while `end` is one past it: [5, 10) of 10 bytes
      // becomes "bytes 5-9/10".
      content_range = "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + "/" +
                      std::to_string(data.size());
    } else {
      status = 416;
      begin = end = 0;
      content_range = "bytes */" + std::to_string(data.size());
    }
  }
  if (fault.status) status = *fault.status;
  // A fault with another status drops the body. A fault that sets 200 on a valid range keeps the
  // slice.
  if (status != 200 && status != 206) begin = end = 0;
  if (fault.content_range) content_range = *fault.content_range;

  if (!co_await pause(session, fault.head_delay)) co_return false;
  const bool cut = fault.cut_after.has_value();
  const bool close_after = !client_keep_alive || (cut && fault.cut != Ending::kKeepAlive);
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(status));
  if (!content_range.empty()) head.insert("Content-Range", content_range);
  head.insert("Content-Type", "application/octet-stream");
  // Announces the full slice even when the body is cut: for 100 bytes cut after 40, the head says
  // 100 and 40 follow, so the client can notice the loss.
  head.content_length(end - begin);
  if (close_after) head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  auto [ec, written] = co_await http::async_write_header(session.stream, serializer, kAwait);
  if (ec) co_return false;
  // A HEAD answer has no body to cut, so the scripted cut and its ending do not apply.
  if (head_only) co_return client_keep_alive;
  std::uint64_t length = end - begin;
  if (cut) length = std::min(length, *fault.cut_after);
  if (length > 0) {
    auto [write_ec, n] = co_await asio::async_write(
        session.stream, asio::buffer(data.data() + begin, static_cast<std::size_t>(length)),
        kAwait);
    if (write_ec) co_return false;
  }
  // With a keep-alive ending the connection stays open although bytes are missing.
  if (cut) co_return co_await finish(session, fault.cut) && client_keep_alive;
  co_return client_keep_alive;
}

asio::awaitable<bool> FakeService::Impl::write_sse(Session& session, const SseScript& script,
                                                   bool client_keep_alive) {
  // Read before the events are written, so a release during the events is not lost.
  const std::uint64_t generation = release_generation_.load();
  // The stream is sent as a chunked reply, so the events share the delay and piece handling of
  // ordinary replies.
  Reply events;
  events.status = script.status;
  events.headers = script.headers;
  if (!has_header(events.headers, "content-type")) {
    events.headers.push_back({"Content-Type", "text/event-stream"});
  }
  if (!has_header(events.headers, "cache-control")) {
    events.headers.push_back({"Cache-Control", "no-cache"});
  }
  events.body = script.events;
  events.framing = Framing::kChunked;
  const bool close_after = script.ending == Ending::kClose || !client_keep_alive;
  if (!co_await write_head_and_pieces(session, events, false, close_after)) co_return false;
  if (script.hold_open) {
    session.holding = true;
    // Compares the number after each wake-up, because the timer alone does not say why it was
    // cancelled.
    while (!stopping_ && release_generation_.load() == generation) {
      session.timer.expires_at(asio::steady_timer::time_point::max());
      co_await session.timer.async_wait(kAwait);
    }
    // Cleared so that a later release does not cancel the delays of the next request on this
    // connection.
    session.holding = false;
    if (stopping_) co_return false;
  }
  if ((script.ending == Ending::kKeepAlive || script.ending == Ending::kClose) &&
      !co_await write_last_chunk(session)) {
    co_return false;
  }
  const bool keep = co_await finish(session, script.ending);
  co_return keep&& client_keep_alive;
}

namespace {

// Reads until the connection ends. The reading is needed even without a log, because Beast handles
// pings, pongs and close frames during a read.
asio::awaitable<void> read_websocket_into_log(websocket::stream<AnyStream&>& socket,
                                              std::shared_ptr<WebSocketLog> log) {
  while (true) {
    beast::flat_buffer message;
    auto [ec, n] = co_await socket.async_read(message, kAwait);
    // This error means that a close frame arrived, so its code and text are available. A dropped
    // connection logs no close.
    if (ec == websocket::error::closed && log) {
      log->add_close(static_cast<std::uint16_t>(socket.reason().code),
                     std::string(socket.reason().reason.data(), socket.reason().reason.size()));
    }
    if (ec) co_return;
    if (log) log->add_message(beast::buffers_to_string(message.data()));
  }
}

// False once a step closed, dropped or went silent, or a write failed.
asio::awaitable<bool> run_websocket_steps(Session& session, websocket::stream<AnyStream&>& socket,
                                          const std::vector<WebSocketStep>& steps) {
  using Kind = WebSocketStep::Kind;
  for (const WebSocketStep& step : steps) {
    if (step.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, step.delay);
      co_await timer.async_wait(kAwait);
    }
    boost::system::error_code ec;
    switch (step.kind) {
      case Kind::kText:
      case Kind::kBinary: {
        // Sets the frame type for the write that follows.
        socket.binary(step.kind == Kind::kBinary);
        auto [write_ec, n] = co_await socket.async_write(asio::buffer(step.data), kAwait);
        ec = write_ec;
        break;
      }
      case Kind::kPing: {
        // Control frames carry at most 125 bytes of payload, so longer data is cut.
        auto [ping_ec] = co_await socket.async_ping(
            websocket::ping_data(step.data.data(), std::min<std::size_t>(step.data.size(), 125)),
            kAwait);
        ec = ping_ec;
        break;
      }
      case Kind::kClose: {
        websocket::close_reason reason;
        // A zero code sends a close frame with neither code nor text.
        if (step.close_code != 0) {
          reason.code = step.close_code;
          // 125 bytes less the 2 that hold the code leave 123 for the text.
          reason.reason = websocket::reason_string(step.data.data(),
                                                   std::min<std::size_t>(step.data.size(), 123));
        }
        co_await socket.async_close(reason, kAwait);
        co_return false;
      }
      case Kind::kSilence:
        // Ends the steps without closing anything. When there is no feed, the reader keeps the
        // connection alive until the client ends it.
        co_return false;
      case Kind::kDrop:
        // Closes the socket without a close frame, so the client sees a lost connection.
        session.stream.backend().socket().close(ec);
        co_return false;
    }
    if (ec) co_return false;
  }
  co_return true;
}

// The script's steps, then the test's, one at a time as they are pushed.
asio::awaitable<void> run_websocket_feed(Session& session, websocket::stream<AnyStream&>& socket,
                                         const std::vector<WebSocketStep>& steps,
                                         std::shared_ptr<WebSocketFeed> feed) {
  if (!co_await run_websocket_steps(session, socket, steps)) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  while (true) {
    // Made anew for each round and before take(), so that the waker handed over already has a
    // timer to cancel.
    auto timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // The feed keeps its waker after the connection ends, possibly until the service's
    // routes go, after its io_context: the waker must not own the timer.
    std::optional<WebSocketStep> step =
        feed->take([executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
          // The waker may be called on the test's thread, so the cancel is posted to the thread
          // that owns the timer. It cannot run before the coroutine has started its wait, because
          // both use that one thread.
          asio::post(executor, [weak] {
            if (auto timer = weak.lock()) timer->cancel();
          });
        });
    if (!step) {
      // Woken by the waker's cancel; the loop then asks the feed again.
      co_await timer->async_wait(kAwait);
      continue;
    }
    // Named first: GCC 12 mishandles brace-initialised temporaries in a co_await expression.
    const std::vector<WebSocketStep> one{std::move(*step)};
    if (!co_await run_websocket_steps(session, socket, one)) co_return;
  }
}

}  // namespace

// Accepts the upgrade, sends the opening messages and then runs one of three modes: a feed driven
// by the test, a fixed list of steps, or answers to incoming messages. On return, serve() closes
// the socket.
asio::awaitable<void> FakeService::Impl::run_websocket(
    Session& session, const http::request<http::buffer_body>& request,
    const WebSocketScript& script) {
  websocket::stream<AnyStream&> socket(session.stream);
  auto [ec] = co_await socket.async_accept(request, kAwait);
  if (ec) co_return;
  socket.text(true);
  for (const std::string& message : script.on_open) {
    auto [write_ec, n] = co_await socket.async_write(asio::buffer(message), kAwait);
    if (write_ec) co_return;
  }
  if (script.log) {
    // Pongs are not delivered as messages, so this callback is the place to see them. It is called
    // during reads.
    socket.control_callback(
        [log = script.log](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong) log->add_pong(std::string(payload));
        });
  }
  if (script.feed) {
    // Either side ending ends the connection: the feed may wait for the test forever.
    co_await (read_websocket_into_log(socket, script.log) ||
              run_websocket_feed(session, socket, script.steps, script.feed));
    co_return;
  }
  if (!script.steps.empty()) {
    // Waits for both sides: after the last step the reader goes on until the client closes or the
    // connection breaks.
    co_await (read_websocket_into_log(socket, script.log) &&
              run_websocket_steps(session, socket, script.steps));
    co_return;
  }
  std::size_t received = 0;
  while (!stopping_) {
    // Tested before reading, so a limit of 0 closes at once, and a limit of 2 closes after the
    // second message has been answered.
    if (script.close_after && received >= *script.close_after) {
      co_await socket.async_close(websocket::close_code::normal, kAwait);
      co_return;
    }
    beast::flat_buffer message;
    auto [read_ec, n] = co_await socket.async_read(message, kAwait);
    if (read_ec) co_return;
    ++received;
    const std::string text = beast::buffers_to_string(message.data());
    if (script.log) script.log->add_message(text);
    std::vector<std::string> replies;
    if (script.on_message) {
      try {
        replies = script.on_message(text);
      } catch (...) {
        // A throwing handler ends the connection without a close frame.
        co_return;
      }
    } else {
      // Without a handler the message is echoed.
      replies.push_back(text);
    }
    for (const std::string& reply : replies) {
      auto [write_ec, written] = co_await socket.async_write(asio::buffer(reply), kAwait);
      if (write_ec) co_return;
    }
  }
}

// Carries out the end of an answer and tells whether the connection can be used again, which only
// kKeepAlive allows.
asio::awaitable<bool> FakeService::Impl::finish(Session& session, Ending ending) {
  switch (ending) {
    case Ending::kKeepAlive:
      co_return true;
    case Ending::kClose:
      co_await close_gracefully(session);
      co_return false;
    case Ending::kReset: {
      boost::system::error_code ec;
      // With a linger time of zero, closing sends a TCP reset instead of an orderly end and
      // discards unsent data.
      session.socket().set_option(asio::socket_base::linger(true, 0), ec);
      session.socket().close(ec);
      co_return false;
    }
    case Ending::kHang:
      co_await hold(session);
      co_return false;
  }
  co_return false;
}

asio::awaitable<void> FakeService::Impl::close_gracefully(Session& session) {
  // Must come before the socket is shut down, because the TLS closing message still has to travel
  // over it.
  co_await session.stream.backend().shutdown();
  boost::system::error_code ec;
  session.socket().shutdown(tcp::socket::shutdown_both, ec);
  session.socket().close(ec);
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl. Its destructor stops the
// service.
FakeService::~FakeService() = default;

// The Impl lives on the heap because its thread and coroutines keep a pointer to it, so it must
// not move. When start() fails, destroying it cleans up.
std::expected<std::unique_ptr<FakeService>, std::string> FakeService::start(
    FakeServiceOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto started = impl->start(); !started) return std::unexpected(started.error());
  return std::make_unique<FakeService>(std::move(impl));
}

std::uint16_t FakeService::port() const { return impl_->port_; }
bool FakeService::tls() const { return impl_->options_.tls; }

std::string FakeService::origin() const { return url_for_host("127.0.0.1", ""); }
std::string FakeService::url(std::string_view target) const {
  return url_for_host("127.0.0.1", target);
}
std::string FakeService::url_for_host(std::string_view host, std::string_view target) const {
  std::string out = tls() ? "https://" : "http://";
  out.append(host).append(":").append(std::to_string(port())).append(target);
  return out;
}

const TestPki& FakeService::pki() const { return impl_->pki_; }
const std::string& FakeService::ca_pem() const { return impl_->pki_.ca_cert_pem; }
// Empty for a plain service. The file exists until the service is destroyed; stop() alone leaves
// it in place.
const std::string& FakeService::ca_file() const { return impl_->ca_file_; }

// The overloads differ in the script type, which becomes the matching alternative of RouteKind and
// so selects the branch taken in serve().
std::size_t FakeService::add_route(RouteMatch match, Reply reply) {
  return impl_->add_route(std::move(match), std::move(reply));
}
std::size_t FakeService::add_route(RouteMatch match, ReplyHandler handler) {
  return impl_->add_route(std::move(match), std::move(handler));
}
std::size_t FakeService::add_route(RouteMatch match, SseScript script) {
  return impl_->add_route(std::move(match), std::move(script));
}
std::size_t FakeService::add_route(RouteMatch match, WebSocketScript script) {
  return impl_->add_route(std::move(match), std::move(script));
}
std::size_t FakeService::add_route(RouteMatch match, RangedBytes ranged) {
  return impl_->add_route(std::move(match), std::move(ranged));
}

std::vector<RequestRecord> FakeService::requests() const { return impl_->requests(); }
bool FakeService::wait_for_completed(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_completed(count, timeout);
}
std::size_t FakeService::peak_concurrency(std::size_t route) const {
  return impl_->peak_concurrency(route);
}
std::uint64_t FakeService::connections_accepted() const { return impl_->connections_accepted(); }
void FakeService::release_streams() { impl_->release_streams(); }
void FakeService::stop() { impl_->stop(); }

}  // namespace tessary::test
