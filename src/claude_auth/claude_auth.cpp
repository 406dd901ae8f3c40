/*
 * Signs a user in with the OAuth authorization code flow and PKCE. The begin command makes a
 * verifier and a state, keeps them in one process-wide cell and opens the authorize page; the
 * complete command takes them out again, checks the pasted code against them, trades it for tokens
 * and answers with JSON. The cell is what links the two commands, so begin has to run first, and
 * an attempt to complete uses up the pending sign-in even when it fails.
 */
#include "claude_auth/claude_auth.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "base/json/writer.hpp"
#include "base/text/base64.hpp"
#include "base/text/percent.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/unix_time.hpp"
#include "config/deployment.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "external/open_url_external.hpp"
#include "gateway/request_headers.hpp"
#include "net/http/client.hpp"
#include "net/http/error_text.hpp"
#include "net/http/status_text.hpp"

namespace tessary::claude_auth {
namespace {

constexpr std::chrono::seconds kExchangeLimit{20};
// 365 days of 86,400 seconds. This is only what the request asks for; the expiry reported to the
// caller comes from the response's own expires_in.
constexpr std::uint64_t kAskedLifetimeSecs = 31'536'000;
constexpr std::string_view kNoSignIn = "no sign-in in progress \u2014 start again";
constexpr std::string_view kEmptyCode =
    "that code looks empty \u2014 copy it again from the browser";
constexpr std::string_view kOtherSignIn =
    "that code is from a different sign-in \u2014 start again";

// The process-wide sign-in in progress, behind the "auth state" lock.
struct PendingCell {
  // Guards pending. The commands hold it in short blocks that end before any co_await, so a
  // coroutine is never suspended, and perhaps resumed on another thread, with the lock held.
  std::mutex mutex;
  std::optional<PendingSignIn> pending;
};
PendingCell& pending_cell() {
  static PendingCell cell;
  return cell;
}

shell::Outcome sentence(std::string_view text) {
  return std::unexpected(shell::error_sentence(text));
}

// 32 random bytes in base64url without padding: 43 characters.
std::expected<std::string, std::string> oauth_random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto done = crypto::random_bytes(bytes); !done) {
    return std::unexpected(std::string(done.error().what));
  }
  return text::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Unicode white space off both ends of valid UTF-8.
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!text::is_white_space(text::utf8_decode_at(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  // Walks forward because UTF-8 characters differ in width. The decode moves pos past the
  // character, so end lands just after the last one that is not white space: for " a b " start is
  // 1 and end goes 2, then 4, giving "a b". Text of white space alone leaves end at start and
  // gives an empty view.
  for (std::size_t pos = start; pos < text.size();) {
    if (!text::is_white_space(text::utf8_decode_at(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

}  // namespace

// Looked up afresh by both commands, so the variable must not change between them: the code is
// issued to the client id in the authorize URL, and the token request has to name the same one. A
// value that is not valid UTF-8 gives way to the default.
std::string claude_client_id() {
  if (const char* value = std::getenv("TESSARY_CLAUDE_CLIENT_ID");
      value != nullptr && text::utf8_validate(value)) {
    return value;
  }
  return std::string(config::kClaudeDefaultClientId);
}

// Goes into both the authorize URL and the token request, which OAuth requires to carry the same
// value.
std::string claude_redirect_uri() {
  return "https://" + std::string(config::kClaudeTokenHost) + "/oauth/code/callback";
}

std::string claude_token_url() {
  return "https://" + std::string(config::kClaudeTokenHost) + "/v1/oauth/token";
}

// Hashes the verifier's 43 characters as text, not the 32 random bytes behind them, because the
// server hashes the code_verifier string it receives. The 32-byte digest again gives 43
// characters.
std::string pkce_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256(crypto::as_bytes(verifier));
  return text::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string claude_authorize_url(std::string_view client_id, std::string_view challenge,
                                 std::string_view state) {
  using text::url_path_segment_encode;
  std::string url =
      "https://" + std::string(config::kClaudeAuthorizeHost) +
      "/cai/oauth/authorize?code=true&client_id=" + url_path_segment_encode(client_id) +
      "&response_type=code&redirect_uri=" + url_path_segment_encode(claude_redirect_uri()) +
      "&scope=" + url_path_segment_encode(kScope) + "&code_challenge=";
  // Appended without percent-encoding, which holds as long as both are base64url text: its
  // letters, digits, "-" and "_" need none.
  url.append(challenge).append("&code_challenge_method=S256&state=").append(state);
  return url;
}

PastedCode pasted_code_split(std::string_view text) {
  const std::string_view whole = trim(text);
  // Splits at the first "#": " abc # xyz " gives code "abc" and state "xyz", "abc" gives no state,
  // and "abc#" gives an empty state, which the complete command treats like none.
  const auto hash = whole.find('#');
  if (hash == std::string_view::npos) return {std::string(whole), std::nullopt};
  return {std::string(trim(whole.substr(0, hash))), std::string(trim(whole.substr(hash + 1)))};
}

json::Value token_request_body(std::string_view code, std::string_view client_id,
                               const PendingSignIn& pending) {
  json::Value body = json::Value::object();
  body["grant_type"] = "authorization_code";
  body["code"] = std::string(code);
  body["redirect_uri"] = claude_redirect_uri();
  body["client_id"] = std::string(client_id);
  body["code_verifier"] = pending.verifier;
  body["state"] = pending.state;
  body["expires_in"] = kAskedLifetimeSecs;
  return body;
}

std::string http_status_text(int status) { return net::http::status_text(status); }

std::string sign_in_result_json(const TokenResponse& response, std::uint64_t now_secs) {
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("access_token"), response.access_token);
  if (response.refresh_token) {
    json::write_string(object.key("refresh_token"), *response.refresh_token);
  } else {
    object.key("refresh_token") += "null";
  }
  if (response.expires_in) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Compares before adding, because the unsigned sum would wrap round to a time in the past; a
    // lifetime too long for the type gives the largest value instead.
    const std::uint64_t at =
        *response.expires_in > kMax - now_secs ? kMax : now_secs + *response.expires_in;
    object.key("expires_at") += std::to_string(at);
  } else {
    object.key("expires_at") += "null";
  }
  std::string& scopes = object.key("scopes");
  scopes += "[";
  // A response may leave scope out when it grants what was asked, so the requested scopes stand
  // in.
  const std::string_view scope = response.scope ? std::string_view(*response.scope) : kScope;
  bool first = true;
  std::size_t start = 0;
  // Runs one turn past the last byte so that a word at the very end is written too; end is tested
  // first, so nothing is decoded there. In "a  b" the second space finds pos equal to start and
  // adds no empty word, giving ["a","b"].
  for (std::size_t pos = 0; pos <= scope.size();) {
    std::size_t next = pos;
    const bool end = pos == scope.size();
    if (end || text::is_white_space(text::utf8_decode_at(scope, next))) {
      if (pos > start) {
        if (!first) scopes += ",";
        json::write_string(scopes, scope.substr(start, pos - start));
        first = false;
      }
      if (end) break;
      start = next;
    }
    pos = next;
  }
  scopes += "]";
  object.close();
  return out;
}

boost::asio::awaitable<shell::Outcome> claude_auth_begin_command(
    std::shared_ptr<platform::Opener> opener) {
  auto verifier = oauth_random_token();
  if (!verifier) co_return sentence("randomness unavailable: " + verifier.error());
  auto state = oauth_random_token();
  if (!state) co_return sentence("randomness unavailable: " + state.error());
  // Has to come before the verifier and state are moved into the cell below.
  std::string url = claude_authorize_url(claude_client_id(), pkce_challenge(*verifier), *state);
  {
    auto& cell = pending_cell();
    std::lock_guard lock(cell.mutex);
    // Stored before the browser opens, so a code can be completed as soon as the page shows one. A
    // second begin replaces the first sign-in, whose state then no longer matches.
    cell.pending = PendingSignIn{std::move(*verifier), std::move(*state)};
  }
  auto opened = co_await external::open_url_external(url, std::move(opener));
  if (!opened) co_return sentence(opened.error());
  std::string out;
  json::write_string(out, url);
  co_return shell::Answer::raw_json(std::move(out));
}

boost::asio::awaitable<shell::Outcome> claude_auth_complete_command(
    std::string code, std::shared_ptr<gateway::GatewayState> state) {
  std::optional<PendingSignIn> pending;
  {
    auto& cell = pending_cell();
    std::lock_guard lock(cell.mutex);
    // Takes the sign-in out and leaves the cell empty under one lock, so two completions at once
    // cannot both use it. As this comes before the checks, an empty or foreign code also means
    // starting again.
    pending.swap(cell.pending);
  }
  if (!pending) co_return sentence(kNoSignIn);
  const PastedCode pasted = pasted_code_split(code);
  if (pasted.code.empty()) co_return sentence(kEmptyCode);
  if (pasted.state && !pasted.state->empty() && *pasted.state != pending->state) {
    co_return sentence(kOtherSignIn);
  }

  const std::string client_id = claude_client_id();
  net::http::Request request;
  request.method = "POST";
  request.url = claude_token_url();
  request.overall_limit = kExchangeLimit;
  request = gateway::json_body_set(std::move(request),
                                   token_request_body(pasted.code, client_id, *pending));
  net::http::Client client(state->executor(), net::http::ClientProfile{},
                           state->injection().clients);
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    co_return sentence("token exchange failed: " + net::http::error_text_with_causes(sent.error()));
  }
  const int status = sent->status();
  if (status < 200 || status > 299) {
    co_return sentence("token exchange rejected (" + http_status_text(status) + ")");
  }
  // Reads at most 16 MiB (16,777,216 bytes) of the answer.
  auto body = co_await sent->read_all(std::size_t{16} << 20);
  if (!body) {
    co_return sentence("token response was not readable: " +
                       net::http::error_text_with_causes(body.error()));
  }
  auto token = json::read_record<TokenResponse>(*body);
  if (!token) co_return sentence("token response was not readable: " + token.error().to_string());
  // The clock is read after the response has arrived, so expires_at counts from then and not from
  // when the request was sent.
  co_return shell::Answer::raw_json(sign_in_result_json(*token, unix_time_secs()));
}

void pending_sign_in_reset() {
  auto& cell = pending_cell();
  std::lock_guard lock(cell.mutex);
  cell.pending.reset();
}

// Returns a copy and leaves the sign-in in place, unlike the complete command, which takes it out.
std::optional<PendingSignIn> pending_sign_in_peek() {
  auto& cell = pending_cell();
  std::lock_guard lock(cell.mutex);
  return cell.pending;
}

}  // namespace tessary::claude_auth
