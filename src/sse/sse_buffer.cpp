#include "sse/sse_buffer.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "sse/text_lines.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bit i of `lf` is set when byte i of a block is a line feed, of `high` when it is not ASCII.
struct BlockMasks {
  std::uint32_t lf;
  std::uint32_t high;
};

constexpr std::size_t kBlock = 32;

BlockMasks block_masks(const char* p) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const auto mask = [](__m128i bytes) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(bytes));
  };
  const std::uint32_t lfs = mask(_mm_cmpeq_epi8(lo, lf)) | mask(_mm_cmpeq_epi8(hi, lf)) << 16;
  return {lfs, mask(lo) | mask(hi) << 16};
#else
  BlockMasks masks{0, 0};
  for (unsigned i = 0; i < kBlock; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    masks.lf |= static_cast<std::uint32_t>(b == '\n') << i;
    masks.high |= static_cast<std::uint32_t>(b >> 7) << i;
  }
  return masks;
#endif
}

// Where the fields of an event are collected. Kept apart rather than in one SseEvent: a whole
// event built empty up front is zeroed with a block store that costs more than moving the fields
// in at the end.
struct Fields {
  std::optional<std::string>& id;
  std::optional<std::string>& event;
  std::optional<std::string>& data;
  // Every byte of the event is ASCII, so no value needs a UTF-8 check.
  bool ascii;
};

// text::trim_white_space of a text that is all ASCII.
std::string_view trim_ascii(std::string_view value) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  return value;
}

// Copies `n` bytes with a few fixed-size moves where `n` is below 16, as the short values of ids
// and event names are: a call of memcpy costs more than such a copy.
void copy_bytes(char* out, const char* in, std::size_t n) {
  const auto move = [&]<std::size_t kWidth>(std::integral_constant<std::size_t, kWidth>) {
    char head[kWidth];
    char tail[kWidth];
    std::memcpy(head, in, kWidth);
    std::memcpy(tail, in + n - kWidth, kWidth);
    std::memcpy(out, head, kWidth);
    std::memcpy(out + n - kWidth, tail, kWidth);
  };
  if (n >= 16) {
    std::memcpy(out, in, n);
  } else if (n >= 8) {
    move(std::integral_constant<std::size_t, 8>{});
  } else if (n >= 4) {
    move(std::integral_constant<std::size_t, 4>{});
  } else if (n > 0) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
}

// The size handed to the operation is not used: when the string grows, this library passes its
// new capacity there, not the size asked for.
void emplace_copy(std::optional<std::string>& field, std::string_view value) {
  field.emplace().resize_and_overwrite(value.size(), [value](char* out, std::size_t) {
    copy_bytes(out, value.data(), value.size());
    return value.size();
  });
}

void assign_trimmed(std::optional<std::string>& field, std::string_view value, bool ascii) {
  if (ascii) {
    emplace_copy(field, trim_ascii(value));
  } else if (is_utf8(value)) {
    field.emplace(text::trim_white_space(value));
  } else {
    field.emplace(text::trim_white_space(text::utf8_lossy(value)));
  }
}

void append_data(std::optional<std::string>& data, std::string_view value, bool ascii) {
  if (!data) {
    if (ascii || is_utf8(value)) {
      data.emplace(value);
    } else {
      data.emplace(text::utf8_lossy(value));
    }
    return;
  }
  data->push_back('\n');
  if (ascii || is_utf8(value)) {
    data->append(value);
  } else {
    data->append(text::utf8_lossy(value));
  }
}

// Collects the fields (empty so far) from the raw lines of an event's text, which `next_line`
// yields as text_lines_next does.
template <typename NextLine>
void parse_lines(const Fields& event, NextLine&& next_line) {
  while (const std::optional<std::string_view> next = next_line()) {
    const std::string_view line = *next;
    if (line.size() < 3) continue;
    switch (line[0]) {
      case 'i':
        if (line[1] == 'd' && line[2] == ':') assign_trimmed(event.id, line.substr(3), event.ascii);
        break;
      case 'e':
        if (line.starts_with("event:")) assign_trimmed(event.event, line.substr(6), event.ascii);
        break;
      case 'd':
        if (line.starts_with("data:")) {
          std::string_view rest = line.substr(5);
          if (rest.starts_with(' ')) rest.remove_prefix(1);
          append_data(event.data, rest, event.ascii);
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
  // Growing to what this chunk needs and no more would grow the storage again by a few bytes for
  // each chunk whose unfinished event is longer than any before it.
  if (const std::size_t needed = storage.size() + chunk.size(); needed > storage.capacity()) {
    storage.reserve(std::max(needed, 2 * storage.capacity()));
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
      line_feed_count_(std::exchange(other.line_feed_count_, 0)),
      non_ascii_(std::exchange(other.non_ascii_, false)) {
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
    non_ascii_ = std::exchange(other.non_ascii_, false);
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
  const Fields fields{id, type, data, !non_ascii_};
  if (line_feed_count_ > kTrackedLineFeeds) {
    parse_text(fields, raw);
  } else {
    parse_lines(fields, KnownLines(raw, line_feeds_.data(), line_feeds_.data() + line_feed_count_));
  }

  read_ += at + term_len;
  scan_ = 0;
  line_feed_count_ = 0;
  non_ascii_ = false;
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

std::size_t SseBuffer::find_terminator(std::size_t& term_len) {
  const char* const base = storage_.data() + read_;
  const std::size_t n = storage_.size() - read_;
  // Kept in locals while the search runs: stores of line feeds could alias members.
  std::size_t count = line_feed_count_;
  std::uint32_t high = 0;  // the high bits of the bytes passed over, ORed
  std::size_t found = kNoTerminator;
  // Whether the search stops at the line feed at `p`: the event ends there, or its next bytes
  // are not here yet (the next search resumes at it). Otherwise it is kept as a line's end.
  const auto stops_at = [&](std::size_t p) {
    if (p + 1 >= n) return true;
    const char next = base[p + 1];
    if (next == '\n') {
      found = p;
      term_len = 2;
      return true;
    }
    if (next == '\r') {
      if (p + 2 >= n) return true;
      if (base[p + 2] == '\n') {
        found = p;
        term_len = 3;
        return true;
      }
    }
    if (count < kTrackedLineFeeds) line_feeds_[count] = p;
    ++count;
    return false;
  };

  // Where the search stops: at the line feed where it stops, or at the end.
  const auto search = [&] {
    std::size_t pos = scan_;
    for (; n - pos >= kBlock; pos += kBlock) {
      const BlockMasks masks = block_masks(base + pos);
      for (std::uint32_t lf = masks.lf; lf != 0; lf &= lf - 1) {
        const auto bit = static_cast<unsigned>(std::countr_zero(lf));
        if (stops_at(pos + bit)) {
          high |= masks.high & ((std::uint32_t{1} << bit) - 1);
          return pos + bit;
        }
      }
      high |= masks.high;
    }
    for (; pos < n; ++pos) {
      const char c = base[pos];
      if (c == '\n' && stops_at(pos)) return pos;
      high |= static_cast<unsigned char>(c) >> 7;
    }
    return n;
  };
  scan_ = search();
  line_feed_count_ = count;
  non_ascii_ = non_ascii_ || high != 0;
  return found;
}

SseNext sse_event_next(SseBuffer& buf) {
  const std::size_t n = buf.storage_.size() - buf.read_;
  std::size_t term_len = 0;
  const std::size_t at = buf.find_terminator(term_len);
  if (at == kNoTerminator) {
    if (n > kSseMaxPending) return std::unexpected(SseOverflow{n});
    return std::optional<SseEvent>();
  }
  return buf.take_event(at, term_len);
}

}  // namespace tessary::sse
