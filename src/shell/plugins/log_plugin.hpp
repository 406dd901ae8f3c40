#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "shell/plugin.hpp"

namespace tessary::shell::plugins {

inline constexpr std::string_view kLogPluginName = "log";
// Every line of a page stands under this target, so a page never writes as the program.
inline constexpr std::string_view kPageLogTarget = "webview";

// The page's log command "log": {"level": 1 trace, 2 debug, 3 info, 4 warn or 5 error,
// "message": text, "location": optional text naming the page's module}. The line goes through
// the program's log facility (and so into "tessary.log" when the level passes) under "webview",
// or "webview:" + location; answered null. A missing or malformed member is refused.
Plugin log_plugin();

// The level of a page's line; none outside 1 to 5.
std::optional<log::Level> page_log_level(std::int64_t level);
// "webview" or "webview:<location>".
std::string page_log_target(std::optional<std::string_view> location);

}  // namespace tessary::shell::plugins
