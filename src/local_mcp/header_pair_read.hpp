/*
 * Accepts a header pair from the streaming reader or from an already parsed value, holding both to
 * the same shape and message, so that a pair that is too short, too long or holds a non-string is
 * refused alike.
 */
#pragma once

// How a [name, value] header pair reads from JSON, for the records that carry header lists.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "local_mcp/server_record.hpp"

namespace tessary::json {

// [name, value]: exactly two strings.
template <>
struct ValueReader<local_mcp::HeaderPair> {
  // Fills `out` while it walks the array: ["A", 5] sets the name to A and then fails at the
  // number. After a failure `out` may be partly written and must not be used.
  static ReadStatus read(Reader& reader, local_mcp::HeaderPair& out) {
    auto kind = reader.peek();
    if (!kind) return record_detail::fail(std::move(kind.error()));
    if (*kind != ValueKind::kArray)
      return record_detail::fail(reader.error_here(std::string(kShape)));
    if (auto begun = reader.begin_array(); !begun) return begun;
    std::string scratch;
    for (std::string* slot : {&out.name, &out.value}) {
      auto more = reader.next_element();
      if (!more) return record_detail::fail(std::move(more.error()));
      if (!*more) return record_detail::fail(reader.error_here(std::string(kShape)));
      auto element = reader.peek();
      if (!element) return record_detail::fail(std::move(element.error()));
      if (*element != ValueKind::kString)
        return record_detail::fail(reader.error_here(std::string(kShape)));
      auto text = reader.read_string(scratch);
      if (!text) return record_detail::fail(std::move(text.error()));
      slot->assign(*text);
    }
    // Asking once more after the second string must report the end of the array; a third element
    // is refused here.
    auto more = reader.next_element();
    if (!more) return record_detail::fail(std::move(more.error()));
    if (*more) return record_detail::fail(reader.error_here(std::string(kShape)));
    return {};
  }
  // Checks the whole shape before the first assignment, so a refused value leaves `out` as it was.
  static ValueStatus from_value(const Value& value, local_mcp::HeaderPair& out) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
      return std::unexpected(std::string(kShape));
    }
    out.name = value[0].get<std::string>();
    out.value = value[1].get<std::string>();
    return {};
  }
  static constexpr std::string_view kShape = "a header is [name, value], two strings";
};

}  // namespace tessary::json
