#pragma once

#include <string>
#include <string_view>

namespace tessary::crash_reporting {

// The text with what follows the host and port of every http and https URL replaced by
// "/[redacted]", and any user name and password before the host dropped. The scheme is found
// without regard to case and copied as written; a URL that ends right after its host keeps its
// form (less the user part); the text around each URL is copied unchanged. A URL ends before
// white space, '"', '\'', ')', ',', '>' or ']'. Redacting a redacted text changes nothing.
std::string crash_text_redact(std::string_view text);

}  // namespace tessary::crash_reporting
