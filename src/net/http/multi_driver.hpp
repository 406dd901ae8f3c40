#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <curl/curl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/http/client.hpp"
#include "net/http/client_profile.hpp"

namespace tessary::net::http::detail {

class Exchange;
struct MultiDriverProbe;

// Owns one libcurl multi handle and drives it from Asio: curl's sockets are watched with
// stream_descriptor waits, its timeout with a steady_timer, everything on one strand. The
// transfers in the multi are kept alive here until they are released.
//
// A socket is watched through a duplicate descriptor of the driver's own, never through
// libcurl's number: libcurl closes some sockets without the close-socket callback and reports
// their REMOVE only afterwards, when the number may already name another socket or file of the
// process. Whatever the driver does to drop a watch then acts on its own descriptor alone.
class MultiDriver : public std::enable_shared_from_this<MultiDriver> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  MultiDriver(const boost::asio::any_io_executor& executor, ClientProfile profile,
              ClientInjections injections);
  ~MultiDriver();
  MultiDriver(const MultiDriver&) = delete;
  MultiDriver& operator=(const MultiDriver&) = delete;

  const Strand& strand() const { return strand_; }
  const ClientProfile& profile() const { return profile_; }
  const ClientInjections& injections() const { return injections_; }
  std::size_t easy_handles() const { return easy_handles_.load(); }

  // Strand only from here on.
  bool shut_down() const { return shut_down_; }
  // Sets the socket open/close callbacks, which keep watches from outliving their sockets.
  void adopt_sockets(CURL* easy);
  CURLSH* share() const { return share_; }
  curl_slist* connect_to() const { return connect_to_; }
  // A handle with libcurl's default options: an idle one reset, or a new one.
  CURL* new_easy();
  // Adds the transfer to the multi; false when the client shut down or libcurl refused.
  bool add(std::shared_ptr<Exchange> exchange, CURL* easy);
  // Takes the handle out of the multi and resets it for a later request, or frees it. Never call
  // from inside a libcurl callback.
  void release(CURL* easy);
  // Makes sure the transfers' deadlines are checked no later than `deadline`.
  void watch_deadline(std::chrono::steady_clock::time_point deadline);
  // Aborts every transfer and frees libcurl's state; later sends fail.
  void shutdown();

  // Work on the strand runs inside a Scope. Completions handed to defer() run when the
  // outermost scope ends: after libcurl has returned and the driver's state is settled, so an
  // awaiting coroutine may resume right there instead of one queue round later.
  // libcurl's blocks freed while one lives on this thread are zeroed first when the profile
  // asks for wiped memory.
  class WipeScope {
   public:
    explicit WipeScope(const MultiDriver& driver);
    ~WipeScope();
    WipeScope(const WipeScope&) = delete;
    WipeScope& operator=(const WipeScope&) = delete;

   private:
    bool previous_;
  };

  class Scope {
   public:
    explicit Scope(MultiDriver& driver)
        : wipe_(driver), driver_(driver), outer_(!driver.in_scope_) {
      driver_.in_scope_ = true;
    }
    ~Scope() {
      if (outer_) driver_.leave_scope();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WipeScope wipe_;
    MultiDriver& driver_;
    bool outer_;
  };
  void defer(std::move_only_function<void()> completion);

 private:
  friend struct MultiDriverProbe;  // tests play libcurl's part through it
  struct SocketWatch;

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* watch);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* self, curl_socket_t fd);
  int watch(curl_socket_t fd, int what, SocketWatch* known);
  bool park(SocketWatch& watch);
  bool read_only(SocketWatch& watch);
  bool same_socket(const SocketWatch& watch) const;
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<SocketWatch>& watch);
  void act(curl_socket_t fd, int events);
  void check_done();
  void free_curl();
  void set_timeout(long timeout_ms);
  void leave_scope();
  void arm_watchdog(std::chrono::steady_clock::time_point deadline);
  void check_deadlines();
  void arm_timer(std::chrono::steady_clock::time_point deadline);

  ClientProfile profile_;
  ClientInjections injections_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  // The connection sockets libcurl opened through us and has not closed, with their identity
  // (device and inode): a number libcurl reused behind our back names another socket.
  std::unordered_map<curl_socket_t, std::pair<dev_t, ino_t>> opened_;
  // Set while curl_multi_socket_action runs.
  bool acting_ = false;
  // Handles of finished transfers, reset, for the next requests.
  std::vector<CURL*> idle_easy_;
  // libcurl's timeout, kept lazily: the asio timer is re-armed only for an earlier deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::time_point> timer_expiry_;
  std::uint64_t timer_generation_ = 0;
  bool run_now_posted_ = false;
  // One timer for every transfer's read and overall limit, armed for the earliest deadline.
  boost::asio::steady_timer watchdog_;
  std::optional<std::chrono::steady_clock::time_point> watchdog_expiry_;
  std::uint64_t watchdog_generation_ = 0;
  bool run_now_ = false;  // libcurl asked for a zero timeout inside a scope
  bool in_scope_ = false;
  bool flush_posted_ = false;
  std::vector<std::move_only_function<void()>> ready_;
  std::unordered_map<CURL*, std::shared_ptr<Exchange>> active_;
  std::atomic<std::size_t> easy_handles_{0};
  bool shut_down_ = false;
};

}  // namespace tessary::net::http::detail
