/*
 * Ties a channel id to the page its web view handle stood for when the Channel was made, and hands
 * each message to the core with both ids, so a later page cannot receive it.
 */
#include "shell/channel.hpp"

#include <charconv>
#include <utility>

#include "shell/app_core.hpp"
#include "shell/json_text.hpp"

namespace tessary::shell {

// page_id_ reads the member webview_ because the parameter has been moved from; webview_ must stay
// declared before page_id_.
Channel::Channel(Webview webview, std::uint64_t id)
    : webview_(std::move(webview)), id_(id), page_id_(webview_.page_id()) {}

std::expected<void, std::string> Channel::send_json(std::string json_text) const {
  return send(Payload::json(std::move(json_text)));
}

std::expected<void, std::string> Channel::send_bytes(Bytes bytes) const {
  return send(Payload::bytes(std::move(bytes)));
}

std::expected<void, std::string> Channel::send(Payload message) const {
  return webview_.core_->send_channel(*webview_.record_, page_id_, id_, std::move(message));
}

std::optional<Channel> parse_channel(std::string_view json_text_of_value, const Webview& webview) {
  std::optional<std::string> value = detail::json_string_value(json_text_of_value);
  if (!value || !value->starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(*value).substr(kChannelPrefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first non-digit: "1x" gives 1 with end before the x, and is refused.
  // Overflow shows up in error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return Channel(webview, id);
}

}  // namespace tessary::shell
