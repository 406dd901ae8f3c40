/*
 * Takes page URLs apart by plain text search. Both URL functions end the authority at the first
 * '/', '?' or '#', so an '@' or ':' further on is not mistaken for part of it. They differ on user
 * info: the origin drops it, while the http(s) parser refuses the URL.
 */
#include "shell/page_url.hpp"

#include <charconv>

namespace tessary::shell {
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes outside 'A' to 'Z' stay as they are, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string url_origin(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "null";
  std::string scheme = ascii_lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return "null";
  std::string host = ascii_lower(authority);
  if ((scheme == "http" && host.ends_with(":80")) ||
      (scheme == "https" && host.ends_with(":443"))) {
    host.erase(host.rfind(':'));
  }
  return scheme + "://" + host;
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  HttpUrl out;
  out.scheme = ascii_lower(url.substr(0, scheme_end));
  if (out.scheme == "http") {
    out.port = 80;
  } else if (out.scheme == "https") {
    out.port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  if (std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    if (!digits.empty()) {
      int port = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // The whole text must be a number from 1 to 65535: "80x" stops short of the end and is
      // refused, while "host:" has no digits and keeps the default.
      if (error != std::errc{} || end != digits.data() + digits.size() || port <= 0 ||
          port > 65535) {
        return std::nullopt;
      }
      out.port = port;
    }
  }
  out.host = ascii_lower(authority);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // The fragment goes first, so "#top" becomes "/" and "?q=1#top" becomes "/?q=1".
  target = target.substr(0, target.find('#'));
  out.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return out;
}

}  // namespace tessary::shell
