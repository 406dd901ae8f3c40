#pragma once

#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

namespace tessary::sse {

// Position of a line-by-line walk over a text.
struct LineIterator {
  std::string_view text;
  std::size_t pos = 0;
};

// The next line: the text up to the next LF, without the LF and one CR directly before it. With
// no LF left the non-empty rest is the last line as it is (a final CR stays). Empty text has no
// line; a text ending in LF has no empty line after it. Inline: it runs per line of every event.
inline std::optional<std::string_view> text_lines_next(LineIterator& it) {
  const std::size_t size = it.text.size();
  if (it.pos >= size) return std::nullopt;
  const char* base = it.text.data();
  const auto* lf = static_cast<const char*>(std::memchr(base + it.pos, '\n', size - it.pos));
  if (lf == nullptr) {
    const std::string_view rest = it.text.substr(it.pos);
    it.pos = size;
    return rest;
  }
  const auto at = static_cast<std::size_t>(lf - base);
  std::size_t end = at;
  if (end > it.pos && base[end - 1] == '\r') --end;
  const std::string_view line = it.text.substr(it.pos, end - it.pos);
  it.pos = at + 1;
  return line;
}

// `for (std::string_view line : lines(text))` over what text_lines_next yields.
class Lines {
 public:
  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    explicit Iterator(std::string_view text) : it_{text} { ++*this; }

    std::string_view operator*() const { return *line_; }
    Iterator& operator++() {
      line_ = text_lines_next(it_);
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& i, std::default_sentinel_t) { return !i.line_; }

   private:
    LineIterator it_;
    std::optional<std::string_view> line_;
  };

  explicit Lines(std::string_view text) : text_(text) {}
  Iterator begin() const { return Iterator(text_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

inline Lines lines(std::string_view text) { return Lines(text); }

}  // namespace tessary::sse
