/*
 * Builds and splits the text of the session file; what is built splits into the same tokens when
 * the bearer token has no line feed, except that a missing refresh token comes back empty.
 */
#include "token_store/session/session_file.hpp"

namespace tessary::token_store {

std::string session_plaintext_build(std::string_view bearer,
                                    const std::optional<std::string>& refresh) {
  std::string text;
  text.reserve(kSessionLabel.size() + bearer.size() + (refresh ? refresh->size() : 0) + 2);
  text.append(kSessionLabel).push_back('\n');
  text.append(bearer).push_back('\n');
  if (refresh) text.append(*refresh);
  return text;
}

std::optional<SessionTokens> session_plaintext_parse(std::string_view text) {
  // The size is compared before the index is used: a text of the bare label has no byte there.
  if (!text.starts_with(kSessionLabel) || text.size() == kSessionLabel.size() ||
      text[kSessionLabel.size()] != '\n') {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(kSessionLabel.size() + 1);
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return SessionTokens{std::string(rest), std::nullopt};
  return SessionTokens{std::string(rest.substr(0, end)), std::string(rest.substr(end + 1))};
}

}  // namespace tessary::token_store
