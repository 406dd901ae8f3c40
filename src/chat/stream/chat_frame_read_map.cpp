/*
 * Turns a parsed JSON value into the frame struct for a given kind. The lambda runs with the type
 * that with_frame_type picks: two types keep the value whole, whatever its shape, while the others
 * need an object, and DoneFrame then ignores its members. The rest are filled by
 * json::ValueReader, whose message is passed on as it is.
 */
#include "chat/stream/chat_frame_read_map.hpp"

#include <type_traits>
#include <utility>

#include "base/json/record.hpp"
#include "base/json/what.hpp"
#include "chat/stream/frame_dispatch.hpp"
#include "chat/stream/frame_fields.hpp"

namespace tessary::chat {

std::expected<ChatFrame, std::string> chat_frame_read_map(FrameKind kind, json::Value data) {
  using Result = std::expected<ChatFrame, std::string>;
  return detail::with_frame_type<Result>(kind, [&]<class T>(std::type_identity<T>) -> Result {
    if constexpr (std::is_same_v<T, ArtifactRevisionFrame> || std::is_same_v<T, FileSavedFrame>) {
      return ChatFrame{T{std::move(data)}};
    } else {
      // Arrays are refused as well, so a frame's fields can't be given by position.
      if (!data.is_object()) {
        return std::unexpected(
            json::invalid_type(json::describe(data), detail::expected_variant(kind)));
      }
      if constexpr (std::is_same_v<T, DoneFrame>) {
        return ChatFrame{DoneFrame{}};
      } else {
        // The cache kind's flattened members, taken in the object's order, read exactly like
        // a record's.
        T out{};
        if (auto done = json::ValueReader<T>::from_value(data, out); !done) {
          return std::unexpected(std::move(done.error()));
        }
        return ChatFrame{std::move(out)};
      }
    }
  });
}

}  // namespace tessary::chat
