#include "base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json/plain_ascii.hpp"
#include "base/json/value.hpp"
#include "base/text/utf8_sequence.hpp"

namespace tessary::json {
namespace {

// For each byte: 0 when it is copied, else the letter after the backslash ('u' for \u00XX), or
// 'x' for a byte that starts or continues a multi-byte sequence, which must be checked.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  for (int c = 0x80; c < 0x100; ++c) table[c] = 'x';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// The bytes whose kEscapes entry is 0 are the plain ASCII ones: detail::plain_ascii_end() finds
// the first that is not.
using detail::plain_ascii_end;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Room for the longest layout (24 bytes: "-0.0000" + 17 digits, or "-d." + 16 digits + "e-324").
constexpr std::size_t kF64Buffer = 32;

// Writes the layout of a finite double into `buf` and returns its length.
std::size_t format_into(char* buf, double value) {
  char* p = buf;
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  }
  if (value == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p - buf) + 3;
  }
  // Shortest round-trip digits in the form d[.ddd]e±X.
  char sci[kF64Buffer];
  const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  char digits[20];
  std::size_t count = 0;
  const char* s = sci;
  for (; s < result.ptr && *s != 'e'; ++s) {
    if (*s != '.') digits[count++] = *s;
  }
  int exponent = 0;
  std::from_chars(s + 1 + (s[1] == '+'), result.ptr, exponent);
  // value = 0.digits x 10^e10
  const int e10 = exponent + 1;
  const auto n = static_cast<int>(count);

  if (e10 >= n && e10 <= 16) {
    std::memcpy(p, digits, count);
    p += count;
    std::memset(p, '0', static_cast<std::size_t>(e10 - n));
    p += e10 - n;
    *p++ = '.';
    *p++ = '0';
  } else if (e10 > 0 && e10 <= 16) {
    std::memcpy(p, digits, static_cast<std::size_t>(e10));
    p += e10;
    *p++ = '.';
    std::memcpy(p, digits + e10, count - static_cast<std::size_t>(e10));
    p += n - e10;
  } else if (e10 > -5 && e10 <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-e10));
    p += -e10;
    std::memcpy(p, digits, count);
    p += count;
  } else {
    *p++ = digits[0];
    if (count > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, count - 1);
      p += count - 1;
    }
    *p++ = 'e';
    p = std::to_chars(p, buf + kF64Buffer, e10 - 1).ptr;
  }
  return static_cast<std::size_t>(p - buf);
}

// Receives the pieces of a value; the writer appends them, the counter adds their lengths, so
// both walk one traversal and cannot disagree.
struct AppendSink {
  std::string& out;
  void raw(char c) { out.push_back(c); }
  void literal(std::string_view text) { out.append(text); }
  void string(std::string_view text) { write_string(out, text); }
  void u64(std::uint64_t v) { write_u64(out, v); }
  void i64(std::int64_t v) { write_i64(out, v); }
  void f64(double v) { write_f64(out, v); }
};

struct CountSink {
  std::size_t& counter;
  void raw(char) { ++counter; }
  void literal(std::string_view text) { counter += text.size(); }
  void string(std::string_view text) {
    counter += 2;
    json_string_escaped_length(text, counter);
  }
  void u64(std::uint64_t v) { counter += u64_length(v); }
  void i64(std::int64_t v) { counter += i64_length(v); }
  void f64(double v) { counter += f64_length(v); }
};

// An open array or object during the walk: the next element index or member to visit.
struct Frame {
  const Value::array_t* array = nullptr;
  std::size_t index = 0;
  Value::object_t::const_iterator member{};
  Value::object_t::const_iterator end{};
};

// Writes a scalar or the opening bracket of a container; true (with `frame` set) when a
// non-empty container was opened and its frame must be pushed.
template <class Sink>
bool open(const Value& value, Sink& sink, Frame& frame) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      sink.literal("null");
      return false;
    case Value::value_t::boolean:
      sink.literal(value.get_ref<const Value::boolean_t&>() ? "true" : "false");
      return false;
    case Value::value_t::number_unsigned:
      sink.u64(value.get_ref<const Value::number_unsigned_t&>());
      return false;
    case Value::value_t::number_integer:
      sink.i64(value.get_ref<const Value::number_integer_t&>());
      return false;
    case Value::value_t::number_float:
      sink.f64(value.get_ref<const Value::number_float_t&>());
      return false;
    case Value::value_t::string:
      sink.string(value.get_ref<const Value::string_t&>());
      return false;
    case Value::value_t::binary: {
      // Not produced by the reader; written as the array of its byte values.
      const auto& bytes = value.get_ref<const Value::binary_t&>();
      sink.raw('[');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) sink.raw(',');
        sink.u64(bytes[i]);
      }
      sink.raw(']');
      return false;
    }
    case Value::value_t::array: {
      const auto& array = value.get_ref<const Value::array_t&>();
      if (array.empty()) {
        sink.literal("[]");
        return false;
      }
      sink.raw('[');
      frame = Frame{.array = &array};
      return true;
    }
    case Value::value_t::object: {
      const auto& object = value.get_ref<const Value::object_t&>();
      if (object.empty()) {
        sink.literal("{}");
        return false;
      }
      sink.raw('{');
      frame = Frame{.member = object.begin(), .end = object.end()};
      return true;
    }
  }
  return false;
}

template <class Sink>
void walk(const Value& root, Sink& sink) {
  Frame frame;
  if (!open(root, sink, frame)) return;
  std::vector<Frame> stack;
  stack.push_back(frame);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Value* child;
    if (top.array != nullptr) {
      if (top.index == top.array->size()) {
        sink.raw(']');
        stack.pop_back();
        continue;
      }
      if (top.index != 0) sink.raw(',');
      child = &(*top.array)[top.index++];
    } else {
      if (top.member == top.end) {
        sink.raw('}');
        stack.pop_back();
        continue;
      }
      if (top.index++ != 0) sink.raw(',');
      sink.string(top.member->first);
      sink.raw(':');
      child = &top.member->second;
      ++top.member;
    }
    // `top` may dangle once the stack grows; it is not used past this point.
    if (open(*child, sink, frame)) stack.push_back(frame);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view utf8) {
  // One allocation for the common case of few escapes, growing geometrically like appends do.
  if (out.capacity() - out.size() < utf8.size() + 2) {
    out.reserve(std::max(out.size() + utf8.size() + 2, 2 * out.capacity()));
  }
  out.push_back('"');
  const char* data = utf8.data();
  const std::size_t size = utf8.size();
  std::size_t run = 0;
  for (std::size_t i = plain_ascii_end(data, 0, size); i < size;
       i = plain_ascii_end(data, i + 1, size)) {
    const char escape = kEscapes[static_cast<unsigned char>(data[i])];
    if (escape == 'x') {
      // Each maximal invalid subpart becomes one U+FFFD, as the lossy reader has it.
      const text::Utf8Sequence sequence =
          text::utf8_sequence_at(reinterpret_cast<const unsigned char*>(data + i), size - i);
      if (sequence.state == text::Utf8Sequence::State::kValid) {
        i += sequence.length - 1;
        continue;
      }
      out.append(data + run, i - run);
      out.append(kReplacement);
      i += sequence.length - 1;
      run = i + 1;
      continue;
    }
    out.append(data + run, i - run);
    run = i + 1;
    if (escape == 'u') {
      const auto byte = static_cast<unsigned char>(data[i]);
      const char seq[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(seq, 6);
    } else {
      const char seq[2] = {'\\', escape};
      out.append(seq, 2);
    }
  }
  out.append(data + run, size - run);
  out.push_back('"');
}

void json_string_escaped_length(std::string_view text, std::size_t& counter) {
  std::size_t length = text.size();
  const char* data = text.data();
  const std::size_t size = text.size();
  for (std::size_t i = plain_ascii_end(data, 0, size); i < size;
       i = plain_ascii_end(data, i + 1, size)) {
    const char escape = kEscapes[static_cast<unsigned char>(data[i])];
    if (escape == 'x') {
      const text::Utf8Sequence sequence =
          text::utf8_sequence_at(reinterpret_cast<const unsigned char*>(data + i), size - i);
      if (sequence.state == text::Utf8Sequence::State::kValid) {
        i += sequence.length - 1;
        continue;
      }
      length = length - sequence.length + kReplacement.size();
      i += sequence.length - 1;
      continue;
    }
    length += escape == 'u' ? 5 : 1;
  }
  counter += length;
}

void write_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buf[kF64Buffer];
  out.append(buf, format_into(buf, value));
}

std::size_t f64_length(double value) {
  if (!std::isfinite(value)) return 4;
  char buf[kF64Buffer];
  return format_into(buf, value);
}

std::string format_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[kF64Buffer];
  return std::string(buf, format_into(buf, value));
}

void write_u64(std::string& out, std::uint64_t value) {
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void write_i64(std::string& out, std::int64_t value) {
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::size_t u64_length(std::uint64_t value) {
  std::size_t length = 1;
  while (value >= 10) {
    value /= 10;
    ++length;
  }
  return length;
}

std::size_t i64_length(std::int64_t value) {
  if (value >= 0) return u64_length(static_cast<std::uint64_t>(value));
  return 1 + u64_length(0 - static_cast<std::uint64_t>(value));
}

void write_value(std::string& out, const Value& value) {
  AppendSink sink{out};
  walk(value, sink);
}

void json_value_encoded_length(const Value& value, std::size_t& counter) {
  CountSink sink{counter};
  walk(value, sink);
}

std::string to_json(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string& ObjectWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, name);
  out_.push_back(':');
  return out_;
}

}  // namespace tessary::json
