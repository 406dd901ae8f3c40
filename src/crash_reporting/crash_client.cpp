/*
 * Delivers crash events over HTTP from a private thread that runs its own executor. send()
 * completes and serialises the event on the caller's thread, reserves one of a limited number of
 * places and hands the request to the executor; done_one() frees the place when the exchange ends.
 * flush() waits on that same count, so a caller about to end the process can give its events time
 * to leave. The mutex guards the count and the breadcrumbs, which callers' threads and the private
 * thread may touch at once.
 */
#include "crash_reporting/crash_client.hpp"

#include <pthread.h>

#include <cstdlib>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tessary::crash_reporting {
namespace {

constexpr std::size_t kReplyLimit = 64 * 1024;
constexpr std::chrono::seconds kSendLimit{30};

// Turns an empty variable into an unset one, so that the fallbacks below go on to the next name.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> crash_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string crash_proxy_for(std::string_view scheme, const EnvLookup& env) {
  std::optional<std::string> http = non_empty(env, "HTTP_PROXY");
  if (!http) http = non_empty(env, "http_proxy");
  if (scheme == "http") return http.value_or("");
  std::optional<std::string> https = non_empty(env, "HTTPS_PROXY");
  if (!https) https = non_empty(env, "https_proxy");
  // With only HTTP_PROXY set, an https ingest uses that proxy too; an http ingest never looks at
  // the https variables.
  if (!https) https = http;
  return https.value_or("");
}

std::unique_ptr<CrashClient> CrashClient::start(CrashClientOptions options) {
  std::optional<CrashDsn> dsn = crash_dsn_parse(options.dsn);
  if (!dsn) return nullptr;
  return std::make_unique<CrashClient>(std::move(*dsn), std::move(options));
}

// The initialisers of url_ and auth_ read dsn_ and info_, which works because the class declares
// those two first. Reordering the members would break this.
CrashClient::CrashClient(CrashDsn dsn, CrashClientOptions options)
    : dsn_(std::move(dsn)),
      info_(std::move(options.info)),
      url_(dsn_.envelope_url()),
      auth_(dsn_.auth_header(info_.server_name + "/" + info_.release)),
      work_(io_.get_executor()) {
  net::http::ClientProfile profile;
  profile.overall_limit = kSendLimit;
  profile.idle_per_host = 1;
  profile.redirects = net::http::RedirectPolicy::none();
  profile.user_agent = info_.server_name + "/" + info_.release;
  // libcurl would read only some of the variables (never HTTP_PROXY, and never the http proxy
  // for https), so the proxy is decided here.
  profile.proxy = crash_proxy_for(dsn_.scheme, options.env);
  net::http::ClientInjections injections;
  injections.ca_pem = std::move(options.ca_pem);
  injections.ca_file = std::move(options.ca_file);
  http_ = std::make_unique<net::http::Client>(io_.get_executor(), std::move(profile),
                                              std::move(injections));
  // Started last, once http_ exists. The work guard keeps run() from returning while nothing is
  // queued.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "crash-report");
    io_.run();
  });
}

CrashClient::~CrashClient() {
  http_.reset();
  work_.reset();
  // Makes run() return even with exchanges pending; without it the join could wait for them. A
  // caller that wants delivery calls flush() first.
  io_.stop();
  thread_.join();
}

void CrashClient::add_breadcrumb(json::Value breadcrumb) {
  if (auto kept = crash_before_breadcrumb(std::move(breadcrumb))) {
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(*kept));
  }
}

void CrashClient::send(CrashEvent event) {
  event.server_name = info_.server_name;
  {
    std::lock_guard lock(mutex_);
    // The breadcrumbs are copied after the event's own and stay stored for later events. This
    // comes before crash_before_send, so that step sees them as well.
    event.breadcrumbs.insert(event.breadcrumbs.end(), breadcrumbs_.begin(), breadcrumbs_.end());
  }
  crash_before_send(event, crash_identity());
  std::string envelope = crash_envelope(event, crash_event_json(event, info_), dsn_.text);
  {
    std::lock_guard lock(mutex_);
    // Check and increment share one lock, so concurrent senders cannot exceed the limit. The place
    // is taken before the coroutine is spawned, so a flush() right after send() already waits for
    // this event.
    if (held_ >= kMaxHeld) return;
    ++held_;
  }
  net::http::Request request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}};
  request.body = std::move(envelope);
  boost::asio::co_spawn(
      io_,
      [this, request = std::move(request)]() mutable -> boost::asio::awaitable<void> {
        auto response = co_await http_->send(std::move(request));
        // The reply is read to its end so the connection can carry the next envelope; what the
        // ingest answers does not matter to the program.
        if (response) (void)co_await response->read_all(kReplyLimit);
        // Runs for a failed exchange as well, so true from flush() means that nothing is pending,
        // not that everything arrived.
        done_one();
      },
      boost::asio::detached);
}

void CrashClient::done_one() {
  std::lock_guard lock(mutex_);
  --held_;
  if (held_ == 0) idle_.notify_all();
}

bool CrashClient::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return held_ == 0; });
}

}  // namespace tessary::crash_reporting
