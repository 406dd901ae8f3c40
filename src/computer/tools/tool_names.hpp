#pragma once

#include <array>
#include <string_view>

namespace tessary::computer {

inline constexpr std::string_view kToolsLogTarget = "app_lib::computer::tools";

// The computer server's tools, in the catalogue's order.
inline constexpr std::array<std::string_view, 23> kToolNames = {
    "list_apps",    "snapshot",    "find",        "get",         "wait",       "act",
    "press_keys",   "launch_app",  "screenshot",  "excel_write", "excel_read", "excel_list",
    "browser_read", "browser_act", "mouse_click", "mouse_move",  "drag",       "scroll_at",
    "type_text",    "key",         "open_url",    "steps",       "computer"};

// Whether `name` is one of the tools, compared whole and byte for byte.
constexpr bool tool_name_known(std::string_view name) {
  for (std::string_view known : kToolNames) {
    if (known == name) return true;
  }
  return false;
}

// The name for log lines: the tool's when known, else "unknown".
constexpr std::string_view tool_log_name(std::string_view name) {
  return tool_name_known(name) ? name : std::string_view("unknown");
}

}  // namespace tessary::computer
