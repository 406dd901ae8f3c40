/*
 * Maps tool names to bodies and runs one call through the matching body. computer_tool_bodies
 * wraps functions of differing signatures into the common ToolBody shape, each wrapper passing on
 * just the options its tool takes. computer_tool_call then reads the wait options and the outward
 * list, looks up the name and awaits the body. Problems found on the way become invalid answers
 * before any body starts.
 */
#include "computer/tools/dispatcher.hpp"

#include <fmt/format.h>

#include "computer/tools/acting.hpp"
#include "computer/tools/app_tools.hpp"
#include "computer/tools/native/native_tool.hpp"
#include "computer/tools/pixel_tools.hpp"
#include "computer/tools/reading_tools.hpp"
#include "computer/tools/screenshot.hpp"
#include "computer/tools/steps/steps_tool.hpp"
#include "computer/tools/tool_names.hpp"

namespace tessary::computer {
namespace {

// Decides both who may send wait options and who receives them. It names the same tools that
// computer_tool_bodies registers through `acting`; a tool added there needs adding here, or its
// waits are refused.
bool takes_wait_options(std::string_view name) {
  return name == "act" || name == "press_keys" || name == "type_text" || name == "key";
}

}  // namespace

// A later registration under the same name replaces the earlier body. computer_tool_bodies does
// not look at the result, so a name it registers has to be in the known list or its body is not
// stored.
bool ToolBodies::set(std::string_view name, ToolBody body) {
  if (!tool_name_known(name)) return false;
  bodies_.insert_or_assign(std::string(name), std::move(body));
  return true;
}

const ToolBody* ToolBodies::find(std::string_view name) const {
  auto found = bodies_.find(name);
  return found == bodies_.end() ? nullptr : &found->second;
}

ToolBodies computer_tool_bodies() {
  ToolBodies bodies;
  // The tools register here as they are built.
  const auto plain = [&bodies](std::string_view name, auto tool) {
    // The stored function holds its own copy of `tool` and no reference to the local `bodies`, so
    // it stays usable after the map is returned.
    bodies.set(name, [tool](ToolCallContext& context, const json::Value& arguments,
                            const ToolOptions&) { return tool(context, arguments); });
  };
  plain("list_apps", list_apps_tool);
  plain("snapshot", snapshot_tool);
  plain("find", find_tool);
  plain("get", get_tool);
  plain("launch_app", launch_app_tool);
  plain("open_url", open_url_tool);
  const auto acting = [&bodies](std::string_view name, auto tool) {
    bodies.set(name, [tool](ToolCallContext& context, const json::Value& arguments,
                            const ToolOptions& options) {
      return tool(context, arguments, options.wait, options.outward);
    });
  };
  acting("act", act_tool);
  acting("type_text", type_text_tool);
  acting("press_keys", press_keys_tool);
  acting("key", key_tool);
  plain("wait", wait_tool);
  plain("steps", steps_tool);
  const auto pixel = [&bodies](std::string_view name, auto tool) {
    bodies.set(name, [tool](ToolCallContext& context, const json::Value& arguments,
                            const ToolOptions& options) {
      return tool(context, arguments, options.outward);
    });
  };
  bodies.set("screenshot", screenshot_tool_body);
  pixel("mouse_click", mouse_click_tool);
  pixel("mouse_move", mouse_move_tool);
  pixel("drag", drag_tool);
  pixel("scroll_at", scroll_at_tool);
  // The computer tool drives the bodies registered above it.
  bodies.set("computer", [steps = bodies](ToolCallContext& context, const json::Value& arguments,
                                          const ToolOptions&) {
    // `steps` is a copy of the map taken before "computer" is added, so this tool cannot find
    // itself there. Bodies set or replaced later are not seen by it either; registrations it
    // should drive belong above.
    return native_computer_tool(context, arguments, steps);
  });
  return bodies;
}

std::expected<std::optional<WaitOptions>, ToolError> tool_call_wait_read(
    std::string_view name, const json::Value& arguments) {
  auto wait = tool_wait_options(arguments);
  if (!wait) return std::unexpected(std::move(wait.error()));
  if (*wait && !takes_wait_options(name)) {
    return std::unexpected(ToolError::invalid(fmt::format(
        "{} does not take until or until_gone. Take a screenshot or read the state after it.",
        name)));
  }
  return wait;
}

boost::asio::awaitable<ToolAnswer> computer_tool_call(const ToolBodies& bodies,
                                                      ToolCallContext& context, std::string name,
                                                      json::Value arguments) {
  // Null, a list or a plain value is treated as a call without arguments, so the readers below
  // always get an object.
  if (!arguments.is_object()) arguments = json::Value::object();
  auto wait = tool_call_wait_read(name, arguments);
  if (!wait) co_return std::unexpected(std::move(wait.error()));
  ToolOptions options;
  options.outward = tool_look_outward(arguments);
  if (!tool_name_known(name)) {
    co_return std::unexpected(
        ToolError::invalid(fmt::format("{} is not one of this server's tools.", name)));
  }
  const ToolBody* body = bodies.find(name);
  if (body == nullptr) {
    co_return std::unexpected(
        ToolError::invalid(fmt::format("{} is not available in this build.", name)));
  }
  if (takes_wait_options(name)) options.wait = std::move(*wait);
  // The body borrows `arguments` and `options` from this coroutine's frame; awaiting it here, not
  // handing its awaitable back, keeps them alive until it finishes.
  co_return co_await (*body)(context, arguments, options);
}

}  // namespace tessary::computer
