#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/percent.hpp"

namespace tessary::shell {

// `text` with ASCII letters in lower case.
std::string ascii_lower(std::string_view text);

// The origin a browser gives a page at `url`: scheme and authority without user info, lower
// case, without the scheme's default port; "null" when the URL has no authority.
std::string url_origin(std::string_view url);

// An http(s) URL taken apart: lower-case scheme and host, the port (the scheme's default when
// none is written) and the path with its query ("/" when empty), without the fragment.
struct HttpUrl {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string target;
};
std::optional<HttpUrl> parse_http_url(std::string_view url);

using text::percent_decode;

}  // namespace tessary::shell
