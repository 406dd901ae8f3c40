#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/office/excel_range.hpp"
#include "computer/tools/dispatcher.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

inline constexpr std::string_view kExcelBundleId = "com.microsoft.Excel";
inline constexpr std::string_view kExcelMacOnly =
    "The Excel tools work on a Mac only for now. Use snapshot and act.";
inline constexpr std::size_t kExcelCellChars = 4000;
inline constexpr std::size_t kExcelCellBytes = 10000;
inline constexpr std::size_t kScriptRequestLimit = 262'144;
inline constexpr std::size_t kScriptResultLimit = 65'536;

// Every row an array as wide as the range.
std::expected<void, ToolError> values_rows_check(const json::Value& values,
                                                 const ExcelRange& range);
// The rows to write: as many as the range is high, each as wide, every cell a scalar, strings
// bounded, formulas screened.
std::expected<json::Value, ToolError> excel_values_check(const json::Value& values,
                                                         const ExcelRange& range);

// The script request {"op", "range"?, "workbook"?, "sheet"?}.
json::Value excel_script_op(std::string_view operation, const ExcelRange* range);

// Past the gate: the target check, the call's claim, the script run and the answer object, or
// the refusal that a failing answer means.
boost::asio::awaitable<std::expected<json::Value, ToolError>> excel_result(
    ToolCallContext& context, const json::Value& request, bool may_have_changed);

// The answer's failure as a sentence for the agent.
std::string excel_failure_text(const json::Value& answer, bool may_have_changed);

// The "number" of a script answer: its integer, 0 when absent or not an integer.
std::int64_t script_answer_number(const json::Value& answer);

// The three tools' bodies.
boost::asio::awaitable<ToolAnswer> excel_list_tool(ToolCallContext& context,
                                                   const json::Value& arguments,
                                                   const ToolOptions& options);
boost::asio::awaitable<ToolAnswer> excel_read_tool(ToolCallContext& context,
                                                   const json::Value& arguments,
                                                   const ToolOptions& options);
boost::asio::awaitable<ToolAnswer> excel_write_tool(ToolCallContext& context,
                                                    const json::Value& arguments,
                                                    const ToolOptions& options);
// Registers excel_list, excel_read and excel_write.
void excel_tool_bodies_add(ToolBodies& bodies);

}  // namespace tessary::computer
