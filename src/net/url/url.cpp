/*
 * Turns the parser's detailed record into the flat Url that callers use, and tells whether a URL's
 * text would be read the same way by a client with other rules. The second check parses the text,
 * then cuts the raw text into authority, path and query by hand and compares each with what the
 * parser made of it. The first difference found is returned as the reason.
 */
#include "net/url/url.hpp"

#include <algorithm>

#include "base/text/ascii.hpp"
#include "net/url/whatwg.hpp"

namespace tessary::net {
namespace {}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  auto parsed = WhatwgUrl::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Url out;
  out.scheme = parsed->scheme;
  if (parsed->host && !parsed->host->empty()) out.host = parsed->host;
  out.port = parsed->port;
  out.path = parsed->pathname();
  if (out.path.empty()) out.path.push_back('/');
  out.query = parsed->query;
  out.fragment = parsed->fragment;
  out.href = parsed->href();
  return out;
}

std::optional<std::string> url_read_differently(std::string_view text) {
  // A backslash before the query can move the host or the path; in the query or the fragment,
  // which the parser writes with their backslashes kept, it stays where it is.
  bool past_path = false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return "a control character, space or non-ASCII byte";
    if (c == '?' || c == '#') past_path = true;
    if (c == '\\' && !past_path) return "a backslash";
  }
  auto parsed = WhatwgUrl::parse(text);
  if (!parsed) return parsed.error();
  // The text parsed without a base, so it has a scheme and this first colon ends it.
  std::string_view rest = text.substr(text.find(':') + 1);
  if (!rest.starts_with("//") || rest.starts_with("///")) {
    return "the scheme is not followed by exactly two slashes";
  }
  rest.remove_prefix(2);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    if (authority.find('@', at + 1) != std::string_view::npos) {
      return "more than one '@' before the host";
    }
    authority.remove_prefix(at + 1);
  }
  // The colons inside an IPv6 host do not start a port: "[::1]:8443" is cut after the bracket, at
  // 5. Without a colon find() gives npos, and the whole authority is the host.
  const std::size_t host_end =
      authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
  const std::string_view host = authority.substr(0, host_end);
  const std::string& plain_host = parsed->host.value_or(std::string());
  if (!text::ascii_iequal(host, plain_host)) {
    return "the host is not written as \"" + plain_host + "\"";
  }
  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  const std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  const std::string plain_path = parsed->pathname();
  if (path != plain_path && !(path.empty() && plain_path == "/")) {
    return "the path is not written as \"" + plain_path + "\"";
  }
  if (rest.starts_with('?')) {
    // For "?q=1#f" the '#' is at 4, so 3 characters are taken. Without a '#', npos - 1 still
    // reaches past the end and takes the rest.
    const std::string_view query = rest.substr(1, rest.find('#') - 1);
    if (query != parsed->query.value_or(std::string())) {
      return "the query is not written as \"" + parsed->query.value_or(std::string()) + "\"";
    }
  }
  // The fragment is not compared, as it is not part of what HTTP sends to a server.
  return std::nullopt;
}

}  // namespace tessary::net
