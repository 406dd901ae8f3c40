#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/plain_ascii.hpp"
#include "base/json/read_error.hpp"
#include "base/json/value.hpp"

namespace tessary::json {

// Deepest nesting of arrays and objects a reader accepts.
inline constexpr std::size_t kMaxDepth = 128;

// How a reader reads; the defaults suit every document but a few.
struct ReadOptions {
  // Deepest nesting accepted ("recursion limit exceeded" beyond it).
  std::size_t max_depth = kMaxDepth;
  // A whole number (no fraction, no exponent) that fits no 64-bit integer and that no double
  // holds exactly reads as NaN, which no text can produce otherwise: for readers that must tell
  // such a number from the double it would round to (18446744073709551617 from
  // 18446744073709551616, which stays a double).
  bool inexact_whole_as_nan = false;
};

// What the next value is, judged by its first byte.
enum class ValueKind { kNull, kBool, kNumber, kString, kArray, kObject };

// A number as written: unsigned when it is a non-negative whole number that fits, signed when a
// negative one that fits, a double otherwise (see value.hpp).
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// A strict pull reader over one JSON text (RFC 8259: no comments, no trailing commas, no BOM,
// valid UTF-8 in strings, surrogate escapes only in proper pairs, nesting at most kMaxDepth).
//
// Positions of errors follow two rules. An error found at an unexpected byte (a syntax error,
// "trailing characters") is reported at that byte: column = its 1-based index on its line. An
// error found once a token has been consumed (a bad escape, a number out of range, invalid
// UTF-8, and every error the caller raises with error_here()) is reported after what was
// consumed: column = bytes of the line consumed so far (for invalid UTF-8, up to the end of the
// first invalid sequence). At the end of the input the column is the length of the last line.
//
// Message texts: "EOF while parsing a value", "EOF while parsing a list", "EOF while parsing an
// object", "EOF while parsing a string", "expected value", "expected `:`", "expected `,` or
// `]`", "expected `,` or `}`", "expected ident", "key must be a string", "invalid escape",
// "invalid number", "number out of range", "invalid unicode code point", "control character
// (\u0000-\u001F) found while parsing a string", "lone leading surrogate in hex escape",
// "unexpected end of hex escape", "trailing comma", "trailing characters", "recursion limit
// exceeded", "invalid utf-8 in string".
class Reader {
 public:
  // Reads `text` from byte `offset` on; positions always count from the start of `text`.
  explicit Reader(std::string_view text, std::size_t offset = 0, ReadOptions options = {});

  // Skips white space and tells what the next value is without consuming it; fails at end of
  // input ("EOF while parsing a value") or at a byte that starts no value ("expected value").
  std::expected<ValueKind, ReadError> peek() {
    skip_space();
    if (pos_ < text_.size()) {
      const std::uint8_t kind = kKindOfByte[static_cast<unsigned char>(text_[pos_])];
      if (kind != 0) return static_cast<ValueKind>(kind - 1);
    }
    return peek_careful();
  }

  // Each reader of one kind expects that kind next (as peek() told); at another byte it fails
  // there ("expected ident", "invalid number", "expected `\"`", "expected `[`", "expected `{`").
  // Escapes decode as written; a high surrogate escape must be followed by a low one ("lone
  // leading surrogate in hex escape" when no escape follows, "unexpected end of hex escape" when
  // another kind of escape does, "invalid unicode code point" for a lone low surrogate or a
  // high one followed by anything but a low one).
  std::expected<void, ReadError> read_null();
  std::expected<bool, ReadError> read_bool();
  std::expected<Number, ReadError> read_number();
  // The string's text: a view into the input when it holds no escape, else the unescaped text
  // written into `scratch` (and a view of it). Inline for the common short ASCII string; any
  // other string goes on from where that scan stopped.
  std::expected<std::string_view, ReadError> read_string(std::string& scratch) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '"') {
      const std::size_t content = pos_ + 1;
      const std::size_t stop = plain_ascii_end(content);
      if (stop < text_.size() && text_[stop] == '"') {
        pos_ = stop + 1;
        return std::string_view(text_.data() + content, stop - content);
      }
      return scan_string(&scratch, stop);
    }
    return read_string_careful();
  }

  // Arrays: begin_array(), then next_element() before each element: true when an element
  // follows (its comma consumed), false when the closing bracket has been consumed.
  std::expected<void, ReadError> begin_array() {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '[' && depth_ < options_.max_depth) {
      open_container();
      return {};
    }
    return begin_array_careful();
  }
  std::expected<bool, ReadError> next_element() {
    skip_space();
    if (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ']') {
        close_container();
        return false;
      }
      if (fresh_) {
        fresh_ = false;
        return true;
      }
      if (c == ',') {
        std::size_t at = pos_ + 1;
        while (at < text_.size() && is_json_space(text_[at])) ++at;
        if (at < text_.size() && text_[at] != ']') {
          pos_ = at;
          return true;
        }
      }
    }
    return next_element_careful();
  }

  // Objects: begin_object(), then next_key() before each member: the key (its colon consumed),
  // or none when the closing brace has been consumed. The key is a view into the input, or into
  // `scratch` when it holds an escape.
  std::expected<void, ReadError> begin_object() {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '{' && depth_ < options_.max_depth) {
      open_container();
      return {};
    }
    return begin_object_careful();
  }
  // Always inlined: it runs before every member, and the caller's result slot is then filled in
  // place.
  [[gnu::always_inline]] std::expected<std::optional<std::string_view>, ReadError> next_key(
      std::string& scratch) {
    std::string_view key;
    switch (next_plain_key(key)) {
      case PlainKey::kKey:
        return std::optional<std::string_view>(key);
      case PlainKey::kEnd:
        return std::optional<std::string_view>();
      case PlainKey::kCareful:
        break;
    }
    return scan_key(&scratch);
  }

  // What next_plain_key() found.
  enum class PlainKey { kKey, kEnd, kCareful };
  // The common case of next_key(), for callers that pass over anything else: a closing brace
  // (consumed: kEnd), or a key of ASCII bytes without escapes followed by its colon (consumed,
  // the key into `key`: kKey). Anything else is left untouched (kCareful) for next_key(), which
  // reads it again and reports its errors. Always inlined: it runs before every member. It hands
  // back a plain enum and writes the key once, where the caller keeps it: a nested optional
  // built here and copied into the caller's result costs a stalled load (narrow stores read
  // back as one wide load) on every member.
  [[gnu::always_inline]] PlainKey next_plain_key(std::string_view& key) {
    skip_space();
    const std::size_t size = text_.size();
    std::size_t at = pos_;
    if (at >= size) return PlainKey::kCareful;
    if (text_[at] == '}') {
      close_container();
      return PlainKey::kEnd;
    }
    if (!fresh_) {
      if (text_[at] != ',') return PlainKey::kCareful;
      ++at;
      while (at < size && is_json_space(text_[at])) ++at;
    }
    if (at >= size || text_[at] != '"') return PlainKey::kCareful;
    const std::size_t content = at + 1;
    at = plain_ascii_end(content);
    if (at >= size || text_[at] != '"') return PlainKey::kCareful;
    const std::size_t end = at++;
    while (at < size && is_json_space(text_[at])) ++at;
    if (at >= size || text_[at] != ':') return PlainKey::kCareful;
    pos_ = at + 1;
    fresh_ = false;
    key = std::string_view(text_.data() + content, end - content);
    return PlainKey::kKey;
  }

  // A whole value as a tree (a repeated key keeps its last value).
  std::expected<Value, ReadError> read_value();
  // Checks a whole value and returns its exact text, from its first to its last byte. An ASCII
  // string without escapes and a plain whole number are skipped inline; everything else, and
  // anything in doubt, goes through the out-of-line passes.
  std::expected<std::string_view, ReadError> skip_value() {
    skip_space();
    const std::size_t start = pos_;
    const std::size_t size = text_.size();
    if (start < size) {
      const char c = text_[start];
      if (c == '"') {
        const std::size_t stop = plain_ascii_end(start + 1);
        if (stop < size && text_[stop] == '"') {
          pos_ = stop + 1;
          return std::string_view(text_.data() + start, pos_ - start);
        }
      } else if (c >= '1' && c <= '9') {
        std::size_t at = start + 1;
        while (at < size && is_digit(text_[at])) ++at;
        if (at - start <= kPlainNumberDigits &&
            (at >= size || (text_[at] != '.' && text_[at] != 'e' && text_[at] != 'E'))) {
          pos_ = at;
          return std::string_view(text_.data() + start, at - start);
        }
      }
    }
    return skip_value_careful();
  }

  // Only white space may follow: "trailing characters" otherwise.
  std::expected<void, ReadError> finish();

  // An error of the caller's, positioned after what has been consumed.
  ReadError error_here(std::string message) const;
  // An error of the caller's, positioned at the next byte that is not white space.
  ReadError error_at_next(std::string message);

  // Line and column after what has been consumed (O(offset): meant for messages).
  Position position() const;
  // Byte offset of the next unread byte.
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  // Inline: it runs before every token, and most tokens have no white space before them.
  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }
  // One comparison for every byte above the space, which is nearly every byte tested.
  static constexpr bool is_json_space(char c) {
    constexpr std::uint64_t kSpaces =
        (1ull << ' ') | (1ull << '\n') | (1ull << '\r') | (1ull << '\t');
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' && ((kSpaces >> byte) & 1) != 0;
  }
  static constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // The longest whole number skip_value() takes inline: far below the largest double, so the
  // careful pass would accept it too.
  static constexpr std::size_t kPlainNumberDigits = 200;
  // Index of the first byte at or after `at` that is not plain ASCII, or the text's size.
  [[gnu::always_inline]] std::size_t plain_ascii_end(std::size_t at) const {
    return detail::plain_ascii_end(text_.data(), at, text_.size());
  }
  // The first byte of each kind of value, as the kind plus one (zero: no value starts so).
  static constexpr auto kKindOfByte = [] {
    std::array<std::uint8_t, 256> table{};
    const auto set = [&table](char c, ValueKind kind) {
      table[static_cast<unsigned char>(c)] = static_cast<std::uint8_t>(kind) + 1;
    };
    set('n', ValueKind::kNull);
    set('t', ValueKind::kBool);
    set('f', ValueKind::kBool);
    set('"', ValueKind::kString);
    set('[', ValueKind::kArray);
    set('{', ValueKind::kObject);
    set('-', ValueKind::kNumber);
    for (char c = '0'; c <= '9'; ++c) set(c, ValueKind::kNumber);
    return table;
  }();

  void open_container() {
    ++pos_;
    ++depth_;
    fresh_ = true;
  }
  void close_container() {
    ++pos_;
    if (depth_ > 0) --depth_;
    fresh_ = false;
  }
  std::expected<ValueKind, ReadError> peek_careful();
  std::expected<void, ReadError> begin_array_careful();
  std::expected<void, ReadError> begin_object_careful();
  std::expected<bool, ReadError> next_element_careful();
  std::expected<std::string_view, ReadError> read_string_careful();
  std::expected<std::string_view, ReadError> skip_value_careful();
  // Skips a value that is plainly well-formed in one tight pass and tells whether it did; on
  // any doubt it leaves the reader untouched for the careful pass, which reports the errors.
  bool skip_plain_value();
  bool skip_plain_string(std::size_t& at) const;
  static bool skip_plain_number(std::string_view text, std::size_t& at);
  ReadError error_at(std::size_t at, std::string message) const;
  ReadError error_after(std::size_t at, std::string message) const;
  std::expected<void, ReadError> read_literal(std::string_view literal);
  // With `scratch` null the string is only checked; the view is then the raw text. The reader
  // stands on the opening quote; the bytes from after it up to `from` are known to be plain
  // ASCII (see plain_ascii_end()).
  std::expected<std::string_view, ReadError> scan_string(std::string* scratch, std::size_t from);
  std::expected<std::string_view, ReadError> scan_string(std::string* scratch) {
    return scan_string(scratch, pos_ + 1);
  }
  std::expected<void, ReadError> scan_escape(std::size_t& at, std::string* out);
  std::expected<std::optional<std::string_view>, ReadError> scan_key(std::string* scratch);
  std::expected<void, ReadError> read_into(Value& out, std::string& scratch);

  std::string_view text_;
  std::size_t pos_;
  ReadOptions options_;
  std::size_t depth_ = 0;
  // True right after an opening bracket: the next element or member takes no comma.
  bool fresh_ = false;
};

// The whole text as one value; only white space may follow it.
std::expected<Value, ReadError> parse(std::string_view text, ReadOptions options = {});

// The byte offset of the value of member `key` of the document's top-level object (the last one
// when the key repeats, as parse() keeps it), or none when the document is no object, does not
// read, or has no such member.
std::optional<std::size_t> find_member(std::string_view document, std::string_view key);

}  // namespace tessary::json
