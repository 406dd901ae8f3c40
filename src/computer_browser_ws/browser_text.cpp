/*
 * Filters the service's text messages and reads the connection's flags from those that pass. An
 * accepted message keeps its raw text for delivery beside the tree that browser_state_apply looks
 * into.
 */
#include "computer_browser_ws/browser_text.hpp"

#include <string>
#include <utility>

namespace tessary::computer_browser_ws {

using nlohmann::json;

std::optional<BrowserText> browser_text_accept(std::string_view text) {
  auto raw = tessary::json::RawValue::read(text);
  if (!raw || !raw->is_object()) return std::nullopt;
  json message = raw->tree();
  const auto t = message.find("t");
  if (t == message.end() || !t->is_string()) return std::nullopt;
  // Refers into `message`, so it must not be used after the move below.
  const std::string& kind = t->get_ref<const std::string&>();
  if (kind == "term_open" || kind == "term" || kind == "term_close" || kind == "term_front") {
    return std::nullopt;
  }
  return BrowserText{std::move(*raw), std::move(message)};
}

bool browser_state_apply(const json& message, bool has_gate, BrowserConnectionFlags& flags) {
  const auto t = message.find("t");
  if (t == message.end() || *t != "state") return false;
  const auto s = message.find("s");
  const bool has_s = s != message.end() && s->is_string();
  // Without a string "s" the closed flag stays as it was, whereas both permissions are worked out
  // anew from each state message.
  if (has_s) flags.remote_closed = *s == "closed";
  const auto drive = message.find("drive");
  const bool driving = drive != message.end() && drive->is_boolean() && drive->get<bool>();
  const bool takeover = has_s && *s == "takeover";
  const bool handoff = has_s && *s == "handoff";
  flags.permissions.input = driving && (takeover || (handoff && has_gate));
  flags.permissions.paste = driving && takeover;
  return true;
}

}  // namespace tessary::computer_browser_ws
