/*
 * Turns three agent tools into command lines for the desktop helper: a tree snapshot, a search,
 * and a read of one element property. The first two follow one path: resolve the app, narrow by a
 * root ref or by surface and window, then hand the arguments to a shared runner that records the
 * answer in the snapshot ledger and limits its size. That ledger in the computer state links the
 * tools, since a ref given as root or to the property read is checked against what earlier calls
 * recorded. The property read takes its app from the ref and skips the shared runner.
 */
#include "computer/tools/reading_tools.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/element_ref.hpp"
#include "computer/tools/schema.hpp"
#include "computer/tools/window_check.hpp"

namespace tessary::computer {

namespace {

// Entries must be lower-case whole file names, because app_is_dense lower-cases the id's file name
// and compares for equality. The size must equal the number of entries: a larger one would leave
// empty entries, which match an id ending in a backslash.
constexpr std::array<std::string_view, 13> kDenseApps = {
    "excel.exe",    "winword.exe", "powerpnt.exe", "outlook.exe", "olk.exe",
    "chrome.exe",   "msedge.exe",  "firefox.exe",  "brave.exe",   "slack.exe",
    "ms-teams.exe", "code.exe",    "notion.exe"};

constexpr std::string_view kSnapshotNote =
    "This is a skeleton: this app is too dense for a full tree. Drill into a region with "
    "root=<ref>, or use find.";
constexpr std::string_view kSnapshotTooLarge =
    "That snapshot is too large to send. Call snapshot with skeleton: true for the outline, then "
    "call it again with root set to a ref from that outline to read one part, or use find. If a "
    "part is still too large, pick a ref deeper inside it.";
constexpr std::string_view kTooManyMatches =
    "Too many matches to send. Add role, a fuller name, exact: true, or root.";

std::unexpected<ToolError> invalid(std::string sentence) {
  return std::unexpected(ToolError::invalid(std::move(sentence)));
}

// The number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
  // characters. "é" is C3 A9: C3 counts, A9 does not, giving 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The surface option, or the refusal of a value outside the six surfaces.
std::expected<void, ToolError> surface_add(std::optional<std::string_view> surface,
                                           std::vector<std::string>& args) {
  if (!surface) return {};
  // The match is exact and case-sensitive, so "Menu" is refused although "menu" is a surface.
  if (std::find(kSurfaceNames.begin(), kSurfaceNames.end(), *surface) == kSurfaceNames.end()) {
    return invalid(fmt::format("`surface` {} is not supported.", *surface));
  }
  args.push_back(fmt::format("--surface={}", *surface));
  return {};
}

// Runs the command, records the answer for `app` and refuses it when its compact JSON, with
// the note when one is due, is longer than the limit (the snapshot stays recorded).
boost::asio::awaitable<ToolAnswer> reading_run(ToolCallContext& context, const ResolvedApp& app,
                                               std::vector<std::string> args, bool note,
                                               std::string_view too_large) {
  auto answer = co_await desktop_command_run(context, std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  snapshot_ledger_record(*context.state, *answer, app);
  // An answer that is not an object, such as the array [1], has no place for a named member and
  // goes out as it came. A note the helper put there itself is overwritten.
  if (note && answer->is_object()) (*answer)["note"] = std::string(kSnapshotNote);
  // Serialized after the note is added, so the note's bytes count towards the limit too.
  const std::string text = tool_json_text(*answer);
  if (auto sized = tool_size_check(text.size(), kReadingAnswerMaxBytes, too_large); !sized) {
    co_return std::unexpected(std::move(sized.error()));
  }
  co_return tool_result_json(*answer);
}

}  // namespace

bool app_is_dense(std::string_view app_id) {
  // Just the last path component counts: "C:\excel.exe\other.exe" is judged as "other.exe", and an
  // id without a backslash is judged whole.
  const std::size_t slash = app_id.rfind('\\');
  const std::string name =
      text::ascii_lower(slash == std::string_view::npos ? app_id : app_id.substr(slash + 1));
  return std::find(kDenseApps.begin(), kDenseApps.end(), name) != kDenseApps.end();
}

boost::asio::awaitable<ToolAnswer> snapshot_tool(ToolCallContext& context,
                                                 const json::Value& arguments) {
  auto app_arg = tool_arg_str(arguments, "app");
  if (!app_arg) co_return std::unexpected(std::move(app_arg.error()));
  auto app = co_await app_resolve(context, std::string(*app_arg));
  if (!app) co_return std::unexpected(std::move(app.error()));

  std::vector<std::string> args = {"snapshot"};
  bool note = false;
  // A root decides the command alone. With it, surface, window_id and skeleton are not even read,
  // so an unsupported surface passes unnoticed here and no note is added.
  if (const std::optional<std::string_view> root = tool_arg_opt_str(arguments, "root")) {
    // A ref recorded for another app is refused before a command carrying it is sent.
    if (auto owned = element_ref_owner_check(*context.state, *root, *app); !owned) {
      co_return std::unexpected(std::move(owned.error()));
    }
    args.push_back(fmt::format("--root={}", *root));
  } else {
    args.push_back("--app=" + app->name);
    const std::optional<std::string_view> surface = tool_arg_opt_str(arguments, "surface");
    if (auto added = surface_add(surface, args); !added) {
      co_return std::unexpected(std::move(added.error()));
    }
    if (const std::optional<std::string_view> window = tool_arg_opt_str(arguments, "window_id")) {
      auto option = co_await window_id_check(context, *app, std::string(*window));
      if (!option) co_return std::unexpected(std::move(option.error()));
      args.push_back(std::move(*option));
    }
    // A boolean is an explicit choice and wins over the default: false gives a dense app's full
    // tree, and true gives a skeleton without the note. A value of another type, such as "yes",
    // counts as absent.
    const json::Value* skeleton = tool_arg_member(arguments, "skeleton");
    if (skeleton != nullptr && skeleton->is_boolean()) {
      if (skeleton->get<bool>()) args.push_back("--skeleton");
    } else if ((!surface || *surface == "window") && app_is_dense(app->id)) {
      args.push_back("--skeleton");
      note = true;
    }
  }
  args.push_back("-i");
  args.push_back("--compact");
  args.push_back(std::string(kReadingTimeoutOption));
  co_return co_await reading_run(context, *app, std::move(args), note, kSnapshotTooLarge);
}

boost::asio::awaitable<ToolAnswer> find_tool(ToolCallContext& context,
                                             const json::Value& arguments) {
  auto app_arg = tool_arg_str(arguments, "app");
  if (!app_arg) co_return std::unexpected(std::move(app_arg.error()));
  auto app = co_await app_resolve(context, std::string(*app_arg));
  if (!app) co_return std::unexpected(std::move(app.error()));

  std::vector<std::string> args = {"find"};
  // Read before the branch because find refuses a surface next to a root, where snapshot ignores
  // it.
  const std::optional<std::string_view> surface = tool_arg_opt_str(arguments, "surface");
  if (const std::optional<std::string_view> root = tool_arg_opt_str(arguments, "root")) {
    if (surface) co_return invalid("Pass root or surface to find, not both.");
    if (auto owned = element_ref_owner_check(*context.state, *root, *app); !owned) {
      co_return std::unexpected(std::move(owned.error()));
    }
    args.push_back(fmt::format("--root={}", *root));
  } else {
    args.push_back("--app=" + app->name);
    if (auto added = surface_add(surface, args); !added) {
      co_return std::unexpected(std::move(added.error()));
    }
    if (const std::optional<std::string_view> window = tool_arg_opt_str(arguments, "window_id")) {
      auto option = co_await window_id_check(context, *app, std::string(*window));
      if (!option) co_return std::unexpected(std::move(option.error()));
      args.push_back(std::move(*option));
    }
  }
  // These checks come after the window check, so a search without role or name may already have
  // made the helper list windows.
  bool searched = false;
  for (std::string_view key : {std::string_view("role"), std::string_view("name")}) {
    const std::optional<std::string_view> value = tool_arg_opt_str(arguments, key);
    if (!value) continue;
    // Counts characters, not bytes: 500 times "é" is 1000 bytes and passes, while one more
    // character is refused.
    if (char_count(*value) > kFindTextMaxChars) {
      co_return invalid(fmt::format("Keep `{}` under {} characters.", key, kFindTextMaxChars));
    }
    args.push_back(fmt::format("--{}={}", key, *value));
    searched = true;
  }
  if (!searched)
    co_return invalid("find needs `role` or `name`. To read everything, use snapshot.");
  const json::Value* exact = tool_arg_member(arguments, "exact");
  if (exact != nullptr && exact->is_boolean() && exact->get<bool>()) args.push_back("--exact");
  args.push_back(std::string(kReadingTimeoutOption));
  co_return co_await reading_run(context, *app, std::move(args), false, kTooManyMatches);
}

boost::asio::awaitable<ToolAnswer> get_tool(ToolCallContext& context,
                                            const json::Value& arguments) {
  auto ref = tool_arg_str(arguments, "ref");
  if (!ref) co_return std::unexpected(std::move(ref.error()));
  auto property = tool_arg_str(arguments, "property");
  if (!property) co_return std::unexpected(std::move(property.error()));
  // Checked before the ref is resolved, so an unsupported property is reported even when the ref
  // is bad as well.
  if (std::find(kElementPropertyNames.begin(), kElementPropertyNames.end(), *property) ==
      kElementPropertyNames.end()) {
    co_return invalid(fmt::format("`property` {} is not supported.", *property));
  }
  const std::string ref_text(*ref);
  const std::string property_text(*property);
  auto app = co_await element_ref_resolve(context, ref_text);
  if (!app) co_return std::unexpected(std::move(app.error()));
  // By the usual command-line convention "--" ends the options, so the ref after it is taken as a
  // plain argument whatever it begins with.
  std::vector<std::string> args = {property_text == "enabled" ? "is" : "get",
                                   "--property=" + property_text, "--", ref_text};
  auto answer = co_await desktop_command_run(context, std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return tool_result_json(*answer);
}

}  // namespace tessary::computer
