/*
 * Carries out the list, read and write calls on Excel workbooks. Read and write check their
 * arguments first, and all three then pass excel_tool_gate, send a script request through
 * excel_result and reshape its answer into a tool result. Write also measures its request before
 * the gate and announces itself after it. A refusal at any step is returned at once, so nothing
 * later in the call runs.
 */
#include <utility>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "computer/office/excel.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/intent.hpp"

namespace tessary::computer {
namespace {

// The calls' gate: this platform refuses before the app is resolved; elsewhere the app must be
// Excel.
boost::asio::awaitable<std::expected<ResolvedApp, ToolError>> excel_tool_gate(
    ToolCallContext& context, const json::Value& arguments) {
  // Stands before `app` is read, so a missing or malformed `app` is not reported on this platform.
  if (context.windows) co_return std::unexpected(ToolError::invalid(std::string(kExcelMacOnly)));
  auto text = tool_arg_str(arguments, "app");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto app = co_await app_resolve(context, std::string(*text));
  if (!app) co_return std::unexpected(std::move(app.error()));
  // The decision rests on the app's id, ignoring ASCII case; its name only appears in the refusal.
  if (!text::ascii_iequal(app->id, kExcelBundleId)) {
    co_return std::unexpected(ToolError::invalid(
        fmt::format("The Excel tools work only with Microsoft Excel ({}), not {}.", kExcelBundleId,
                    app->name)));
  }
  co_return std::move(*app);
}

// Lets a result keep a fixed set of keys when the answer lacks one. The reference points into
// `object` or to the static null, so `object` must outlive its use.
const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value kNull;
  const json::Value* value = tool_arg_member(object, key);
  return value != nullptr ? *value : kNull;
}

// Measures the serialised JSON, since a range within the cell limit can still hold very long
// texts. `sentence` is the refusal given when the limit is passed.
ToolAnswer bounded_result(const json::Value& value, std::string_view sentence) {
  if (auto sized = tool_size_check(tool_json_text(value).size(), kScriptResultLimit, sentence);
      !sized) {
    return std::unexpected(std::move(sized.error()));
  }
  return tool_result_json(value);
}

}  // namespace

boost::asio::awaitable<ToolAnswer> excel_list_tool(ToolCallContext& context,
                                                   const json::Value& arguments,
                                                   const ToolOptions&) {
  auto gate = co_await excel_tool_gate(context, arguments);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  const json::Value request = excel_script_op("list", nullptr);
  // False tells excel_result that the call cannot have changed a workbook, so a failure does not
  // advise reading back.
  auto answer = co_await excel_result(context, request, false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const json::Value result = {{"workbooks", member_or_null(*answer, "workbooks")},
                              {"active", member_or_null(*answer, "active")}};
  co_return bounded_result(result, "Too many workbooks open to list.");
}

boost::asio::awaitable<ToolAnswer> excel_read_tool(ToolCallContext& context,
                                                   const json::Value& arguments,
                                                   const ToolOptions&) {
  auto range = excel_range_args(arguments);
  if (!range) co_return std::unexpected(std::move(range.error()));
  auto gate = co_await excel_tool_gate(context, arguments);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  const json::Value request = excel_script_op("read", &*range);
  auto answer = co_await excel_result(context, request, false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The range reported is the normalised one from the arguments, not one from the answer: a call
  // for "c12:a1" is told "A1:C12".
  const json::Value result = {{"workbook", member_or_null(*answer, "workbook")},
                              {"sheet", member_or_null(*answer, "sheet")},
                              {"range", range->range},
                              {"values", member_or_null(*answer, "values")}};
  co_return bounded_result(result, "Those cells hold too much text to send. Read a smaller range.");
}

boost::asio::awaitable<ToolAnswer> excel_write_tool(ToolCallContext& context,
                                                    const json::Value& arguments,
                                                    const ToolOptions&) {
  auto range = excel_range_args(arguments);
  if (!range) co_return std::unexpected(std::move(range.error()));
  const json::Value* values = tool_arg_member(arguments, "values");
  if (values == nullptr) co_return std::unexpected(ToolError::invalid("`values` is required."));
  // Needs the checked range, because the rows must match its height and width.
  auto rows = excel_values_check(*values, *range);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  json::Value request = excel_script_op("write", &*range);
  request["cells"] = std::move(*rows);
  // The cells are already in the request here, so the measured size is that of the whole text to
  // be sent. Refusing now also means that an oversized write is never announced.
  if (auto sized = tool_size_check(tool_json_text(request).size(), kScriptRequestLimit,
                                   "That is too much text for one write. Split it into smaller "
                                   "ranges.");
      !sized) {
    co_return std::unexpected(std::move(sized.error()));
  }
  auto gate = co_await excel_tool_gate(context, arguments);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  // Comes after the gate so that a refused write announces nothing; without a desktop runner the
  // step is skipped.
  if (context.runner != nullptr) {
    co_await tool_intent_announce(*context.runner, context.agent_name, arguments);
  }
  // True marks a possible change: after a timeout the agent is told to read the range back before
  // it tries again.
  auto answer = co_await excel_result(context, request, true);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Widening before the multiplication keeps the count in 64 bits; A1:C12 gives 3 * 12 = 36. No
  // cell text is echoed, so this result skips bounded_result.
  const json::Value result = {{"workbook", member_or_null(*answer, "workbook")},
                              {"sheet", member_or_null(*answer, "sheet")},
                              {"range", range->range},
                              {"cells", static_cast<std::uint64_t>(range->width) * range->height},
                              {"note", "Written. Read it back with excel_read to check."}};
  co_return tool_result_json(result);
}

// The failure sentences name excel_list and excel_read as the next call, so a renamed tool needs
// those texts changed too.
void excel_tool_bodies_add(ToolBodies& bodies) {
  bodies.set("excel_list", excel_list_tool);
  bodies.set("excel_read", excel_read_tool);
  bodies.set("excel_write", excel_write_tool);
}

}  // namespace tessary::computer
