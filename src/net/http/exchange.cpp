/*
 * Runs one HTTP request through libcurl, with a fresh handle for each redirect hop, and feeds the
 * response to a waiting caller. After start has checked the request, begin_hop hands a handle to
 * the driver, and libcurl's callbacks move the head, the body and the upload until on_done begins
 * the next hop or ends the transfer. Body readers are answered by whichever comes second, the data
 * or the read. A buffer between the two pauses the transfer when the reader lags. Failures,
 * timeouts and cancelled waits go through abort, which releases the handle before it answers.
 */
#include "net/http/exchange.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/exception_text.hpp"
#include "base/zeroize.hpp"
#include "net/http/head_line.hpp"
#include "net/http/header.hpp"
#include "net/url/whatwg.hpp"

namespace tessary::net::http::detail {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Body bytes buffered for a slow reader before the transfer is paused, and resumed below.
constexpr std::size_t kHighWater = 1 << 20;
constexpr std::size_t kLowWater = 256 << 10;
// Redirect bodies are read away so the connection stays reusable, up to this much.
constexpr std::size_t kMaxDrain = 256 << 10;

// Two URLs share an origin when scheme, host and port are all equal. The port is filled in before
// comparing, so an https URL with 443 written out matches one without it.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // the scheme's default when not written
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  auto parsed = WhatwgUrl::parse(url);
  if (!parsed || !parsed->host) return std::nullopt;
  return Origin{parsed->scheme, *parsed->host,
                parsed->port ? parsed->port : whatwg_default_port(parsed->scheme)};
}

// The absolute URL a Location header points to, resolved against `base` and written as the
// parser writes it back, so libcurl is handed the very URL the redirect policy checks.
std::optional<WhatwgUrl> resolve_location(const std::string& base, const std::string& location) {
  auto from = WhatwgUrl::parse(base);
  if (!from) return std::nullopt;
  auto target = WhatwgUrl::parse(location, &*from);
  if (!target) return std::nullopt;
  return std::move(*target);
}

bool is_http_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// The request headers that describe what is asked for and may follow a redirect to another
// origin. Every other header (credentials, the program's own headers for its service, keys) stays
// with the origin it was written for.
bool travels_across_origins(const Header& header) {
  static constexpr std::string_view kTravelling[] = {
      "accept",        "accept-language",   "content-type",        "if-match",
      "if-none-match", "if-modified-since", "if-unmodified-since", "if-range",
      "range"};
  if (header.sensitive) return false;
  return std::ranges::any_of(
      kTravelling, [&](std::string_view name) { return same_header_name(header.name, name); });
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpVersion version_from_curl(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return HttpVersion::kHttp10;
    case CURL_HTTP_VERSION_1_1:
      return HttpVersion::kHttp11;
    case CURL_HTTP_VERSION_2_0:
      return HttpVersion::kHttp2;
    case CURL_HTTP_VERSION_3:
      return HttpVersion::kHttp3;
    default:
      return HttpVersion::kUnknown;
  }
}

// Sorts libcurl's result for a transfer that failed before its head was delivered; after that
// on_done reports kBody whatever the code.
ErrorKind kind_for(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:  // only the connect limit is libcurl's
      return ErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::kTls;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::kRedirect;
    default:
      return ErrorKind::kOther;
  }
}

const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (same_header_name(header.name, name)) return &header;
  }
  return nullptr;
}

// The profile's defaults, less those a request header of the same name replaces, then the
// request's own headers, each list in its order.
std::vector<Header> merge_headers(const std::vector<Header>& defaults,
                                  const std::vector<Header>& request) {
  std::vector<Header> merged;
  merged.reserve(defaults.size() + request.size());
  for (const Header& header : defaults) {
    if (find_header(request, header.name) == nullptr) merged.push_back(header);
  }
  merged.insert(merged.end(), request.begin(), request.end());
  return merged;
}

void erase_headers(std::vector<Header>& headers, auto predicate) {
  std::erase_if(headers, predicate);
}

}  // namespace

Exchange::Exchange(std::shared_ptr<MultiDriver> driver, Request request)
    : driver_(std::move(driver)), request_(std::move(request)) {}

Exchange::~Exchange() {
  curl_slist_free_all(header_list_);
  if (auto* whole = std::get_if<std::string>(&request_.body); whole && request_.wipe_body) {
    wipe(*whole);
  }
}

// The wording follows the state at the moment of the call: the same overall timeout reads "error
// sending request" before the head is delivered and "error reading response body" after it. Build
// the error before abort runs, since abort sets head_delivered_. An empty cause adds no entry to
// the list.
Error Exchange::make_error(ErrorKind kind, std::string cause) const {
  Error error;
  error.kind = kind;
  error.url = url_;
  if (kind == ErrorKind::kRedirect) {
    error.message = "error following redirect for url (" + url_ + ")";
  } else if (kind == ErrorKind::kCancelled) {
    error.message = "request cancelled for url (" + url_ + ")";
  } else if (head_delivered_) {
    error.message = "error reading response body for url (" + url_ + ")";
  } else {
    error.message = "error sending request for url (" + url_ + ")";
  }
  if (!cause.empty()) error.causes.push_back(std::move(cause));
  return error;
}

void Exchange::start(Waiter<HeadResult> waiter) {
  head_waiter_ = std::move(waiter);
  url_ = request_.url;
  method_ = request_.method;
  if (driver_->shut_down()) {
    abort(make_error(ErrorKind::kCancelled, "the HTTP client shut down"));
    return;
  }
  const ClientProfile& profile = driver_->profile();
  headers_ = merge_headers(profile.default_headers, request_.headers);
  if (!is_valid_header_name(method_)) {
    abort(make_error(ErrorKind::kOther, "invalid method \"" + method_ + "\""));
    return;
  }
  for (const Header& header : headers_) {
    if (!is_valid_header_name(header.name) || !is_valid_header_value(header.value)) {
      abort(make_error(ErrorKind::kOther, "invalid header \"" + header.name + "\""));
      return;
    }
  }
  if (!is_valid_header_value(profile.user_agent) || !is_valid_header_value(profile.accept)) {
    abort(make_error(ErrorKind::kOther, "invalid user agent or accept header"));
    return;
  }
  read_limit_ = profile.read_limit;
  overall_limit_ = profile.overall_limit;
  // A limit on the request replaces the profile's, and the largest millisecond value lifts it
  // altogether. It becomes no limit here, as adding it to the clock would overflow.
  if (request_.overall_limit) {
    overall_limit_ = *request_.overall_limit == std::chrono::milliseconds::max()
                         ? std::nullopt
                         : request_.overall_limit;
  }
  if (overall_limit_) {
    // Set once per request and not again in begin_hop, so redirects share it: with a limit of 30 s
    // and two hops of 12 s, the third has 6 s left.
    overall_deadline_ = Clock::now() + *overall_limit_;
    driver_->watch_deadline(*overall_deadline_);
  }
  begin_hop();
}

void Exchange::begin_hop() {
  // The new number makes a producer result from an earlier hop recognisable as stale.
  ++hop_;
  hop_head_done_ = false;
  head_headers_.clear();
  drained_ = 0;
  next_hop_.reset();
  pending_error_.reset();
  error_buffer_[0] = '\0';
  attempts_ = 0;
  upload_offset_ = 0;
  upload_done_ = false;
  upload_error_.reset();
  producer_running_ = false;
  upload_piece_.clear();
  if (const auto* whole = std::get_if<std::string>(&request_.body)) {
    upload_view_ = *whole;
  } else {
    upload_view_ = {};
  }

  easy_ = driver_->new_easy();
  if (easy_ == nullptr) {
    abort(make_error(ErrorKind::kOther, "cannot create a libcurl handle"));
    return;
  }
  configure(easy_);
  if (!driver_->add(shared_from_this(), easy_)) {
    abort(make_error(
        driver_->shut_down() ? ErrorKind::kCancelled : ErrorKind::kOther,
        driver_->shut_down() ? "the HTTP client shut down" : "libcurl refused the transfer"));
  }
}

void Exchange::configure(CURL* easy) {
  const ClientProfile& profile = driver_->profile();
  const ClientInjections& injections = driver_->injections();

  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  // libcurl holds a bare pointer here and in the callback data below, so the exchange must outlive
  // the handle; the driver's add is given a shared pointer as well.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Exchange::on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, driver_->share());
  driver_->adopt_sockets(easy);

  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(profile.connect_limit.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(profile.idle_close_after.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(profile.keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL,
                   static_cast<long>(profile.keepalive_interval.count()));
  if (profile.versions == HttpVersions::kHttp2AndHttp11) {
    // HTTP/2 is offered on TLS connections only; plain http stays on HTTP/1.1. PIPEWAIT then makes
    // a request wait for a connection being set up, to share it if it can multiplex, rather than
    // open another.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (!profile.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, profile.user_agent.c_str());
  }
  if (profile.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, profile.proxy->c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  }

  if (driver_->connect_to() != nullptr) {
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, driver_->connect_to());
  }
  if (!injections.ca_pem.empty()) {
    // NOCOPY leaves the certificates in the driver's injections, which must therefore outlive the
    // handle. The PEM text takes precedence over a file when both are given.
    curl_blob blob{const_cast<char*>(injections.ca_pem.data()), injections.ca_pem.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!injections.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, injections.ca_file.c_str());
  }

  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  // One buffer for every line, allocated once: libcurl copies each.
  std::size_t longest = std::string_view("accept: ").size() + profile.accept.size();
  for (const Header& header : headers_) {
    longest = std::max(longest, header.name.size() + 2 + header.value.size());
  }
  std::string line;
  line.reserve(longest);
  auto add_line = [this, &line](std::string_view name, std::string_view value) {
    // "Name;" is libcurl's spelling of an empty value; "Name:" would remove the header.
    line.assign(name).append(value.empty() ? ";" : ": ").append(value);
    header_list_ = curl_slist_append(header_list_, line.c_str());
  };
  if (!profile.accept.empty() && find_header(headers_, "accept") == nullptr) {
    add_line("accept", profile.accept);
  }
  for (const Header& header : headers_) add_line(header.name, header.value);
  // No "Expect: 100-continue" round trip before request bodies.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  // libcurl does not copy the list, so header_list_ has to stay until the handle is released;
  // release_easy frees it in that order.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);

  const bool has_body = !std::holds_alternative<std::monostate>(request_.body);
  const bool is_head = same_header_name(method_, "HEAD");
  if (has_body) {
    curl_off_t size = -1;  // unknown: chunked on HTTP/1.1
    if (const auto* whole = std::get_if<std::string>(&request_.body)) {
      size = static_cast<curl_off_t>(whole->size());
    } else if (const auto& streamed = std::get<StreamedBody>(request_.body); streamed.size) {
      size = static_cast<curl_off_t>(*streamed.size);
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Exchange::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    // libcurl rewinds the body when it sends the request again on a fresh connection (a kept
    // connection that died under it). Only a body held whole, of a request that may be replayed,
    // is offered for that; the attempt guard refuses the replay of any other.
    if (std::holds_alternative<std::string>(request_.body) && replayable()) {
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Exchange::on_seek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    }
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (method_ != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (is_head) {
    // NOBODY tells libcurl that no body follows the head; with just the verb set it would wait for
    // one. A method spelled "head" lands here too and keeps its spelling through CUSTOMREQUEST.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (method_ != "HEAD") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
}

// libcurl calls these through C frames, which nothing may be thrown across: a failure inside
// one fails the transfer with an error instead.
template <typename T, typename Body>
T Exchange::shielded(T refusal, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      pending_error_ = make_error(ErrorKind::kOther, "internal failure in a transfer callback: " +
                                                         exception_text(std::current_exception()));
    } catch (...) {
      // Out of memory: libcurl still fails the transfer on the refusal.
    }
    // The value the calling function chose makes libcurl stop: 0 from on_header or on_write, the
    // abort codes from on_read and on_prereq, the failure code from on_seek.
    return refusal;
  }
}

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& exchange = *static_cast<Exchange*>(self);
  const std::size_t length = size * count;
  return exchange.shielded<std::size_t>(
      0, [&] { return exchange.header_line(std::string_view(data, length)) ? length : 0; });
}

std::size_t Exchange::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto& exchange = *static_cast<Exchange*>(self);
  return exchange.shielded<std::size_t>(0, [&] { return exchange.body_data(data, size * count); });
}

std::size_t Exchange::on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
  auto& exchange = *static_cast<Exchange*>(self);
  return exchange.shielded<std::size_t>(CURL_READFUNC_ABORT,
                                        [&] { return exchange.upload_data(buffer, size * count); });
}

int Exchange::on_seek(void* self, curl_off_t offset, int origin) {
  auto& exchange = *static_cast<Exchange*>(self);
  return exchange.shielded<int>(CURL_SEEKFUNC_FAIL, [&] { return exchange.seek(offset, origin); });
}

// Runs once a connection is ready and before the request goes out on it, also when libcurl retries
// on another connection. That makes it the place to count attempts.
int Exchange::on_prereq(void* self, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(self);
  return exchange.shielded<int>(CURL_PREREQFUNC_ABORT, [&] {
    if (!exchange.request_attempt_allowed()) return CURL_PREREQFUNC_ABORT;
    // The connection is ready; from here on the read limit counts.
    exchange.note_activity();
    return CURL_PREREQFUNC_OK;
  });
}

bool Exchange::header_line(std::string_view line) {
  if (hop_head_done_) return true;  // trailers
  note_activity();
  if (head_line_read(line, head_headers_) != HeadLine::kEnd) return true;
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) {  // an interim head; the real one follows
    head_headers_.clear();
    return true;
  }
  hop_head_done_ = true;
  return head_complete(status);
}

// Decides what a finished head means. It is delivered to the caller, or it sets next_hop_ for
// on_done to follow after the body has been read away, or it sets pending_error_ and returns
// false, which stops the transfer.
bool Exchange::head_complete(long status) {
  const RedirectPolicy& policy = driver_->profile().redirects;
  // This points into head_headers_, which deliver_head moves out, so location must not be read
  // after that call.
  const Header* location = find_header(head_headers_, "location");
  if (!is_redirect_status(status) || location == nullptr ||
      policy.mode() == RedirectPolicy::Mode::kNone) {
    deliver_head(status);
    return true;
  }
  const auto resolved = resolve_location(url_, location->value);
  const bool followable = resolved && is_http_scheme(resolved->scheme);
  // A custom policy also decides on a target that cannot be followed (another scheme, or no URL
  // at all): it may stop there, and the redirect is the answer.
  if (!followable && policy.mode() != RedirectPolicy::Mode::kCustom) {
    pending_error_ =
        make_error(ErrorKind::kRedirect, "invalid redirect location \"" + location->value + "\"");
    return false;
  }
  const std::string target = resolved ? resolved->href() : location->value;
  const auto from = origin_of(url_);
  const auto to = followable ? origin_of(target) : std::nullopt;
  // An origin that could not be read counts as a different one, so in doubt headers are dropped
  // rather than carried along.
  const bool leaves_origin = !from || !to || *from != *to;

  std::string next_method = method_;
  bool drop_body = false;
  // A 302 to a POST becomes a GET without the body; a 307 keeps the method and the body; a 303
  // turns anything but HEAD into GET. A PUT answered with 301 stays a PUT and is sent again whole.
  if (((status == 301 || status == 302) && method_ == "POST") ||
      (status == 303 && !same_header_name(method_, "HEAD"))) {
    next_method = "GET";
    drop_body = true;
  }
  // Tested after the rewrite above, so a streamed POST answered with 303 can still be followed:
  // its body is dropped, not repeated.
  if (!drop_body && std::holds_alternative<StreamedBody>(request_.body)) {
    deliver_head(status);  // a streamed body cannot be sent again
    return true;
  }
  const bool sends_body = !drop_body && !std::holds_alternative<std::monostate>(request_.body);
  // Checked before the policy is asked, so a custom callback cannot allow it. A request without a
  // body, or one whose body was just dropped, is not held back here.
  if (sends_body && from && to && from->scheme == "https" && to->scheme == "http") {
    pending_error_ = make_error(ErrorKind::kRedirect,
                                "a redirect from https to http is refused for a request body");
    return false;
  }

  if (policy.mode() == RedirectPolicy::Mode::kFollow) {
    // redirects_ counts those already followed: with a maximum of 10, values 0 to 9 pass and the
    // eleventh redirect fails.
    if (redirects_ >= policy.max_redirects()) {
      pending_error_ = make_error(ErrorKind::kRedirect, "too many redirects");
      return false;
    }
  } else {
    // Without a callback the redirect itself is the answer. No maximum is applied in this mode;
    // the callback gets redirects_ and has to end a loop itself.
    RedirectDecision decision = RedirectDecision::stop();
    try {
      if (policy.callback()) {
        decision = policy.callback()(
            RedirectAttempt{static_cast<int>(status), url_, target, redirects_, leaves_origin});
      }
    } catch (...) {
      decision = RedirectDecision::fail("the redirect policy failed");
    }
    if (decision.action == RedirectDecision::Action::kStop) {
      deliver_head(status);
      return true;
    }
    if (decision.action == RedirectDecision::Action::kFail) {
      pending_error_ = make_error(ErrorKind::kRedirect,
                                  decision.message.empty() ? "redirect refused" : decision.message);
      return false;
    }
    if (!followable) {
      pending_error_ =
          make_error(ErrorKind::kRedirect, "invalid redirect location \"" + location->value + "\"");
      return false;
    }
  }
  next_hop_ = NextHop{target, std::move(next_method), drop_body, leaves_origin};
  return true;
}

void Exchange::deliver_head(long status) {
  // Set before the answer goes out: from here on errors are worded as body failures, and abort
  // reports through the body instead of the head waiter.
  head_delivered_ = true;
  long version = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
  char* effective = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  Response response(shared_from_this(), static_cast<int>(status), std::move(head_headers_),
                    effective != nullptr ? std::string(effective) : url_,
                    version_from_curl(version));
  head_headers_.clear();
  complete(head_waiter_, std::move(response));
}

// Takes one block from libcurl and must return its full size, or the pause code, to keep the
// transfer going. A waiting reader is served directly, without a trip through the buffer;
// otherwise the block is stored.
std::size_t Exchange::body_data(const char* data, std::size_t size) {
  if (next_hop_) {
    drained_ += size;
    return drained_ > kMaxDrain ? 0 : size;  // 0 aborts the hop; the redirect is still followed
  }
  note_activity();
  if (fill_waiter_ && body_buffer_.empty()) {
    // With room for 4,096 bytes and a block of 16,384, the sink gets 4,096 and the other 12,288
    // wait in the buffer for the next call.
    const std::size_t take = std::min(size, fill_room_);
    fill_sink_->append(data, take);
    body_buffer_.append(data + take, size - take);
    complete(fill_waiter_, take);
    return size;
  }
  if (piece_waiter_ && body_buffer_.empty()) {
    complete(piece_waiter_, std::optional<std::string>(std::string(data, size)));
    return size;
  }
  // The test looks at what is already stored, so the buffer can pass the mark by up to one block.
  // A paused block is not lost: libcurl hands it over again after the resume.
  if (body_buffer_.size() >= kHighWater) {
    recv_paused_ = true;
    read_armed_ = false;  // waiting for our reader, not for the network
    return CURL_WRITEFUNC_PAUSE;
  }
  if (body_buffer_.empty()) body_buffer_.reserve(std::max(piece_size_hint_, size));
  body_buffer_.append(data, size);
  return size;
}

// HTTP's rule for automatic retries: only an idempotent method, or a request the service can
// recognise as a repeat by its key, may be sent again after the connection carrying it died.
bool Exchange::replayable() const {
  static constexpr std::string_view kIdempotent[] = {"GET",    "HEAD",    "PUT",
                                                     "DELETE", "OPTIONS", "TRACE"};
  if (std::ranges::find(kIdempotent, method_) != std::end(kIdempotent)) return true;
  return find_header(headers_, "idempotency-key") != nullptr;
}

// libcurl starts a request again on a fresh connection when a reused one ends before any answer,
// and cannot tell a stale connection from a server that read the request and died working on
// it. The replay of a request that is not replayable is refused: its failure is the answer.
bool Exchange::request_attempt_allowed() {
  // attempts_ starts at 0 for each hop, so the first send of a hop passes whatever its method. A
  // second send of a POST without the key is refused here, and on_prereq then aborts the transfer.
  if (++attempts_ == 1 || replayable()) return true;
  pending_error_ = make_error(ErrorKind::kOther, "connection closed before a response; a " +
                                                     method_ + " request is not sent again");
  return false;
}

int Exchange::seek(curl_off_t offset, int origin) {
  const auto* whole = std::get_if<std::string>(&request_.body);
  if (whole == nullptr) return CURL_SEEKFUNC_CANTSEEK;
  // For a body of 10 bytes the offsets 0 to 10 are accepted, 10 meaning nothing is left to send;
  // 11 and -1 fail.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > whole->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  upload_view_ = *whole;
  upload_offset_ = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Hands out the current view in slices and, when it is used up, decides what follows. A streamed
// piece of 10,000 bytes read with a 4,096-byte buffer goes out as 4,096, 4,096 and 1,808; the next
// call starts the producer and pauses sending.
std::size_t Exchange::upload_data(char* buffer, std::size_t size) {
  if (upload_offset_ < upload_view_.size()) {
    const std::size_t n = std::min(size, upload_view_.size() - upload_offset_);
    std::memcpy(buffer, upload_view_.data() + upload_offset_, n);
    upload_offset_ += n;
    note_activity();
    return n;
  }
  if (upload_error_) {
    pending_error_ = upload_error_;
    return CURL_READFUNC_ABORT;
  }
  if (!std::holds_alternative<StreamedBody>(request_.body) || upload_done_) return 0;
  if (!producer_running_) start_producer();
  send_paused_ = true;
  read_armed_ = false;  // waiting for the producer, not for the network
  return CURL_READFUNC_PAUSE;
}

void Exchange::start_producer() {
  producer_running_ = true;
  auto signal = std::make_shared<asio::cancellation_signal>();
  producer_cancel_ = signal;
  // Started from the strand's queue, never from inside the libcurl callback that asked.
  asio::post(strand(), [weak = weak_from_this(), hop = hop_, signal] {
    auto self = weak.lock();
    // Also guards the std::get below: a redirect that drops the body replaces the StreamedBody,
    // but it moves to a new hop as well.
    if (!self || hop != self->hop_ || self->easy_ == nullptr) return;
    const auto& streamed = std::get<StreamedBody>(self->request_.body);
    // Runs `make`'s piece on the strand and hands it to `deliver`.
    auto run = [&](const auto& make, auto deliver) {
      using Piece = typename std::decay_t<decltype(make())>::value_type;
      asio::awaitable<Piece> piece;
      try {
        piece = make();
      } catch (...) {
        deliver(*self, hop, std::current_exception(), Piece());
        return;
      }
      // The completion handler captures signal because the slot lives only as long as its signal;
      // release_easy drops the exchange's own reference while the coroutine may still be winding
      // down.
      asio::co_spawn(
          self->strand(), std::move(piece),
          asio::bind_cancellation_slot(
              signal->slot(),
              asio::bind_executor(self->strand(), [weak, hop, signal, deliver](
                                                      std::exception_ptr failure, Piece produced) {
                if (auto target = weak.lock()) deliver(*target, hop, failure, std::move(produced));
              })));
    };
    // The borrowed form wins when both are set; with neither, the stream counts as ended at once.
    if (streamed.next_borrowed) {
      run(streamed.next_borrowed, [](Exchange& target, std::uint64_t at, std::exception_ptr failure,
                                     std::optional<std::string_view> produced) {
        target.on_produced_borrowed(at, failure, produced);
      });
    } else if (streamed.next) {
      run(streamed.next, [](Exchange& target, std::uint64_t at, std::exception_ptr failure,
                            std::optional<std::string> produced) {
        target.on_produced(at, failure, std::move(produced));
      });
    } else {
      self->on_produced(hop, nullptr, std::nullopt);
    }
  });
}

void Exchange::on_produced(std::uint64_t hop, std::exception_ptr failure,
                           std::optional<std::string> piece) {
  if (hop != hop_ || easy_ == nullptr) return;
  if (!failure && piece) {
    upload_piece_ = std::move(*piece);
    upload_view_ = upload_piece_;
    upload_offset_ = 0;
  }
  produced_end(failure, !failure && !piece);
}

void Exchange::on_produced_borrowed(std::uint64_t hop, std::exception_ptr failure,
                                    std::optional<std::string_view> piece) {
  if (hop != hop_ || easy_ == nullptr) return;
  if (!failure && piece) {
    upload_piece_.clear();
    // The bytes are not copied: the producer has to keep them until it is asked for the next
    // piece, which upload_data does once they have all gone out.
    upload_view_ = *piece;
    upload_offset_ = 0;
  }
  produced_end(failure, !failure && !piece);
}

// Records how the producer ended and lets sending go on. An empty piece is not the end:
// upload_data finds nothing to send and asks again. A failure also unpauses, because libcurl has
// to call upload_data once more to collect the error.
void Exchange::produced_end(std::exception_ptr failure, bool done) {
  producer_running_ = false;
  if (failure) {
    upload_error_ = make_error(ErrorKind::kBody,
                               "the request body producer failed: " + exception_text(failure));
  } else if (done) {
    upload_done_ = true;
  }
  send_paused_ = false;
  note_activity();
  // Comes last, because libcurl may run the callbacks from inside curl_easy_pause, and they must
  // find the flags and the view already set.
  update_pause();
}

void Exchange::update_pause() {
  if (easy_ == nullptr) return;
  // The call sets both directions at once, so each change has to repeat the state of the other;
  // resuming the download must not restart an upload still waiting for its producer.
  curl_easy_pause(easy_, (recv_paused_ ? CURLPAUSE_RECV : 0) | (send_paused_ ? CURLPAUSE_SEND : 0));
}

void Exchange::resume_receiving() {
  // Does nothing until the buffer falls under the low mark. From 1,048,576 buffered bytes, fills
  // of 65,536 have to run 13 times: twelve leave exactly 262,144, which is not yet below it.
  if (!recv_paused_ || easy_ == nullptr || body_buffer_.size() >= kLowWater) return;
  recv_paused_ = false;
  note_activity();
  update_pause();
}

// Buffered bytes go first, then the end or the error, so data that arrived before a failure is
// still delivered. An empty optional means the end of the body.
void Exchange::next_piece(Waiter<PieceResult> waiter) {
  if (!body_buffer_.empty()) {
    piece_size_hint_ = body_buffer_.size();
    std::string piece = std::move(body_buffer_);
    body_buffer_.clear();
    note_taken();
    complete(waiter, std::optional<std::string>(std::move(piece)));
    resume_receiving();
    return;
  }
  if (finished_) {
    complete(waiter, body_error_ ? PieceResult(std::unexpected(*body_error_))
                                 : PieceResult(std::optional<std::string>()));
    return;
  }
  if (reader_waiting()) {
    complete(waiter,
             std::unexpected(make_error(ErrorKind::kOther, "a body read is already pending")));
    return;
  }
  piece_waiter_ = std::move(waiter);
  resume_receiving();
}

// Appends at most room bytes to sink, which must stay alive until the waiter is answered, since
// body_data may write to it later. With an empty buffer and the transfer still running, the waiter
// is left for the next block; otherwise deliver_piece_if_waiting answers at once.
void Exchange::fill(Waiter<FillResult> waiter, std::string& sink, std::size_t room) {
  if (reader_waiting()) {
    complete(waiter,
             std::unexpected(make_error(ErrorKind::kOther, "a body read is already pending")));
    return;
  }
  fill_waiter_ = std::move(waiter);
  fill_sink_ = &sink;
  fill_room_ = room;
  if (body_buffer_.empty() && !finished_) {
    resume_receiving();
    return;
  }
  deliver_piece_if_waiting();
  resume_receiving();
}

// Moves what the buffer holds, up to the room, into the waiting fill's sink.
std::size_t Exchange::fill_from_buffer() {
  const std::size_t take = std::min(fill_room_, body_buffer_.size());
  fill_sink_->append(body_buffer_, 0, take);
  body_buffer_.erase(0, take);
  return take;
}

void Exchange::note_taken() {
  if (finished_ && !body_error_ && body_buffer_.empty()) {
    body_taken_.store(true, std::memory_order_release);
  }
}

// Answers the pending reader, if there is one, from the buffer or, when that is empty, with the
// end of the body or its error. Does nothing while the transfer runs and no bytes are there, so it
// can be called after a change of state without checking first.
void Exchange::deliver_piece_if_waiting() {
  if (fill_waiter_) {
    if (!body_buffer_.empty()) {
      const std::size_t taken = fill_from_buffer();
      note_taken();
      complete(fill_waiter_, taken);
    } else if (finished_) {
      complete(fill_waiter_,
               body_error_ ? FillResult(std::unexpected(*body_error_)) : FillResult(0));
    }
    return;
  }
  if (!piece_waiter_) return;
  if (!body_buffer_.empty()) {
    piece_size_hint_ = body_buffer_.size();
    std::string piece = std::move(body_buffer_);
    body_buffer_.clear();
    note_taken();
    complete(piece_waiter_, std::optional<std::string>(std::move(piece)));
  } else if (finished_) {
    complete(piece_waiter_, body_error_ ? PieceResult(std::unexpected(*body_error_))
                                        : PieceResult(std::optional<std::string>()));
  }
}

// An id that matches no current waiter is ignored. A match ends the whole transfer, even when just
// a body read was waiting.
void Exchange::cancel(std::uint64_t waiter_id) {
  if ((head_waiter_ && head_waiter_.id() == waiter_id) ||
      (piece_waiter_ && piece_waiter_.id() == waiter_id) ||
      (fill_waiter_ && fill_waiter_.id() == waiter_id)) {
    abort(make_error(ErrorKind::kCancelled, {}));
  }
}

// A body that had already ended keeps its result; one still running is marked finished with an
// error, so later reads find an answer instead of waiting.
void Exchange::abandon() {
  release_easy();
  stop_timers();
  if (!finished_) {
    finished_ = true;
    body_error_ = make_error(ErrorKind::kCancelled, "the response was dropped");
  }
  deliver_piece_if_waiting();
}

// Ends the exchange with an error. Before the head is delivered the head waiter gets it; after
// that it is kept as body_error_, which a reader sees once the buffered bytes are used up. If the
// body has already finished, the error is discarded.
void Exchange::abort(Error error) {
  release_easy();
  stop_timers();
  if (!head_delivered_) {
    head_delivered_ = true;  // no head will come any more
    finished_ = true;
    body_error_ = error;
    settled_.store(true, std::memory_order_release);
    complete(head_waiter_, std::unexpected(std::move(error)));
    return;
  }
  settled_.store(true, std::memory_order_release);
  if (finished_) return;
  finished_ = true;
  body_error_ = std::move(error);
  deliver_piece_if_waiting();
}

void Exchange::on_done(CURLcode code) {
  // The result code is ignored here: reading away a long redirect body is cut short with a write
  // error, and the redirect is followed all the same.
  if (next_hop_ && !pending_error_) {
    NextHop hop = std::move(*next_hop_);
    release_easy();
    ++redirects_;
    if (hop.leaves_origin) {
      // headers_ itself is cut down, so what is dropped stays dropped even if a later redirect
      // returns to the first origin.
      erase_headers(headers_, [](const Header& h) { return !travels_across_origins(h); });
    }
    if (hop.drop_body) {
      request_.body = std::monostate{};
      erase_headers(headers_, [](const Header& h) {
        return same_header_name(h.name, "content-type") ||
               same_header_name(h.name, "content-length") ||
               same_header_name(h.name, "transfer-encoding");
      });
    }
    url_ = std::move(hop.url);
    method_ = std::move(hop.method);
    begin_hop();
    return;
  }
  if (code == CURLE_OK && !pending_error_) {
    release_easy();
    if (!head_delivered_) {
      abort(make_error(ErrorKind::kOther, "the transfer ended without a response head"));
      return;
    }
    stop_timers();
    finished_ = true;
    settled_.store(true, std::memory_order_release);
    deliver_piece_if_waiting();
    return;
  }
  // An error noted by a callback says more than libcurl's code, which would just report that a
  // callback refused.
  if (pending_error_) {
    abort(*pending_error_);
    return;
  }
  std::string cause = error_buffer_;
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  if (cause.empty()) cause = curl_easy_strerror(code);
  const ErrorKind kind = head_delivered_ ? ErrorKind::kBody : kind_for(code);
  Error error = make_error(kind, std::move(cause));
  if (kind == ErrorKind::kTimeout) error.timeout = TimeoutPhase::kConnect;
  abort(std::move(error));
}

// Can run again when nothing is left to release, as each resource is cleared on the way. The
// producer is cancelled first, and easy_ is null before the driver is called, so producer results
// that come in later are dropped at their easy_ check.
void Exchange::release_easy() {
  if (producer_cancel_) {
    producer_cancel_->emit(asio::cancellation_type::terminal);
    producer_cancel_.reset();
  }
  if (easy_ != nullptr) {
    CURL* easy = easy_;
    easy_ = nullptr;
    driver_->release(easy);
  }
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  recv_paused_ = false;
  send_paused_ = false;
  read_armed_ = false;
}

// Moves the read deadline forward from now: with a limit of 30 s, data at 12 s sets it to 42 s.
// The limit bounds the gap between signs of life, not the length of the transfer.
void Exchange::note_activity() {
  if (!read_limit_ || finished_) return;
  read_deadline_ = Clock::now() + *read_limit_;
  read_armed_ = true;
  driver_->watch_deadline(read_deadline_);
}

// Ends the exchange if a deadline has passed, or else returns the earliest one still ahead: 12 s
// when the overall deadline is at 30 s and the read deadline at 12 s. Empty means nothing is left
// to watch.
std::optional<Clock::time_point> Exchange::check_deadlines(Clock::time_point now) {
  if (finished_ || easy_ == nullptr) return std::nullopt;
  if (overall_deadline_ && now >= *overall_deadline_) {
    Error error =
        make_error(ErrorKind::kTimeout, "operation timed out: the request took longer than " +
                                            std::to_string(overall_limit_->count()) + " ms");
    error.timeout = TimeoutPhase::kOverall;
    abort(std::move(error));
    return std::nullopt;
  }
  // Skipped while read_armed_ is off, as it is when a pause for the reader or the producer begins;
  // the overall deadline still counts then.
  if (read_armed_ && now >= read_deadline_) {
    Error error = make_error(ErrorKind::kTimeout, "operation timed out: no data for " +
                                                      std::to_string(read_limit_->count()) + " ms");
    error.timeout = TimeoutPhase::kRead;
    abort(std::move(error));
    return std::nullopt;
  }
  std::optional<Clock::time_point> next = overall_deadline_;
  if (read_armed_ && (!next || read_deadline_ < *next)) next = read_deadline_;
  return next;
}

void Exchange::stop_timers() {
  read_armed_ = false;
  overall_deadline_.reset();
}

}  // namespace tessary::net::http::detail
