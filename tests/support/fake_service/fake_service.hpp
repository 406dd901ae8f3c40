#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service/request_record.hpp"
#include "support/fake_service/route.hpp"
#include "support/fake_service/test_pki.hpp"

namespace tessary::test {

struct FakeServiceOptions {
  bool tls = false;
  std::vector<std::string> extra_names{};  // certificate names beside localhost and 127.0.0.1
  // Serve this certificate instead of generating one, e.g. so two services share one CA.
  std::optional<TestPki> pki{};
  std::size_t body_capture_limit = 1 << 20;
  // SO_RCVBUF of the listener, inherited by every connection: a small one makes a client that
  // writes to a reader which stopped block at once instead of filling megabytes of buffers.
  std::optional<int> receive_buffer_bytes{};
};

// An in-process HTTP/1.1 server on 127.0.0.1 (ephemeral port) with scripted routes, a request
// log and optional TLS, running on its own thread. Requests no route matches get a 404.
class FakeService {
 public:
  static std::expected<std::unique_ptr<FakeService>, std::string> start(
      FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "https://127.0.0.1:PORT" (or http), and the same with a target appended.
  std::string origin() const;
  std::string url(std::string_view target) const;
  // The same port under another host name, e.g. one of the extra certificate names.
  std::string url_for_host(std::string_view host, std::string_view target) const;

  // Empty without TLS. The file lives until the service is destroyed.
  const TestPki& pki() const;
  const std::string& ca_pem() const;
  const std::string& ca_file() const;

  // Each returns the route's index (as in RequestRecord::route and peak_concurrency).
  std::size_t add_route(RouteMatch match, Reply reply);
  std::size_t add_route(RouteMatch match, ReplyHandler handler);
  std::size_t add_route(RouteMatch match, SseScript script);
  std::size_t add_route(RouteMatch match, WebSocketScript script);
  std::size_t add_route(RouteMatch match, RangedBytes ranged);

  std::vector<RequestRecord> requests() const;
  // Waits until at least `count` requests have completed; false on timeout.
  bool wait_for_completed(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t peak_concurrency(std::size_t route) const;
  std::uint64_t connections_accepted() const;

  // Lets every SSE stream that holds open (now or later in its script) finish.
  void release_streams();
  // Closes the listener and every connection and joins the service thread. Idempotent.
  void stop();

  class Impl;
  // Only start() can make an Impl.
  explicit FakeService(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::test
