/*
 * Builds a cursor label from the acting agent and the call's optional intent, and finishes only
 * once the overlay's show_label has completed.
 */
#include "computer/tools/intent.hpp"

#include "computer/cursor_label.hpp"

namespace tessary::computer {

boost::asio::awaitable<void> tool_intent_announce(OverlayRunner& overlay,
                                                  const std::optional<std::string>& agent_name,
                                                  const json::Value& arguments) {
  std::optional<std::string> intent;
  // Arguments that are no object, such as the array ["intent"], skip the lookup and leave the
  // agent alone in the label.
  if (arguments.is_object()) {
    auto found = arguments.find("intent");
    if (found != arguments.end() && found->is_string() && !found->get<std::string>().empty()) {
      intent = found->get<std::string>();
    }
  }
  std::string label = cursor_label_text(agent_name, intent);
  co_await overlay.show_label(std::move(label));
}

}  // namespace tessary::computer
