#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "crash_reporting/crash_dsn.hpp"
#include "crash_reporting/crash_event.hpp"
#include "net/http/client.hpp"

namespace tessary::crash_reporting {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> crash_env(std::string_view name);

// The proxy for the ingest's scheme: for http, HTTP_PROXY, else http_proxy; for https,
// HTTPS_PROXY, else https_proxy, else the http proxy. "" for none. An empty variable counts as
// unset. Nothing else in the environment is read.
std::string crash_proxy_for(std::string_view scheme, const EnvLookup& env);

struct CrashClientOptions {
  std::string dsn{};
  // Test-only trust anchors; the system roots otherwise. Certificates are always checked.
  std::string ca_pem{};
  std::string ca_file{};
  EnvLookup env = crash_env;  // where the proxy settings are read
  CrashClientInfo info{};     // release, environment and server name of every event
};

// Sends events to the ingest as envelopes, from a thread and an executor of its own, so that an
// event from a thread that is about to end the process (a panic on a runtime worker or on the
// main loop) is still delivered while that thread waits in flush().
class CrashClient {
 public:
  // None when the DSN does not parse.
  static std::unique_ptr<CrashClient> start(CrashClientOptions options);
  // Drops what is still held.
  ~CrashClient();
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  // Applies crash_before_send with the process-wide identity, then queues the envelope. Never
  // waits for the network; beyond kMaxHeld unsent envelopes new ones are dropped.
  void send(CrashEvent event);
  // Keeps the breadcrumb for later events when crash_before_breadcrumb lets it through.
  void add_breadcrumb(json::Value breadcrumb);
  // Waits at most `timeout` until nothing is held; true when nothing is.
  bool flush(std::chrono::milliseconds timeout);

  static constexpr std::size_t kMaxHeld = 64;

  CrashClient(CrashDsn dsn, CrashClientOptions options);

 private:
  void done_one();

  const CrashDsn dsn_;
  const CrashClientInfo info_;
  const std::string url_;
  const std::string auth_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<net::http::Client> http_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t held_ = 0;
  std::vector<json::Value> breadcrumbs_;
  std::thread thread_;
};

}  // namespace tessary::crash_reporting
