#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "chat/stream/chat_frame.hpp"

namespace tessary::chat::detail {

// Calls `visit(std::type_identity<Alternative>{})` for the alternative of ChatFrame::Body that
// `kind` selects and returns its result. The result is returned as `visit` makes it, never
// made empty first and assigned.
template <class Result, std::size_t I = 0, class Visit>
Result with_frame_type(FrameKind kind, Visit&& visit) {
  using Alternative = std::variant_alternative_t<I, ChatFrame::Body>;
  if (static_cast<std::size_t>(kind) == I) return visit(std::type_identity<Alternative>{});
  if constexpr (I + 1 == kFrameKindCount) {
    return Result{};  // no such kind
  } else {
    return with_frame_type<Result, I + 1>(kind, visit);
  }
}

// "struct variant ChatFrame::{Name}": what a kind's data must be.
inline std::string expected_variant(FrameKind kind) {
  std::string out = "struct variant ChatFrame::";
  out.append(frame_variant_name(kind));
  return out;
}

}  // namespace tessary::chat::detail
