#pragma once

#include <string>

namespace tessary {

// The system's text for an errno value, as strerror words it: "No such file or directory".
// Thread-safe, unlike strerror itself.
std::string os_error_text(int error);

// The same with the number after it: "No such file or directory (os error 2)".
std::string os_error_text_numbered(int error);

}  // namespace tessary
