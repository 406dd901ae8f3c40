#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::json {

// Compact JSON (no white space) appended to a buffer, and exact length counters that walk the
// same rules: for every input the counter equals the bytes the writer appends.

// Strings, with their quotes. Escapes: \" \\ \b \t \n \f \r, every other byte below 0x20 as
// \u00 and two lowercase hex digits; everything else (0x7F and well-formed non-ASCII UTF-8
// included) is copied. The output is always UTF-8: each maximal invalid subpart of the input is
// written as one U+FFFD, as the lossy reader replaces it.
void write_string(std::string& out, std::string_view utf8);
// Adds the escaped length of `text` to `counter`, quotes not counted: the seven short escapes
// count 2, \u00XX counts 6, a replaced invalid subpart 3, every other byte 1.
void json_string_escaped_length(std::string_view text, std::size_t& counter);

// The one float format of the program: the shortest digits that read back to the same double,
// laid out as 0.0, -0.0, 3.0, 1234000000000000.0, 1.5, 0.001, 0.00001, 1e16, 1e20, 1e-7,
// 1.5e-7, 1.8446744073709552e19, 5e-324 (plain from 1e-5 up to below 1e16, exponent form
// otherwise, no '+' in exponents).
void write_f64(std::string& out, double value);  // NaN and infinities are written as null
std::size_t f64_length(double value);            // 4 for NaN and infinities
std::string format_f64(double value);            // "NaN", "inf", "-inf" for those

void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
std::size_t u64_length(std::uint64_t value);
std::size_t i64_length(std::int64_t value);

// A whole value; object members in the value's (byte) order. Deep values built in code are
// written without recursion limits (an explicit stack).
void write_value(std::string& out, const nlohmann::json& value);
void json_value_encoded_length(const nlohmann::json& value, std::size_t& counter);
std::string to_json(const nlohmann::json& value);

// Writes an object member by member in the caller's order.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Writes the separator and the key; the caller writes the value next.
  std::string& key(std::string_view name);
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes an array element by element.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) { out_.push_back('['); }
  // Writes the separator; the caller writes the element next.
  std::string& element() {
    if (!first_) out_.push_back(',');
    first_ = false;
    return out_;
  }
  void close() { out_.push_back(']'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace tessary::json
