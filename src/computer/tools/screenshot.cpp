/*
 * Turns one tool call into a picture with a short JSON text, either of a whole display or of a
 * single window of a named app. The display path lists the windows, gates the app in front, picks
 * a display and looks for password managers on it, and only then asks the helper for the capture,
 * which it re-encodes here. The window path resolves the app and passes the helper's picture on as
 * it came. Both paths end by recording a ScreenFrame for the calling agent, which ties the
 * picture's pixel size to the bounds it shows.
 */
#include "computer/tools/screenshot.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/text/ascii.hpp"
#include "computer/app_verdict.hpp"
#include "computer/screen/screenshot_encode.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/frames.hpp"
#include "computer/tools/window_check.hpp"

namespace tessary::computer {
namespace {

bool is_true(const json::Value& object, std::string_view key) {
  const json::Value* v = tool_arg_member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Not the opposite of is_true: a missing or non-boolean member makes both return false. A window
// row without "visible" therefore still counts as shown, and one without "minimized" as not
// minimized.
bool is_false(const json::Value& object, std::string_view key) {
  const json::Value* v = tool_arg_member(object, key);
  return v != nullptr && v->is_boolean() && !v->get<bool>();
}

bool on_password_list(bool windows, std::string_view id) {
  if (windows) return app_name_in_list(true, kWindowsPasswordApps, id);
  return app_name_in_list(false, kBundlePasswordApps, id);
}

std::string window_app_name(const json::Value& window) {
  const json::Value* name = tool_arg_member(window, "app_name");
  return name != nullptr && name->is_string() ? name->get<std::string>()
                                              : std::string("The app in front");
}

// The comparisons are strict, so rectangles that only share an edge do not overlap. With a display
// at x 0 and width 1920, a window starting at x 1920 is off it, and one starting at 1919 is on it
// if their heights also meet.
bool overlaps(const ScreenRect& a, const ScreenRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

boost::asio::awaitable<std::expected<json::Value, ToolError>> list_windows_run(
    ToolCallContext& context) {
  std::vector<std::string> args = {"list-windows"};
  auto answer = co_await desktop_command_run(context, std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Checked here because screenshot_tool loops over the rows without testing the shape again.
  if (!answer->is_array()) {
    co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  }
  co_return std::move(*answer);
}

boost::asio::awaitable<std::expected<RunningApp, ToolError>> front_window_app(
    ToolCallContext& context, const json::Value& window, std::uint64_t pid) {
  auto apps = co_await list_apps_run(context);
  if (!apps) co_return std::unexpected(std::move(apps.error()));
  // The list is local to this call, so the matching entry can be moved out instead of copied.
  for (auto& app : *apps) {
    if (app.pid == pid) co_return std::move(app);
  }
  // The missing identity matters to the caller: screenshot_tool refuses an app in front that has
  // none, and uses this name in the refusal.
  co_return RunningApp{window_app_name(window), std::nullopt, pid};
}

boost::asio::awaitable<std::expected<std::optional<FrontWindow>, ToolError>> front_window_get(
    ToolCallContext& context, const json::Value& windows) {
  const json::Value* focused = nullptr;
  int count = 0;
  if (windows.is_array()) {
    for (const auto& w : windows) {
      if (w.is_object() && is_true(w, "is_focused")) {
        // Keeps a pointer into `windows`, which the caller must keep alive across the awaits
        // below. Counting goes on after the first match so that a second focused window is
        // noticed.
        if (count++ == 0) focused = &w;
      }
    }
  }
  // An empty optional is a success, distinct from the errors below: screenshot_tool then skips the
  // front app's gate and falls back to the primary display.
  if (count == 0) co_return std::optional<FrontWindow>{};
  // The first match is not taken as a guess, because the caller's gate and its choice of display
  // both depend on which app is in front.
  if (count > 1) {
    co_return std::unexpected(
        ToolError::invalid("This device cannot tell which window is in front right now. Try "
                           "again in a moment."));
  }
  auto pid = json_pid(*focused);
  if (!pid) co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  auto app = co_await front_window_app(context, *focused, *pid);
  if (!app) co_return std::unexpected(std::move(app.error()));
  co_return std::optional<FrontWindow>(FrontWindow{*focused, std::move(*app)});
}

boost::asio::awaitable<ToolAnswer> screenshot_tool(ToolCallContext& context) {
  ComputerState& state = *context.state;
  auto windows = co_await list_windows_run(context);
  if (!windows) co_return std::unexpected(std::move(windows.error()));
  auto front = co_await front_window_get(context, *windows);
  if (!front) co_return std::unexpected(std::move(front.error()));

  // Stays null in the answer when no window is in front, when the front app is this program
  // itself, or when the verdict on the app is negative.
  json::Value front_id = nullptr;
  if (*front) {
    const RunningApp& app = (*front)->app;
    // Needs both paths to be known; if either is missing, the app is treated as foreign and goes
    // through the checks below. ASCII case is ignored in the comparison.
    const bool own =
        app.identity && state.own_exe && text::ascii_iequal(app.identity->path, *state.own_exe);
    if (!own) {
      // Comes first because the password list and the verdict both read the identity.
      if (!app.identity) {
        co_return std::unexpected(
            ToolError::refused(GateReason::with_text(GateKind::kUnidentified, app.name)));
      }
      if (on_password_list(context.windows, app.identity->id)) {
        co_return std::unexpected(
            ToolError::refused(GateReason::with_text(GateKind::kProtected, app.name)));
      }
      std::optional<VerdictIdentity> identity =
          VerdictIdentity{app.identity->id, app.identity->path};
      // Unlike the two refusals above, a negative verdict does not stop the picture. It only keeps
      // the app's id out of "front".
      auto verdict = computer_app_verdict(context.windows, tool_permission(context), identity,
                                          app.name, state.own_exe);
      if (verdict) front_id = app.identity->id;
    }
  }

  std::vector<std::string> list_args = {"list-displays"};
  auto listed = co_await desktop_command_run(context, std::move(list_args));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  auto rows = display_rows_read(*listed);
  if (rows.empty())
    co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  const DisplayRow* display = nullptr;
  if (*front) {
    if (auto b = window_bounds_read((*front)->window)) {
      // The window's centre decides which display it belongs to when it spans two. A window at x
      // 1800 and 400 wide has its centre at x 2000, so it goes to a display starting at x 1920
      // even though its left edge lies on the one before.
      double cx = b->x + b->width * 0.5;
      double cy = b->y + b->height * 0.5;
      for (const auto& row : rows) {
        if (row.bounds.holds(cx, cy)) {
          display = &row;
          break;
        }
      }
    }
  }
  // Reached without a front window, without readable bounds, or with a centre outside the listed
  // displays. The primary display is next in line, then the first row, which exists because empty
  // rows were turned away above.
  if (display == nullptr) {
    for (const auto& row : rows) {
      if (row.is_primary) {
        display = &row;
        break;
      }
    }
  }
  if (display == nullptr) display = &rows.front();

  // A password manager showing a window on that display keeps the picture from being taken.
  auto apps = co_await list_apps_run(context);
  if (!apps) co_return std::unexpected(std::move(apps.error()));
  std::set<std::uint64_t> seen;
  for (const auto& w : *windows) {
    if (!w.is_object() || is_true(w, "minimized") || is_false(w, "visible")) continue;
    // Only a window known to lie elsewhere is skipped. One whose bounds cannot be read is treated
    // as being on the display.
    if (auto b = window_bounds_read(w); b && !overlaps(*b, display->bounds)) continue;
    auto pid = json_pid(w);
    // The pid is marked as seen only after the overlap test. Marking it earlier would let a
    // process's window on another display hide its later window on this one.
    if (!pid || !seen.insert(*pid).second) continue;
    if (context.identity == nullptr || *pid > static_cast<std::uint64_t>(INT64_MAX)) continue;
    auto identity = context.identity->process_image_path(static_cast<std::int64_t>(*pid));
    if (!identity || !on_password_list(context.windows, identity->id)) continue;
    std::string name;
    for (const auto& app : *apps) {
      if (app.pid == *pid) {
        name = app.name;
        break;
      }
    }
    // The process list gives the preferred name; the window's own "app_name" comes next, and the
    // identity's id is the last resort, so the refusal can still name something.
    if (name.empty()) {
      const json::Value* app_name = tool_arg_member(w, "app_name");
      name = app_name != nullptr && app_name->is_string() ? app_name->get<std::string>()
                                                          : identity->id;
    }
    co_return std::unexpected(
        ToolError::refused(GateReason::with_text(GateKind::kProtected, name)));
  }

  std::vector<std::string> shot_args = {"screenshot", fmt::format("--screen={}", display->index)};
  auto shot = co_await desktop_command_run(context, std::move(shot_args));
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  const json::Value* data = tool_arg_member(*shot, "data");
  if (data == nullptr || !data->is_string()) {
    co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  }
  // The closure owns its copy of the capture, so the blocking work does not depend on `shot`.
  auto encode = [capture = data->get<std::string>()] { return screenshot_encode(capture); };
  // Two layers keep the outcomes apart: an empty optional means the work did not finish, for
  // instance because it threw, while an error inside it comes from the encoder, where kTooLarge
  // gets its own sentence.
  std::optional<std::expected<EncodedPicture, ScreenshotEncodeError>> encoded;
  try {
    encoded = co_await computer_run_blocking(*context.state, std::move(encode));
  } catch (...) {
    encoded.reset();
  }
  if (!encoded) co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  if (!*encoded) {
    if (encoded->error() == ScreenshotEncodeError::kTooLarge) {
      co_return std::unexpected(ToolError::invalid("That display is too large to send."));
    }
    co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  }
  EncodedPicture& picture = **encoded;
  // The frame pairs the display's bounds with the encoded picture's size, as the two can differ. A
  // call without an agent id has nobody to record it for.
  if (!context.agent_id.empty()) {
    ScreenFrame frame;
    frame.agent = context.agent_id;
    frame.id = display->id;
    frame.x = display->bounds.x;
    frame.y = display->bounds.y;
    frame.width = display->bounds.width;
    frame.height = display->bounds.height;
    frame.picture_width = picture.width;
    frame.picture_height = picture.height;
    frame.whole_screen = true;
    frames_record(state, std::move(frame));
  }
  json::Value text = {
      {"front", front_id}, {"height", picture.height}, {"screen", true}, {"width", picture.width}};
  json::Value content = json::Value::array();
  // The base64 text is moved out here, so `picture` must not be read for it afterwards.
  content.push_back(json::Value{
      {"type", "image"}, {"data", std::move(picture.base64)}, {"mimeType", "image/png"}});
  content.push_back(json::Value{{"type", "text"}, {"text", tool_json_text(text)}});
  co_return json::Value{{"content", std::move(content)}, {"isError", false}};
}

boost::asio::awaitable<void> window_frame_record(ToolCallContext& context, const ResolvedApp& app,
                                                 const std::optional<std::string>& window_id,
                                                 double pw, double ph) {
  std::vector<std::string> args = {"list-windows", "--app=" + app.name};
  auto listed = co_await desktop_command_run(context, std::move(args));
  // Failures end quietly here and below: the picture has already been taken, and the caller
  // returns it whether or not a frame was recorded.
  if (!listed || !listed->is_array()) co_return;
  std::vector<const json::Value*> kept;
  for (const auto& w : *listed) {
    // The helper was asked by name, which several processes can share, so the pid narrows the rows
    // to the resolved run.
    if (w.is_object() && json_pid(w) == app.run) kept.push_back(&w);
  }
  const json::Value* chosen = nullptr;
  // A given id has no fallback. If it is gone from the new list, nothing is recorded, since
  // another window's bounds would not fit the picture. Without an id, the focused window is
  // preferred, then the first one.
  if (window_id) {
    for (const auto* w : kept) {
      const json::Value* id = tool_arg_member(*w, "id");
      if (id != nullptr && id->is_string() && *id == *window_id) {
        chosen = w;
        break;
      }
    }
  } else {
    for (const auto* w : kept) {
      if (is_true(*w, "is_focused")) {
        chosen = w;
        break;
      }
    }
    if (chosen == nullptr && !kept.empty()) chosen = kept.front();
  }
  if (chosen == nullptr) co_return;
  const json::Value* id = tool_arg_member(*chosen, "id");
  auto bounds = window_bounds_read(*chosen);
  if (id == nullptr || !id->is_string() || !bounds) co_return;
  // Written as a negated conjunction so that a NaN size fails as well as zero and negative ones.
  if (!(pw > 0 && ph > 0 && bounds->width > 0 && bounds->height > 0)) co_return;
  ScreenFrame frame;
  frame.agent = context.agent_id;
  frame.app_name = app.name;
  frame.app_id = app.id;
  frame.id = id->get<std::string>();
  frame.pid = app.run;
  frame.x = bounds->x;
  frame.y = bounds->y;
  frame.width = bounds->width;
  frame.height = bounds->height;
  frame.picture_width = pw;
  frame.picture_height = ph;
  frame.whole_screen = false;
  frames_record(*context.state, std::move(frame));
}

boost::asio::awaitable<ToolAnswer> window_screenshot_tool(ToolCallContext& context,
                                                          const json::Value& arguments) {
  auto app_text = tool_arg_str(arguments, "app");
  if (!app_text) co_return std::unexpected(std::move(app_text.error()));
  auto app = co_await app_resolve(context, std::string(*app_text));
  if (!app) co_return std::unexpected(std::move(app.error()));
  std::vector<std::string> args = {"screenshot", "--app=" + app->name};
  std::optional<std::string> window_id;
  if (auto w = tool_arg_opt_str(arguments, "window_id")) {
    window_id = std::string(*w);
    // The id must pass this check against the resolved app before the option it yields reaches the
    // helper's command line.
    auto option = co_await window_id_check(context, *app, *window_id);
    if (!option) co_return std::unexpected(std::move(option.error()));
    args.push_back(std::move(*option));
  }
  auto shot = co_await desktop_command_run(context, std::move(args));
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  const json::Value* data = tool_arg_member(*shot, "data");
  if (data == nullptr || !data->is_string()) {
    co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  }
  // Measures the base64 text, not the decoded image, and does so by reference to avoid copying a
  // large string.
  if (data->get_ref<const std::string&>().size() > kPictureBase64Limit) {
    co_return std::unexpected(ToolError::invalid("That window is too large to send."));
  }
  const json::Value* format = tool_arg_member(*shot, "format");
  // Anything other than these two exact spellings, including a missing format, is labelled as PNG.
  bool jpeg = format != nullptr && format->is_string() && (*format == "jpeg" || *format == "jpg");
  const json::Value* width = tool_arg_member(*shot, "width");
  const json::Value* height = tool_arg_member(*shot, "height");
  // A frame needs numeric sizes, but the answer does not: below, a missing width or height is
  // reported as null.
  if (!context.agent_id.empty() && width != nullptr && width->is_number() && height != nullptr &&
      height->is_number()) {
    co_await window_frame_record(context, *app, window_id, width->get<double>(),
                                 height->get<double>());
  }
  json::Value text = {{"height", height != nullptr ? *height : json::Value(nullptr)},
                      {"screen", false},
                      {"width", width != nullptr ? *width : json::Value(nullptr)}};
  json::Value content = json::Value::array();
  content.push_back(json::Value{
      {"type", "image"}, {"data", *data}, {"mimeType", jpeg ? "image/jpeg" : "image/png"}});
  content.push_back(json::Value{{"type", "text"}, {"text", tool_json_text(text)}});
  co_return json::Value{{"content", std::move(content)}, {"isError", false}};
}

boost::asio::awaitable<ToolAnswer> screenshot_tool_body(ToolCallContext& context,
                                                        const json::Value& arguments,
                                                        const ToolOptions&) {
  // An explicit null counts as no app. Any other value, even one of the wrong type, goes to the
  // window path, where tool_arg_str judges it.
  if (tool_arg_member(arguments, "app") != nullptr &&
      !tool_arg_member(arguments, "app")->is_null()) {
    co_return co_await window_screenshot_tool(context, arguments);
  }
  co_return co_await screenshot_tool(context);
}

}  // namespace tessary::computer
