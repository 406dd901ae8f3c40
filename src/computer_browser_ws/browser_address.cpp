/*
 * Filters the gate and builds the socket address. The builder does not check the gate itself, so
 * callers pass it through browser_gate_keep first.
 */
#include "computer_browser_ws/browser_address.hpp"

#include "base/text/percent.hpp"

namespace tessary::computer_browser_ws {

std::optional<std::string> browser_gate_keep(std::optional<std::string> gate) {
  if (!gate || gate->empty() || gate->size() > 128 || !text::stream_id_is_valid(*gate)) {
    return std::nullopt;
  }
  return gate;
}

std::string browser_socket_address(std::string_view api_base, std::string_view agent_id,
                                   const std::optional<std::string>& gate, bool screen) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  std::string out;
  if (api_base.starts_with("https://")) {
    out = "wss://";
    api_base.remove_prefix(8);
  } else if (api_base.starts_with("http://")) {
    out = "ws://";
    api_base.remove_prefix(7);
  }
  out += api_base;
  out += "/v2/agents/";
  // Encoding keeps the id one path segment: "ag 1/x" becomes "ag%201%2Fx".
  out += text::url_path_segment_encode(agent_id);
  out += "/computer/browser/ws";
  if (gate) {
    out += "?gate=";
    out += text::url_path_segment_encode(*gate);
  } else if (screen) {
    out += "?screen=1";
  }
  return out;
}

}  // namespace tessary::computer_browser_ws
