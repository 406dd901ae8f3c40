/*
 * Ends one window's subscriptions across the kinds of stream, and builds and sends typed frames
 * for a page's channel. Cancelling looks up each registry by its type and adds up the counts, so
 * one call logs at most one line. Sending writes the whole frame as text first, then returns the
 * channel's own result unchanged.
 */
#include "sse/stream_registries.hpp"

#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "sse/tagged_frame.hpp"

namespace tessary::sse {
namespace {

// The type alone selects the managed state, which is why each kind of stream is a distinct struct.
// The lookup result is tested before it is dereferenced, since an application need not manage
// every kind.
template <typename Registry>
std::size_t cancel_in(const shell::App& app, std::string_view label) {
  const auto registry = app.state<Registry>();
  return registry ? stream_registry_cancel_window(*registry, label) : 0;
}

}  // namespace

void stream_registries_cancel_window(const shell::App& app, std::string_view label,
                                     std::string_view reason) {
  // One statement each: the operands of + have no fixed order of evaluation.
  std::size_t total = cancel_in<MeStreamRegistry>(app, label);
  total += cancel_in<WorkStreamRegistry>(app, label);
  total += cancel_in<ThreadStreamRegistry>(app, label);
  total += cancel_in<SpaceStreamRegistry>(app, label);
  total += cancel_in<ChatStreamRegistry>(app, label);
  total += cancel_in<ComputerStreamRegistry>(app, label);
  total += cancel_in<ComputerBrowserRegistry>(app, label);
  if (total != 0) {
    log::info(kSseLogTarget, "{} in {}: cancelled {} stream subscriptions", reason, label, total);
  }
}

std::string channel_frame_write(std::string_view type, const json::RawValue& data) {
  return tagged_frame_write("type", type, data.text());
}

std::expected<void, std::string> channel_frame_send(const shell::Channel& channel,
                                                    std::string_view type,
                                                    const json::RawValue& data) {
  return channel.send_json(channel_frame_write(type, data));
}

}  // namespace tessary::sse
