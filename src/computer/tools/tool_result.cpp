/*
 * Builds the answers and failures of tools and reads the JSON arguments of a call. Each ToolError
 * factory sets the kind and the fields that belong to it and leaves the rest at their defaults, so
 * a reader must look at `kind` first. The argument readers find members through tool_arg_member,
 * which turns a wrong container or a missing key into a null pointer, and they report bad input as
 * values. Text and pointers they hand out borrow from the JSON passed in.
 */
#include "computer/tools/tool_result.hpp"

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/text/unicode.hpp"

namespace tessary::computer {

ToolError ToolError::refused(GateReason reason) {
  ToolError error;
  error.kind = ToolErrorKind::kRefused;
  error.reason = std::move(reason);
  return error;
}

ToolError ToolError::invalid(std::string sentence) {
  ToolError error;
  error.kind = ToolErrorKind::kInvalid;
  error.sentence = std::move(sentence);
  return error;
}

ToolError ToolError::helper_error(HelperError helper) {
  ToolError error;
  error.kind = ToolErrorKind::kHelperError;
  error.helper = std::move(helper);
  return error;
}

// The one kind that carries two parts: the helper's error and the condition that was being waited
// for.
ToolError ToolError::after_check(HelperError helper, WaitOptions condition) {
  ToolError error;
  error.kind = ToolErrorKind::kAfterCheck;
  error.helper = std::move(helper);
  error.condition = std::move(condition);
  return error;
}

ToolError ToolError::helper_failed(RunFailureKind kind) {
  ToolError error;
  error.kind = ToolErrorKind::kHelperFailed;
  error.failure = kind;
  return error;
}

std::string tool_json_text(const json::Value& value) {
  std::string out;
  json::write_value(out, value);
  return out;
}

json::Value tool_result_json(const json::Value& value) {
  // The value is written out as a string first, so the result holds JSON inside a JSON text and
  // its quotes are escaped when the whole is serialised.
  json::Value item = {{"type", "text"}, {"text", tool_json_text(value)}};
  return json::Value{{"content", json::Value::array({std::move(item)})}, {"isError", false}};
}

json::Value tool_error_text_result(std::string_view text) {
  json::Value item = {{"type", "text"}, {"text", std::string(text)}};
  return json::Value{{"content", json::Value::array({std::move(item)})}, {"isError", true}};
}

const json::Value* tool_arg_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  // The pointer refers into `object` and is good only while that value lives and is not changed.
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> tool_arg_whole(const json::Value* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Read as unsigned, because a number above the signed 64-bit maximum would not fit the signed
  // read below.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // An integer can also be stored as signed: 5 passes through to the cast, -1 gives none.
  const auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

namespace {

const auto member = tool_arg_member;

bool role_valid(std::string_view role) {
  // The empty test also makes role[0] below valid to read. Bytes and characters are the same count
  // here, since accepted roles are plain ASCII.
  if (role.empty() || role.size() > kWaitRoleMaxBytes) return false;
  // Digits and "_" are allowed only after the first place: "h1" passes, "1st" does not.
  if (role[0] < 'a' || role[0] > 'z') return false;
  for (char c : role) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string_view, ToolError> tool_arg_str(const json::Value& arguments,
                                                        std::string_view key) {
  if (auto text = tool_arg_opt_str(arguments, key)) return *text;
  // An absent key, an empty string and a value of another type all end in this one sentence.
  return std::unexpected(ToolError::invalid(fmt::format("`{}` is required.", key)));
}

std::optional<std::string_view> tool_arg_opt_str(const json::Value& arguments,
                                                 std::string_view key) {
  const json::Value* value = member(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // Bound by reference on purpose: the returned view points into this string, and a local copy
  // would leave it dangling. For the same reason `arguments` must outlive the result.
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return std::string_view(text);
}

std::expected<std::optional<WaitOptions>, ToolError> tool_wait_options(
    const json::Value& arguments) {
  // Arguments that are not an object mean success with no condition, not a failure.
  if (!arguments.is_object()) return std::nullopt;
  const json::Value* until = member(arguments, "until");
  const json::Value* until_gone = member(arguments, "until_gone");
  // An explicit null counts as absent, so {"until":null,"until_gone":{...}} is not taken for both.
  if (until != nullptr && until->is_null()) until = nullptr;
  if (until_gone != nullptr && until_gone->is_null()) until_gone = nullptr;
  if (until == nullptr && until_gone == nullptr) return std::nullopt;
  if (until != nullptr && until_gone != nullptr) {
    return std::unexpected(ToolError::invalid("Pass until or until_gone, not both."));
  }
  const bool gone = until_gone != nullptr;
  const std::string_view key = gone ? "until_gone" : "until";
  // Exactly one of the two pointers is set at this point, so the dereference holds.
  const json::Value& condition = gone ? *until_gone : *until;
  auto fail = [](std::string sentence) { return std::unexpected(ToolError::invalid(sentence)); };
  if (!condition.is_object()) {
    return fail(fmt::format("`{}` is an object: {{role, text, timeout_ms}}.", key));
  }
  WaitOptions options;
  options.gone = gone;
  for (std::string_view field : {std::string_view("role"), std::string_view("text")}) {
    const json::Value* value = member(condition, field);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return fail(fmt::format("`{}.{}` must be text.", key, field));
    const std::string& text = value->get_ref<const std::string&>();
    // An empty string is treated as not given; {"text":""} therefore ends at the "needs role, text
    // or both" check.
    if (text.empty()) continue;
    (field == "role" ? options.role : options.text) = text;
  }
  // The role's form is checked before the text, so a condition with both wrong reports the role.
  if (options.role && !role_valid(*options.role)) {
    return fail(fmt::format(
        "`{}.role` is a role like button, textfield or progressindicator: lower-case letters, "
        "digits and _, at most {}.",
        key, kWaitRoleMaxBytes));
  }
  if (!options.role && !options.text) {
    return fail(fmt::format("`{}` needs role, text or both.", key));
  }
  if (options.text) {
    // Counted in characters, unlike the role: exactly 500 pass, 501 are refused.
    if (text::utf8_count(*options.text) > kWaitTextMaxChars) {
      return fail(fmt::format("Keep `{}.text` under {} characters.", key, kWaitTextMaxChars));
    }
    if (text::has_control(*options.text)) {
      return fail(fmt::format("`{}.text` cannot hold control characters.", key));
    }
  }
  const json::Value* timeout = member(condition, "timeout_ms");
  // A bad timeout does not fail the call. 1.5, -1 and "5" keep the default of 10000, 250 is used
  // as given, and 60000 is cut to the cap of 12000.
  options.timeout_ms = kWaitTimeoutDefaultMs;
  if (timeout != nullptr && timeout->is_number_unsigned()) {
    options.timeout_ms = std::min(timeout->get<std::uint64_t>(), kWaitTimeoutCapMs);
  } else if (timeout != nullptr && timeout->is_number_integer() &&
             timeout->get<std::int64_t>() >= 0) {
    // The value is known to be at least 0 here, so the cast cannot wrap a negative number into a
    // huge timeout.
    options.timeout_ms =
        std::min(static_cast<std::uint64_t>(timeout->get<std::int64_t>()), kWaitTimeoutCapMs);
  }
  return options;
}

std::optional<std::vector<OutwardPhrase>> tool_look_outward(const json::Value& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const json::Value* look = member(arguments, "_look");
  // No "_look" gives none, while a "_look" without a usable "outward" array gives an empty list.
  // Callers can tell the two apart, so the returns must not be merged.
  if (look == nullptr) return std::nullopt;
  std::vector<OutwardPhrase> phrases;
  const json::Value* outward = member(*look, "outward");
  if (outward == nullptr || !outward->is_array()) return phrases;
  std::size_t counted = 0;
  for (const json::Value& item : *outward) {
    if (!item.is_string()) continue;
    // Stands after the string test and before the count, so items of other types are free, while a
    // string such as "!!" uses up one place even though it yields no phrase.
    if (counted == kOutwardItemLimit) break;
    ++counted;
    if (auto phrase = outward_phrase_make(item.get_ref<const std::string&>())) {
      phrases.push_back(std::move(*phrase));
    }
  }
  return phrases;
}

std::expected<void, ToolError> tool_size_check(std::size_t bytes, std::size_t limit,
                                               std::string_view sentence) {
  // Strictly greater, so a size equal to the limit passes.
  if (bytes > limit) return std::unexpected(ToolError::invalid(std::string(sentence)));
  return {};
}

}  // namespace tessary::computer
