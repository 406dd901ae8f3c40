#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::text {

// One path segment or query value for a service address: A-Z a-z 0-9 - . _ ~ stay, every other
// byte becomes "%XX" in uppercase hex ("a/b" -> "a%2Fb", "é" -> "%C3%A9"). The dot segments "."
// and ".." become "%252E" and "%252E%252E" (an escaped dot is still a dot segment to URL parsers
// and servers), so that no text can step out of the segment it fills.
std::string url_path_segment_encode(std::string_view text);

// One application/x-www-form-urlencoded name or value: A-Z a-z 0-9 * - . _ stay, a space
// becomes "+", every other byte "%XX" in uppercase hex.
std::string form_urlencode(std::string_view text);

// %XX escapes decoded (either case of hex digit); none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// True when every byte is A-Z, a-z, 0-9, '-' or '_'. The empty id passes: callers bound the
// length themselves.
bool stream_id_is_valid(std::string_view id);

}  // namespace tessary::text
