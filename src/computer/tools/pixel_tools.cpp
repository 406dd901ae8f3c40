/*
 * Turns pixels that an agent picked on its latest screenshot into screen points and runs mouse
 * commands there: click, move, drag and wheel. Each tool reads its arguments, then has
 * pixel_target_check compare the saved frame with a fresh list of windows or displays, so a stale
 * picture ends in an error before any input is sent. Click and drag next pass their points through
 * the pre-action look, while move and scroll skip it. The intent is announced only once these
 * checks have passed, and the desktop command runs last. A failure travels back as the unexpected
 * side of the result and ends the tool at that step.
 */
#include "computer/tools/pixel_tools.hpp"

#include <cmath>

#include <fmt/format.h>

#include "computer/computer_state.hpp"
#include "computer/look/look_result.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/frames.hpp"
#include "computer/tools/intent.hpp"
#include "computer/tools/pre_action_look.hpp"
#include "computer/tools/screenshot.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {
namespace {

// Answers both failures of app_at_point: no listed window holds the point, or several do and none
// of them is focused.
constexpr std::string_view kCannotTell =
    "This device cannot tell which app is at that point: no app window is there, or several "
    "overlap. Bring the app you want forward (launch_app, or act on one of its elements), then "
    "take a new screenshot.";

// Reads one end of a drag, such as [640, 360]. A missing member, a value that is no array, a
// length other than two and an element that is no whole number all give the same error.
std::expected<PicturePixel, ToolError> pixel_pair(const json::Value& arguments,
                                                  std::string_view name) {
  const json::Value* v = tool_arg_member(arguments, name);
  if (v != nullptr && v->is_array() && v->size() == 2) {
    auto x = tool_arg_whole(&(*v)[0]);
    auto y = tool_arg_whole(&(*v)[1]);
    if (x && y) return PicturePixel{*x, *y};
  }
  return std::unexpected(ToolError::invalid(
      fmt::format("`{}` is required: [x, y] in pixels of your latest screenshot.", name)));
}

// Checks one pixel against the picture's size and maps it into the frame's bounds.
std::expected<ScreenPoint, ToolError> pixel_map(const ScreenFrame& frame, PicturePixel pixel) {
  const double x = static_cast<double>(pixel.first);
  const double y = static_cast<double>(pixel.second);
  // Pixels count from zero, so the limit itself is already outside: a picture 1000 wide takes x
  // from 0 to 999. No lower check is needed because the pixel is unsigned.
  if (!(x < frame.picture_width) || !(y < frame.picture_height)) {
    return std::unexpected(ToolError::invalid(
        fmt::format("({}, {}) is outside your latest screenshot, which is {} by {} pixels.",
                    pixel.first, pixel.second, frame.picture_width, frame.picture_height)));
  }
  // The picture may be larger or smaller than the area it shows, so the pixel is scaled by frame
  // size over picture size and then shifted to the frame's origin. With x -100, width 150 and
  // picture width 100, pixel 1 gives -98.5 and so -99. A bare cast would cut towards zero and give
  // -98, rounding the other way on screens with negative coordinates.
  return ScreenPoint{
      static_cast<std::int64_t>(std::floor(frame.x + frame.width * x / frame.picture_width)),
      static_cast<std::int64_t>(std::floor(frame.y + frame.height * y / frame.picture_height))};
}

// A missing or non-boolean flag counts as not focused; the type test must come first, as get<bool>
// is only meant for a boolean.
bool focused(const json::Value& w) {
  const json::Value* v = tool_arg_member(w, "is_focused");
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Shared last step of the mouse tools: the command's data becomes the JSON answer, and its error
// is passed on unchanged.
boost::asio::awaitable<ToolAnswer> command_answer(ToolCallContext& context,
                                                  std::vector<std::string> args) {
  auto data = co_await desktop_command_run(context, std::move(args));
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return tool_result_json(*data);
}

// Looks at a point as a click would touch it. Drag uses it too, so both of its ends are judged by
// the click rules.
boost::asio::awaitable<std::expected<void, ToolError>> point_look(
    ToolCallContext& context, ScreenPoint point,
    const std::optional<std::vector<OutwardPhrase>>& phrases) {
  co_return co_await pre_action_look(context, LookTarget::point(point.first, point.second), phrases,
                                     LookAction::Click);
}

// Without a runner nothing is announced and the action still goes ahead.
boost::asio::awaitable<void> announce(ToolCallContext& context, const json::Value& arguments) {
  if (context.runner == nullptr) co_return;
  co_await tool_intent_announce(*context.runner, context.agent_name, arguments);
}

}  // namespace

std::expected<std::uint64_t, ToolError> pixel_arg(const json::Value& arguments,
                                                  std::string_view name) {
  if (auto v = tool_arg_whole(tool_arg_member(arguments, name))) return *v;
  return std::unexpected(
      ToolError::invalid(fmt::format("`{}` is required: a whole number of pixels.", name)));
}

boost::asio::awaitable<std::expected<ResolvedApp, ToolError>> window_app_resolve(
    ToolCallContext& context, const json::Value& window) {
  auto pid = json_pid(window);
  // The window row comes from the desktop helper, not from the agent, so a row without a readable
  // pid is reported as a helper failure and not as an invalid argument.
  if (!pid) co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  auto app = co_await front_window_app(context, window, *pid);
  if (!app) co_return std::unexpected(std::move(app.error()));
  // This must come before app_resolve, which is given the identity's id.
  if (!app->identity) {
    co_return std::unexpected(
        ToolError::refused(GateReason::with_text(GateKind::kUnidentified, app->name)));
  }
  auto resolved = co_await app_resolve(context, app->identity->id);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // The pid was read from the window list and the app was resolved later. If the two differ, the
  // id now leads to another process than the one that owns the window, so the action may not go on
  // with it.
  if (resolved->run != *pid) {
    co_return std::unexpected(ToolError::invalid(fmt::format(
        "{} changed while this device looked at it. Take a new screenshot.", app->name)));
  }
  co_return std::move(*resolved);
}

boost::asio::awaitable<std::expected<ResolvedApp, ToolError>> app_at_point(
    ToolCallContext& context, const json::Value& windows, ScreenPoint point) {
  // These point into `windows`, and the chosen one is still read after the co_await below, so the
  // caller has to keep the list alive until this coroutine ends. Input that is no array leaves the
  // vector empty and ends in kCannotTell.
  std::vector<const json::Value*> candidates;
  if (windows.is_array()) {
    for (const auto& w : windows) {
      auto b = window_bounds_read(w);
      if (b && b->holds(static_cast<double>(point.first), static_cast<double>(point.second))) {
        candidates.push_back(&w);
      }
    }
  }
  const json::Value* chosen = nullptr;
  // Focus settles an overlap: of two windows at the point, the focused one wins. List order is not
  // taken as stacking order, so two unfocused windows stay undecided and give an error, while a
  // single window is accepted without focus.
  for (const auto* w : candidates) {
    if (focused(*w)) {
      chosen = w;
      break;
    }
  }
  if (chosen == nullptr && candidates.size() == 1) chosen = candidates.front();
  if (chosen == nullptr) co_return std::unexpected(ToolError::invalid(std::string(kCannotTell)));
  co_return co_await window_app_resolve(context, *chosen);
}

boost::asio::awaitable<std::expected<PixelTarget, ToolError>> pixel_target_check(
    ToolCallContext& context, const std::vector<PicturePixel>& pixels) {
  std::optional<ScreenFrame> frame;
  // A call without an agent id has no frame to look up and ends in the same request for a
  // screenshot as an agent that has not taken one.
  if (!context.agent_id.empty()) frame = frame_latest(*context.state, context.agent_id);
  if (!frame) {
    co_return std::unexpected(ToolError::invalid(
        "Take a screenshot of the app first: x and y are pixels of your latest screenshot."));
  }
  // Fetched once and used for all pixels, so both ends of a drag are judged against the same state
  // of the desktop.
  auto windows = co_await list_windows_run(context);
  if (!windows) co_return std::unexpected(std::move(windows.error()));
  PixelTarget target;
  // Without pixels there is nothing to map: the frame must exist but is not compared with the
  // screen, and `points` stays empty. A caller that reads a point must therefore pass at least one
  // pixel.
  if (pixels.empty()) {
    auto front = co_await front_window_get(context, *windows);
    if (!front) co_return std::unexpected(std::move(front.error()));
    if (!*front) {
      co_return std::unexpected(ToolError::invalid(
          "No app window is in front. Bring the app you want forward (launch_app, or act on one "
          "of its elements), then take a new screenshot."));
    }
    auto app = co_await window_app_resolve(context, (*front)->window);
    if (!app) co_return std::unexpected(std::move(app.error()));
    target.app = std::move(*app);
    co_return target;
  }
  if (frame->whole_screen) {
    std::vector<std::string> args = {"list-displays"};
    auto listed = co_await desktop_command_run(context, std::move(args));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    bool found = false;
    // The id alone is not enough, since a display can keep it while its resolution or place
    // changes. The bounds must be equal too, or the scale and origin used by pixel_map would no
    // longer fit the picture.
    for (const auto& row : display_rows_read(*listed)) {
      if (row.id == frame->id &&
          row.bounds == ScreenRect{frame->x, frame->y, frame->width, frame->height}) {
        found = true;
        break;
      }
    }
    if (!found) {
      co_return std::unexpected(
          ToolError::invalid("Your display changed since your screenshot. Take a new screenshot."));
    }
    // Each pixel must fall on a window whose app resolves, or the whole call fails. `target.app`
    // is the app under the first pixel, which for a drag is where it starts.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      auto point = pixel_map(*frame, pixels[i]);
      if (!point) co_return std::unexpected(std::move(point.error()));
      auto app = co_await app_at_point(context, *windows, *point);
      if (!app) co_return std::unexpected(std::move(app.error()));
      if (i == 0) target.app = std::move(*app);
      target.points.push_back(*point);
    }
    co_return target;
  }
  // A window picture: the app by its id, then the window, then every pixel.
  auto app = co_await app_resolve(context, frame->app_id.empty() ? frame->app_name : frame->app_id);
  if (!app) co_return std::unexpected(std::move(app.error()));
  // The app was resolved just now, while the frame holds the pid from the time of the picture; a
  // different pid means that the pictured process is gone.
  if (app->run != frame->pid) {
    co_return std::unexpected(ToolError::invalid(
        fmt::format("{} restarted since your screenshot. Take a new screenshot.", app->name)));
  }
  const json::Value* window = nullptr;
  // Id and pid must both match, so a window of another process that carries the same id is not
  // taken for the pictured one.
  for (const auto& w : *windows) {
    const json::Value* id = tool_arg_member(w, "id");
    if (id != nullptr && id->is_string() && *id == frame->id && json_pid(w) == frame->pid) {
      window = &w;
      break;
    }
  }
  if (window == nullptr) {
    co_return std::unexpected(
        ToolError::invalid("The window in your screenshot is closed. Take a new screenshot."));
  }
  auto bounds = window_bounds_read(*window);
  // Points are computed from the frame's origin and size, so they are right only while the window
  // has not moved. If it stood at x 100 in the picture and stands at 300 now, each point would
  // land 200 to the left of what the agent saw.
  if (!bounds || *bounds != ScreenRect{frame->x, frame->y, frame->width, frame->height}) {
    co_return std::unexpected(ToolError::invalid(
        "The window moved or changed size since your screenshot. Take a new screenshot."));
  }
  for (const auto& pixel : pixels) {
    auto point = pixel_map(*frame, pixel);
    if (!point) co_return std::unexpected(std::move(point.error()));
    auto check = co_await app_at_point(context, *windows, *point);
    if (!check) co_return std::unexpected(std::move(check.error()));
    target.points.push_back(*point);
  }
  target.app = std::move(*app);
  co_return target;
}

// Arguments are checked before the first co_await, so a bad button or count is refused without
// asking the desktop for anything.
boost::asio::awaitable<ToolAnswer> mouse_click_tool(
    ToolCallContext& context, const json::Value& arguments,
    const std::optional<std::vector<OutwardPhrase>>& phrases) {
  auto x = pixel_arg(arguments, "x");
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto y = pixel_arg(arguments, "y");
  if (!y) co_return std::unexpected(std::move(y.error()));
  std::string button = "left";
  if (auto b = tool_arg_opt_str(arguments, "button")) {
    if (*b != "left" && *b != "right" && *b != "middle") {
      co_return std::unexpected(
          ToolError::invalid(fmt::format("`button` {} is not supported.", *b)));
    }
    button = std::string(*b);
  }
  // When no whole number can be read, the count is 1. A given 0 or 4 is refused and not clamped.
  std::uint64_t count = tool_arg_whole(tool_arg_member(arguments, "count")).value_or(1);
  if (count < 1 || count > 3) {
    co_return std::unexpected(ToolError::invalid(fmt::format("`count` is 1 to {}.", 3)));
  }
  std::vector<PicturePixel> pixels = {{*x, *y}};
  auto target = co_await pixel_target_check(context, pixels);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // On success there is one point for each pixel passed, so front() is valid here.
  const ScreenPoint point = target->points.front();
  // The look comes before the announcement, so a click that is stopped here is never announced.
  auto looked = co_await point_look(context, point, phrases);
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  co_await announce(context, arguments);
  // Name and value are joined by "=" in one argument, so a negative coordinate, as in
  // --xy=-1366,5, cannot stand alone and read as an option.
  std::vector<std::string> args = {
      "mouse-click", "--headed", fmt::format("--xy={},{}", point.first, point.second),
      fmt::format("--button={}", button), fmt::format("--count={}", count)};
  co_return co_await command_answer(context, std::move(args));
}

// The phrase list is ignored, as a move takes no look; the pixel still goes through the full
// screenshot check.
boost::asio::awaitable<ToolAnswer> mouse_move_tool(
    ToolCallContext& context, const json::Value& arguments,
    const std::optional<std::vector<OutwardPhrase>>&) {
  auto x = pixel_arg(arguments, "x");
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto y = pixel_arg(arguments, "y");
  if (!y) co_return std::unexpected(std::move(y.error()));
  std::vector<PicturePixel> pixels = {{*x, *y}};
  auto target = co_await pixel_target_check(context, pixels);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const ScreenPoint point = target->points.front();
  co_await announce(context, arguments);
  std::vector<std::string> args = {"mouse-move", "--headed",
                                   fmt::format("--xy={},{}", point.first, point.second)};
  co_return co_await command_answer(context, std::move(args));
}

boost::asio::awaitable<ToolAnswer> drag_tool(
    ToolCallContext& context, const json::Value& arguments,
    const std::optional<std::vector<OutwardPhrase>>& phrases) {
  auto from = pixel_pair(arguments, "from");
  if (!from) co_return std::unexpected(std::move(from.error()));
  auto to = pixel_pair(arguments, "to");
  if (!to) co_return std::unexpected(std::move(to.error()));
  std::vector<PicturePixel> pixels = {*from, *to};
  auto target = co_await pixel_target_check(context, pixels);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Both ends are looked at before the drag starts, so an error at the second end leaves the
  // desktop as it was.
  for (const auto& point : target->points) {
    auto looked = co_await point_look(context, point, phrases);
    if (!looked) co_return std::unexpected(std::move(looked.error()));
  }
  co_await announce(context, arguments);
  // Points keep the order of the pixels, so index 0 is `from` and index 1 is `to`.
  const ScreenPoint a = target->points[0];
  const ScreenPoint b = target->points[1];
  std::vector<std::string> args = {"drag", "--headed",
                                   fmt::format("--from-xy={},{}", a.first, a.second),
                                   fmt::format("--to-xy={},{}", b.first, b.second)};
  co_return co_await command_answer(context, std::move(args));
}

// Takes no look, like mouse_move_tool, and defaults to 3 lines when no whole amount can be read.
boost::asio::awaitable<ToolAnswer> scroll_at_tool(
    ToolCallContext& context, const json::Value& arguments,
    const std::optional<std::vector<OutwardPhrase>>&) {
  auto x = pixel_arg(arguments, "x");
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto y = pixel_arg(arguments, "y");
  if (!y) co_return std::unexpected(std::move(y.error()));
  auto direction = tool_arg_str(arguments, "direction");
  if (!direction) co_return std::unexpected(ToolError::invalid("`direction` is required."));
  std::uint64_t amount = tool_arg_whole(tool_arg_member(arguments, "amount")).value_or(3);
  if (amount < 1 || amount > 20) {
    co_return std::unexpected(ToolError::invalid(fmt::format("`amount` is 1 to {} lines.", 20)));
  }
  // Up and right are positive, down and left negative: "down" with 5 gives --dy=-5. The minus sign
  // is written as text because `amount` is unsigned and negating it would wrap to a huge number.
  std::string delta;
  if (*direction == "up") {
    delta = fmt::format("--dy={}", amount);
  } else if (*direction == "down") {
    delta = fmt::format("--dy=-{}", amount);
  } else if (*direction == "right") {
    delta = fmt::format("--dx={}", amount);
  } else if (*direction == "left") {
    delta = fmt::format("--dx=-{}", amount);
  } else {
    co_return std::unexpected(
        ToolError::invalid(fmt::format("`direction` {} is not supported.", *direction)));
  }
  std::vector<PicturePixel> pixels = {{*x, *y}};
  auto target = co_await pixel_target_check(context, pixels);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const ScreenPoint point = target->points.front();
  co_await announce(context, arguments);
  std::vector<std::string> args = {"mouse-wheel", "--headed", fmt::format("--x={}", point.first),
                                   fmt::format("--y={}", point.second), std::move(delta)};
  co_return co_await command_answer(context, std::move(args));
}

}  // namespace tessary::computer
