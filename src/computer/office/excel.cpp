/*
 * Checks a grid of cell values against a parsed range, builds script requests and turns script
 * answers into results or sentences for the agent. excel_values_check tests shape, cell types,
 * sizes and formulas in that order and hands back the grid unchanged. excel_result awaits the
 * script run for a request, then reads the answer's `ok` member; a failing answer goes to
 * excel_failure_text, which gets its error number from script_answer_number. The functions keep no
 * state between calls.
 */
#include "computer/office/excel.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/gate.hpp"

namespace tessary::computer {
namespace {

ToolError invalid(std::string sentence) { return ToolError::invalid(std::move(sentence)); }

}  // namespace

// Compares widths only and stops at the first bad row. It iterates `values` without testing its
// type, so excel_values_check confirms the array and the row count beforehand.
std::expected<void, ToolError> values_rows_check(const json::Value& values,
                                                 const ExcelRange& range) {
  for (const json::Value& row : values) {
    if (!row.is_array()) return std::unexpected(invalid("Each row of `values` must be an array."));
    if (row.size() != range.width) {
      return std::unexpected(invalid(fmt::format(
          "A row of `values` has {} cells but the range is {} wide.", row.size(), range.width)));
    }
  }
  return {};
}

std::expected<json::Value, ToolError> excel_values_check(const json::Value& values,
                                                         const ExcelRange& range) {
  if (!values.is_array()) return std::unexpected(invalid("`values` must be an array of rows."));
  if (values.size() != range.height) {
    return std::unexpected(invalid(
        fmt::format("`values` has {} rows but the range has {}.", values.size(), range.height)));
  }
  if (auto rows = values_rows_check(values, range); !rows) {
    return std::unexpected(std::move(rows.error()));
  }
  // Types, lengths and formulas get a pass each, so errors come out by kind, not by position: an
  // object in the last cell is reported before an overlong string in the first.
  for (const json::Value& row : values) {
    for (const json::Value& cell : row) {
      if (!cell.is_string() && !cell.is_number() && !cell.is_boolean() && !cell.is_null()) {
        return std::unexpected(invalid("A cell value must be a string, number, boolean or null."));
      }
    }
  }
  for (const json::Value& row : values) {
    for (const json::Value& cell : row) {
      if (!cell.is_string()) continue;
      const std::string& text = cell.get_ref<const std::string&>();
      // Neither limit implies the other: 3,500 three-byte characters stay within 4,000 characters
      // but take 10,500 bytes.
      if (text.size() > kExcelCellBytes || text::utf8_count(text) > kExcelCellChars) {
        return std::unexpected(invalid(fmt::format("Keep each cell under {} characters ({} bytes).",
                                                   kExcelCellChars, kExcelCellBytes)));
      }
    }
  }
  for (const json::Value& row : values) {
    for (const json::Value& cell : row) {
      if (!cell.is_string()) continue;
      const std::string& text = cell.get_ref<const std::string&>();
      if (!text.starts_with('=')) continue;
      if (auto refused = excel_formula_check(text)) {
        return std::unexpected(invalid(std::move(*refused)));
      }
    }
  }
  return values;
}

json::Value excel_script_op(std::string_view operation, const ExcelRange* range) {
  json::Value request = {{"op", std::string(operation)}};
  // Workbook and sheet travel with the range, so a null range leaves a request holding only `op`.
  if (range != nullptr) {
    request["range"] = range->range;
    if (range->workbook) request["workbook"] = *range->workbook;
    if (range->sheet) request["sheet"] = *range->sheet;
  }
  return request;
}

std::int64_t script_answer_number(const json::Value& answer) {
  const json::Value* number = tool_arg_member(answer, "number");
  if (number == nullptr || !number->is_number_integer()) return 0;
  if (number->is_number_unsigned()) {
    const std::uint64_t value = number->get<std::uint64_t>();
    // Casting a larger unsigned number would turn it negative, and 18446744073709551016 would read
    // as the error -600, so it is clamped.
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : static_cast<std::int64_t>(value);
  }
  return number->get<std::int64_t>();
}

std::string excel_failure_text(const json::Value& answer, bool may_have_changed) {
  // A missing number gives 0, which matches none of the codes below and ends in the general
  // sentence, unless `error` says not_running.
  const std::int64_t n = script_answer_number(answer);
  const json::Value* code = tool_arg_member(answer, "error");
  const bool not_running = code != nullptr && code->is_string() && *code == "not_running";
  if (n == -600 || not_running) return "Microsoft Excel is not running. Open it with launch_app.";
  if (n == -1728) {
    return "That workbook or sheet is not open in Excel. Call excel_list to see the open "
           "workbooks and their sheets.";
  }
  if (n == -1712) {
    // After a timeout the outcome is unknown, so a request that may write asks for a read-back
    // rather than a blind retry.
    return std::string("Excel did not answer in time") +
           (may_have_changed ? ". The change may have reached the workbook: read it back with "
                               "excel_read before trying again."
                             : ".");
  }
  if (n == -1743) {
    return "The person must allow Tessary to control Microsoft Excel in System Settings > "
           "Privacy & Security > Automation > Tessary > Microsoft Excel. Ask them; do not retry.";
  }
  return fmt::format(
      "Excel refused this (error {}). It may be busy: a cell being edited or a dialog open. {}", n,
      may_have_changed ? "Read the range back with excel_read before trying again."
                       : "Try again shortly.");
}

boost::asio::awaitable<std::expected<json::Value, ToolError>> excel_result(
    ToolCallContext& context, const json::Value& request, bool may_have_changed) {
  auto answer = co_await office_script_run(context, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const json::Value* ok = tool_arg_member(*answer, "ok");
  // Only a boolean true counts as success: a missing `ok`, or one holding 1 or "true", goes on to
  // the failure text.
  if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) co_return std::move(*answer);
  co_return std::unexpected(ToolError::invalid(excel_failure_text(*answer, may_have_changed)));
}

}  // namespace tessary::computer
