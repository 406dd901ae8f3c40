/*
 * Turns JSON element nodes into typed records and searches a node tree for the ones that meet a
 * wait condition. Both walks are depth first, take a node before its descendants and append to a
 * vector the caller owns, whose current size counts toward the limit. A member of an unexpected
 * type is treated as if it were absent. ref_node_of reads a single node, ref_nodes_collect applies
 * it down the tree, and wait_matches_collect prepares the search text before wait_walk begins.
 */
#include "computer/tools/element_node.hpp"

#include <algorithm>
#include <string_view>

#include "base/text/unicode.hpp"
#include "computer/runner.hpp"
#include "computer/tools/text_match.hpp"

namespace tessary::computer {
namespace {

// The pointer borrows from `node`, so it must not outlive that value. Null stands for a missing
// key and for a value of another type alike.
const std::string* string_member(const json::Value& node, std::string_view key) {
  auto found = node.find(key);
  return found != node.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

// Only the boolean true counts: {"redacted":1} and a plain string value both give false.
bool value_redacted(const json::Value& node) {
  auto value = node.find("value");
  if (value == node.end() || !value->is_object()) return false;
  auto redacted = value->find("redacted");
  return redacted != value->end() && redacted->is_boolean() && redacted->get<bool>();
}

// Walks the items of `node`'s array member `key` in order.
template <typename Visit>
void walk_member(const json::Value& node, std::string_view key, Visit&& visit) {
  auto items = node.find(key);
  if (items == node.end() || !items->is_array()) return;
  for (const json::Value& item : *items) visit(item);
}

// Both tests must hold, and an unset one holds for any node. `lowered_text` must already be lower
// case, since only the node's side is lowered here. An empty text is found in any string, so it
// passes a node with at least one string among the three members.
bool passes(const WaitOptions& condition, const std::optional<std::string>& lowered_text,
            const json::Value& node) {
  if (condition.role) {
    const std::string* role = string_member(node, "role");
    if (role == nullptr || !ascii_equal_folded(*role, *condition.role)) return false;
  }
  if (!lowered_text) return true;
  for (std::string_view key : {"name", "value", "description"}) {
    const std::string* text = string_member(node, key);
    if (text != nullptr && text::lowercase(*text).find(*lowered_text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void wait_walk(const WaitOptions& condition, const std::optional<std::string>& lowered_text,
               const json::Value& node, std::vector<json::Value>& matches) {
  if (matches.size() >= kWaitMatchLimit || !node.is_object()) return;
  if (passes(condition, lowered_text, node)) {
    // "children" is left out, so a matching container does not bring its subtree along. Null
    // members are dropped too.
    json::Value match = json::Value::object();
    for (std::string_view key : {"ref_id", "role", "name", "value"}) {
      auto found = node.find(key);
      if (found != node.end() && !found->is_null()) {
        match[std::string(key)] = json_strings_truncate(*found);
      }
    }
    matches.push_back(std::move(match));
  }
  // The walk goes on below a node that passed, so a matching parent and its matching child are
  // both reported, parent first.
  walk_member(node, "children", [&](const json::Value& child) {
    wait_walk(condition, lowered_text, child, matches);
  });
}

}  // namespace

std::optional<RefNode> ref_node_of(const json::Value& node) {
  if (!node.is_object()) return std::nullopt;
  const std::string* ref_id = string_member(node, "ref_id");
  if (ref_id == nullptr) return std::nullopt;
  RefNode out;
  out.ref_id = *ref_id;
  LookNode& look = out.node;
  if (const std::string* role = string_member(node, "role")) look.role = *role;
  // Trimming only decides whether a text is blank; a kept text retains its spaces, so " Pin "
  // stays " Pin ".
  for (std::string_view key : {"name", "value", "description"}) {
    const std::string* text = string_member(node, key);
    if (text != nullptr && !text::trim_white_space(*text).empty()) look.names.push_back(*text);
  }
  const std::string role = ascii_lowercase(look.role);
  // Any one of the three signs is enough. The role is searched as lowered text, so
  // "AXSecureTextField" and "PasswordBox" qualify without a redacted value.
  look.secure = value_redacted(node) || role.find("password") != std::string::npos ||
                role.find("secure") != std::string::npos;
  auto states = node.find("states");
  if (states != node.end()) {
    const std::vector<std::string> texts = states_collect(*states);
    look.popup = std::ranges::find(texts, "haspopup") != texts.end();
  }
  // The value is not consulted: it is what the field holds, not what the field is called.
  for (std::string_view key : {"name", "description"}) {
    const std::string* text = string_member(node, key);
    if (text != nullptr && one_time_code_name(*text)) {
      look.code = true;
      break;
    }
  }
  return out;
}

void ref_nodes_collect(const json::Value& node, std::vector<RefNode>& records) {
  if (records.size() >= kRefNodeLimit || !node.is_object()) return;
  // A node without a "ref_id" adds no record, but the walk still goes below it.
  if (auto record = ref_node_of(node)) records.push_back(std::move(*record));
  for (std::string_view key : {"children", "matches"}) {
    walk_member(node, key, [&](const json::Value& child) { ref_nodes_collect(child, records); });
  }
}

std::vector<std::string> states_collect(const json::Value& states) {
  std::vector<std::string> out;
  if (!states.is_array()) return out;
  for (const json::Value& item : states) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

void wait_matches_collect(const WaitOptions& condition, const json::Value& node,
                          std::vector<json::Value>& matches) {
  std::optional<std::string> lowered;
  // Lowered once for the whole walk. An unset text stays unset, which passes() reads as no text
  // test.
  if (condition.text) lowered = text::lowercase(*condition.text);
  wait_walk(condition, lowered, node, matches);
}

}  // namespace tessary::computer
