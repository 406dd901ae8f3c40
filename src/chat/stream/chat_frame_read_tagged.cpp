/*
 * Reads chat frames from JSON text through a Reader that moves forward as values are taken. The
 * entry points all end in read_data_into, which picks the frame type for the kind and consumes one
 * value. Around that, chat_frame_read_tagged handles the envelope with its keys in either order,
 * and chat_frame_read_data checks that nothing follows the value. The Reader's position is the
 * state the helpers share: each one starts where the last one stopped, and the first error ends
 * the read.
 */
#include "chat/stream/chat_frame_read_tagged.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "chat/stream/frame_dispatch.hpp"
#include "chat/stream/frame_fields.hpp"
#include "chat/stream/text_read.hpp"

namespace tessary::chat {
namespace {

using json::Reader;
using json::ReadError;
using json::Value;
using json::ValueKind;
using FrameResult = std::expected<ChatFrame, ReadError>;

// The prefix has to bring the opening backquote, since only the closing one is added here:
// "missing field `" with ratio gives "missing field `ratio`".
std::string quoted_key_message(std::string_view prefix, std::string_view key) {
  std::string message(prefix);
  message.append(key);
  message.push_back('`');
  return message;
}

// The cache fields are flattened into the data object: every member is taken first, then the
// fields are picked out in text order, so type errors are reported after the closing brace.
FrameResult read_cache(Reader& reader) {
  struct Key {
    std::string_view name;
    std::size_t field;
  };
  // Both spellings map to one number, which also indexes seen and kMainKeys; the three tables must
  // keep the same order.
  static constexpr std::array<Key, 5> kKeys = {{{"readTokens", 0},
                                                {"read_tokens", 0},
                                                {"writeTokens", 1},
                                                {"write_tokens", 1},
                                                {"ratio", 2}}};
  static constexpr std::array<std::string_view, 3> kMainKeys = {"readTokens", "writeTokens",
                                                                "ratio"};
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  std::vector<std::pair<std::size_t, Value>> members;
  std::string scratch;
  for (;;) {
    auto key = reader.next_key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::optional<std::size_t> field;
    for (const Key& entry : kKeys) {
      if (entry.name == **key) field = entry.field;
    }
    // An unknown member still has to be consumed, or next_key would start in front of its value.
    if (!field) {
      if (auto skipped = reader.skip_value(); !skipped) {
        return std::unexpected(std::move(skipped.error()));
      }
      continue;
    }
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    members.emplace_back(*field, std::move(*value));
  }
  CacheFrame out;
  std::array<bool, 3> seen{};
  for (const auto& [field, value] : members) {
    // With readTokens and read_tokens both present, the second entry has field 0 again and finds
    // seen[0] set. The check comes before the conversion, so a duplicate is reported even if its
    // value has the wrong type.
    if (seen[field]) {
      return std::unexpected(
          reader.error_here(quoted_key_message("duplicate field `", kMainKeys[field])));
    }
    seen[field] = true;
    json::ValueStatus done;
    switch (field) {
      case 0:
        done = json::ValueReader<std::uint64_t>::from_value(value, out.read_tokens);
        break;
      case 1:
        done = json::ValueReader<std::uint64_t>::from_value(value, out.write_tokens);
        break;
      default:
        done = json::ValueReader<double>::from_value(value, out.ratio);
        break;
    }
    // The ValueReader message has no position; error_here adds the reader's current one.
    if (!done) return std::unexpected(reader.error_here(std::move(done.error())));
  }
  // Runs after the members so that a duplicate or a wrong type takes precedence; the first gap in
  // kMainKeys order is the one named.
  for (std::size_t field = 0; field < seen.size(); ++field) {
    if (!seen[field]) {
      return std::unexpected(
          reader.error_here(quoted_key_message("missing field `", kMainKeys[field])));
    }
  }
  return ChatFrame{out};
}

// Makes a frame holding a value-initialised T where the frame is constructed (no move).
template <class T>
struct EmptyFrame {
  // Passing an EmptyFrame to emplace runs this conversion, so the caller names just the type and
  // doesn't build a frame first.
  operator ChatFrame() const { return ChatFrame{ChatFrame::Body(std::in_place_type<T>)}; }
};

// Reads the data value at the reader as the data of `kind` into `frame`, empty on an error.
std::optional<ReadError> read_data_into(Reader& reader, FrameKind kind,
                                        std::optional<ChatFrame>& frame) {
  using Failure = std::optional<ReadError>;
  // Several error returns below come before any emplace; without this reset they would leave the
  // caller's old frame in place.
  frame.reset();
  return detail::with_frame_type<Failure>(kind, [&]<class T>(std::type_identity<T>) -> Failure {
    if constexpr (std::is_same_v<T, ArtifactRevisionFrame> || std::is_same_v<T, FileSavedFrame>) {
      auto value = reader.read_value();
      if (!value) return std::move(value.error());
      frame.emplace(ChatFrame{T{std::move(*value)}});
      return std::nullopt;
    } else {
      // Peeking leaves the value unread, so a wrong kind can be described by mismatch from the
      // value itself.
      auto value_kind = reader.peek();
      if (!value_kind) return std::move(value_kind.error());
      if (*value_kind != ValueKind::kObject) {
        return detail::mismatch(reader, *value_kind, detail::expected_variant(kind));
      }
      if constexpr (std::is_same_v<T, DoneFrame>) {
        // The members don't matter, but the reader must end up after the object for whoever reads
        // on.
        if (auto skipped = reader.skip_value(); !skipped) return std::move(skipped.error());
        frame.emplace(EmptyFrame<DoneFrame>{});
        return std::nullopt;
      } else if constexpr (std::is_same_v<T, CacheFrame>) {
        auto cache = read_cache(reader);
        if (!cache) return std::move(cache.error());
        frame.emplace(std::move(*cache));
        return std::nullopt;
      } else {
        // The alternative T must be in place before std::get asks for it; the fields are then
        // filled directly in the caller's frame.
        frame.emplace(EmptyFrame<T>{});
        if (auto done = json::ValueReader<T>::read(reader, std::get<T>(frame->body)); !done) {
          // A failed read may have filled some fields, and the caller is promised an empty frame
          // on an error.
          frame.reset();
          return std::move(done.error());
        }
        return std::nullopt;
      }
    }
  });
}

FrameResult read_data(Reader& reader, FrameKind kind) {
  std::optional<ChatFrame> frame;
  if (auto failure = read_data_into(reader, kind, frame))
    return std::unexpected(std::move(*failure));
  // Each success path of the lambda fills the frame, so no failure and no frame means that the
  // lambda wasn't run.
  if (!frame) return ChatFrame{};  // no such kind
  return std::move(*frame);
}

std::expected<FrameKind, ReadError> read_kind(Reader& reader) {
  auto value_kind = reader.peek();
  if (!value_kind) return std::unexpected(std::move(value_kind.error()));
  if (*value_kind != ValueKind::kString) {
    return std::unexpected(detail::mismatch(reader, *value_kind, "variant identifier"));
  }
  std::string scratch;
  auto name = reader.read_string(scratch);
  if (!name) return std::unexpected(std::move(name.error()));
  // An unknown name falls through to a message that lists the known ones in the order of their
  // enum values, from 0 to kFrameKindCount - 1.
  if (auto kind = frame_kind_from_name(*name)) return *kind;
  std::string message = "unknown variant `";
  message.append(*name);
  message.append("`, expected one of ");
  for (std::size_t i = 0; i < kFrameKindCount; ++i) {
    if (i > 0) message.append(", ");
    message.push_back('`');
    message.append(frame_kind_name(static_cast<FrameKind>(i)));
    message.push_back('`');
  }
  return std::unexpected(reader.error_here(std::move(message)));
}

}  // namespace

// Data that follows the kind is read in one go; data ahead of it is skipped first and read later.
// In {"data":{"text":"Hi"},"kind":"token"} the offset 8 is held, and the frame is built when
// "token" has been read. A wrong field in held data is therefore reported only after the kind is
// known.
std::expected<ChatFrame, ReadError> chat_frame_read_tagged(std::string_view text) {
  Reader reader(text);
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  std::optional<FrameKind> kind;
  // The data met before the kind is held as its offset and read once the kind is known.
  std::optional<std::size_t> held_data;
  std::optional<ChatFrame> frame;
  std::string scratch;
  for (;;) {
    auto key = reader.next_key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "kind") {
      if (kind) return std::unexpected(detail::duplicate_field(reader, "kind"));
      auto read = read_kind(reader);
      if (!read) return std::unexpected(std::move(read.error()));
      kind = *read;
      if (held_data) {
        // A second reader goes back over the data while the main one keeps its place after the
        // kind.
        Reader data_reader(text, *held_data);
        auto read_frame = read_data(data_reader, *kind);
        if (!read_frame) return std::unexpected(std::move(read_frame.error()));
        frame = std::move(*read_frame);
      }
    } else if (**key == "data") {
      // The first data may have been held or already read, so both marks are needed to notice a
      // second one.
      if (held_data || frame) return std::unexpected(detail::duplicate_field(reader, "data"));
      if (kind) {
        auto read_frame = read_data(reader, *kind);
        if (!read_frame) return std::unexpected(std::move(read_frame.error()));
        frame = std::move(*read_frame);
      } else {
        auto value_kind = reader.peek();
        if (!value_kind) return std::unexpected(std::move(value_kind.error()));
        // Taken before skip_value, which moves the reader past the data.
        held_data = reader.offset();
        if (auto skipped = reader.skip_value(); !skipped) {
          return std::unexpected(std::move(skipped.error()));
        }
      }
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return std::unexpected(std::move(skipped.error()));
    }
  }
  if (!kind) return std::unexpected(reader.error_here("missing field `kind`"));
  // Held data becomes a frame as soon as the kind is read, so with a kind and no frame there was
  // no data. This goes for done as well: its data may be {} but can't be left out.
  if (!frame) return std::unexpected(reader.error_here("missing field `data`"));
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return std::move(*frame);
}

std::expected<ChatFrame, ReadError> chat_frame_read_data_at(FrameKind kind, Reader& reader) {
  return read_data(reader, kind);
}

namespace detail {

std::optional<ReadError> chat_frame_read_data_into(FrameKind kind, Reader& reader,
                                                   std::optional<ChatFrame>& frame) {
  return read_data_into(reader, kind, frame);
}

}  // namespace detail

// Unlike chat_frame_read_data_at, this owns the whole text, so anything but white space after the
// value is refused, even if the frame itself was read without error.
std::expected<ChatFrame, ReadError> chat_frame_read_data(FrameKind kind, std::string_view data) {
  Reader reader(data);
  auto frame = read_data(reader, kind);
  if (!frame) return frame;
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return frame;
}

}  // namespace tessary::chat
