#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "gateway/gateway_state.hpp"
#include "platform/opener.hpp"
#include "shell/command_result.hpp"

// Sign-in with the person's own Claude service account: OAuth authorization code with PKCE
// (S256) in the copy-and-paste form. Only the sign-in in progress is kept, in memory; the tokens
// go to the page. Failures are plain sentences.
namespace tessary::claude_auth {

inline constexpr std::string_view kScope = "user:inference";

// TESSARY_CLAUDE_CLIENT_ID when set and UTF-8 (an empty value as it is), else the deployment's
// default. Read anew at every call.
std::string claude_client_id();

// "https://{token host}/oauth/code/callback", the flow's redirect URI.
std::string claude_redirect_uri();
// "https://{token host}/v1/oauth/token".
std::string claude_token_url();

// base64url without padding of SHA-256 of the verifier.
std::string pkce_challenge(std::string_view verifier);

// The authorization page's URL with its query keys in the order code, client_id, response_type,
// redirect_uri, scope, code_challenge, code_challenge_method, state.
std::string claude_authorize_url(std::string_view client_id, std::string_view challenge,
                                 std::string_view state);

// The pasted "code#state" trimmed of Unicode white space, each side trimmed again; no state
// without a "#".
struct PastedCode {
  std::string code;
  std::optional<std::string> state;
};
PastedCode pasted_code_split(std::string_view text);

struct PendingSignIn {
  std::string verifier;
  std::string state;
};

// The token request's JSON body (written with its members in ascending byte order).
json::Value token_request_body(std::string_view code, std::string_view client_id,
                               const PendingSignIn& pending);

// "{code} {reason phrase}" for the status codes of RFC 9110 and 429; the number alone otherwise.
std::string http_status_text(int status);

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
};

// The page's result: access_token, refresh_token, expires_at (now plus expires_in, saturated at
// the largest unsigned 64-bit number; null without expires_in), scopes, in this order.
std::string sign_in_result_json(const TokenResponse& response, std::uint64_t now_secs);

// Replaces the pending sign-in; returns the authorization URL after opening it with `opener`.
// An opener failure leaves the new sign-in in place.
boost::asio::awaitable<shell::Outcome> claude_auth_begin_command(
    std::shared_ptr<platform::Opener> opener);

// Takes the pending sign-in out first (so any failure uses it up), then exchanges the code on a
// new client of the default profile with a 20 s limit. `state` gives the executor and, in tests
// only, the client injections.
boost::asio::awaitable<shell::Outcome> claude_auth_complete_command(
    std::string code, std::shared_ptr<gateway::GatewayState> state);

// Test only: empties the process-wide pending sign-in.
void pending_sign_in_reset();
// Test only: a copy of the pending sign-in.
std::optional<PendingSignIn> pending_sign_in_peek();

}  // namespace tessary::claude_auth

template <>
struct tessary::json::RecordTraits<tessary::claude_auth::TokenResponse> {
  using M = tessary::claude_auth::TokenResponse;
  static constexpr std::string_view kName = "TokenResponse";
  static constexpr bool kObjectOnly = true;  // the token reply is one JSON object
  static constexpr auto kFields = std::make_tuple(
      field("access_token", &M::access_token), field("refresh_token", &M::refresh_token),
      field("expires_in", &M::expires_in), field("scope", &M::scope));
};
