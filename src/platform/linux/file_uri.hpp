#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// "file://" and the absolute path, each segment percent-encoded ("/a b/c" -> "file:///a%20b/c").
std::string file_uri(std::string_view absolute_path);

// The local path of a "file:" URI with an empty or "localhost" host, escapes decoded; none for
// any other URI, a relative path or a path holding a NUL byte.
std::optional<std::string> file_uri_path(std::string_view uri);

}  // namespace tessary::platform
