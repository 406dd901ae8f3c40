#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the ssh-proxy mode tells the person: the outcome of a session, its line on standard error
// and its exit code.
namespace tessary::agent_ssh {

// How one proxy session ended.
struct ProxyOutcome {
  enum class Kind {
    kCleanEnd,  // the connection ended normally
    kClosed,    // the service closed with `code` and `text` as the reason, or refused the upgrade
    kFailed,    // the connection could not be made or broke down; `text` says why
  };
  Kind kind = Kind::kCleanEnd;
  std::uint16_t code = 0;
  std::string text{};

  static ProxyOutcome clean_end() { return {}; }
  static ProxyOutcome closed(std::uint16_t code, std::string reason) {
    return {Kind::kClosed, code, std::move(reason)};
  }
  static ProxyOutcome failed(std::string text) { return {Kind::kFailed, 0, std::move(text)}; }
  friend bool operator==(const ProxyOutcome&, const ProxyOutcome&) = default;
};

// The line for standard error (without its line feed; none for a clean end) and the exit code.
struct ProxyReport {
  std::optional<std::string> line;
  int exit_code = 0;
  friend bool operator==(const ProxyReport&, const ProxyReport&) = default;
};

ProxyReport proxy_outcome_report(const ProxyOutcome& outcome);

// Text from the service or the network made safe for a terminal: escape sequences, zero-width
// and bidirectional controls and other control characters dropped, runs of white space as one
// space (none at either end), cut once 300 characters are kept (301 when a space and a character
// arrive together at 299). Bytes that are not UTF-8 count as U+FFFD.
std::string sanitize_server_text(std::string_view text);

// Whether the reason, trimmed of Unicode white space, is `word` with ASCII letters compared
// without regard to case.
bool close_reason_is(std::string_view reason, std::string_view word);

}  // namespace tessary::agent_ssh
