/*
 * Reads strict JSON by moving one cursor, pos_, over text_. read_into() builds a tree by
 * recursion, while skip_value_careful() passes over a value: it first tries skip_plain_value()
 * and, when that gives up, starts again with the checking loop, which finds the exact error.
 * Containers are entered by a begin call and then walked with next_element() or scan_key() until
 * it reports the end. depth_ counts the open containers, and fresh_ says that the innermost one
 * was just opened, so no comma is due yet. After an error the cursor may stand inside a value, so
 * reading should not go on.
 */
#include "base/json/reader.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace tessary::json {
namespace {

using std::unexpected;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Multiplying by a byte copies it into all eight places: kOnes * '"' is 0x2222222222222222. An xor
// with that turns every quote in a word into a zero byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Index of the first byte at or after `at` that ends a run of plain string bytes (a quote, a
// backslash or a control byte), or text.size(). `non_ascii` is set when the bytes scanned may
// hold a byte >= 0x80 (it may also be set by bytes just past the stop).
std::size_t find_string_stop(std::string_view text, std::size_t at, bool& non_ascii) {
  const char* data = text.data();
  const std::size_t size = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    // Gathers the bits of all the words scanned, so one test at the end tells whether a high bit
    // was seen.
    std::uint64_t highs = 0;
    while (at + 8 <= size) {
      std::uint64_t w;
      // memcpy reads the word at any alignment; a cast pointer would not be allowed to.
      std::memcpy(&w, data + at, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      // Per-byte "is zero" and "is below 0x20": the lowest flagged byte of each mask is exact,
      // which is all the scan needs.
      const std::uint64_t stops =
          ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
      // The whole word goes in, with the bytes after a stop. That can cause a needless validation
      // but never hide a byte that needs one. High bytes do not stop the scan themselves, since
      // the `& ~` terms clear their flag.
      highs |= w;
      const std::uint64_t hit = stops & kHighs;
      if (hit != 0) {
        non_ascii = (highs & kHighs) != 0;
        // On a little-endian machine the first byte in memory is the lowest in the word. For
        // `ab"cdefg` the lowest flag is bit 23, and 23 / 8 gives index 2.
        return at + static_cast<std::size_t>(std::countr_zero(hit) / 8);
      }
      at += 8;
    }
    if ((highs & kHighs) != 0) non_ascii = true;
  }
  // Handles the last bytes, fewer than eight, or the whole text on a machine that is not
  // little-endian.
  for (; at < size; ++at) {
    const auto c = static_cast<unsigned char>(data[at]);
    if (c == '"' || c == '\\' || c < 0x20) return at;
    if (c >= 0x80) non_ascii = true;
  }
  return size;
}

// For a number that std::from_chars finds out of range: whether it is too large (rather than
// too small). Only the decimal exponent of the leading significant digit matters.
bool overflows(std::string_view number) {
  // Expects a number whose syntax read_number() has already checked, which is why the digits after
  // an exponent mark are read without tests.
  std::size_t i = number.front() == '-' ? 1 : 0;
  // The power of ten of the first non-zero digit: 2 for 123, -3 for 0.001. A number out of range
  // lies far from 1 on either side, so the sign of this plus the exponent decides: 123e400 gives
  // 402, too large, and 0.001e-400 gives -403, too small.
  long long lead = 0;
  bool found = false;
  std::size_t int_digits = 0;
  for (; i < number.size() && is_digit(number[i]); ++i, ++int_digits) {
    if (!found && number[i] != '0') {
      found = true;
      lead = -static_cast<long long>(int_digits);  // fixed up by int_digits below
    }
  }
  if (found) lead += static_cast<long long>(int_digits) - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    for (long long k = 1; i < number.size() && is_digit(number[i]); ++i, ++k) {
      if (!found && number[i] != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    for (; i < number.size(); ++i) {
      // The cap keeps an exponent of any length from overflowing the sum: one more step from the
      // cap stays near ten thousand million, well inside long long.
      exponent = std::min<long long>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0;
}

// Whether the double `value` read from the whole number `magnitude` (decimal digits, no sign,
// no leading zero) is exactly that number.
bool whole_is_exact(std::string_view magnitude, double value) {
  // A double of this size is a whole number; written with no fraction digits it is exact.
  char buffer[400];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::fixed, 0);
  if (written.ec != std::errc()) return false;
  // 18446744073709551617 is read as the nearest double, 18446744073709551616. The digits differ,
  // so the result is false; for 18446744073709551616 itself it is true.
  return std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)) == magnitude;
}

}  // namespace

// An offset past the end is moved to the end, so the first read reports an early end and does not
// index outside the text.
Reader::Reader(std::string_view text, std::size_t offset, ReadOptions options)
    : text_(text), pos_(std::min(offset, text.size())), options_(options) {}

ReadError Reader::error_after(std::size_t at, std::string message) const {
  const std::string_view before = text_.substr(0, at);
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return ReadError{std::move(message), Position{line + 1, at - line_start}};
}

// Like error_after(), but the column includes the offending byte: offset 3 in "{\n x" gives column
// 2. At the end of the text there is no such byte, so nothing is added.
ReadError Reader::error_at(std::size_t at, std::string message) const {
  if (at >= text_.size()) return error_after(text_.size(), std::move(message));
  ReadError error = error_after(at, std::move(message));
  ++error.position->column;
  return error;
}

Position Reader::position() const { return *error_after(pos_, {}).position; }

ReadError Reader::error_here(std::string message) const {
  return error_after(pos_, std::move(message));
}

// Skips white space first, so the error points at the next token and not at the gap before it.
ReadError Reader::error_at_next(std::string message) {
  skip_space();
  return error_at(pos_, std::move(message));
}

// Decides by the first byte alone and leaves the cursor on it. A "t" promises a bool and a "-" a
// number; whether the rest is right is left to the reading method.
std::expected<ValueKind, ReadError> Reader::peek_careful() {
  skip_space();
  if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n':
      return ValueKind::kNull;
    case 't':
    case 'f':
      return ValueKind::kBool;
    case '"':
      return ValueKind::kString;
    case '[':
      return ValueKind::kArray;
    case '{':
      return ValueKind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ValueKind::kNumber;
    default:
      return unexpected(error_at(pos_, "expected value"));
  }
}

// Moves the cursor only when the whole literal matches. "nul" ends early and "nulx" fails at the
// "x". A byte after a complete literal is not looked at here: the "x" of "nullx" is refused by
// whatever reads next.
std::expected<void, ReadError> Reader::read_literal(std::string_view literal) {
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (pos_ + i >= text_.size()) {
      return unexpected(error_after(text_.size(), "EOF while parsing a value"));
    }
    if (text_[pos_ + i] != literal[i]) return unexpected(error_at(pos_ + i, "expected ident"));
  }
  pos_ += literal.size();
  return {};
}

std::expected<void, ReadError> Reader::read_null() {
  skip_space();
  return read_literal("null");
}

std::expected<bool, ReadError> Reader::read_bool() {
  skip_space();
  // Any other first byte is compared with "false", so it fails there as a wrong literal.
  const bool value = pos_ < text_.size() && text_[pos_] == 't';
  if (auto r = read_literal(value ? "true" : "false"); !r) return unexpected(std::move(r.error()));
  return value;
}

// Checks the syntax first and then picks the narrowest exact form: unsigned for whole numbers up
// to 2^64 - 1, signed for negative ones down to -2^63, and a double for the rest. The cursor stays
// at the start until the syntax is known to be good.
std::expected<Number, ReadError> Reader::read_number() {
  skip_space();
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  std::size_t p = pos_;
  const bool negative = p < size && text_[p] == '-';
  if (negative) ++p;
  if (p >= size) return unexpected(error_after(size, "EOF while parsing a value"));

  std::uint64_t magnitude = 0;
  bool too_big = false;
  if (text_[p] == '0') {
    ++p;
    // JSON allows no leading zeros, so 01 is refused at the 1.
    if (p < size && is_digit(text_[p])) return unexpected(error_at(p, "invalid number"));
  } else if (is_digit(text_[p])) {
    for (; p < size && is_digit(text_[p]); ++p) {
      const auto digit = static_cast<std::uint64_t>(text_[p] - '0');
      // Tested before the multiplication, which would wrap. With 1844674407370955161 read so far,
      // a next digit of 5 just reaches the 64-bit maximum, while 6 sets the flag. The loop still
      // runs to the last digit to find the end, and the wrapped magnitude is not used.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_big = true;
      magnitude = magnitude * 10 + digit;
    }
  } else {
    return unexpected(error_at(p, "invalid number"));
  }

  bool whole = true;
  if (p < size && text_[p] == '.') {
    whole = false;
    ++p;
    if (p >= size) return unexpected(error_after(size, "EOF while parsing a value"));
    if (!is_digit(text_[p])) return unexpected(error_at(p, "invalid number"));
    while (p < size && is_digit(text_[p])) ++p;
  }
  if (p < size && (text_[p] == 'e' || text_[p] == 'E')) {
    whole = false;
    ++p;
    if (p < size && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (p >= size) return unexpected(error_after(size, "EOF while parsing a value"));
    if (!is_digit(text_[p])) return unexpected(error_at(p, "invalid number"));
    while (p < size && is_digit(text_[p])) ++p;
  }
  // From here on errors are reported at the end of the number, not at its start.
  pos_ = p;

  Number number;
  if (whole && !too_big) {
    if (!negative) {
      number.kind = Number::Kind::kUnsigned;
      number.u = magnitude;
      return number;
    }
    constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
    // An integer has no negative zero, so "-0" becomes a double to keep its sign.
    if (magnitude == 0) {
      number.kind = Number::Kind::kFloat;
      number.f = -0.0;
      return number;
    }
    if (magnitude <= kMinMagnitude) {
      number.kind = Number::Kind::kSigned;
      // 2^63 does not fit a positive int64_t, so the minimum is given directly and not by
      // negation.
      number.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
      return number;
    }
  }
  // Reached by fractions, exponents and whole numbers beyond 64 bits. The view covers the sign
  // too, which from_chars() accepts when it is a minus.
  number.kind = Number::Kind::kFloat;
  const std::string_view digits = text_.substr(start, p - start);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number.f);
  // from_chars() leaves its output unchanged in this case, so a value too small is set to zero by
  // hand with its sign kept: -1e-400 gives -0.0, while 1e400 is refused.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(digits)) return unexpected(error_here("number out of range"));
    number.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return unexpected(error_here("invalid number"));
  }
  // Under this option a whole number that no double holds exactly becomes NaN, a result JSON text
  // cannot otherwise give, so the caller can tell it from a rounded one.
  if (whole && options_.inexact_whole_as_nan &&
      !whole_is_exact(digits.substr(negative ? 1 : 0), number.f)) {
    number.f = std::numeric_limits<double>::quiet_NaN();
  }
  return number;
}

std::expected<void, ReadError> Reader::scan_escape(std::size_t& at, std::string* out) {
  // `at` is on the backslash.
  const std::size_t size = text_.size();
  if (at + 1 >= size) return unexpected(error_after(size, "EOF while parsing a string"));
  const char c = text_[at + 1];
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return unexpected(error_after(at + 2, "invalid escape"));
  }
  if (c != 'u') {
    if (out != nullptr) out->push_back(plain);
    at += 2;
    return {};
  }

  // Reads the four hex digits at `from`.
  auto hex4 = [&](std::size_t from) -> std::expected<char32_t, ReadError> {
    char32_t unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      if (from + i >= size) return unexpected(error_after(size, "EOF while parsing a string"));
      const int digit = text::hex_digit_value(text_[from + i]);
      // The column counts up to and including the bad digit.
      if (digit < 0) return unexpected(error_after(from + i + 1, "invalid escape"));
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
  };

  auto first = hex4(at + 2);
  if (!first) return unexpected(std::move(first.error()));
  at += 6;
  char32_t scalar = *first;
  // A low surrogate is valid only as the second half of a pair, which is read below.
  if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
    return unexpected(error_after(at, "invalid unicode code point"));
  }
  if (scalar >= 0xD800 && scalar <= 0xDBFF) {
    if (at >= size) return unexpected(error_after(size, "EOF while parsing a string"));
    if (text_[at] != '\\')
      return unexpected(error_after(at, "lone leading surrogate in hex escape"));
    if (at + 1 >= size) return unexpected(error_after(size, "EOF while parsing a string"));
    if (text_[at + 1] != 'u')
      return unexpected(error_after(at + 2, "unexpected end of hex escape"));
    auto second = hex4(at + 2);
    if (!second) return unexpected(std::move(second.error()));
    at += 6;
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return unexpected(error_after(at, "invalid unicode code point"));
    }
    // Each half gives ten bits. For D83D and DE00, 0x3D << 10 is 0xF400, plus 0x200 is 0xF600, and
    // with 0x10000 the scalar is 0x1F600.
    scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*second - 0xDC00);
  }
  if (out != nullptr) text::utf8_append(*out, scalar);
  return {};
}

// Without escapes, or with a null `scratch`, the result is a view of the text itself; in the null
// case escapes are checked but left undecoded. Otherwise it is a view of `scratch`, good only
// until that string is used again. The cursor moves past the closing quote on success only.
std::expected<std::string_view, ReadError> Reader::scan_string(std::string* scratch,
                                                               std::size_t from) {
  // pos_ is on the opening quote; the bytes before `from` need no check.
  const std::size_t content = pos_ + 1;
  std::size_t at = from;
  bool escaped = false;
  for (;;) {
    bool non_ascii = false;
    const std::size_t stop = find_string_stop(text_, at, non_ascii);
    const std::string_view run = text_.substr(at, stop - at);
    if (non_ascii) {
      // A run ends at an ASCII byte or at the end of the text, and neither can lie inside a
      // multi-byte sequence, so each run can be validated on its own.
      if (auto valid = text::utf8_validate(run); !valid) {
        const std::size_t bad = at + valid.error().valid_up_to;
        // No error length means that the sequence is cut off by the end of the run, so the error
        // is placed there.
        const std::size_t end = valid.error().error_len ? bad + *valid.error().error_len : stop;
        return unexpected(error_after(end, "invalid utf-8 in string"));
      }
    }
    // Comes after the validation, so bad bytes in an unterminated string are reported as bad UTF-8
    // and not as an early end.
    if (stop >= text_.size()) {
      return unexpected(error_after(text_.size(), "EOF while parsing a string"));
    }
    const char c = text_[stop];
    if (c == '"') {
      pos_ = stop + 1;
      if (!escaped || scratch == nullptr) return text_.substr(content, stop - content);
      scratch->append(run);
      return std::string_view(*scratch);
    }
    if (c != '\\') {
      return unexpected(
          error_at(stop, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (scratch != nullptr) {
      if (!escaped) {
        // The first escape copies everything since the opening quote, including the bytes before
        // `from`, and drops what an earlier string left in `scratch`. Later runs are appended. For
        // `a\nb` this assigns "a", scan_escape() adds the newline, and the closing quote appends
        // "b".
        scratch->assign(text_.substr(content, stop - content));
      } else {
        scratch->append(run);
      }
    }
    escaped = true;
    at = stop;
    if (auto r = scan_escape(at, scratch); !r) return unexpected(std::move(r.error()));
  }
}

std::expected<std::string_view, ReadError> Reader::read_string_careful() {
  // read_string() has skipped the white space and found no opening quote.
  if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a value"));
  return unexpected(error_at(pos_, "expected `\"`"));
}

std::expected<void, ReadError> Reader::begin_array_careful() {
  skip_space();
  if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a value"));
  if (text_[pos_] != '[') return unexpected(error_at(pos_, "expected `[`"));
  ++pos_;
  // The count is raised before the test, so exactly max_depth containers may be open: with a limit
  // of 2, [[ passes and [[[ is refused.
  if (++depth_ > options_.max_depth) return unexpected(error_here("recursion limit exceeded"));
  fresh_ = true;
  return {};
}

std::expected<void, ReadError> Reader::begin_object_careful() {
  skip_space();
  if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a value"));
  if (text_[pos_] != '{') return unexpected(error_at(pos_, "expected `{`"));
  ++pos_;
  if (++depth_ > options_.max_depth) return unexpected(error_here("recursion limit exceeded"));
  fresh_ = true;
  return {};
}

// True leaves the cursor before an element, which the caller must read whole before calling again;
// false means that the closing bracket has been consumed. For [1,2] the calls find the 1, then the
// comma and the 2, then the bracket.
std::expected<bool, ReadError> Reader::next_element_careful() {
  skip_space();
  if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing a list"));
  const char c = text_[pos_];
  if (c == ']') {
    close_container();
    return false;
  }
  // No comma is asked for before the first element. In [,1] this returns true with the cursor on
  // the comma, and reading the value there fails.
  if (fresh_) {
    fresh_ = false;
    return true;
  }
  if (c != ',') return unexpected(error_at(pos_, "expected `,` or `]`"));
  ++pos_;
  skip_space();
  // Without this test [1,] would be reported as a missing value. An end of text after the comma is
  // left to the value's reader.
  if (pos_ < text_.size() && text_[pos_] == ']') {
    return unexpected(error_at(pos_, "trailing comma"));
  }
  return true;
}

// Gives the next key with the cursor just after its colon, or nullopt once the closing brace has
// been consumed. The key may be a view of `scratch`, so it must be used before that string is
// reused.
std::expected<std::optional<std::string_view>, ReadError> Reader::scan_key(std::string* scratch) {
  skip_space();
  if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    close_container();
    return std::nullopt;
  }
  if (!fresh_) {
    if (c != ',') return unexpected(error_at(pos_, "expected `,` or `}`"));
    ++pos_;
    skip_space();
    // Checked again because the comma may have been the last byte, and the next line reads the
    // text at the cursor.
    if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing an object"));
    c = text_[pos_];
    if (c == '}') return unexpected(error_at(pos_, "trailing comma"));
  }
  if (c != '"') return unexpected(error_at(pos_, "key must be a string"));
  auto key = scan_string(scratch);
  if (!key) return unexpected(std::move(key.error()));
  skip_space();
  if (pos_ >= text_.size()) return unexpected(error_here("EOF while parsing an object"));
  if (text_[pos_] != ':') return unexpected(error_at(pos_, "expected `:`"));
  ++pos_;
  fresh_ = false;
  return *key;
}

// Builds the value directly in `out`, one call per nesting level; the depth limit in the begin
// methods bounds the recursion. A failure leaves a partly built tree in `out`, which read_value()
// drops. One `scratch` serves every level, so decoded strings are copied out of it before the next
// read.
std::expected<void, ReadError> Reader::read_into(Value& out, std::string& scratch) {
  auto kind = peek();
  if (!kind) return unexpected(std::move(kind.error()));
  switch (*kind) {
    case ValueKind::kNull: {
      if (auto r = read_null(); !r) return r;
      out = nullptr;
      return {};
    }
    case ValueKind::kBool: {
      auto b = read_bool();
      if (!b) return unexpected(std::move(b.error()));
      out = *b;
      return {};
    }
    case ValueKind::kNumber: {
      auto n = read_number();
      if (!n) return unexpected(std::move(n.error()));
      switch (n->kind) {
        case Number::Kind::kUnsigned:
          out = n->u;
          break;
        case Number::Kind::kSigned:
          out = n->i;
          break;
        case Number::Kind::kFloat:
          out = n->f;
          break;
      }
      return {};
    }
    case ValueKind::kString: {
      // peek() has left the cursor on the opening quote, as scan_string() needs.
      auto s = scan_string(&scratch);
      if (!s) return unexpected(std::move(s.error()));
      out = std::string(*s);
      return {};
    }
    case ValueKind::kArray: {
      if (auto r = begin_array(); !r) return r;
      out = Value::array();
      auto& elements = out.get_ref<Value::array_t&>();
      for (;;) {
        auto more = next_element();
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return {};
        // The element is added empty and then filled in place. The reference stays good during the
        // nested call, which changes only what lies below that element.
        elements.emplace_back();
        if (auto r = read_into(elements.back(), scratch); !r) return r;
      }
    }
    case ValueKind::kObject: {
      if (auto r = begin_object(); !r) return r;
      out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      for (;;) {
        auto key = scan_key(&scratch);
        if (!key) return unexpected(std::move(key.error()));
        if (!*key) return {};
        // A repeated key reads its value again into the same slot: the last one stays.
        auto it = members.lower_bound(**key);
        // The key may live in `scratch`, which the nested read below overwrites, so it is looked
        // up and copied into the map first. For {"a":1,"a":2} the second round finds the slot
        // holding 1 and replaces it with 2.
        if (it == members.end() || it->first != **key) {
          it = members.emplace_hint(it, std::string(**key), nullptr);
        }
        if (auto r = read_into(it->second, scratch); !r) return r;
      }
    }
  }
  return {};
}

std::expected<Value, ReadError> Reader::read_value() {
  // Building the tree allocates and may throw; turning that into a ReadError at the cursor gives
  // callers a single way to see failure.
  try {
    Value value;
    std::string scratch;
    if (auto r = read_into(value, scratch); !r) return unexpected(std::move(r.error()));
    return value;
  } catch (const std::bad_alloc&) {
    return unexpected(error_here("out of memory while parsing a value"));
  } catch (const std::exception& e) {
    return unexpected(error_here(e.what()));
  }
}

// False does not mean that the string is wrong, only that the careful path has to decide. `at`
// moves only on success, so the caller loses nothing by giving up.
bool Reader::skip_plain_string(std::size_t& at) const {
  // `at` is on the opening quote. Escapes other than \u surrogates are checked here; every run
  // between them is validated as scan_string() validates it.
  const std::size_t size = text_.size();
  std::size_t from = at + 1;
  for (;;) {
    bool non_ascii = false;
    const std::size_t stop = find_string_stop(text_, from, non_ascii);
    if (stop >= size) return false;
    if (non_ascii && !text::utf8_validate(text_.substr(from, stop - from))) return false;
    const char c = text_[stop];
    if (c == '"') {
      at = stop + 1;
      return true;
    }
    if (c != '\\' || stop + 1 >= size) return false;
    switch (text_[stop + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        from = stop + 2;
        break;
      case 'u': {
        if (stop + 6 > size) return false;
        int unit = 0;
        for (std::size_t i = stop + 2; i < stop + 6; ++i) {
          const int digit = text::hex_digit_value(text_[i]);
          if (digit < 0) return false;
          unit = unit * 16 + digit;
        }
        // Even a correct surrogate pair is left to scan_escape(), which knows how to check the two
        // halves together.
        if (unit >= 0xD800 && unit <= 0xDFFF) return false;
        from = stop + 6;
        break;
      }
      default:
        return false;
    }
  }
}

bool Reader::skip_plain_number(std::string_view text, std::size_t& at) {
  // Only numbers that read_number() accepts without a range error: at most kPlainNumberDigits
  // digits before the point and at most two exponent digits keep every value far below the largest
  // double.
  const std::size_t size = text.size();
  std::size_t p = at;
  // Needs `at` to be inside the text; the caller has already looked at the byte there.
  if (text[p] == '-') ++p;
  if (p >= size) return false;
  if (text[p] == '0') {
    ++p;
    if (p < size && is_digit(text[p])) return false;
  } else if (is_digit(text[p])) {
    const std::size_t first = p;
    while (p < size && is_digit(text[p])) ++p;
    if (p - first > kPlainNumberDigits) return false;
  } else {
    return false;
  }
  if (p < size && text[p] == '.') {
    ++p;
    if (p >= size || !is_digit(text[p])) return false;
    while (p < size && is_digit(text[p])) ++p;
  }
  if (p < size && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    if (p < size && (text[p] == '+' || text[p] == '-')) ++p;
    const std::size_t first = p;
    while (p < size && is_digit(text[p])) ++p;
    // 1e5 and 1e-07 pass. 1e100 is valid too, but it returns false here and goes to read_number(),
    // which checks the range.
    if (p == first || p - first > 2) return false;
  }
  at = p;
  return true;
}

// Passes over a whole value without recursion and without making errors. It works on a local
// position and writes pos_ only when the value is complete, so after false the careful loop starts
// from the same byte. For [1,{"a":2}] the level goes to 1 at the bracket, to 2 at the brace, then
// back to 1 and 0 as each closes.
bool Reader::skip_plain_value() {
  const std::string_view text = text_;
  const std::size_t size = text.size();
  const auto skip_space_at = [&](std::size_t& at) {
    while (at < size && is_json_space(text[at])) ++at;
  };
  // After an object's opening brace or comma: the key, its colon and the space before the value.
  const auto skip_key = [&](std::size_t& at) {
    skip_space_at(at);
    if (at >= size || text[at] != '"' || !skip_plain_string(at)) return false;
    skip_space_at(at);
    if (at >= size || text[at] != ':') return false;
    ++at;
    skip_space_at(at);
    return true;
  };
  // Which open containers are objects; together with depth_ they stay within kMaxDepth.
  std::bitset<kMaxDepth> is_object;
  std::size_t level = 0;
  std::size_t at = pos_;
  for (;;) {
    // At a value, its leading space skipped.
    if (at >= size) return false;
    const char c = text[at];
    switch (c) {
      case '"':
        if (!skip_plain_string(at)) return false;
        break;
      case '{':
      case '[': {
        // Also keeps `level` a valid index into the bitset, which holds kMaxDepth bits.
        if (depth_ + level >= kMaxDepth) return false;
        const bool object = c == '{';
        ++at;
        skip_space_at(at);
        if (at < size && text[at] == (object ? '}' : ']')) {
          ++at;
          // An empty container: the same as any value that closes nothing.
          if (level == 0) {
            pos_ = at;
            // A container has just closed, so what encloses it must expect a comma or its own end
            // next, not a first element.
            fresh_ = false;
            return true;
          }
          break;
        }
        is_object[level++] = object;
        if (object && !skip_key(at)) return false;
        // The position is now at the first value inside the container, for an object after its
        // first key and colon.
        continue;
      }
      case 't':
        // substr() takes fewer bytes near the end of the text, so a literal cut short compares
        // unequal and nothing is read outside.
        if (text.substr(at, 4) != "true") return false;
        at += 4;
        break;
      case 'f':
        if (text.substr(at, 5) != "false") return false;
        at += 5;
        break;
      case 'n':
        if (text.substr(at, 4) != "null") return false;
        at += 4;
        break;
      default:
        if (c != '-' && !is_digit(c)) return false;
        if (!skip_plain_number(text, at)) return false;
        break;
    }
    if (level == 0) {
      // A scalar leaves the container state as it was.
      pos_ = at;
      return true;
    }
    // Close every container that ends here; stop at the next element or member value.
    for (;;) {
      skip_space_at(at);
      if (at >= size) return false;
      // `level` is at least 1 here, because a value at level 0 has already returned.
      const bool object = is_object[level - 1];
      const char next = text[at];
      if (next == (object ? '}' : ']')) {
        ++at;
        if (--level == 0) {
          pos_ = at;
          fresh_ = false;
          return true;
        }
        continue;
      }
      if (next != ',') return false;
      ++at;
      if (object) {
        if (!skip_key(at)) return false;
      } else {
        // A bracket after the comma, as in [1,], is no start of a value, so the next round returns
        // false and the careful path names the trailing comma.
        skip_space_at(at);
      }
      break;
    }
  }
}

// Returns the value's own text without the space around it, as a view of the text the reader was
// given. The loop keeps its own stack of container kinds in place of recursion, so deep nesting
// uses no call stack.
std::expected<std::string_view, ReadError> Reader::skip_value_careful() {
  skip_space();
  const std::size_t start = pos_;
  if (skip_plain_value()) return text_.substr(start, pos_ - start);
  // Which open containers are objects; begin_array/begin_object bound the nesting. Levels past
  // the usual limit (a reader given a deeper one) go to the heap.
  std::bitset<kMaxDepth + 1> shallow;
  std::vector<bool> deep;
  std::size_t level = 0;
  const auto set_object = [&](bool object) {
    if (level <= kMaxDepth) {
      shallow[level] = object;
    } else {
      // Level kMaxDepth is the last one held in the bitset. The next, kMaxDepth + 1, goes to
      // deep[0], for which the vector is grown to one entry.
      if (deep.size() <= level - kMaxDepth - 1) deep.resize(level - kMaxDepth);
      deep[level - kMaxDepth - 1] = object;
    }
    ++level;
  };
  const auto top_is_object = [&] {
    const std::size_t at = level - 1;
    return at <= kMaxDepth ? bool(shallow[at]) : bool(deep[at - kMaxDepth - 1]);
  };
  for (;;) {
    auto kind = peek();
    if (!kind) return unexpected(std::move(kind.error()));
    switch (*kind) {
      case ValueKind::kNull:
        if (auto r = read_null(); !r) return unexpected(std::move(r.error()));
        break;
      case ValueKind::kBool:
        if (auto r = read_bool(); !r) return unexpected(std::move(r.error()));
        break;
      case ValueKind::kNumber:
        if (auto r = read_number(); !r) return unexpected(std::move(r.error()));
        break;
      case ValueKind::kString:
        // With no scratch string, escapes are checked but nothing is decoded or copied.
        if (auto r = scan_string(nullptr); !r) return unexpected(std::move(r.error()));
        break;
      case ValueKind::kArray:
        if (auto r = begin_array(); !r) return unexpected(std::move(r.error()));
        set_object(false);
        break;
      case ValueKind::kObject:
        if (auto r = begin_object(); !r) return unexpected(std::move(r.error()));
        set_object(true);
        break;
    }
    // Close every container that ends here; stop at the next element or member value.
    for (;;) {
      // After a scalar at the top this returns at once. After an opening bracket the level is at
      // least 1, so the loop goes on to ask for a first element, and an empty container closes
      // right there.
      if (level == 0) return text_.substr(start, pos_ - start);
      bool more = false;
      if (top_is_object()) {
        auto key = scan_key(nullptr);
        if (!key) return unexpected(std::move(key.error()));
        more = key->has_value();
      } else {
        auto element = next_element();
        if (!element) return unexpected(std::move(element.error()));
        more = *element;
      }
      if (more) break;
      --level;
    }
  }
}

// The reading methods stop after one value, so a caller that wants the whole text to be that value
// must call this last.
std::expected<void, ReadError> Reader::finish() {
  skip_space();
  if (pos_ < text_.size()) return unexpected(error_at(pos_, "trailing characters"));
  return {};
}

std::expected<Value, ReadError> parse(std::string_view text, ReadOptions options) {
  Reader reader(text, 0, options);
  auto value = reader.read_value();
  if (!value) return value;
  // For "1 2" the first value reads well and the failure comes from here.
  if (auto r = reader.finish(); !r) return unexpected(std::move(r.error()));
  return value;
}

// Gives the offset in `document` where the value of the last member named `key` begins. The scan
// goes on after a match, both to let a later one win and because an error anywhere in the document
// means no result.
std::optional<std::size_t> find_member(std::string_view document, std::string_view key) {
  Reader reader(document);
  auto kind = reader.peek();
  if (!kind || *kind != ValueKind::kObject || !reader.begin_object()) return std::nullopt;
  std::string scratch;
  std::optional<std::size_t> found;
  for (;;) {
    auto name = reader.next_key(scratch);
    if (!name) return std::nullopt;
    if (!*name) break;
    const bool match = **name == key;
    auto value = reader.skip_value();
    if (!value) return std::nullopt;
    // The skipped value is a view into `document`, so the pointer difference is its offset. In
    // {"a":1,"a":2} `found` is first 5 and then 11.
    if (match) found = static_cast<std::size_t>(value->data() - document.data());
  }
  if (!reader.finish()) return std::nullopt;
  return found;
}

}  // namespace tessary::json
