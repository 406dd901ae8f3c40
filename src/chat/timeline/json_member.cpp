/*
 * Reads single members out of a parsed JSON tree without failing on an unexpected shape.
 * json_member does the lookup and the typed readers build on it, so a non-object, an absent member
 * and a member of the wrong type all come back as the same empty result.
 */
#include "chat/timeline/json_member.hpp"

namespace tessary::chat {

// The pointer leads into `object` itself, so it must not outlive that value or a change to it.
const json::Value* json_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const json::Value::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

std::string json_string_or_empty(const json::Value& object, std::string_view key) {
  std::optional<std::string> text = json_string(object, key);
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> json_string(const json::Value& object, std::string_view key) {
  const json::Value* member = json_member(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get_ref<const json::Value::string_t&>();
}

std::optional<std::string> json_nonempty_string(const json::Value& object, std::string_view key) {
  std::optional<std::string> text = json_string(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> json_unsigned_integer(const json::Value& object,
                                                   std::string_view key) {
  const json::Value* member = json_member(object, key);
  if (member == nullptr) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer()) {
    // A number held as signed still qualifies when it is not negative: 5 passes and -1 yields
    // nothing.
    const auto value = member->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

std::optional<bool> json_boolean(const json::Value& object, std::string_view key) {
  const json::Value* member = json_member(object, key);
  if (member == nullptr || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

}  // namespace tessary::chat
