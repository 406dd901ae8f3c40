#include "net/http/multi_driver.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "net/http/exchange.hpp"

namespace tessary::net::http::detail {

namespace asio = boost::asio;

struct MultiDriver::SocketWatch {
  explicit SocketWatch(const Strand& strand) : descriptor(strand) {}
  // A duplicate of libcurl's socket, owned and closed by the watch: dropping the watch never
  // touches libcurl's number, which libcurl may have closed and the process reused.
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd = CURL_SOCKET_BAD;  // libcurl's number, for curl_multi_socket_action
  int wanted = 0;                      // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool gone = false;
  // The socket's identity (its inode), for a connection socket whose watch may be parked.
  std::optional<std::pair<dev_t, ino_t>> identity;
  // libcurl dropped its interest (a connection back in the pool) and may report it again.
  bool parked = false;
  // A write wait was started: Asio's registration of the socket asks for EPOLLOUT from then on.
  bool out_registered = false;
};

namespace {

// Reset handles kept for later requests.
constexpr std::size_t kIdleEasyHandles = 8;

std::optional<std::pair<dev_t, ino_t>> socket_identity(curl_socket_t fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// Set while this thread works for a client whose profile asks for wiped memory: libcurl's
// blocks freed meanwhile are zeroed first. libcurl allocates and frees through these for the
// whole process; for every other client they are the C library's own.
thread_local bool wipe_freed = false;

void wipe_block(void* block) {
  if (block != nullptr) explicit_bzero(block, malloc_usable_size(block));
}
void curl_free_block(void* block) {
  if (wipe_freed) wipe_block(block);
  std::free(block);
}
void* curl_realloc_block(void* block, std::size_t size) {
  if (!wipe_freed || block == nullptr) return std::realloc(block, size);
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
  curl_free_block(block);
  return moved;
}
void* curl_malloc_block(std::size_t size) { return std::malloc(size); }
void* curl_calloc_block(std::size_t count, std::size_t size) { return std::calloc(count, size); }
char* curl_strdup_block(const char* text) { return ::strdup(text); }

}  // namespace

MultiDriver::WipeScope::WipeScope(const MultiDriver& driver) : previous_(wipe_freed) {
  wipe_freed = previous_ || driver.profile_.wipe_memory;
}
MultiDriver::WipeScope::~WipeScope() { wipe_freed = previous_; }

MultiDriver::MultiDriver(const asio::any_io_executor& executor, ClientProfile profile,
                         ClientInjections injections)
    : profile_(std::move(profile)),
      injections_(std::move(injections)),
      strand_(asio::make_strand(executor)),
      timer_(strand_),
      watchdog_(strand_) {
  static std::once_flag global_init;
  std::call_once(global_init, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc_block, curl_free_block,
                         curl_realloc_block, curl_strdup_block, curl_calloc_block);
  });

  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiDriver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiDriver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(profile_.idle_per_host));

  // New connections of this client resume TLS sessions of earlier ones.
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  for (const ConnectTo& entry : injections_.connect_to) {
    const std::string line = entry.host + ":" + std::to_string(entry.port) + ":" + entry.to_host +
                             ":" + std::to_string(entry.to_port);
    connect_to_ = curl_slist_append(connect_to_, line.c_str());
  }
}

MultiDriver::~MultiDriver() {
  WipeScope wipe(*this);
  free_curl();
}

CURL* MultiDriver::new_easy() {
  CURL* easy = nullptr;
  if (!idle_easy_.empty()) {
    easy = idle_easy_.back();
    idle_easy_.pop_back();
  } else {
    easy = curl_easy_init();
  }
  if (easy != nullptr) ++easy_handles_;
  return easy;
}

bool MultiDriver::add(std::shared_ptr<Exchange> exchange, CURL* easy) {
  if (shut_down_ || multi_ == nullptr) return false;
  active_[easy] = std::move(exchange);
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    active_.erase(easy);
    return false;
  }
  return true;
}

void MultiDriver::release(CURL* easy) {
  WipeScope wipe(*this);
  if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy);
  // curl_easy_reset puts every option back to its default (headers, bodies, callbacks and their
  // data, credentials, the error buffer) and clears the authentication state; the handle keeps
  // only its buffers. A client that wipes freed memory keeps nothing it had.
  if (multi_ != nullptr && !profile_.wipe_memory && idle_easy_.size() < kIdleEasyHandles) {
    curl_easy_reset(easy);
    idle_easy_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
  --easy_handles_;
  // Last: this may destroy the exchange, whose caller holds its own reference.
  active_.erase(easy);
}

void MultiDriver::shutdown() {
  if (shut_down_) return;
  Scope scope(*this);
  shut_down_ = true;
  std::vector<std::shared_ptr<Exchange>> active;
  for (auto& [easy, exchange] : active_) active.push_back(exchange);
  Error error;
  error.kind = ErrorKind::kCancelled;
  error.message = "the HTTP client shut down";
  for (const auto& exchange : active) exchange->abort(error);
  free_curl();
}

void MultiDriver::free_curl() {
  shut_down_ = true;
  for (auto& [fd, watch] : sockets_) {
    watch->gone = true;
    boost::system::error_code ignored;
    watch->descriptor.close(ignored);
  }
  sockets_.clear();
  deadline_.reset();
  timer_.cancel();
  watchdog_.cancel();
  for (auto& [easy, exchange] : active_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    --easy_handles_;
  }
  active_.clear();
  for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
  idle_easy_.clear();
  opened_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  if (share_ != nullptr) curl_share_cleanup(share_);
  share_ = nullptr;
  curl_slist_free_all(connect_to_);
  connect_to_ = nullptr;
}

void MultiDriver::adopt_sockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &MultiDriver::on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &MultiDriver::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

// The libcurl callbacks run inside libcurl's C frames: nothing may be thrown across them, so
// each one turns a failure into libcurl's own refusal, which fails the transfer.

curl_socket_t MultiDriver::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  try {
    // A watch still filed under this number belongs to a socket that was closed without our
    // seeing it: dropping it closes the duplicate that still held that socket open.
    auto& driver = *static_cast<MultiDriver*>(self);
    driver.forget(fd);
    if (const auto identity = socket_identity(fd)) {
      driver.opened_.insert_or_assign(fd, *identity);
    } else {
      driver.opened_.erase(fd);
    }
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int MultiDriver::on_close_socket(void* self, curl_socket_t fd) {
  try {
    auto& driver = *static_cast<MultiDriver*>(self);
    driver.opened_.erase(fd);
    driver.forget(fd);  // first, so that the watch's duplicate does not keep the socket open
  } catch (...) {
  }
  return ::close(fd);
}

int MultiDriver::on_socket(CURL*, curl_socket_t fd, int what, void* self, void* watch) {
  try {
    return static_cast<MultiDriver*>(self)->watch(fd, what, static_cast<SocketWatch*>(watch));
  } catch (...) {
    return -1;
  }
}

// A watch lives from libcurl's first interest in a socket to its REMOVE, or to its close when
// the REMOVE parks it. libcurl reports the REMOVE while the socket is still open, and may close it
// right after without the close-socket callback (a transfer removed while it is connecting does),
// so no watch outlives a REMOVE unless it is parked: a kept one could be matched to a later socket
// of the same number, whose epoll registration it would then silently lack.
//
// A connection that goes back to libcurl's pool is reported REMOVE and, when a later request takes
// it up, afresh. Its watch is parked in between, keeping its epoll registration, when that is safe:
// the socket is one libcurl opened through us (its close comes through on_close_socket, which
// drops the watch) and the REMOVE comes from libcurl's own processing, not from the removal of a
// transfer. A parked watch is taken up again only for the very socket it was made for (the same
// inode); any other socket of that number gets a watch of its own.
//
// libcurl may report the REMOVE of a socket it has already closed (a connecting socket it drops
// without the close-socket callback), or of a watch that was dropped at its close while the
// number has a watch of a later socket since: a REMOVE drops only the watch it names.
int MultiDriver::watch(curl_socket_t fd, int what, SocketWatch* known) {
  auto it = sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == sockets_.end() || it->second.get() != known) return 0;
    if (park(*it->second)) return 0;
    forget(fd);
    return 0;
  }
  if (it != sockets_.end() && it->second.get() != known &&
      !(known == nullptr && it->second->parked && same_socket(*it->second))) {
    // libcurl reused the number of a socket it closed without a REMOVE or behind a parked watch.
    forget(fd);
    it = sockets_.end();
  }
  if (it == sockets_.end()) {
    if (shut_down_) return 0;
    auto created = std::make_shared<SocketWatch>(strand_);
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return -1;
    boost::system::error_code ec;
    created->descriptor.assign(own, ec);
    if (ec) {
      ::close(own);
      return -1;
    }
    created->fd = fd;
    if (const auto opened = opened_.find(fd); opened != opened_.end()) {
      // Parked only when it is still the socket opened through us.
      if (const auto identity = socket_identity(fd); identity == opened->second) {
        created->identity = identity;
      }
    }
    it = sockets_.emplace(fd, std::move(created)).first;
  }
  if (known != it->second.get()) curl_multi_assign(multi_, fd, it->second.get());
  if ((what & CURL_POLL_OUT) == 0 && !read_only(*it->second)) return -1;
  it->second->parked = false;
  it->second->wanted = what;
  arm(it->second);
  return 0;
}

// Asio never takes EPOLLOUT out of a socket's registration once a write wait has used it, and
// every later wait re-arms the whole registration: on a socket that is writable, as a kept
// connection always is, each read wait would then wake a thread for nothing. So when libcurl
// wants only to read and no wait is pending, the socket is registered afresh, for reading alone:
// once per connection after its handshake, or after an upload that filled the send buffer.
bool MultiDriver::read_only(SocketWatch& watch) {
  if (!watch.out_registered || watch.reading || watch.writing) return true;
  watch.out_registered = false;
  const int own = watch.descriptor.release();
  boost::system::error_code ec;
  watch.descriptor.assign(own, ec);
  if (ec) ::close(own);
  return !ec;
}

// Only a socket still open under its number: libcurl may have closed it without the callback, and
// the parked watch's duplicate would then keep the closed connection open.
bool MultiDriver::park(SocketWatch& watch) {
  if (!acting_ || !same_socket(watch)) return false;
  watch.parked = true;
  watch.wanted = 0;  // a wait still pending ends without acting
  return true;
}

bool MultiDriver::same_socket(const SocketWatch& watch) const {
  const auto opened = opened_.find(watch.fd);
  return watch.identity && opened != opened_.end() && opened->second == *watch.identity &&
         socket_identity(watch.fd) == watch.identity;
}

void MultiDriver::forget(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  it->second->gone = true;
  boost::system::error_code ignored;
  it->second->descriptor.close(ignored);  // pending waits end with operation_aborted
  sockets_.erase(it);
}

void MultiDriver::arm(const std::shared_ptr<SocketWatch>& watch) {
  if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [weak = weak_from_this(), watch](const boost::system::error_code& ec) {
          watch->reading = false;
          auto self = weak.lock();
          if (!self || watch->gone || (watch->wanted & CURL_POLL_IN) == 0) return;
          Scope scope(*self);
          self->act(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
          if (!watch->gone) self->arm(watch);
        });
  }
  if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->out_registered = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_write,
        [weak = weak_from_this(), watch](const boost::system::error_code& ec) {
          watch->writing = false;
          auto self = weak.lock();
          if (!self || watch->gone || (watch->wanted & CURL_POLL_OUT) == 0) return;
          Scope scope(*self);
          self->act(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
          if (!watch->gone) self->arm(watch);
        });
  }
}

int MultiDriver::on_timer(CURLM*, long timeout_ms, void* self) {
  try {
    static_cast<MultiDriver*>(self)->set_timeout(timeout_ms);
    return 0;
  } catch (...) {
    return -1;
  }
}

// Never acts from inside libcurl: even a zero timeout goes through the strand. A timer that
// fires before the current deadline (it was moved later) only re-arms.
void MultiDriver::set_timeout(long timeout_ms) {
  if (timeout_ms < 0 || shut_down_) {
    deadline_.reset();
    return;
  }
  if (timeout_ms == 0) {
    deadline_.reset();
    if (in_scope_) {
      run_now_ = true;
      return;
    }
    if (!run_now_posted_) {
      run_now_posted_ = true;
      asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          Scope scope(*self);
          self->run_now_posted_ = false;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        }
      });
    }
    return;
  }
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!timer_expiry_ || *timer_expiry_ > *deadline_) arm_timer(*deadline_);
}

void MultiDriver::arm_timer(std::chrono::steady_clock::time_point deadline) {
  timer_expiry_ = deadline;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(deadline);
  timer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self || generation != self->timer_generation_) return;
    Scope scope(*self);
    self->timer_expiry_.reset();
    if (!self->deadline_ || self->shut_down_) return;
    if (std::chrono::steady_clock::now() < *self->deadline_) {
      self->arm_timer(*self->deadline_);
      return;
    }
    self->deadline_.reset();
    self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void MultiDriver::watch_deadline(std::chrono::steady_clock::time_point deadline) {
  if (shut_down_) return;
  if (!watchdog_expiry_ || deadline < *watchdog_expiry_) arm_watchdog(deadline);
}

void MultiDriver::arm_watchdog(std::chrono::steady_clock::time_point deadline) {
  watchdog_expiry_ = deadline;
  const std::uint64_t generation = ++watchdog_generation_;
  watchdog_.expires_at(deadline);
  watchdog_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self || generation != self->watchdog_generation_) return;
    Scope scope(*self);
    self->watchdog_expiry_.reset();
    self->check_deadlines();
  });
}

void MultiDriver::check_deadlines() {
  if (shut_down_) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Exchange>> active;
  active.reserve(active_.size());
  for (auto& [easy, exchange] : active_) active.push_back(exchange);
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& exchange : active) {
    const auto deadline = exchange->check_deadlines(now);
    if (deadline && (!next || *deadline < *next)) next = deadline;
  }
  if (next) watch_deadline(*next);
}

void MultiDriver::defer(std::move_only_function<void()> completion) {
  ready_.push_back(std::move(completion));
  if (in_scope_ || flush_posted_) return;
  flush_posted_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flush_posted_ = false;
      Scope scope(*self);
    }
  });
}

void MultiDriver::leave_scope() {
  while (true) {
    if (run_now_) {
      run_now_ = false;
      act(CURL_SOCKET_TIMEOUT, 0);
      continue;
    }
    if (ready_.empty()) break;
    auto batch = std::exchange(ready_, {});
    for (auto& completion : batch) completion();
  }
  in_scope_ = false;
}

void MultiDriver::act(curl_socket_t fd, int events) {
  if (multi_ == nullptr) return;
  int running = 0;
  acting_ = true;
  curl_multi_socket_action(multi_, fd, events, &running);
  acting_ = false;
  check_done();
}

void MultiDriver::check_done() {
  int left = 0;
  while (multi_ != nullptr) {
    CURLMsg* message = curl_multi_info_read(multi_, &left);
    if (message == nullptr) break;
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    std::shared_ptr<Exchange> exchange = it->second;
    exchange->on_done(code);
  }
}

}  // namespace tessary::net::http::detail
