/*
 * Writes a JSON value as one canonical text and hashes it, so a tool call gets the same digest
 * whatever order its keys arrived in. canonical_value_write walks the value recursively and passes
 * every number through canonical_number; tool_call_digest wraps the arguments and the name in one
 * object. A value without an exact form makes the whole write fail, and `out` then holds partial
 * text that must be discarded.
 */
#include "computer/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/text/digits.hpp"
#include "crypto/bytes.hpp"
#include "crypto/hash.hpp"

namespace tessary::computer {
namespace {

void string_write(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

bool number_write(double x, std::string& out) {
  const auto text = canonical_number(x);
  if (!text) return false;
  out += *text;
  return true;
}

// Accepts only integers a double can hold exactly. 9007199254740993 (2^53 + 1) rounds to
// 9007199254740992 and is refused, so two different integers cannot share one text.
template <typename Int>
bool integer_write(Int value, std::string& out) {
  const auto as_float = static_cast<double>(value);
  // 2^63 and 2^64 are out of range of the cast back; no integer of the type equals them.
  constexpr double kLimit = std::is_signed_v<Int> ? 9223372036854775808.0 : 18446744073709551616.0;
  // The limit is tested first because casting an out-of-range double to an integer is undefined;
  // the largest int64 rounds up to exactly 2^63.
  if (as_float >= kLimit || static_cast<Int>(as_float) != value) return false;
  return number_write(as_float, out);
}

}  // namespace

std::optional<std::string> canonical_number(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // Negative zero compares equal to zero, so it also loses its sign here.
  if (x == 0) return std::string("0");
  char buffer[64];
  // Yields the shortest digits that read back as the same double. The sign is left out and added
  // later.
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits: 12.5 is 1.25e+01, giving digits 125, k = 3 and e = 1.
  text::collect_ascii_digits(sci.substr(0, e_at), digits);
  const int e = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int k = static_cast<int>(digits.size());

  std::string out = x < 0 ? "-" : "";
  // Whole numbers up to 21 digits: 1500 has digits 15 and e = 3, so two zeros are added.
  if (e <= 20 && e + 1 >= k) {
    out += digits;
    out.append(static_cast<std::size_t>(e + 1 - k), '0');
  } else if (e >= 0 && e <= 20) {
    // For 12.5 the point goes after e + 1 = 2 digits.
    out += digits.substr(0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(e + 1));
  } else if (e >= -6 && e <= -1) {
    out += "0.";
    // 0.00012 has e = -4, so three zeros stand between the point and 12.
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  } else {
    // The remaining sizes use an exponent with an explicit sign and no padding, such as 1e+21 or
    // 1.5e-7.
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(std::abs(e));
  }
  return out;
}

bool canonical_value_write(const json::Value& value, std::string& out) {
  using Type = json::Value::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return true;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Type::string:
      string_write(value.get_ref<const std::string&>(), out);
      return true;
    case Type::number_integer:
      return integer_write(value.get<std::int64_t>(), out);
    case Type::number_unsigned:
      return integer_write(value.get<std::uint64_t>(), out);
    case Type::number_float:
      return number_write(value.get<double>(), out);
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!canonical_value_write(element, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Type::object: {
      // The object's own order is whatever its map keeps; the canonical order is set here.
      std::vector<std::pair<std::string_view, const json::Value*>> members;
      members.reserve(value.size());
      for (const auto& [key, member] : value.get_ref<const json::Value::object_t&>()) {
        members.emplace_back(key, &member);
      }
      // Keys are ordered by their bytes. The views and pointers refer into `value`, so nothing is
      // copied.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        string_write(key, out);
        out.push_back(':');
        if (!canonical_value_write(*member, out)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Type::binary:
      return false;
  }
  return false;
}

std::optional<std::string> tool_call_digest(std::string_view name, const json::Value& arguments) {
  // The keys are written by hand in sorted order, matching what canonical_value_write would give
  // for the same object.
  std::string text = "{\"arguments\":";
  if (!canonical_value_write(arguments, text)) return std::nullopt;
  text += ",\"name\":";
  string_write(name, text);
  text.push_back('}');
  return crypto::hex_encode(crypto::sha256(crypto::as_bytes(text)));
}

}  // namespace tessary::computer
