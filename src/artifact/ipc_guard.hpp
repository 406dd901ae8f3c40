#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessary::artifact {

// The placeholder that the origin list replaces in the guard template.
inline constexpr std::string_view kAppOriginsPlaceholder = "__TESSARY_APP_ORIGINS__";

// The guard script as written, with the placeholder in place of the origin list.
std::string_view ipc_guard_template();

// The guard script for the given application origins ("scheme://host[:port]"), written into
// the template as a JSON array of strings. An origin that is not valid UTF-8 makes the list
// "[]", which neuters every frame.
std::string ipc_guard_script(std::span<const std::string> origins);

}  // namespace tessary::artifact
