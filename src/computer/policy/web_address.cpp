/*
 * Accepts or refuses a web address by byte checks alone, without decoding or resolving it, and
 * rebuilds it with a lower-case scheme.
 */
#include "computer/policy/web_address.hpp"

#include "base/text/ascii.hpp"

namespace tessary::computer {

std::expected<std::string, GateReason> url_normalise(std::string_view text) {
  const auto refused = [] { return std::unexpected(GateReason::plain(GateKind::kBadWebAddress)); };
  if (text.empty() || text.size() > kWebAddressMaxBytes) return refused();
  for (char c : text) {
    // Bytes from 0x80 up fail either way: they are negative where char is signed and above '~'
    // where it is not.
    if (c < '!' || c > '~') return refused();
    if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`') return refused();
  }
  std::string_view scheme;
  for (std::string_view candidate : {std::string_view("https"), std::string_view("http")}) {
    // Strictly greater, so at least one byte follows "://" and the substr calls stay in range.
    if (text.size() > candidate.size() + 3 &&
        text::ascii_iequal(text.substr(0, candidate.size()), candidate) &&
        text.substr(candidate.size(), 3) == "://") {
      scheme = candidate;
      break;
    }
  }
  if (scheme.empty()) return refused();
  const std::string_view rest = text.substr(scheme.size() + 3);
  // With no delimiter the search gives npos, and substr then takes everything.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.front() == ':') return refused();
  for (char c : authority) {
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']') {
      return refused();
    }
  }
  std::string out(scheme);
  out += "://";
  out += rest;
  return out;
}

}  // namespace tessary::computer
