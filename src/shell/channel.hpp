#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/payload.hpp"
#include "shell/webview.hpp"

namespace tessary::shell {

// A per-call stream from native code to one page. Copyable; messages of one channel arrive in
// the order they were sent. Sending fails once the page is gone: its web view was destroyed or
// it reloaded or navigated since the channel was made.
class Channel {
 public:
  Channel(Webview webview, std::uint64_t id);

  std::uint64_t id() const { return id_; }
  const Webview& webview() const { return webview_; }

  std::expected<void, std::string> send_json(std::string json_text) const;
  std::expected<void, std::string> send_bytes(Bytes bytes) const;

 private:
  std::expected<void, std::string> send(Payload message) const;

  Webview webview_;
  std::uint64_t id_;
  std::uint64_t page_id_;
};

// The argument prefix that names a channel of the calling page.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The channel named by a JSON value that is the string "__CHANNEL__:" followed by a decimal
// number (fitting 64 bits); none for any other value.
std::optional<Channel> parse_channel(std::string_view json_text_of_value, const Webview& webview);

}  // namespace tessary::shell
