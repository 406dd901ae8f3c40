#include "net/http/multi_driver.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tessary::net::http::detail {

// Plays libcurl's part: calls the driver's socket callbacks as libcurl would.
struct MultiDriverProbe {
  // Reports `what` for `fd` and returns the watch the driver has filed for it afterwards, which
  // libcurl would pass back with its next report.
  static void* report(MultiDriver& driver, curl_socket_t fd, int what, void* known) {
    MultiDriver::on_socket(nullptr, fd, what, &driver, known);
    return filed(driver, fd);
  }
  static void* filed(MultiDriver& driver, curl_socket_t fd) {
    const auto it = driver.sockets_.find(fd);
    return it == driver.sockets_.end() ? nullptr : it->second.get();
  }
  // The same, from inside libcurl's processing of the multi (where a REMOVE may park the watch).
  static void* report_acting(MultiDriver& driver, curl_socket_t fd, int what, void* known) {
    driver.acting_ = true;
    void* filed_now = report(driver, fd, what, known);
    driver.acting_ = false;
    return filed_now;
  }
  static int close_socket(MultiDriver& driver, curl_socket_t fd) {
    return MultiDriver::on_close_socket(&driver, fd);
  }
  // A socket libcurl would open through the driver.
  static curl_socket_t open_socket(MultiDriver& driver) {
    curl_sockaddr address{};
    address.family = AF_UNIX;
    address.socktype = SOCK_STREAM;
    address.protocol = 0;
    return MultiDriver::on_open_socket(&driver, CURLSOCKTYPE_IPCXN, &address);
  }
};

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int ours;
  int peer;
};

// Whether a read wait on `descriptor` completes once its peer has written.
bool wakes_on_write(asio::io_context& io, asio::posix::stream_descriptor& descriptor, int peer) {
  bool woken = false;
  descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                        [&](const boost::system::error_code& ec) { woken = !ec; });
  EXPECT_EQ(::write(peer, "x", 1), 1);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!woken && std::chrono::steady_clock::now() < give_up) io.run_one_for(50ms);
  return woken;
}

// libcurl may close a socket without the close-socket callback and report its REMOVE only later,
// or drop a watch at the callback and then report a REMOVE for it; meanwhile the number may name
// a socket that something else watches in the same reactor, or one the driver watches afresh.
// The late REMOVE must leave that registration alone.
TEST(MultiDriverTest, ALateRemoveOfAClosedSocketLeavesTheNumbersNewRegistrationAlone) {
  enum class NewOwner { kOtherDescriptor, kDriver };
  struct Case {
    std::string name;
    bool through_close_callback;
    NewOwner new_owner;
  };
  const Case cases[] = {
      {"closed behind the driver's back, then watched by another", false,
       NewOwner::kOtherDescriptor},
      {"closed through the callback, then watched by another", true, NewOwner::kOtherDescriptor},
      {"closed through the callback, then watched by the driver again", true, NewOwner::kDriver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto driver = std::make_shared<MultiDriver>(io.get_executor(), request_client_profile(),
                                                ClientInjections{});
    SocketPair first;
    const int number = first.ours;
    void* old_watch = MultiDriverProbe::report(*driver, number, CURL_POLL_IN, nullptr);
    ASSERT_NE(old_watch, nullptr);

    if (c.through_close_callback) {
      EXPECT_EQ(MultiDriverProbe::close_socket(*driver, number), 0);
    } else {
      ::close(number);
    }
    first.ours = -1;

    // The same number for another socket (the lowest free number usually is that one already).
    SocketPair second;
    if (second.ours != number) {
      ASSERT_EQ(::dup2(second.ours, number), number);
      ::close(second.ours);
      second.ours = number;
    }

    asio::posix::stream_descriptor other(io);
    void* new_watch = nullptr;
    if (c.new_owner == NewOwner::kOtherDescriptor) {
      other.assign(number);
    } else {
      new_watch = MultiDriverProbe::report(*driver, number, CURL_POLL_IN, nullptr);
      ASSERT_NE(new_watch, nullptr);
    }

    MultiDriverProbe::report(*driver, number, CURL_POLL_REMOVE, old_watch);

    if (c.new_owner == NewOwner::kOtherDescriptor) {
      EXPECT_TRUE(wakes_on_write(io, other, second.peer));
      other.release();
    } else {
      EXPECT_EQ(MultiDriverProbe::filed(*driver, number), new_watch);
    }
    driver->shutdown();
    io.restart();
    io.run_for(1s);
  }
}

// A connection going back to libcurl's pool keeps its watch (parked) for the next request; one
// that libcurl closed without the close-socket callback before its REMOVE must not: its watch
// would keep the closed connection open, and a later socket of that number could be matched to it.
TEST(MultiDriverTest, ARemoveDuringProcessingParksOnlyASocketThatIsStillOpen) {
  for (const bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first ? "closed before its REMOVE" : "still open at its REMOVE");
    asio::io_context io;
    auto driver = std::make_shared<MultiDriver>(io.get_executor(), request_client_profile(),
                                                ClientInjections{});
    const curl_socket_t fd = MultiDriverProbe::open_socket(*driver);
    ASSERT_GE(fd, 0);
    void* watch = MultiDriverProbe::report(*driver, fd, CURL_POLL_IN, nullptr);
    ASSERT_NE(watch, nullptr);
    if (closed_first) ::close(fd);

    void* kept = MultiDriverProbe::report_acting(*driver, fd, CURL_POLL_REMOVE, watch);

    EXPECT_EQ(kept, closed_first ? nullptr : watch);
    if (!closed_first) {
      EXPECT_EQ(MultiDriverProbe::close_socket(*driver, fd), 0);
    }
    driver->shutdown();
    io.restart();
    io.run_for(1s);
  }
}

}  // namespace
}  // namespace tessary::net::http::detail
