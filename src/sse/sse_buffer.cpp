#include "sse/sse_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "sse/text_lines.hpp"

namespace tessary::sse {

namespace {

constexpr std::size_t kNoTerminator = static_cast<std::size_t>(-1);

std::uint64_t load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Length of the ASCII run that starts `bytes`, judged 16 bytes at a time: the result is exact
// only when it is the whole size; otherwise the first non-ASCII byte is at most 15 bytes further.
std::size_t ascii_prefix(std::string_view bytes) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; n - i >= 16; i += 16) {
    if (((load64(p + i) | load64(p + i + 8)) & kHigh) != 0) return i;
  }
  if (n >= 16) {
    // The last 16 bytes, overlapping what was read.
    return ((load64(p + n - 16) | load64(p + n - 8)) & kHigh) != 0 ? i : n;
  }
  std::uint64_t seen = 0;
  if (n >= 8) {
    seen = load64(p) | load64(p + n - 8);
  } else {
    for (; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
  }
  return (seen & kHigh) != 0 ? 0 : n;
}

// Values are made valid UTF-8 one by one: a line's field name and its end are ASCII, and a
// maximal invalid subpart never spans an ASCII byte, so this gives the same text as converting the
// whole event first, while bytes that are not kept are never looked at.
bool is_utf8(std::string_view value) {
  const std::size_t ascii = ascii_prefix(value);
  return ascii == value.size() || text::utf8_validate(value.substr(ascii)).has_value();
}

void assign_trimmed(std::optional<std::string>& field, std::string_view value) {
  if (is_utf8(value)) {
    field.emplace(text::trim_white_space(value));
  } else {
    field.emplace(text::trim_white_space(text::utf8_lossy(value)));
  }
}

void append_data(std::optional<std::string>& data, std::string_view value) {
  if (!data) {
    if (is_utf8(value)) {
      data.emplace(value);
    } else {
      data.emplace(text::utf8_lossy(value));
    }
    return;
  }
  data->push_back('\n');
  if (is_utf8(value)) {
    data->append(value);
  } else {
    data->append(text::utf8_lossy(value));
  }
}

// Where the fields of an event are collected. Kept apart rather than in one SseEvent: a whole
// event built empty up front is zeroed with a block store that costs more than moving the fields
// in at the end.
struct Fields {
  std::optional<std::string>& id;
  std::optional<std::string>& event;
  std::optional<std::string>& data;
};

// Collects the fields (empty so far) from the raw lines of an event's text, which `next_line`
// yields as text_lines_next does.
template <typename NextLine>
void parse_lines(const Fields& event, NextLine&& next_line) {
  while (const std::optional<std::string_view> next = next_line()) {
    const std::string_view line = *next;
    if (line.size() < 3) continue;
    switch (line[0]) {
      case 'i':
        if (line[1] == 'd' && line[2] == ':') assign_trimmed(event.id, line.substr(3));
        break;
      case 'e':
        if (line.starts_with("event:")) assign_trimmed(event.event, line.substr(6));
        break;
      case 'd':
        if (line.starts_with("data:")) {
          std::string_view rest = line.substr(5);
          if (rest.starts_with(' ')) rest.remove_prefix(1);
          append_data(event.data, rest);
        }
        break;
      default:  // comments (':') and anything else
        break;
    }
  }
}

void parse_text(const Fields& event, std::string_view text) {
  LineIterator it{text};
  parse_lines(event, [&it] { return text_lines_next(it); });
}

// The lines of an event's text cut at line feeds already found, with the rules of
// text_lines_next. Every line feed of the text is in [lf, lf_end): the text ends before the
// terminator, and the search passed over each one before it.
class KnownLines {
 public:
  KnownLines(std::string_view text, const std::size_t* lf, const std::size_t* lf_end)
      : text_(text), lf_(lf), lf_end_(lf_end) {}

  std::optional<std::string_view> operator()() {
    if (lf_ != lf_end_) {
      const std::size_t at = *lf_++;
      std::size_t end = at;
      if (end > start_ && text_[end - 1] == '\r') --end;
      const std::string_view line = text_.substr(start_, end - start_);
      start_ = at + 1;
      return line;
    }
    if (start_ >= text_.size()) return std::nullopt;
    const std::string_view rest = text_.substr(start_);
    start_ = text_.size();
    return rest;
  }

 private:
  std::string_view text_;
  const std::size_t* lf_;
  const std::size_t* lf_end_;
  std::size_t start_ = 0;
};

}  // namespace

SseBuffer sse_buffer_new() {
  SseBuffer buf;
  buf.storage_.reserve(kSseInitialCapacity);
  return buf;
}

void sse_buffer_extend(SseBuffer& buf, std::string_view chunk) {
  std::vector<char>& storage = buf.storage_;
  const std::size_t live = storage.size() - buf.read_;
  // Reuse the dead prefix instead of growing when it is at least as large as what must move.
  if (buf.read_ > 0 && chunk.size() > storage.capacity() - storage.size() && buf.read_ >= live) {
    std::memmove(storage.data(), storage.data() + buf.read_, live);
    storage.resize(live);
    buf.read_ = 0;
  }
  storage.insert(storage.end(), chunk.begin(), chunk.end());
  buf.high_water_ = std::max(buf.high_water_, storage.size() - buf.read_);
}

SseBuffer::SseBuffer(SseBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      read_(std::exchange(other.read_, 0)),
      scan_(std::exchange(other.scan_, 0)),
      high_water_(std::exchange(other.high_water_, 0)),
      line_feeds_(other.line_feeds_),
      line_feed_count_(std::exchange(other.line_feed_count_, 0)) {
  other.storage_.clear();
}

SseBuffer& SseBuffer::operator=(SseBuffer&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    other.storage_.clear();
    read_ = std::exchange(other.read_, 0);
    scan_ = std::exchange(other.scan_, 0);
    high_water_ = std::exchange(other.high_water_, 0);
    line_feeds_ = other.line_feeds_;
    line_feed_count_ = std::exchange(other.line_feed_count_, 0);
  }
  return *this;
}

// Returns a prvalue built from the fields, so the event goes straight into the caller's slot.
SseNext SseBuffer::take_event(std::size_t at, std::size_t term_len) {
  const char* base = storage_.data() + read_;
  const std::size_t text_end = (at > 0 && base[at - 1] == '\r') ? at - 1 : at;
  const std::string_view raw(base, text_end);
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> data;
  const Fields fields{id, type, data};
  if (line_feed_count_ > kTrackedLineFeeds) {
    parse_text(fields, raw);
  } else {
    parse_lines(fields, KnownLines(raw, line_feeds_.data(), line_feeds_.data() + line_feed_count_));
  }

  read_ += at + term_len;
  scan_ = 0;
  line_feed_count_ = 0;
  const std::size_t remaining = storage_.size() - read_;
  if (high_water_ > kSseShrinkHighWater && remaining <= kSseShrinkRemaining) {
    std::vector<char> fresh(storage_.begin() + static_cast<std::ptrdiff_t>(read_), storage_.end());
    storage_.swap(fresh);
    read_ = 0;
    high_water_ = remaining;
  } else if (remaining == 0) {
    storage_.clear();
    read_ = 0;
  }
  return SseNext(std::in_place, std::in_place, std::move(id), std::move(type), std::move(data));
}

SseNext sse_event_next(SseBuffer& buf) {
  const char* base = buf.storage_.data() + buf.read_;
  const std::size_t n = buf.storage_.size() - buf.read_;

  // An event ends at LF LF or LF CR LF. A LF whose next bytes are not here yet stops the search,
  // and the next call resumes at it.
  std::size_t pos = buf.scan_;
  std::size_t at = kNoTerminator;
  std::size_t term_len = 0;
  while (pos < n) {
    const auto* lf = static_cast<const char*>(std::memchr(base + pos, '\n', n - pos));
    if (lf == nullptr) {
      pos = n;
      break;
    }
    const auto p = static_cast<std::size_t>(lf - base);
    if (p + 1 >= n) {
      pos = p;
      break;
    }
    if (base[p + 1] == '\n') {
      at = p;
      term_len = 2;
      break;
    }
    if (base[p + 1] == '\r') {
      if (p + 2 >= n) {
        pos = p;
        break;
      }
      if (base[p + 2] == '\n') {
        at = p;
        term_len = 3;
        break;
      }
    }
    if (buf.line_feed_count_ < SseBuffer::kTrackedLineFeeds) {
      buf.line_feeds_[buf.line_feed_count_] = p;
    }
    ++buf.line_feed_count_;
    pos = p + 1;
  }

  if (at == kNoTerminator) {
    buf.scan_ = pos;
    if (n > kSseMaxPending) return std::unexpected(SseOverflow{n});
    return std::optional<SseEvent>();
  }

  return buf.take_event(at, term_len);
}

}  // namespace tessary::sse
