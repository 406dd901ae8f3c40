#pragma once

#include <string>
#include <string_view>

namespace tessary::shell::chromium {

// The page side of the shell with "@TESSARY_INVOKE_KEY@" where the key goes.
std::string_view page_shim_template();

// The page side for one document. `invoke_key` is 32 lower-case hex digits (or empty for a page
// the shell does not know).
std::string page_shim(std::string_view invoke_key);

}  // namespace tessary::shell::chromium
