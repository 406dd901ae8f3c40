/*
 * Builds the phrases by which error messages name an offending JSON value, and the two sentences
 * that carry them. describe() and describe_number() choose a case by type tag and share the same
 * three number helpers, so a number reads alike whether it arrives as a Value or as a Number. The
 * sentence builders take finished phrases, so a caller describes the value first and wraps the
 * result second.
 */
#include "base/json/what.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "base/text/debug_quote.hpp"

namespace tessary::json {
namespace {

std::string describe_u64(std::uint64_t value) {
  std::string out = "integer `";
  write_u64(out, value);
  out.push_back('`');
  return out;
}

std::string describe_i64(std::int64_t value) {
  std::string out = "integer `";
  write_i64(out, value);
  out.push_back('`');
  return out;
}

// Uses format_f64 and not write_f64, which would turn NaN and the infinities into null and hide
// them from the message.
std::string describe_f64(double value) {
  return fmt::format("floating point `{}`", format_f64(value));
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return value.get_ref<const Value::boolean_t&>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return describe_u64(value.get_ref<const Value::number_unsigned_t&>());
    case Value::value_t::number_integer:
      return describe_i64(value.get_ref<const Value::number_integer_t&>());
    case Value::value_t::number_float:
      return describe_f64(value.get_ref<const Value::number_float_t&>());
    case Value::value_t::string:
      return describe_string(value.get_ref<const Value::string_t&>());
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  // Every enumerator returns inside the switch, so this line is reached only by a tag outside the
  // enumeration.
  return "null";
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      return describe_u64(number.u);
    case Number::Kind::kSigned:
      return describe_i64(number.i);
    case Number::Kind::kFloat:
      return describe_f64(number.f);
  }
  return describe_f64(number.f);
}

std::string describe_string(std::string_view text) {
  std::string out = "string ";
  text::debug_quote_append(out, text);
  return out;
}

std::string invalid_type(std::string_view what, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", what, expected);
}

std::string invalid_value(std::string_view what, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", what, expected);
}

}  // namespace tessary::json
