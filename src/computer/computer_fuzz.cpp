// libFuzzer target: what computer use reads from the helper and from an agent's call. The first
// byte picks the reader, the rest is its text. An agent's texts arrive as JSON strings, so the
// readers of them take valid UTF-8 only; other bytes are not given to them.
//   0  The helper's answer envelope and the element trees inside it: data only from one object
//      with "ok": true, read as the JSON reader reads it; an error's details digest within its
//      cap; the bounded copy, the reference nodes and the wait matches within their limits.
//   1, 2  Key combinations (macOS, Windows): the canonical text is lower case and reads back to
//      itself (or to the same refusal).
//   3  Element references: what is accepted is "@<id>:e<digits>" with the id it names.
//   4  The canonical tool-call digest: written again from its own canonical text it stays the
//      same (or none, for an integer past 2^53 whose shortest form a float does not hold
//      exactly as an integer), equal values give equal digests, and an integer a 64-bit float does
//      not hold exactly gives none; a float's canonical number reads back to it.
//   5  A1 cells and ranges: a cell reads back from its letters and row; a range's normalised
//      form reads back to itself, within the cell limit.
//   6  The formula screen: a formula it lets through reaches nothing outside the workbook (no
//      link, path, table reference or foreign sheet file), and case outside quotes changes
//      nothing.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "computer/canonical.hpp"
#include "computer/office/excel_range.hpp"
#include "computer/runner.hpp"
#include "computer/tools/element_node.hpp"
#include "computer/tools/element_ref_text.hpp"
#include "computer/tools/key_combo.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;
using namespace tessary::computer;
using tessary::test::fuzz_fail;

// Every string of the bounded copy within 400 scalar values and "…", every array within 12.
bool bounded(const json::Value& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return text::utf8_count(s) <= 401;
  }
  if (value.is_array() && value.size() > 12) return false;
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) {
      if (!bounded(item)) return false;
    }
  }
  return true;
}

// The member `key` of an object, or null.
const json::Value* member(const std::optional<json::Value>& tree, const char* key) {
  if (!tree || !tree->is_object()) return nullptr;
  const auto found = tree->find(key);
  return found == tree->end() ? nullptr : &*found;
}

void check_answer(std::string_view text) {
  const RunOutcome outcome = run_outcome_from_output(text);
  const auto parsed = json::parse(text, json::ReadOptions{.max_depth = kAnswerDepth});
  const std::optional<json::Value> tree =
      parsed ? std::optional<json::Value>(*parsed) : std::nullopt;
  const json::Value* ok = member(tree, "ok");
  if (const auto* data = std::get_if<json::Value>(&outcome)) {
    if (ok == nullptr || *ok != true) fuzz_fail("data from an answer that is not ok", text);
    const json::Value* answered = member(tree, "data");
    if ((answered == nullptr && !data->is_null()) || (answered != nullptr && *answered != *data)) {
      fuzz_fail("data differs from the answer's", text);
    }
    if (!bounded(json_strings_truncate(*data))) fuzz_fail("bounded copy", text);
    std::vector<RefNode> nodes;
    ref_nodes_collect(*data, nodes);
    if (data->is_object()) {
      if (const auto found = data->find("tree"); found != data->end()) {
        ref_nodes_collect(*found, nodes);
      }
    }
    if (nodes.size() > kRefNodeLimit) fuzz_fail("reference nodes", text);
    states_collect(*data);
    std::vector<json::Value> matches;
    wait_matches_collect(WaitOptions{false, std::string("button"), std::string("ok"), 0}, *data,
                         matches);
    wait_matches_collect(WaitOptions{true, std::nullopt, std::nullopt, 0}, *data, matches);
    if (matches.size() > kWaitMatchLimit) fuzz_fail("wait matches", text);
    return;
  }
  if (const auto* error = std::get_if<HelperError>(&outcome)) {
    if (ok == nullptr || *ok != false) fuzz_fail("an error from an answer that is not one", text);
    if (error->details && error->details->size() > kDetailsCap) fuzz_fail("details cap", text);
    if (error->details && !json::parse(*error->details)) fuzz_fail("details are no JSON", text);
    return;
  }
  if (std::get<RunFailureKind>(outcome) != RunFailureKind::kUnreadable) {
    fuzz_fail("an answer read as a run failure", text);
  }
}

void check_key_combo(bool windows, std::string_view text) {
  if (!text::utf8_validate(text)) return;
  const auto parsed = key_combo_parse(windows, text);
  std::string canonical;
  if (parsed) {
    canonical = *parsed;
  } else if (parsed.error().kind == GateKind::kKeysBlocked) {
    canonical = parsed.error().text;
  } else {
    if (parsed.error().kind != GateKind::kBadKeyCombination) fuzz_fail("key refusal", text);
    return;
  }
  for (char c : canonical) {
    if (c >= 'A' && c <= 'Z') fuzz_fail("canonical combination not lower case", text);
  }
  const auto again = key_combo_parse(windows, canonical);
  if (again.has_value() != parsed.has_value() || (again && *again != canonical) ||
      (!again &&
       (again.error().kind != GateKind::kKeysBlocked || again.error().text != canonical))) {
    fuzz_fail("canonical combination reads differently", text);
  }
  return_press_kind(canonical);
}

void check_element_ref(std::string_view text) {
  const auto id = element_ref_parse(text);
  if (!id) return;
  if (id->empty() || id->size() > kSnapshotIdMaxBytes || id->data() != text.data() + 1) {
    fuzz_fail("snapshot id", text);
  }
  const std::string_view number = text.substr(1 + id->size());
  if (!number.starts_with(":e") || number.size() < 3 ||
      number.size() > 2 + kElementNumberMaxDigits ||
      number.substr(2).find_first_not_of("0123456789") != std::string_view::npos) {
    fuzz_fail("element number", text);
  }
}

// Whether the value holds an integer that a 64-bit float does not hold exactly.
bool has_inexact_integer(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    const double d = static_cast<double>(n);
    return d >= 18446744073709551616.0 || static_cast<std::uint64_t>(d) != n;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    const double d = static_cast<double>(n);
    return d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != n;
  }
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) {
      if (has_inexact_integer(item)) return true;
    }
  }
  return false;
}

void check_digest(std::string_view text) {
  if (text.size() >= 8) {
    double x;
    std::memcpy(&x, text.data(), sizeof x);
    const auto written = canonical_number(x);
    if (written.has_value() != std::isfinite(x)) fuzz_fail("canonical number", text);
    if (written && std::strtod(written->c_str(), nullptr) != x) {
      fuzz_fail("canonical number does not read back", *written);
    }
  }
  const auto value = json::parse(text);
  if (!value) return;
  std::string canonical;
  const bool writable = canonical_value_write(*value, canonical);
  const auto digest = tool_call_digest("tool", *value);
  if (writable != digest.has_value()) fuzz_fail("digest against the writer", text);
  if (has_inexact_integer(*value) && digest) fuzz_fail("digest of an inexact integer", text);
  if (!digest) return;
  if (digest->size() != 64 || digest->find_first_not_of("0123456789abcdef") != std::string::npos) {
    fuzz_fail("digest form", text);
  }
  const auto reread = json::parse(canonical);
  if (!reread) fuzz_fail("canonical text is no JSON", canonical);
  // An integer past 2^53 is written in the float's shortest form, which read back as an integer
  // a float may not hold exactly (ECMAScript reads it as that float again): then none.
  std::string again;
  if (canonical_value_write(*reread, again)) {
    if (again != canonical || tool_call_digest("tool", *reread) != digest) {
      fuzz_fail("canonical text is not canonical", text);
    }
  } else if (!has_inexact_integer(*reread)) {
    fuzz_fail("canonical text cannot be written", text);
  }
  const auto spaced = json::parse(value->dump(1));
  if (!spaced || tool_call_digest("tool", *spaced) != digest) fuzz_fail("equal values", text);
}

void check_a1(std::string_view text) {
  if (const auto cell = a1_cell_parse(text)) {
    if (cell->first < 1 || cell->first > kExcelMaxColumn || cell->second < 1 ||
        cell->second > kExcelMaxRow) {
      fuzz_fail("cell out of the sheet", text);
    }
    const std::string plain = column_letters(cell->first) + std::to_string(cell->second);
    if (a1_cell_parse(plain) != cell) fuzz_fail("cell does not read back", text);
  }
  if (!text::utf8_validate(text)) return;
  json::Value arguments = {{"range", std::string(text)}};
  const auto range = excel_range_args(arguments);
  if (!range) return;
  if (static_cast<std::uint64_t>(range->width) * range->height > kExcelCellLimit) {
    fuzz_fail("range over the cell limit", text);
  }
  arguments["range"] = range->range;
  const auto again = excel_range_args(arguments);
  if (!again || *again != *range) fuzz_fail("normalised range reads differently", text);
}

// The formula outside its quotes (sheet names '…' and strings "…", doubled quotes inside) and
// the sheet names.
struct Split {
  std::string outside;
  std::vector<std::string> sheets;
};

Split split(std::string_view formula) {
  Split out;
  for (std::size_t i = 0; i < formula.size();) {
    const char q = formula[i];
    if (q != '\'' && q != '"') {
      out.outside += formula[i++];
      continue;
    }
    std::string inside;
    for (++i; i < formula.size(); ++i) {
      if (formula[i] != q) {
        inside += formula[i];
      } else if (i + 1 < formula.size() && formula[i + 1] == q) {
        inside += q;
        ++i;
      } else {
        ++i;
        break;
      }
    }
    if (q == '\'') out.sheets.push_back(inside);
    out.outside += ' ';
  }
  return out;
}

void check_formula(std::string_view text) {
  if (!text::utf8_validate(text)) return;
  const auto refused = excel_formula_check(text);
  if (text.find_first_of("'\"") == std::string_view::npos) {
    std::string swapped(text);
    for (char& c : swapped) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 32);
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + 32);
      }
    }
    if (excel_formula_check(swapped) != refused) fuzz_fail("case changes the screen", text);
  }
  if (refused) return;
  const Split parts = split(text);
  if (parts.outside.find_first_of("[|\\?") != std::string::npos ||
      parts.outside.find("://") != std::string::npos) {
    fuzz_fail("a formula reaching outside passed", text);
  }
  for (char c : parts.outside) {
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) {
      fuzz_fail("a formula with foreign bytes passed", text);
    }
  }
  for (std::string sheet : parts.sheets) {
    for (char& c : sheet) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    for (std::string_view bad : {"/", "\\", ":", "[", "]", ".xl", ".csv"}) {
      if (sheet.find(bad) != std::string::npos) fuzz_fail("a foreign sheet passed", text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  return tessary::test::fuzz_run([&] {
    switch (data[0] % 7) {
      case 0:
        check_answer(text);
        break;
      case 1:
        check_key_combo(false, text);
        break;
      case 2:
        check_key_combo(true, text);
        break;
      case 3:
        check_element_ref(text);
        break;
      case 4:
        check_digest(text);
        break;
      case 5:
        check_a1(text);
        break;
      default:
        check_formula(text);
        break;
    }
  });
}
