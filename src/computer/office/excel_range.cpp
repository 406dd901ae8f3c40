/*
 * Parses A1 ranges from tool arguments and decides whether a formula may be written.
 * excel_range_args reads both corners with a1_cell_parse, puts them in order and rebuilds the
 * range text through column_letters. excel_formula_check reduces the formula to a skeleton without
 * its quoted text, refuses outside references and unsupported characters, and last walks the
 * remaining names against the function list and the reference shapes. That walk relies on the
 * earlier tests having passed. Apart from the function set, built once, no state outlives a call.
 */
#include "computer/office/excel_range.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::computer {
namespace {

constexpr std::string_view kOutside =
    "Formulas that point outside this workbook (another file, a path, a link or a table "
    "reference like Table1[Col]) are refused. Use plain cell ranges like A1:A10 or Sheet2!B2:B9, "
    "or write the value instead.";

// Names stand in upper case because the formula is upper-cased before the lookup. A function left
// out, such as INDIRECT or HYPERLINK, is refused. The length must grow with the list: too small
// does not compile, too large adds empty names.
constexpr std::array<std::string_view, 127> kAllowedFunctions = {
    "ABS",        "AND",          "AVERAGE",    "AVERAGEA",    "AVERAGEIF",  "AVERAGEIFS",
    "CEILING",    "CEILING.MATH", "CHAR",       "CHOOSE",      "CLEAN",      "CODE",
    "CONCAT",     "CONCATENATE",  "COUNT",      "COUNTA",      "COUNTBLANK", "COUNTIF",
    "COUNTIFS",   "DATE",         "DATEDIF",    "DATEVALUE",   "DAY",        "DAYS",
    "EDATE",      "EOMONTH",      "EXACT",      "EXP",         "FALSE",      "FILTER",
    "FIND",       "FLOOR",        "FLOOR.MATH", "HLOOKUP",     "HOUR",       "IF",
    "IFERROR",    "IFNA",         "IFS",        "INDEX",       "INT",        "ISBLANK",
    "ISERROR",    "ISNUMBER",     "ISTEXT",     "LARGE",       "LEFT",       "LEN",
    "LN",         "LOG",          "LOG10",      "LOWER",       "MATCH",      "MAX",
    "MAXIFS",     "MEDIAN",       "MID",        "MIN",         "MINIFS",     "MINUTE",
    "MOD",        "MODE",         "MONTH",      "NETWORKDAYS", "NOT",        "NOW",
    "OR",         "PI",           "PMT",        "POWER",       "PRODUCT",    "PROPER",
    "RAND",       "RANDBETWEEN",  "RANK",       "RANK.EQ",     "REPLACE",    "REPT",
    "RIGHT",      "ROUND",        "ROUNDDOWN",  "ROUNDUP",     "ROW",        "ROWS",
    "COLUMN",     "COLUMNS",      "SEARCH",     "SECOND",      "SEQUENCE",   "SIGN",
    "SMALL",      "SORT",         "SORTBY",     "SQRT",        "STDEV",      "STDEV.P",
    "STDEV.S",    "SUBSTITUTE",   "SUBTOTAL",   "SUM",         "SUMIF",      "SUMIFS",
    "SUMPRODUCT", "SWITCH",       "TEXT",       "TEXTJOIN",    "TIME",       "TODAY",
    "TRIM",       "TRUE",         "TRUNC",      "UNIQUE",      "UPPER",      "VALUE",
    "VLOOKUP",    "WEEKDAY",      "WEEKNUM",    "WORKDAY",     "XLOOKUP",    "XMATCH",
    "YEAR",       "XOR",          "NPV",        "FV",          "PV",         "RATE",
    "IRR"};

const std::set<std::string_view>& allowed_functions() {
  static const std::set<std::string_view> set(kAllowedFunctions.begin(), kAllowedFunctions.end());
  return set;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '.' || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool all_of_count(std::string_view text, std::size_t low, std::size_t high, bool (*pred)(char)) {
  return text.size() >= low && text.size() <= high && std::ranges::all_of(text, pred);
}

// 1-3 letters then 1-7 digits.
bool cell_reference(std::string_view name) {
  // Tests the shape only, so ZZZ9999999 passes; the sheet's own limits are applied in
  // a1_cell_parse.
  std::size_t letters = 0;
  while (letters < name.size() && is_letter(name[letters])) ++letters;
  if (letters < 1 || letters > 3) return false;
  return all_of_count(name.substr(letters), 1, 7, is_digit);
}

// "R", digits, "C", digits.
bool r1c1_reference(std::string_view name) {
  if (name.size() < 4 || name[0] != 'R') return false;
  std::size_t i = 1;
  while (i < name.size() && is_digit(name[i])) ++i;
  if (i == 1 || i >= name.size() || name[i] != 'C') return false;
  return all_of_count(name.substr(i + 1), 1, SIZE_MAX, is_digit);
}

// Whether the name at [start, end) of `s` (1-3 letters) is one side of a column range.
bool column_range_side(std::string_view s, std::size_t start, std::size_t end) {
  // Letters alone could be a defined name, so a colon and another short run of letters must stand
  // on one side. In $A:$C the A finds its partner after it and the C before it. In A1:C the C
  // meets the digit 1 next to the colon and gets no match.
  if (!all_of_count(s.substr(start, end - start), 1, 3, is_letter)) return false;
  // Before: ':' then 1-3 letters (a '$' may stand before each side's letters).
  std::size_t before = start;
  if (before > 0 && s[before - 1] == '$') --before;
  while (before > 0 && is_blank(s[before - 1])) --before;
  if (before > 0 && s[before - 1] == ':') {
    std::size_t i = before - 1;
    while (i > 0 && is_blank(s[i - 1])) --i;
    std::size_t letters_end = i;
    while (i > 0 && is_letter(s[i - 1])) --i;
    const std::size_t count = letters_end - i;
    if (count >= 1 && count <= 3 && (i == 0 || !is_name_char(s[i - 1]))) return true;
  }
  // After: ':' then 1-3 letters.
  std::size_t after = end;
  while (after < s.size() && is_blank(s[after])) ++after;
  if (after < s.size() && s[after] == ':') {
    std::size_t i = after + 1;
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i < s.size() && s[i] == '$') ++i;
    const std::size_t letters_start = i;
    while (i < s.size() && is_letter(s[i])) ++i;
    const std::size_t count = i - letters_start;
    if (count >= 1 && count <= 3 && (i == s.size() || !is_name_char(s[i]))) return true;
  }
  return false;
}

std::string_view strip_prefix(std::string_view name, std::string_view prefix) {
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return name;
}

ToolError invalid(std::string sentence) { return ToolError::invalid(std::move(sentence)); }

}  // namespace

// Returns column and row, both counted from 1, in that order: $AB$12 gives {28, 12}, the column
// being 1 * 26 + 2. The whole text must match, so a blank or a colon yields nullopt.
std::optional<std::pair<std::uint32_t, std::uint32_t>> a1_cell_parse(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '$') ++i;
  const std::size_t letters_start = i;
  std::uint64_t column = 0;
  while (i < text.size() && is_letter(text[i])) {
    column =
        column * 26 + static_cast<std::uint64_t>(text::ascii_upper(text.substr(i, 1))[0] - 'A' + 1);
    ++i;
  }
  // A long run of letters may wrap `column`, but more than three are refused here before it is
  // used.
  const std::size_t letters = i - letters_start;
  if (letters < 1 || letters > 3) return std::nullopt;
  if (i < text.size() && text[i] == '$') ++i;
  const std::string_view digits = text.substr(i);
  if (!all_of_count(digits, 1, 7, is_digit) || digits[0] == '0') return std::nullopt;
  std::uint64_t row = 0;
  for (char c : digits) row = row * 10 + static_cast<std::uint64_t>(c - '0');
  if (column < 1 || column > kExcelMaxColumn || row < 1 || row > kExcelMaxRow) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint32_t>(column), static_cast<std::uint32_t>(row)};
}

// Builds the letters from last to first; 0 gives an empty string. For 28, 27 % 26 = 1 gives B and
// 27 / 26 = 1 remains, which gives A, so AB. Subtracting 1 first makes 26 come out as Z with
// nothing left over.
std::string column_letters(std::uint32_t number) {
  std::string out;
  while (number > 0) {
    const std::uint32_t rest = (number - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rest));
    number = (number - 1) / 26;
  }
  return out;
}

std::expected<ExcelRange, ToolError> excel_range_args(const json::Value& arguments) {
  ExcelRange out;
  for (std::string_view key : {"workbook", "sheet"}) {
    std::optional<std::string_view> name = tool_arg_opt_str(arguments, key);
    if (!name) continue;
    if (text::utf8_count(*name) >= kExcelNameLimit || text::has_control(*name)) {
      return std::unexpected(invalid(
          fmt::format("`{}` must be a plain name under {} characters.", key, kExcelNameLimit)));
    }
    (key == "workbook" ? out.workbook : out.sheet) = std::string(*name);
  }
  auto range = tool_arg_str(arguments, "range");
  if (!range) return std::unexpected(std::move(range.error()));
  const std::size_t colon = range->find(':');
  const std::string_view first = range->substr(0, colon);
  // A single cell serves as both corners. Text after the first colon is kept whole, so A1:B2:C3
  // fails when B2:C3 is parsed as a cell.
  const std::string_view second =
      colon == std::string_view::npos ? first : range->substr(colon + 1);
  auto a = a1_cell_parse(first);
  auto b = a1_cell_parse(second);
  if (!a || !b) {
    return std::unexpected(invalid("`range` must be an A1 range like A1:C12 or one cell like B2."));
  }
  // Corners may come in any order: C12:A1 gives columns 1 to 3 and rows 1 to 12, hence width 3,
  // height 12 and the text A1:C12.
  const std::uint32_t left = std::min(a->first, b->first);
  const std::uint32_t right = std::max(a->first, b->first);
  const std::uint32_t top = std::min(a->second, b->second);
  const std::uint32_t bottom = std::max(a->second, b->second);
  out.width = right - left + 1;
  out.height = bottom - top + 1;
  // Widening first keeps the product of two 32-bit sizes from wrapping below the limit.
  if (static_cast<std::uint64_t>(out.width) * out.height > kExcelCellLimit) {
    return std::unexpected(invalid(fmt::format(
        "That range has more than {} cells. Split it into smaller ranges.", kExcelCellLimit)));
  }
  out.range = fmt::format("{}{}:{}{}", column_letters(left), top, column_letters(right), bottom);
  return out;
}

// Returns the refusal as a sentence, or nullopt when the formula may be written.
// =SUM(Sheet2!B2:B9) passes: SUM is a listed call, SHEET2 stands before the !, and B2 and B9 are
// cells.
std::optional<std::string> excel_formula_check(std::string_view formula) {
  // The skeleton: quoted sheet names as U+0001, string literals as "", the rest upper-cased.
  std::string skeleton;
  std::vector<std::string> quoted;
  for (std::size_t i = 0; i < formula.size();) {
    const char c = formula[i];
    if (c == '\'' || c == '"') {
      std::string inside;
      ++i;
      while (i < formula.size()) {
        if (formula[i] == c) {
          // A doubled quote is one quote character within the text, so 'It''s' is stored as It's.
          if (i + 1 < formula.size() && formula[i + 1] == c) {
            inside += c;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        inside += formula[i++];
      }
      if (c == '\'') {
        // The name is kept for the path test below. Its placeholder is no name character, so the
        // scan steps over it to the ! and the reference that follow.
        quoted.push_back(std::move(inside));
        skeleton += '\x01';
      } else {
        skeleton += "\"\"";
      }
      continue;
    }
    skeleton += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    ++i;
  }

  // Brackets mark another workbook or a table, | a link to another program and :// a web address.
  // Searching the skeleton lets the same characters stand in a string literal.
  if (skeleton.find_first_of("[|") != std::string::npos ||
      skeleton.find("://") != std::string::npos) {
    return std::string(kOutside);
  }
  // In '[Book2.xlsx]Sheet1'!A1 the brackets sit inside the quotes and do not reach the skeleton,
  // so quoted names are searched apart. The colon also refuses a span of sheets such as
  // 'Jan:Mar'!A1.
  for (const std::string& name : quoted) {
    const std::string lower = text::ascii_lower(name);
    for (std::string_view bad : {"/", "\\", ":", "[", "]", ".xl", ".csv"}) {
      if (lower.find(bad) != std::string::npos) return std::string(kOutside);
    }
  }
  // Tests the formula itself, since the skeleton has lost the quoted text and carries a control
  // character of its own for each quoted name.
  if (text::has_control(formula)) return std::string("A formula may not carry control characters.");
  if (std::ranges::any_of(skeleton, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::string("A formula may use only plain ASCII outside its text and sheet names.");
  }
  // is_name_char knows neither character, so A1?B2 would be scanned as two valid cells.
  if (skeleton.find_first_of("\\?") != std::string::npos) {
    return std::string("A formula may not use \\ or ? outside its text.");
  }
  // With blanks removed, CHOOSE(1,A1) (2) still shows its )( pair. The scan below looks at an
  // opening bracket only after a name and would let that call through.
  std::string packed;
  for (char c : skeleton) {
    if (!is_blank(c)) packed += c;
  }
  if (packed.find(")(") != std::string::npos) {
    return std::string("A formula may not call the result of another formula.");
  }

  for (std::size_t i = 0; i < skeleton.size();) {
    const char c = skeleton[i];
    if (!is_letter(c) && c != '_') {
      // Digits run on as one number, so "1E5" holds no name.
      if (is_digit(c) || c == '.') {
        while (i < skeleton.size() && is_name_char(skeleton[i])) ++i;
      } else {
        ++i;
      }
      continue;
    }
    const std::size_t start = i;
    while (i < skeleton.size() && is_name_char(skeleton[i])) ++i;
    std::size_t end = i;
    std::string_view name(skeleton.data() + start, end - start);
    // A$1: letters, "$", digits form one reference.
    if (all_of_count(name, 1, 3, is_letter) && end < skeleton.size() && skeleton[end] == '$') {
      // For A$1 the name stops at the dollar sign, so the digits after it are joined to give A1.
      // Eight digits, as in A$12345678, fail cell_reference and are refused.
      std::size_t j = end + 1;
      while (j < skeleton.size() && is_digit(skeleton[j])) ++j;
      if (j > end + 1 && (j == skeleton.size() || !is_name_char(skeleton[j]))) {
        std::string joined = std::string(name) + skeleton.substr(end + 1, j - end - 1);
        i = end = j;
        if (cell_reference(joined)) continue;
        return fmt::format(
            "{} is not a cell reference or an allowed function. Use plain cell ranges like "
            "A1:A10, or write the value instead.",
            skeleton.substr(start, j - start));
      }
    }
    // Blanks are skipped so that SUM (A1) is still recognised as a call.
    std::size_t next = end;
    while (next < skeleton.size() && is_blank(skeleton[next])) ++next;
    const char after = next < skeleton.size() ? skeleton[next] : '\0';
    // A bare sheet name is accepted here, and what follows the ! is scanned as its own name. A
    // file name such as BOOK2.XLSX is refused; the suffixes are upper-case like the skeleton.
    if (after == '!') {
      if (name.find(".XL") != std::string_view::npos ||
          name.find(".CSV") != std::string_view::npos) {
        return std::string(kOutside);
      }
      continue;
    }
    if (after == '(') {
      // Excel files store some newer functions with these prefixes, in this order:
      // _XLFN._XLWS.SORT is looked up as SORT.
      const std::string_view bare = strip_prefix(strip_prefix(name, "_XLFN."), "_XLWS.");
      if (allowed_functions().contains(bare)) continue;
      return fmt::format(
          "The function {} is not allowed in a formula here: only local maths, text, logic, date "
          "and lookup functions are. Write the value instead, or ask the person to add that "
          "formula.",
          name);
    }
    // What remains must be a constant or a reference. A defined name such as TAXRATE matches none
    // of these and is refused, as the formula does not show what it points to.
    if (name == "TRUE" || name == "FALSE" || cell_reference(name) || r1c1_reference(name) ||
        column_range_side(skeleton, start, end)) {
      continue;
    }
    return fmt::format(
        "{} is not a cell reference or an allowed function. Use plain cell ranges like A1:A10, "
        "or write the value instead.",
        name);
  }
  return std::nullopt;
}

}  // namespace tessary::computer
