#include "chat/stream/chat_stream_next_frame.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "chat/stream/chat_frame_read_map.hpp"
#include "chat/stream/chat_frame_read_tagged.hpp"
#include "chat/stream/chat_stream_routes.hpp"
#include "chat/stream/envelope.hpp"
#include "chat/stream/gateway_kind.hpp"
#include "chat/stream/payload_peek.hpp"
#include "chat/stream/plain_token.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary::chat {
namespace detail {
namespace {

constexpr std::string_view kLogTarget = "app_lib::chat::stream";
// The direct route is tried only below this many "[" and "{" bytes.
constexpr std::size_t kDirectMaxOpenings = 100;

void log_dropped(std::string_view gateway_kind) {
  log::debug(kLogTarget, "chat-stream: dropping unhandled gateway kind '{}'", gateway_kind);
}

bool is_request_id_kind(std::string_view heartbeat_kind) {
  return heartbeat_kind == "hb" || heartbeat_kind == "accepted";
}

const std::string* string_member(const json::Value& object, const char* key) {
  const auto& members = object.get_ref<const json::Value::object_t&>();
  const auto found = members.find(key);
  if (found == members.end() || !found->second.is_string()) return nullptr;
  return &found->second.get_ref<const json::Value::string_t&>();
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The high bit of exactly the bytes of `word` that equal `byte`.
constexpr std::uint64_t equal_bytes(std::uint64_t word, unsigned char byte) {
  const std::uint64_t diff = word ^ (kOnes * byte);
  return ~(((diff & kLows) + kLows) | diff | kLows);
}

// Has a high bit set when some byte of `word` equals `byte` (which bytes it flags is not
// exact, and the low bits are noise: only `& kHighs` of an OR of these means anything).
constexpr std::uint64_t any_byte(std::uint64_t word, unsigned char byte) {
  const std::uint64_t diff = word ^ (kOnes * byte);
  return (diff - kOnes) & ~diff;
}

std::uint64_t word_at(std::string_view text, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, text.data() + at, 8);
  return word;
}

// What one pass over an event's trimmed data tells the direct route.
struct DataScan {
  std::size_t openings = 0;  // "[" and "{" bytes
  bool backslash = false;
  // A backslash, "_" or "I" occurs: only then can a payload name a steering member (its keys
  // are written as they are unless escaped, and both names hold one of those letters).
  bool may_steer = false;
};

// Sixteen bytes at a time (eight without SSE2) and without branches: "[" and "{" differ only in
// bit 0x20, and no other byte becomes "{" when that bit is set.
DataScan scan_data(std::string_view text) {
  DataScan scan;
  std::uint64_t slashes = 0;
  std::uint64_t steering = 0;
  std::size_t at = 0;
#if defined(__SSE2__)
  {
    const __m128i kCase = _mm_set1_epi8(0x20);
    const __m128i kOpen = _mm_set1_epi8('{');
    const __m128i kSlash = _mm_set1_epi8('\\');
    const __m128i kUnderscore = _mm_set1_epi8('_');
    const __m128i kI = _mm_set1_epi8('I');
    // Each byte lane counts its openings for at most 255 blocks; then the lanes are summed.
    constexpr std::size_t kLaneBlocks = 255;
    __m128i slash_bytes = _mm_setzero_si128();
    __m128i steer_bytes = _mm_setzero_si128();
    while (at + 16 <= text.size()) {
      const std::size_t end = std::min(text.size() & ~std::size_t{15}, at + 16 * kLaneBlocks);
      __m128i lanes = _mm_setzero_si128();
      for (; at < end; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_or_si128(bytes, kCase), kOpen));
        slash_bytes = _mm_or_si128(slash_bytes, _mm_cmpeq_epi8(bytes, kSlash));
        steer_bytes = _mm_or_si128(steer_bytes, _mm_or_si128(_mm_cmpeq_epi8(bytes, kUnderscore),
                                                             _mm_cmpeq_epi8(bytes, kI)));
      }
      const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
      scan.openings += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                       static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
    slashes = _mm_movemask_epi8(slash_bytes) != 0 ? kHighs : 0;
    steering = _mm_movemask_epi8(steer_bytes) != 0 ? kHighs : 0;
  }
#endif
  // The per-byte counts add up in the eight lanes of a word for at most 255 words, then the lanes
  // are summed.
  constexpr std::uint64_t kCase = 0x2020202020202020ull;
  constexpr std::size_t kLaneWords = 255;
  while (at + 8 <= text.size()) {
    const std::size_t end = std::min(text.size() & ~std::size_t{7}, at + 8 * kLaneWords);
    std::uint64_t lanes = 0;
    for (; at < end; at += 8) {
      const std::uint64_t word = word_at(text, at);
      lanes += equal_bytes(word | kCase, '{') >> 7;
      slashes |= any_byte(word, '\\');
      steering |= any_byte(word, '_') | any_byte(word, 'I');
    }
    // Lanes of at most 255 summed in pairs, then in fours, then all.
    lanes = (lanes & 0x00FF00FF00FF00FFull) + ((lanes >> 8) & 0x00FF00FF00FF00FFull);
    scan.openings += static_cast<std::size_t>((lanes * 0x0001000100010001ull) >> 48);
  }
  for (; at < text.size(); ++at) {
    const char c = text[at];
    scan.openings += static_cast<std::size_t>((c == '[') | (c == '{'));
    slashes |= static_cast<std::uint64_t>(c == '\\') << 7;
    steering |= static_cast<std::uint64_t>((c == '_') | (c == 'I')) << 7;
  }
  scan.backslash = (slashes & kHighs) != 0;
  scan.may_steer = scan.backslash || (steering & kHighs) != 0;
  return scan;
}

bool eligible(std::string_view trimmed, const DataScan& scan) {
  if (scan.openings >= kDirectMaxOpenings) return false;
  if (!scan.backslash) return true;
  const std::size_t n = trimmed.size();
  for (std::size_t at = trimmed.find('\\'); at != std::string_view::npos;
       at = trimmed.find('\\', at + 1)) {
    if (at + 2 < n && trimmed[at + 1] == 'u' &&
        (trimmed[at + 2] == 'D' || trimmed[at + 2] == 'd')) {
      return false;
    }
  }
  return true;
}

// Whether a backslash is at `at`, or "_gateway_kind" starts there, or "requestId" has its "I"
// there.
bool steers_at(std::string_view payload, std::size_t at) {
  constexpr std::string_view kGatewayKind = "_gateway_kind";
  constexpr std::string_view kRequestId = "requestId";
  constexpr std::size_t kIAt = 7;  // "requestId"[7] == 'I'
  const char c = payload[at];
  if (c == '\\') return true;
  if (c == '_') return payload.substr(at, kGatewayKind.size()) == kGatewayKind;
  if (c == 'I') return at >= kIAt && payload.substr(at - kIAt, kRequestId.size()) == kRequestId;
  return false;
}

// Whether a payload that the envelope reading has checked may name either steering member.
// Without a backslash its keys are written as they are, so when neither name occurs in the
// text the peek can only be empty; searching is much cheaper than reading. One pass, eight
// bytes at a time: only the words holding a backslash, a "_" or an "I" are looked at byte by
// byte.
bool might_steer(std::string_view payload) {
  std::size_t at = 0;
  for (; at + 8 <= payload.size(); at += 8) {
    const std::uint64_t word = word_at(payload, at);
    if (((any_byte(word, '\\') | any_byte(word, '_') | any_byte(word, 'I')) & kHighs) == 0) {
      continue;
    }
    for (std::size_t i = at; i < at + 8; ++i) {
      if (steers_at(payload, i)) return true;
    }
  }
  for (; at < payload.size(); ++at) {
    if (steers_at(payload, at)) return true;
  }
  return false;
}

// Reads the payload as the frame of the envelope's kind as far as it is known when the payload
// is met, so that the payload's bytes are read once. The frame counts only when the kind that
// the whole envelope names turns out to be the same.
// The frame goes straight into the caller's slot (frames are large: no copy is moved around).
class FramePayloadReader final : public PayloadReader {
 public:
  explicit FramePayloadReader(std::optional<ChatFrame>& frame) : frame_(frame) {}

  bool read(json::Reader& reader, std::optional<std::string_view> kind) override {
    if (!kind || reader.text()[reader.offset()] != '{') return false;
    name_ = *kind;
    kind_ = gateway_kind_to_frame(*kind);
    if (!kind_) return false;
    return !chat_frame_read_data_into(*kind_, reader, frame_) && frame_.has_value();
  }

  // gateway_kind_to_frame(name), not looked up again when `name` is the very text whose kind
  // the payload was read for.
  std::optional<FrameKind> frame_kind(std::string_view name) const {
    if (name_ && name.data() == name_->data() && name.size() == name_->size()) return kind_;
    return gateway_kind_to_frame(name);
  }

  // Whether the slot holds the frame read for `kind`; else it is emptied.
  bool holds(FrameKind kind) {
    if (frame_ && kind_ == kind) return true;
    frame_.reset();
    return false;
  }

 private:
  std::optional<std::string_view> name_;
  std::optional<FrameKind> kind_;
  std::optional<ChatFrame>& frame_;
};

}  // namespace

bool direct_route_eligible(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '{') return false;
  return eligible(trimmed, scan_data(trimmed));
}

namespace {

// The direct route on data that `scan` describes and that is eligible.
DirectOutcome::Kind read_event_direct_into(std::string_view trimmed, const DataScan& scan,
                                           const std::optional<std::string>& id,
                                           ChatStreamCursor& cursor,
                                           std::optional<ChatFrame>& frame) {
  using Kind = DirectOutcome::Kind;
  frame.reset();
  const auto give_up = [&frame] {
    frame.reset();
    return Kind::kGiveUp;
  };
  FramePayloadReader payload_reader(frame);
  auto envelope = envelope_read(trimmed, payload_reader);
  if (!envelope) return give_up();
  const std::optional<std::string_view> payload = envelope->data.payload;
  if (payload && (payload->empty() || payload->front() != '{')) return give_up();
  PayloadPeek peek;
  if (payload && scan.may_steer && might_steer(*payload)) {
    auto read = payload_peek_read(*payload);
    if (!read) return give_up();
    peek = *read;
  }

  // With a payload present it is an object, so the peek's members are those of the tree route.
  const std::optional<std::string_view> heartbeat_kind =
      peek.gateway_kind ? peek.gateway_kind : envelope->kind;
  std::optional<std::string_view> request_id;
  if (heartbeat_kind && is_request_id_kind(*heartbeat_kind) && peek.request_id &&
      !peek.request_id->empty()) {
    request_id = peek.request_id;
  }
  const auto commit = [&] {
    if (id) cursor.last_event_id = *id;
    if (request_id) cursor.last_request_id = std::string(*request_id);
  };
  const auto skip = [&] {
    commit();
    frame.reset();
    return Kind::kSkip;
  };

  if (!envelope->kind) return skip();
  const std::string_view gateway_kind = peek.gateway_kind ? *peek.gateway_kind : *envelope->kind;
  const std::optional<FrameKind> kind = payload_reader.frame_kind(gateway_kind);
  if (!kind) {
    log_dropped(gateway_kind);
    return skip();
  }

  if (!payload_reader.holds(*kind)) {
    json::Reader reader(payload ? *payload : std::string_view("null"));
    if (chat_frame_read_data_into(*kind, reader, frame) || !frame || !reader.finish()) {
      return give_up();
    }
  }

  // The payload text is read unedited, so the tree route's payload rewrites apply here.
  if (gateway_kind == "agent-text") {
    if (auto* token = std::get_if<TokenFrame>(&frame->body)) token->gateway_kind = "agent-text";
  } else if (gateway_kind == "queued") {
    if (auto* accepted = std::get_if<AcceptedFrame>(&frame->body)) {
      accepted->request_id.reset();
      accepted->accepted_at.reset();
    }
  }
  commit();
  return Kind::kFrame;
}

// Makes a token frame of `text` where the frame is constructed, rather than one moved in.
struct TokenFrameOf {
  std::string& text;
  operator ChatFrame() const {
    return ChatFrame{
        ChatFrame::Body(std::in_place_type<TokenFrame>, std::move(text), std::nullopt)};
  }
};

// The plain token route, which the direct route tries first: the frame into `frame` and the
// cursor moved as the direct route moves it; false with neither touched.
bool read_plain_token_into(std::string_view trimmed, const std::optional<std::string>& id,
                           ChatStreamCursor& cursor, std::optional<ChatFrame>& frame) {
  std::string text;
  if (!plain_token_read(trimmed, text)) return false;
  frame.emplace(TokenFrameOf{text});
  if (id) cursor.last_event_id = *id;
  return true;
}

}  // namespace

DirectOutcome read_event_direct(std::string_view trimmed, const std::optional<std::string>& id,
                                ChatStreamCursor& cursor) {
  DirectOutcome outcome;
  if (read_plain_token_into(trimmed, id, cursor, outcome.frame)) {
    outcome.kind = DirectOutcome::Kind::kFrame;
    return outcome;
  }
  outcome.kind = read_event_direct_into(trimmed, scan_data(trimmed), id, cursor, outcome.frame);
  return outcome;
}

EventOutcome read_event_tree(std::string_view trimmed, const std::optional<std::string>& id,
                             ChatStreamCursor& cursor) {
  auto root = json::parse(trimmed);
  if (!root)
    return std::unexpected(ChatStreamError{ChatStreamError::Json{root.error().to_string()}});
  if (id) cursor.last_event_id = *id;
  if (!root->is_object()) return std::nullopt;
  auto& envelope = root->get_ref<json::Value::object_t&>();

  json::Value payload;
  if (const auto data = envelope.find("data"); data != envelope.end() && data->second.is_object()) {
    auto& members = data->second.get_ref<json::Value::object_t&>();
    if (const auto found = members.find("payload"); found != members.end()) {
      payload = std::move(found->second);
    }
  }
  const bool payload_is_object = payload.is_object();
  const std::string* payload_kind =
      payload_is_object ? string_member(payload, "_gateway_kind") : nullptr;
  const std::string* envelope_kind = string_member(*root, "kind");

  const std::string* heartbeat_kind = payload_kind != nullptr ? payload_kind : envelope_kind;
  if (heartbeat_kind != nullptr && is_request_id_kind(*heartbeat_kind) && payload_is_object) {
    if (const std::string* request_id = string_member(payload, "requestId");
        request_id != nullptr && !request_id->empty()) {
      cursor.last_request_id = *request_id;
    }
  }

  if (envelope_kind == nullptr) return std::nullopt;
  const std::string gateway_kind = payload_kind != nullptr ? *payload_kind : *envelope_kind;
  const std::optional<FrameKind> kind = gateway_kind_to_frame(gateway_kind);
  if (!kind) {
    log_dropped(gateway_kind);
    return std::nullopt;
  }

  if (payload_is_object) {
    auto& members = payload.get_ref<json::Value::object_t&>();
    if (gateway_kind == "agent-text") {
      members.insert_or_assign("gatewayKind", json::Value("agent-text"));
    } else if (gateway_kind == "queued") {
      members.erase("requestId");
      members.erase("acceptedAt");
    }
  }
  auto frame = chat_frame_read_map(*kind, std::move(payload));
  if (!frame)
    return std::unexpected(ChatStreamError{ChatStreamError::Json{std::move(frame.error())}});
  return std::move(*frame);
}

namespace {

// read_event() leaving its frame in `frame` (empty on a skip); the error when the event fails.
std::optional<ChatStreamError> read_event_into(const sse::SseEvent& event, ChatStreamCursor& cursor,
                                               ChatStreamRoute route,
                                               std::optional<ChatFrame>& frame) {
  frame.reset();
  if (!event.data) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*event.data);
  if (trimmed.empty()) return std::nullopt;
  if (route == ChatStreamRoute::kDirectFirst && trimmed.front() == '{') {
    if (read_plain_token_into(trimmed, event.id, cursor, frame)) return std::nullopt;
    const DataScan scan = scan_data(trimmed);
    if (eligible(trimmed, scan)) {
      const DirectOutcome::Kind direct =
          read_event_direct_into(trimmed, scan, event.id, cursor, frame);
      if (direct != DirectOutcome::Kind::kGiveUp) return std::nullopt;
    }
  }
  EventOutcome tree = read_event_tree(trimmed, event.id, cursor);
  if (!tree) return std::move(tree.error());
  if (*tree) frame.emplace(std::move(**tree));
  return std::nullopt;
}

}  // namespace

EventOutcome read_event(const sse::SseEvent& event, ChatStreamCursor& cursor,
                        ChatStreamRoute route) {
  EventOutcome outcome;
  if (auto error = read_event_into(event, cursor, route, *outcome)) {
    outcome = std::unexpected(std::move(*error));
  }
  return outcome;
}

// The frame is read straight into the caller's slot: frames are large, and a frame read is not
// moved from one holder to the next on its way out.
std::optional<ChatStreamError> chat_stream_next_frame_into(sse::SseBuffer& buffer,
                                                           ChatStreamCursor& cursor,
                                                           ChatStreamRoute route,
                                                           std::optional<ChatFrame>& frame) {
  for (;;) {
    sse::SseNext event = sse::sse_event_next(buffer);
    if (!event) {
      frame.reset();
      return ChatStreamError{event.error()};
    }
    if (!*event) {
      frame.reset();
      return std::nullopt;
    }
    if (auto error = read_event_into(**event, cursor, route, frame)) return error;
    if (frame) return std::nullopt;
  }
}

ChatStreamNext chat_stream_next_frame(sse::SseBuffer& buffer, ChatStreamCursor& cursor,
                                      ChatStreamRoute route) {
  ChatStreamNext next;
  if (auto error = chat_stream_next_frame_into(buffer, cursor, route, *next)) {
    next = std::unexpected(std::move(*error));
  }
  return next;
}

}  // namespace detail

ChatStreamNext chat_stream_next_frame(sse::SseBuffer& buffer, ChatStreamCursor& cursor) {
  return detail::chat_stream_next_frame(buffer, cursor, detail::ChatStreamRoute::kDirectFirst);
}

std::optional<ChatStreamError> chat_stream_next_frame_into(sse::SseBuffer& buffer,
                                                           ChatStreamCursor& cursor,
                                                           std::optional<ChatFrame>& frame) {
  return detail::chat_stream_next_frame_into(buffer, cursor, detail::ChatStreamRoute::kDirectFirst,
                                             frame);
}

}  // namespace tessary::chat
