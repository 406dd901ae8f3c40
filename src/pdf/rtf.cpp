#include "pdf/rtf.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "pdf/cp1254.hpp"

namespace tessary::pdf {

namespace {

constexpr std::array<std::string_view, 11> kSkippedDestinations = {
    "fonttbl",   "colortbl",  "stylesheet",        "info",    "pict", "header", "footer",
    "generator", "listtable", "listoverridetable", "rsidtbl",
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The byte of a two-character hexadecimal escape; a '+' before one digit reads as that digit.
int hex_pair(char a, char b) {
  if (a == '+') return text::hex_digit_value(b);
  const int hi = text::hex_digit_value(a);
  const int lo = text::hex_digit_value(b);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

bool starts_rtf(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = text::utf8_decode_at(text, next);
    if (!text::is_white_space(c)) break;
    pos = next;
  }
  return text.substr(pos).starts_with("{\\rtf");
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) { out_.reserve(text.size()); }

  std::string run() {
    while (pos_ < text_.size()) {
      if (!step()) break;
    }
    flush_high_surrogate();
    return std::move(out_);
  }
  bool too_deep() const { return too_deep_; }

 private:
  // One token; false stops the scan (a backslash as the last character).
  bool step() {
    const char c = text_[pos_];
    if (fallback_left_ > 0) {
      if (c == '{' || c == '}') {
        fallback_left_ = 0;
      } else if (c == '\r' || c == '\n') {
        ++pos_;
        return true;
      } else {
        return skip_fallback_unit();
      }
    }
    switch (c) {
      case '\\':
        return control();
      case '{':
        if (depth_ >= kMaxRtfGroups) {
          too_deep_ = true;
          return false;
        }
        ++depth_;
        uc_stack_.push_back(uc_);
        ++pos_;
        return true;
      case '}':
        --depth_;
        if (!uc_stack_.empty()) {
          uc_ = uc_stack_.back();
          uc_stack_.pop_back();
        }
        if (skipping_ && depth_ < skip_depth_) {
          skipping_ = false;
          suppress_ = false;
        }
        ++pos_;
        return true;
      case '\r':
      case '\n':
        ++pos_;
        return true;
      default:
        append_char(pos_, char_len(pos_));
        pos_ += char_len(pos_);
        return true;
    }
  }

  std::size_t char_len(std::size_t at) const {
    std::size_t next = at;
    text::utf8_decode_at(text_, next);
    return next > at ? next - at : 1;
  }

  bool control() {
    if (pos_ + 1 >= text_.size()) return false;
    const char n = text_[pos_ + 1];
    if (n == '\\' || n == '{' || n == '}') {
      if (!suppress_) append_raw(std::string_view(&text_[pos_ + 1], 1));
      pos_ += 2;
      return true;
    }
    if (n == '\'') {
      hex_escape(true);
      return true;
    }
    if (is_ascii_letter(n)) {
      control_word(true);
      return true;
    }
    if (n == '*') {
      start_skip();
      pos_ += 2;
      return true;
    }
    if (n == '~' && !suppress_) append_scalar(0x00A0);
    skip_control_symbol();
    return true;
  }

  // Passes over a backslash and the one character after it, whole even when it is not ASCII.
  void skip_control_symbol() { pos_ += 1 + char_len(pos_ + 1); }

  // `emit` false consumes the escape as a skipped fallback unit.
  void hex_escape(bool emit) {
    if (pos_ + 3 >= text_.size()) {  // fewer than two characters after the apostrophe
      pos_ += 2;
      return;
    }
    const char a = text_[pos_ + 2];
    const char b = text_[pos_ + 3];
    // Non-ASCII text right after the apostrophe is left for the scan so no character is split.
    if ((static_cast<unsigned char>(a) | static_cast<unsigned char>(b)) & 0x80) {
      pos_ += 2;
      return;
    }
    pos_ += 4;
    const int byte = hex_pair(a, b);
    if (emit && byte >= 0 && !suppress_)
      append_scalar(cp1254_char(static_cast<unsigned char>(byte)));
  }

  void control_word(bool emit) {
    const std::size_t name_start = pos_ + 1;
    std::size_t p = name_start;
    while (p < text_.size() && is_ascii_letter(text_[p])) ++p;
    const std::string_view name = text_.substr(name_start, p - name_start);
    const std::size_t param_start = p;
    while (p < text_.size() && (is_digit(text_[p]) || text_[p] == '-')) ++p;
    const std::string_view param = text_.substr(param_start, p - param_start);
    if (p < text_.size() && text_[p] == ' ') ++p;
    pos_ = p;
    if (!emit) return;

    for (const auto d : kSkippedDestinations) {
      if (name == d) {
        start_skip();
        return;
      }
    }
    if (name == "uc") {
      uc_ = parse_param(param).value_or(1);
      if (uc_ < 0) uc_ = 0;
      return;
    }
    if (name == "u") {
      const auto value = parse_param(param);
      if (value) unicode_escape(*value);
      return;
    }
    if (suppress_) return;
    if (name == "par" || name == "pard" || name == "line" || name == "sect" || name == "row") {
      append_raw("\n");
    } else if (name == "tab" || name == "cell") {
      append_raw("\t");
    }
  }

  // The signed decimal parameter of a control word; none when the run is not one number.
  static std::optional<std::int64_t> parse_param(std::string_view param) {
    std::size_t i = 0;
    bool negative = false;
    if (i < param.size() && param[i] == '-') {
      negative = true;
      ++i;
    }
    if (i == param.size() || param.size() - i > 10) return std::nullopt;
    std::int64_t v = 0;
    for (; i < param.size(); ++i) {
      if (!is_digit(param[i])) return std::nullopt;
      v = v * 10 + (param[i] - '0');
    }
    return negative ? -v : v;
  }

  void unicode_escape(std::int64_t n) {
    fallback_left_ = uc_;
    if (suppress_) return;
    if (n < 0) n += 65536;
    if (n == 0) return;
    if (n < 0 || n > 0x10FFFF) {
      append_scalar(0xFFFD);
      return;
    }
    const auto c = static_cast<char32_t>(n);
    if (c >= 0xD800 && c <= 0xDBFF) {
      flush_high_surrogate();
      high_surrogate_ = c;
      return;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
      if (high_surrogate_ != 0) {
        const char32_t joined = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (c - 0xDC00);
        high_surrogate_ = 0;
        append_scalar(joined);
      } else {
        append_scalar(0xFFFD);
      }
      return;
    }
    append_scalar(c);
  }

  // Passes over one fallback unit after \uN: a character, one \'hh, or one control word or
  // symbol.
  bool skip_fallback_unit() {
    --fallback_left_;
    if (text_[pos_] != '\\') {
      pos_ += char_len(pos_);
      return true;
    }
    if (pos_ + 1 >= text_.size()) return false;
    const char n = text_[pos_ + 1];
    if (n == '\'') {
      hex_escape(false);
    } else if (is_ascii_letter(n)) {
      control_word(false);
    } else {
      skip_control_symbol();
    }
    return true;
  }

  void start_skip() {
    if (!suppress_) {
      skip_depth_ = depth_;
      skipping_ = true;
    }
    suppress_ = true;
  }

  void flush_high_surrogate() {
    if (high_surrogate_ != 0) {
      high_surrogate_ = 0;
      text::utf8_append(out_, 0xFFFD);
    }
  }

  void append_raw(std::string_view s) {
    flush_high_surrogate();
    out_.append(s);
  }
  void append_scalar(char32_t c) {
    flush_high_surrogate();
    text::utf8_append(out_, c);
  }
  void append_char(std::size_t at, std::size_t len) {
    if (!suppress_) append_raw(text_.substr(at, len));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string out_;
  std::int32_t depth_ = 0;
  bool too_deep_ = false;
  std::int32_t skip_depth_ = 0;
  bool skipping_ = false;
  bool suppress_ = false;
  std::int64_t uc_ = 1;
  std::vector<std::int64_t> uc_stack_;
  std::int64_t fallback_left_ = 0;
  char32_t high_surrogate_ = 0;
};

}  // namespace

std::expected<std::string, std::string> rtf_to_text(std::string_view bytes) {
  const std::string text = utf8_or_cp1254(bytes);
  if (!starts_rtf(text)) return std::unexpected(std::string(kNotRtf));
  Scanner scanner(text);
  std::string out = scanner.run();
  if (scanner.too_deep()) {
    return std::unexpected(fmt::format("groups nested deeper than {}", kMaxRtfGroups));
  }
  return out;
}

}  // namespace tessary::pdf
