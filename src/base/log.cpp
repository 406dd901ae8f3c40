/*
 * Keeps one process-wide list of sinks and a filter, and turns the texts of each record into
 * single-line form before the sinks see them. The emit template asks enabled first, formats the
 * message only on a yes, then calls write. Sinks enter through add_sink and leave when their
 * SinkHandle is destroyed or assigned over. One lock guards the filter and the sink list, a second
 * is held while sinks run, and write releases the first before taking the second.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/text/utf8_sequence.hpp"

namespace tessary::log {
namespace {

struct Registry {
  std::shared_mutex mutex;
  Filter filter;
  // Replaced as a whole on change, so writers iterate a snapshot without holding the lock.
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks =
      std::make_shared<std::vector<std::shared_ptr<Sink>>>();
  // Serialises calls into sinks so each sink sees one record at a time.
  std::mutex write_mutex;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: logging may run during exit
  return *r;
}

// The prefix has to end at a whole name segment: for "tessary::net", the target
// "tessary::net::dns" leaves "::dns" and matches, while "tessary::network" leaves "work" and does
// not.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The length (2 to 4) and code point of the well-formed UTF-8 sequence at `p`, or 0 when the
// byte there does not start one.
std::size_t utf8_decode(const unsigned char* p, std::size_t left, char32_t& code) {
  const text::Utf8Sequence sequence = text::utf8_sequence_at(p, left);
  if (sequence.state != text::Utf8Sequence::State::kValid) return 0;
  code = sequence.code;
  return sequence.length;
}

// Characters that move or reorder what a reader of the line sees.
bool shown_escaped(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || code == 0x200E ||
         code == 0x200F || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

constexpr char kHex[] = "0123456789abcdef";

// True when safe_text would give `text` back unchanged.
bool safe_as_is(std::string_view text, std::size_t max_bytes) {
  // Input size equals output size for a text that needs no escapes, so this one comparison settles
  // the limit.
  if (text.size() > max_bytes) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) continue;
    if (p[i] < 0x80) return false;
    char32_t code = 0;
    const std::size_t length = utf8_decode(p + i, text.size() - i, code);
    if (length == 0 || shown_escaped(code)) return false;
    // The loop header adds the last step, so a three-byte character moves `i` by 2 here and by 1
    // there.
    i += length - 1;
  }
  return true;
}

// Edits a copy and swaps it in, because a write may be iterating the old list. Such a write can
// still call the sink after this returns; its snapshot keeps the sink alive.
void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*r.sinks);
  std::erase(*next, sink);
  r.sinks = std::move(next);
}

// The piece that shows the character at `p[0]` (of `left` bytes at most) in `piece`; returns the
// number of input bytes it stands for and sets `piece_size`.
std::size_t safe_piece(const unsigned char* p, std::size_t left, char (&piece)[12],
                       std::size_t& piece_size) {
  const unsigned char byte = p[0];
  piece_size = 0;
  if (byte >= 0x20 && byte < 0x7F) {
    piece[piece_size++] = static_cast<char>(byte);
    return 1;
  }
  if (byte == '\t' || byte == '\n' || byte == '\r') {
    piece[piece_size++] = '\\';
    piece[piece_size++] = byte == '\t' ? 't' : byte == '\n' ? 'n' : 'r';
    return 1;
  }
  char32_t code = 0;
  const std::size_t sequence = byte >= 0x80 ? utf8_decode(p, left, code) : 0;
  // Remaining control bytes and DEL arrive with 0, as does a byte that starts no valid sequence.
  // Consuming just one byte lets the next call resume right behind it; 0x1B becomes \x1b.
  if (sequence == 0) {
    piece[piece_size++] = '\\';
    piece[piece_size++] = 'x';
    piece[piece_size++] = kHex[byte >> 4];
    piece[piece_size++] = kHex[byte & 0xF];
    return 1;
  }
  if (shown_escaped(code)) {
    piece_size = static_cast<std::size_t>(
        std::snprintf(piece, sizeof piece, "\\u{%x}", static_cast<unsigned>(code)));
    return sequence;
  }
  std::memcpy(piece, p, sequence);
  piece_size = sequence;
  return sequence;
}

}  // namespace

void safe_text_append(std::string& out, std::string_view text, std::size_t max_bytes) {
  // Room kept for the longest cut note: " [cut " + 20 digits + " bytes]".
  constexpr std::size_t kNoteRoom = 33;
  max_bytes = std::max<std::size_t>(max_bytes, 64);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char piece[12];
  std::size_t piece_size = 0;
  std::size_t whole = 0;
  // The first pass only measures, and stops as soon as the total passes the limit.
  for (std::size_t i = 0; i < text.size() && whole <= max_bytes;) {
    i += safe_piece(p + i, text.size() - i, piece, piece_size);
    whole += piece_size;
  }
  // A text that fits may use the whole limit; otherwise the note's room is set aside first. At 64,
  // up to 31 bytes of text are kept, and 31 + 33 = 64. The minimum of 64 also keeps this
  // subtraction from wrapping.
  const std::size_t limit = whole <= max_bytes ? max_bytes : max_bytes - kNoteRoom;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = safe_piece(p + i, text.size() - i, piece, piece_size);
    // Checked before appending, so neither a character nor an escape is ever split.
    if (used + piece_size > limit) {
      out += " [cut ";
      out += std::to_string(text.size() - i);
      out += " bytes]";
      return;
    }
    out.append(piece, piece_size);
    used += piece_size;
    i += length;
  }
}

std::string safe_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  safe_text_append(out, text, max_bytes);
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "?";
}

SinkHandle& SinkHandle::operator=(SinkHandle&& other) noexcept {
  if (this != &other) {
    if (sink_) remove_sink(sink_);
    // Leaves `other` empty, so its destructor removes nothing.
    sink_ = std::move(other.sink_);
  }
  return *this;
}

SinkHandle::~SinkHandle() {
  if (sink_) remove_sink(sink_);
}

// `sink` must not be null, since write calls through every entry in the list.
SinkHandle add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  {
    std::unique_lock lock(r.mutex);
    auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*r.sinks);
    next->push_back(sink);
    r.sinks = std::move(next);
  }
  return SinkHandle(std::move(sink));
}

void set_filter(Filter filter) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  Level limit = r.filter.default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, prefix_level] : r.filter.targets) {
    // A strictly longer prefix is needed to replace a match, so of two equal prefixes the first
    // listed wins. `matched` lets a prefix of length 0 count as a match too.
    if (target_matches(target, prefix) && (!matched || prefix.size() > best)) {
      matched = true;
      best = prefix.size();
      limit = prefix_level;
    }
  }
  // Severe levels have the smaller numbers: under a limit of kInfo (3), kWarn (2) passes and
  // kDebug (4) does not.
  return level <= limit;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& r = registry();
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks;
  {
    // Copying the pointer is all that happens under this lock, so a slow sink does not hold up
    // enabled or add_sink.
    std::shared_lock lock(r.mutex);
    sinks = r.sinks;
  }
  if (sinks->empty()) return;
  std::string safe_target;
  std::string safe_message;
  if (!safe_as_is(target, kTargetMaxBytes)) {
    safe_text_append(safe_target, target, kTargetMaxBytes);
    // The view now points into `safe_target`, which is declared outside the branch so that it
    // outlives the record.
    target = safe_target;
  }
  if (!safe_as_is(message, kMessageMaxBytes)) {
    safe_text_append(safe_message, message, kMessageMaxBytes);
    message = safe_message;
  }
  const Record record{level, target, message, std::chrono::system_clock::now()};
  // This mutex is not recursive, so a sink must not log from inside its own write.
  std::lock_guard lock(r.write_mutex);
  for (const auto& sink : *sinks) sink->write(record);
}

}  // namespace tessary::log
