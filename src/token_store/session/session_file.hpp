#pragma once

#include <optional>
#include <string>
#include <string_view>

// The plaintext of "session.bin": the label line, the bearer token and its line feed, then the
// refresh token (empty when none was kept) with nothing after it.
namespace tessary::token_store {

inline constexpr std::string_view kSessionFileName = "session.bin";
inline constexpr std::string_view kSessionLabel = "tessary:session:v2";

struct SessionTokens {
  std::string bearer;
  std::optional<std::string> refresh;
  friend bool operator==(const SessionTokens&, const SessionTokens&) = default;
};

// Always writes both line feeds; no refresh token writes an empty third part.
std::string session_plaintext_build(std::string_view bearer,
                                    const std::optional<std::string>& refresh);

// None unless the text starts with the label and a line feed. The bearer token runs to the next
// line feed and the refresh token is everything after it, whatever it holds; without that line
// feed the rest is the bearer token and there is no refresh token. Token contents are not
// judged: an empty bearer token is one.
std::optional<SessionTokens> session_plaintext_parse(std::string_view text);

}  // namespace tessary::token_store
