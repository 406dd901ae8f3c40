/*
 * Runs a tool's request through the call's overlay runner or script runner, after the shared gate
 * has agreed. Both paths check the target first, then record the claim, and only then start the
 * run, so a refusal at either step leaves the app untouched. Failures come back as ToolError
 * values.
 */
#include "computer/tools/desktop_command.hpp"

#include <algorithm>

#include "computer/claims.hpp"
#include "computer/overlay_runner.hpp"
#include "computer/tools/gate.hpp"

namespace tessary::computer {

bool helper_command_lists_only(std::string_view subcommand) {
  return subcommand == "list-apps" || subcommand == "list-windows" || subcommand == "list-displays";
}

boost::asio::awaitable<std::expected<json::Value, ToolError>> desktop_command_run(
    ToolCallContext& context, std::vector<std::string> args) {
  // A process argument ends at its first NUL: the helper would get a shorter text than the
  // agent sent, and act on it.
  if (std::ranges::any_of(args, [](const std::string& arg) { return arg.contains('\0'); })) {
    // Comes before the target check and the claim, so the call leaves no claim behind when its
    // text is refused.
    co_return std::unexpected(ToolError::invalid(std::string(kNulInArgument)));
  }
  if (auto checked = tool_target_check(context); !checked) {
    co_return std::unexpected(ToolError::refused(std::move(checked.error())));
  }
  // An empty command line counts as one that needs a claim, and testing for it first keeps args[0]
  // in range.
  if (args.empty() || !helper_command_lists_only(args[0])) {
    if (auto claimed = tool_claim_record(context.claim, *context.state); !claimed) {
      co_return std::unexpected(ToolError::refused(std::move(claimed.error())));
    }
  }
  RunOutcome outcome = co_await context.runner->run(args);
  if (auto* data = std::get_if<json::Value>(&outcome)) co_return std::move(*data);
  if (auto* kind = std::get_if<RunFailureKind>(&outcome)) {
    co_return std::unexpected(ToolError::helper_failed(*kind));
  }
  co_return std::unexpected(ToolError::helper_error(std::move(std::get<HelperError>(outcome))));
}

boost::asio::awaitable<std::expected<json::Value, ToolError>> office_script_run(
    ToolCallContext& context, const json::Value& request) {
  if (auto checked = tool_target_check(context); !checked) {
    co_return std::unexpected(ToolError::refused(std::move(checked.error())));
  }
  if (context.state != nullptr) {
    if (auto claimed = tool_claim_record(context.claim, *context.state); !claimed) {
      co_return std::unexpected(ToolError::refused(std::move(claimed.error())));
    }
  }
  // Tested after the gate, so a refused target or claim is reported ahead of the missing runner.
  if (context.script_runner == nullptr) {
    co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kMissing));
  }
  auto answer = co_await context.script_runner->run(request);
  if (!answer) co_return std::unexpected(ToolError::helper_failed(answer.error()));
  co_return std::move(*answer);
}

}  // namespace tessary::computer
