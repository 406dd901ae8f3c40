#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "chat/stream/chat_frame.hpp"

namespace tessary::chat::detail {

// Calls `visit(std::type_identity<Alternative>{})` for the alternative of ChatFrame::Body that
// `kind` selects and returns its result.
template <class Result, class Visit>
Result with_frame_type(FrameKind kind, Visit&& visit) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Result result{};
    (void)((static_cast<std::size_t>(kind) == I
                ? (result =
                       visit(std::type_identity<std::variant_alternative_t<I, ChatFrame::Body>>{}),
                   true)
                : false) ||
           ...);
    return result;
  }
  (std::make_index_sequence<kFrameKindCount>{});
}

// "struct variant ChatFrame::{Name}": what a kind's data must be.
inline std::string expected_variant(FrameKind kind) {
  std::string out = "struct variant ChatFrame::";
  out.append(frame_variant_name(kind));
  return out;
}

}  // namespace tessary::chat::detail
