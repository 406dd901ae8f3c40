#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// What the dispatcher read for a tool besides its arguments: the wait options (act, press_keys,
// type_text and key only) and the outward list as read (absent or a list).
struct ToolOptions {
  std::optional<WaitOptions> wait;
  std::optional<std::vector<OutwardPhrase>> outward;
};

// One tool's body. The context and the arguments are borrowed for the whole call.
using ToolBody = std::function<boost::asio::awaitable<ToolAnswer>(
    ToolCallContext& context, const json::Value& arguments, const ToolOptions& options)>;

// The tool bodies of this build, registered by exact name.
class ToolBodies {
 public:
  // Registers `body` for one of the server's tools; false for any other name.
  bool set(std::string_view name, ToolBody body);
  const ToolBody* find(std::string_view name) const;

 private:
  std::map<std::string, ToolBody, std::less<>> bodies_;
};

// The bodies of the tools of this library (`computer_tool_set` adds the Excel and browser tools).
ToolBodies computer_tool_bodies();

// The call's wait options as the dispatcher reads them first: their own refusals, and "{} does
// not take until or until_gone. ..." for any name but the four acting tools, also one that is
// no tool. `arguments` is read as an object.
std::expected<std::optional<WaitOptions>, ToolError> tool_call_wait_read(
    std::string_view name, const json::Value& arguments);

// Runs one tool call: reads the wait options (only the four acting tools take them, checked
// before the name), the outward list, matches the name and runs the tool's body. A known tool
// without a body in `bodies` answers invalid "{} is not available in this build.".
boost::asio::awaitable<ToolAnswer> computer_tool_call(const ToolBodies& bodies,
                                                      ToolCallContext& context, std::string name,
                                                      json::Value arguments);

}  // namespace tessary::computer
