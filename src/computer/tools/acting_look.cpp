/*
 * Works out, before an action is sent, which approval cards it calls for. Each look gathers
 * verdicts on its target and hands them, with a key describing that target, to
 * approval_cards_prepare, whose result decides whether the tool goes on. act_look judges a node
 * stored from a snapshot, while focused_field_look reads the desktop anew, up to three times.
 */
#include "computer/tools/acting_look.hpp"

#include <string_view>

#include <fmt/format.h>

#include "computer/computer_state.hpp"
#include "computer/look/computer_desktop.hpp"
#include "computer/look/look_rules.hpp"
#include "computer/tools/gate.hpp"

namespace tessary::computer {

namespace {

bool look_wanted(const ToolCallContext& context,
                 const std::optional<std::vector<OutwardPhrase>>& phrases) {
  // An empty phrase list still counts as present. Callers dereference phrases once this has
  // returned true.
  return phrases && context.claim != nullptr &&
         (context.claim->attended || context.claim->approved);
}

// The node stored under `ref` in its snapshot's nodes.
std::optional<LookNode> stored_node(ComputerState& state, std::string_view ref) {
  if (!ref.starts_with('@')) return std::nullopt;
  // For "@s3:e12" this leaves "s3:e12", then "s3". A reference without a colon is kept whole,
  // since substr accepts npos. The lookup below uses the full reference, "@" included.
  std::string_view snapshot = ref.substr(1);
  snapshot = snapshot.substr(0, snapshot.find(':'));
  const auto ref_nodes = state.ref_nodes.lock();
  for (const SnapshotRefNodes& nodes : *ref_nodes) {
    if (nodes.snapshot_id != snapshot) continue;
    const auto found = nodes.nodes.find(std::string(ref));
    if (found == nodes.nodes.end()) return std::nullopt;
    // Returned as a copy, because the lock on the nodes ends with this function.
    return found->second.node;
  }
  return std::nullopt;
}

bool single_line_field(const LookResult& look) {
  if (look.kind != LookResult::Kind::kRead || look.nodes.empty()) return false;
  const LookNode& node = look.nodes.front();
  // A secret field never counts as single-line, so a plain Return in one does not lead to the
  // default button.
  if (is_secret_node(node)) return false;
  const std::string role = role_normalise(node.role);
  return role == "combobox" || role == "searchfield" || role == "textfield" ||
         node.subrole == "AXSearchField";
}

}  // namespace

std::optional<LookVerdict> look_outward_any(const std::vector<OutwardPhrase>& phrases,
                                            const LookResult& look) {
  // A look that could not be read gives the same empty result as one with no match.
  if (look.kind != LookResult::Kind::kRead) return std::nullopt;
  for (const LookNode& node : look.nodes) {
    const std::optional<PressKind> kind = node_press_kind(node);
    if (!kind) continue;
    for (const std::string& name : node.names) {
      if (outward_name_match(phrases, *kind, name)) {
        return look_verdict_of(LookVerdictKind::kOutward, node, name);
      }
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<void, ToolError>> act_look(
    ToolCallContext& context, const std::optional<std::vector<OutwardPhrase>>& phrases,
    LookAction action, std::string ref) {
  if (!look_wanted(context, phrases)) co_return std::expected<void, ToolError>{};
  const std::optional<LookNode> node = stored_node(*context.state, ref);
  // An unknown reference becomes an unavailable look and is still judged, instead of passing
  // without a verdict.
  const LookResult look = node ? LookResult::read({*node}) : LookResult::unavailable();
  std::vector<LookVerdict> verdicts;
  verdict_push(look_verdict(*phrases, action, look), verdicts);
  co_return approval_cards_prepare(context, verdicts,
                                   approval_target_key(context, fmt::format("Ref({})", ref)));
}

boost::asio::awaitable<std::expected<void, ToolError>> focused_field_look(
    ToolCallContext& context, const std::optional<std::vector<OutwardPhrase>>& phrases,
    LookTarget target, bool modified) {
  if (!look_wanted(context, phrases)) co_return std::expected<void, ToolError>{};
  auto desktop = computer_desktop(*context.state);
  const LookResult focused = co_await desktop->reader().read(LookTarget::focused(target.pid));
  std::vector<LookVerdict> verdicts;
  verdict_push(look_verdict(*phrases, LookAction::Return, focused), verdicts);
  std::optional<LookVerdict> second;
  const bool read_some = focused.kind == LookResult::Kind::kRead && !focused.nodes.empty();
  // With a modifier or in a single-line field, Return may press the default button, so that is
  // read first and nearby buttons only when it yields nothing. A plain Return in another text
  // input checks just the nearby buttons. A secret or unreadable field without a modifier gets no
  // second look.
  if (modified || single_line_field(focused)) {
    const LookResult button =
        co_await desktop->reader().read(LookTarget::default_button(target.pid));
    if (button.kind == LookResult::Kind::kRead && !button.nodes.empty()) {
      second = look_verdict(*phrases, LookAction::DefaultPress, button);
    } else {
      const LookResult near = co_await desktop->reader().read(LookTarget::send_near(target.pid));
      second = look_outward_any(*phrases, near);
    }
  } else if (read_some && is_text_input_role(focused.nodes.front().role) &&
             !is_secret_node(focused.nodes.front())) {
    const LookResult near = co_await desktop->reader().read(LookTarget::send_near(target.pid));
    second = look_outward_any(*phrases, near);
  }
  // Keeps one finding from giving two equal verdicts.
  if (second && !verdict_list_contains(*second, verdicts)) verdicts.push_back(std::move(*second));
  // For process 42 with a modifier this gives "Return(Some(42),true)", so plain and modified
  // presses have different descriptions.
  const std::string description = fmt::format(
      "Return({},{})", target.pid ? fmt::format("Some({})", *target.pid) : std::string("None"),
      modified ? "true" : "false");
  co_return approval_cards_prepare(context, verdicts, approval_target_key(context, description));
}

}  // namespace tessary::computer
