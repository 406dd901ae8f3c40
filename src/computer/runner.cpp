/*
 * Builds the command line and environment for one run of the helper program, and turns the text
 * the helper printed into data, a structured error or a failure kind. run_outcome_from_output
 * checks the envelope first; for an error answer it goes on to helper_error_details, which bounds
 * each value with json_strings_truncate and then drops members until the digest fits its cap. The
 * functions share no mutable state and start no process, so they can be called in any order.
 */
#include "computer/runner.hpp"

#include <array>
#include <map>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace tessary::computer {
namespace {

constexpr std::size_t kStringKeep = 400;
constexpr std::size_t kArrayKeep = 12;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The member at `path` inside `value`, or none.
const json::Value* pointer_find(const json::Value& value,
                                std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (std::string_view step : path) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(step);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// A missing step, a non-object on the way and a value of another type all give the same empty
// result, so callers need one fallback for all three.
std::optional<std::string> string_at(const json::Value& value,
                                     std::initializer_list<std::string_view> path) {
  const json::Value* found = pointer_find(value, path);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Byte length of the first `count` scalar values of valid UTF-8, or none when it has fewer.
std::optional<std::size_t> scalar_prefix_length(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are skipped, so a cut falls on the first byte of a scalar and never
    // splits one. With 401 two-byte characters and a count of 400, `seen` reaches 400 at byte 800,
    // which is returned; with exactly 400 characters the loop ends and the result is none.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return i;
    ++seen;
  }
  return std::nullopt;
}

}  // namespace

bool agent_session_id_valid(std::string_view text) {
  if (text.empty() || text.size() > 64 || !ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

HelperCommand agent_desktop_command(const std::filesystem::path& home,
                                    const std::filesystem::path& helper,
                                    const std::optional<std::string>& session,
                                    std::span<const std::string> args,
                                    std::span<const std::string> inherited) {
  HelperCommand command;
  command.program = helper;
  // An invalid id is left out without an error, and the helper then runs with no session argument.
  if (session && agent_session_id_valid(*session)) command.args.push_back("--session=" + *session);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.working_folder = home;
  for (const std::string& entry : inherited) {
    // Covers AGENT_DESKTOP_SESSION and any home the program itself was given.
    if (std::string_view(entry).starts_with("AGENT_DESKTOP_")) continue;
    command.environment.push_back(entry);
  }
  // Inherited entries of this name were dropped by the loop, so the helper is given exactly one
  // value for it.
  command.environment.push_back("AGENT_DESKTOP_HOME=" + home.string());
  return command;
}

std::string_view run_failure_kind_name(RunFailureKind kind) {
  switch (kind) {
    case RunFailureKind::kMissing:
      return "missing";
    case RunFailureKind::kNotStarted:
      return "not_started";
    case RunFailureKind::kTimedOut:
      return "timed_out";
    case RunFailureKind::kUnreadable:
      break;
  }
  return "unreadable";
}

json::Value json_strings_truncate(const json::Value& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    auto keep = scalar_prefix_length(text, kStringKeep);
    if (!keep) return value;
    return json::Value(text.substr(0, *keep) + "\u2026");
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    std::size_t taken = 0;
    for (const json::Value& item : value) {
      // The count is compared before it is raised, so items 0 to 11 are copied and a thirteenth
      // ends the loop. Nothing in the result marks the loss.
      if (taken++ == kArrayKeep) break;
      out.push_back(json_strings_truncate(item));
    }
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, member] : value.items()) out[key] = json_strings_truncate(member);
    return out;
  }
  return value;
}

std::optional<std::string> helper_error_details(const json::Value& error) {
  // Both groups are flattened into one ordered map, so the text has sorted keys whatever order the
  // helper used.
  std::map<std::string, json::Value, std::less<>> digest;
  auto gather = [&](std::string_view member, std::initializer_list<std::string_view> keys) {
    const json::Value* group = pointer_find(error, {member});
    if (group == nullptr || !group->is_object()) return;
    for (std::string_view key : keys) {
      auto found = group->find(key);
      if (found != group->end() && !found->is_null()) {
        digest.insert_or_assign(std::string(key), json_strings_truncate(*found));
      }
    }
  };
  gather("details", {"kind", "cause", "checks", "post_state", "after_action"});
  gather("recovery", {"strategy", "requires_fresh_snapshot"});
  if (digest.empty()) return std::nullopt;
  auto write = [&digest] {
    std::string out;
    json::ObjectWriter object(out);
    for (const auto& [key, member] : digest) json::write_value(object.key(key), member);
    object.close();
    return out;
  };
  std::string text = write();
  constexpr std::array<std::string_view, 4> kShrinkOrder = {"post_state", "checks", "after_action",
                                                            "cause"};
  // The size is tested before each erase, so members go one at a time and only while the text is
  // over the cap. `kind` and the two recovery members are not in the list and are never dropped
  // singly.
  for (std::string_view key : kShrinkOrder) {
    if (text.size() <= kDetailsCap) return text;
    if (auto found = digest.find(key); found != digest.end()) {
      digest.erase(found);
      text = write();
    }
  }
  // This tests the text left by the last erase, which the loop no longer looks at.
  if (text.size() <= kDetailsCap) return text;
  return std::nullopt;
}

RunOutcome run_outcome_from_output(std::string_view output) {
  json::Reader reader(output, 0, json::ReadOptions{.max_depth = kAnswerDepth});
  auto envelope = reader.read_value();
  if (!envelope || !reader.finish() || !envelope->is_object()) return RunFailureKind::kUnreadable;
  auto ok = envelope->find("ok");
  if (ok == envelope->end() || !ok->is_boolean()) return RunFailureKind::kUnreadable;
  if (ok->get<bool>()) {
    auto data = envelope->find("data");
    return data == envelope->end() ? json::Value(nullptr) : *data;
  }
  auto error_member = envelope->find("error");
  if (error_member == envelope->end() || !error_member->is_object()) {
    return RunFailureKind::kUnreadable;
  }
  const json::Value& error = *error_member;
  auto code = string_at(error, {"code"});
  // The code is the one required member of an error; the others fall back to a default or stay
  // empty.
  if (!code) return RunFailureKind::kUnreadable;
  HelperError out;
  out.code = std::move(*code);
  out.message = string_at(error, {"message"}).value_or("");
  out.retry = string_at(error, {"disposition", "retry"}).value_or("unknown");
  out.delivery = string_at(error, {"disposition", "delivery"}).value_or("unknown");
  out.suggestion = string_at(error, {"suggestion"});
  out.details = helper_error_details(error);
  out.kind = string_at(error, {"details", "kind"});
  // This copies out.delivery, so it has to come after that field is filled. An absent and a null
  // after_action both leave the field empty.
  if (const json::Value* after = pointer_find(error, {"details", "after_action"});
      after != nullptr && !after->is_null()) {
    out.after_action_delivery = out.delivery;
  }
  return out;
}

}  // namespace tessary::computer
