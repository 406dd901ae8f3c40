/*
 * Lists the app's windows through the desktop helper and turns a matching id into a command-line
 * option.
 */
#include "computer/tools/window_check.hpp"

#include <fmt/format.h>

#include "computer/tools/desktop_command.hpp"

namespace tessary::computer {

boost::asio::awaitable<std::expected<std::string, ToolError>> window_id_check(
    ToolCallContext& context, const ResolvedApp& app, std::string window_id) {
  std::vector<std::string> args = {"list-windows", "--app=" + app.name};
  auto windows = co_await desktop_command_run(context, std::move(args));
  if (!windows) co_return std::unexpected(std::move(windows.error()));
  // An answer that is not an array ends in the same invalid error as a list without a match.
  if (windows->is_array()) {
    for (const json::Value& window : *windows) {
      const json::Value* id = tool_arg_member(window, "id");
      // The list is requested by app name, so the pid comparison is what ties the window to this
      // one instance.
      if (id != nullptr && id->is_string() && id->get<std::string>() == window_id &&
          json_pid(window) == app.run) {
        co_return "--window-id=" + window_id;
      }
    }
  }
  co_return std::unexpected(
      ToolError::invalid(fmt::format("{} is not a window of {}.", window_id, app.name)));
}

}  // namespace tessary::computer
