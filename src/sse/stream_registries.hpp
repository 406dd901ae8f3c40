#pragma once

#include <string>
#include <string_view>

#include "base/json/raw_value.hpp"
#include "shell/app.hpp"
#include "shell/channel.hpp"
#include "sse/browser_registry.hpp"
#include "sse/stream_registry.hpp"

namespace tessary::sse {

// The seven kinds of live stream, each its own managed state.
struct MeStreamRegistry : StreamRegistry {};
struct WorkStreamRegistry : StreamRegistry {};
struct ThreadStreamRegistry : StreamRegistry {};
struct SpaceStreamRegistry : StreamRegistry {};
struct ChatStreamRegistry : StreamRegistry {};
struct ComputerStreamRegistry : StreamRegistry {};

inline constexpr std::string_view kSseLogTarget = "app_lib::sse";

// Cancels every subscription of window `label` in the seven registries the application manages
// (in the order me, work, thread, space, chat, computer, computer browser; one that is not
// managed counts 0), and logs "{reason} in {label}: cancelled {n} stream subscriptions" at Info
// when there was any. Reasons are "page load" and "window closed".
void stream_registries_cancel_window(const shell::App& app, std::string_view label,
                                     std::string_view reason);

// {"type": type, "data": data}, `data` as its text stands.
std::string channel_frame_write(std::string_view type, const json::RawValue& data);

// Sends channel_frame_write() as one JSON message down the page's channel; the error is the
// channel's (its page is gone).
std::expected<void, std::string> channel_frame_send(const shell::Channel& channel,
                                                    std::string_view type,
                                                    const json::RawValue& data);

}  // namespace tessary::sse
