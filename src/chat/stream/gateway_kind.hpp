#pragma once

#include <optional>
#include <string_view>

#include "chat/stream/frame_kind.hpp"

namespace tessary::chat {

// The frame kind of a gateway kind name: exact, case-sensitive match against the 26 frame
// names written as the gateway writes them ("step-start", "step-finish") and the seven gateway
// aliases ("agent-text", "agent-thinking", "agent-tool-call", "agent-tool-result",
// "agent-finish", "routed", "queued"). Every other name, "hb" included, has none.
std::optional<FrameKind> gateway_kind_to_frame(std::string_view name);

}  // namespace tessary::chat
