#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"
#include "computer/tools/tool_result.hpp"

// What the Excel tools read of an agent's call before anything runs: A1 ranges and the
// screening of formulas.
namespace tessary::computer {

inline constexpr std::size_t kExcelNameLimit = 256;
inline constexpr std::uint64_t kExcelCellLimit = 2000;
inline constexpr std::uint32_t kExcelMaxColumn = 16'384;
inline constexpr std::uint32_t kExcelMaxRow = 1'048'576;

// A range of cells in normalised form: "A1:C12" with upper-case letters, smaller corner first.
struct ExcelRange {
  std::string range;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> workbook;
  std::optional<std::string> sheet;

  friend bool operator==(const ExcelRange&, const ExcelRange&) = default;
};

// The column and row of an A1 cell ("$" allowed before the letters and the digits), or none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> a1_cell_parse(std::string_view text);
// The letters of a column number (1 = "A", 27 = "AA").
std::string column_letters(std::uint32_t number);

// The call's "workbook", "sheet" and "range", checked and normalised.
std::expected<ExcelRange, ToolError> excel_range_args(const json::Value& arguments);

// The refusal of a formula that could reach outside the workbook or is not plain, or none.
// `formula` is valid UTF-8, as the JSON string it comes from is.
std::optional<std::string> excel_formula_check(std::string_view formula);

}  // namespace tessary::computer
