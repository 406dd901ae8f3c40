/*
 * Runs a computer call from its JSON arguments to one answer holding a text and a picture. The
 * call is checked against the agent's permission, parsed as a whole, then run action by action
 * through the tool bodies, stopping at the first failure. When all actions have run, one closing
 * screenshot is taken, recorded as the frame that later pointer actions are measured against, and
 * cropped if a zoom was asked. The frame kept in the shared state links calls: a pointer action
 * depends on the closing picture of an earlier call.
 */
#include "computer/tools/native/native_tool.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/text/unicode.hpp"
#include "base/unix_time.hpp"
#include "computer/app_verdict.hpp"
#include "computer/screen/screenshot_encode.hpp"
#include "computer/tools/frames.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/native/native_action.hpp"

namespace tessary::computer {
namespace {

using Kind = NativeAction::Kind;

// Limits each action's note, and separately the screenshot's own text, in characters and not
// bytes.
constexpr std::size_t kNoteMaxChars = 400;
constexpr double kWaitMaxSecs = 10;
constexpr std::string_view kNeedsPicture =
    "Take a screenshot first: coordinates are pixels of your latest whole-screen screenshot from "
    "this tool, and there is none from the last few minutes.";

// Steps over whole UTF-8 characters, so the cut cannot land inside one: "héllo" cut to 2
// characters keeps 3 bytes. Text shorter than the limit comes back whole.
std::string cut(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < text.size() && n < chars; ++n) text::utf8_decode_at(text, pos);
  return std::string(text.substr(0, pos));
}

std::uint64_t unix_now(ComputerState& state) { return unix_time_secs(state.clock().system_now()); }

// The text of the first content item that has one; empty when none has.
std::string result_text_of(const json::Value& result) {
  const json::Value* content = tool_arg_member(result, "content");
  if (content == nullptr || !content->is_array()) return {};
  for (const auto& item : *content) {
    const json::Value* text = tool_arg_member(item, "text");
    if (text != nullptr && text->is_string()) return text->get<std::string>();
  }
  return {};
}

// A refusal by the gate has its own wording, chosen by its reason; other errors share the general
// failure text.
std::string failure_text(const ToolError& error, bool windows) {
  if (error.kind == ToolErrorKind::kRefused) return computer_gate_message(error.reason);
  return tool_failure_text(error, windows);
}

// Zoom also carries pixel numbers but is left out, because its region is cut from the picture
// taken at the end of this same call.
bool needs_coordinates(Kind kind) {
  return kind == Kind::kMouseMove || kind == Kind::kScroll || kind == Kind::kClick ||
         kind == Kind::kLeftClickDrag;
}

// The finite check has to come first: clamp would hand NaN through, and converting that to clock
// ticks is undefined. So 25 becomes 10 and -3 becomes 0, while an infinite value becomes 1, not
// 10.
double wait_seconds(double s) {
  if (!std::isfinite(s)) return 1;
  return std::clamp(s, 0.0, kWaitMaxSecs);
}

// The parameters are references held across a suspension, so callers must await this at once, as
// the code below does with arguments living in its own frame.
boost::asio::awaitable<ToolAnswer> body_run(const ToolBodies& bodies, std::string_view name,
                                            ToolCallContext& context, const json::Value& args,
                                            const ToolOptions& options) {
  const ToolBody* body = bodies.find(name);
  if (body == nullptr) {
    co_return std::unexpected(
        ToolError::invalid(fmt::format("{} is not available in this build.", name)));
  }
  co_return co_await (*body)(context, args, options);
}

// Runs one action; its result, or its failure.
boost::asio::awaitable<ToolAnswer> action_run(const NativeAction& a, ToolCallContext& context,
                                              const ToolBodies& bodies,
                                              const ToolOptions& options) {
  switch (a.kind) {
    case Kind::kScreenshot:
    case Kind::kZoom:
      // Nothing to do at this point: the closing screenshot is taken whatever the actions were,
      // and the caller has already noted the zoom region.
      co_return json::Value::object();
    case Kind::kWait: {
      auto duration = std::chrono::duration_cast<async::Clock::Duration>(
          std::chrono::duration<double>(wait_seconds(a.seconds)));
      // Sleeps on the state's clock rather than the system's, so a test clock can drive the wait.
      co_await async::sleep_for(context.state->clock(), duration);
      co_return json::Value::object();
    }
    case Kind::kMouseMove: {
      json::Value args = {{"x", a.x}, {"y", a.y}};
      co_return co_await body_run(bodies, "mouse_move", context, args, options);
    }
    case Kind::kScroll: {
      json::Value args = {{"x", a.x}, {"y", a.y}, {"direction", a.direction}, {"amount", a.amount}};
      co_return co_await body_run(bodies, "scroll_at", context, args, options);
    }
    case Kind::kClick: {
      json::Value args = {{"x", a.x}, {"y", a.y}, {"button", a.button}, {"count", a.count}};
      co_return co_await body_run(bodies, "mouse_click", context, args, options);
    }
    case Kind::kLeftClickDrag: {
      json::Value args = {{"from", json::Value::array({a.x, a.y})},
                          {"to", json::Value::array({a.to_x, a.to_y})}};
      co_return co_await body_run(bodies, "drag", context, args, options);
    }
    case Kind::kType: {
      json::Value args = {{"text", a.text}};
      co_return co_await body_run(bodies, "type_text", context, args, options);
    }
    case Kind::kKey: {
      // Starts as an empty success, which is what comes back if the text splits into no
      // combinations.
      ToolAnswer last = json::Value::object();
      auto combinations = native_key_combinations(a.text);
      // The whole sequence is repeated, not each key: "a b" with a repeat of 2 presses a, b, a, b.
      // The first failed press ends it, and only the last answer is returned, so one key action
      // leaves at most one note.
      for (std::uint32_t r = 0; r < a.repeat; ++r) {
        for (const auto& combination : combinations) {
          json::Value args = {{"keys", combination}};
          last = co_await body_run(bodies, "key", context, args, options);
          if (!last) co_return last;
        }
      }
      co_return last;
    }
  }
  co_return json::Value::object();
}

}  // namespace

boost::asio::awaitable<ToolAnswer> native_computer_tool(ToolCallContext& context,
                                                        const json::Value& arguments,
                                                        const ToolBodies& bodies) {
  ComputerState& state = *context.state;
  // Without an agent id there is no frame to look up, so pointer actions are refused further down,
  // while the other kinds can still run.
  std::optional<std::string> agent =
      context.agent_id.empty() ? std::nullopt : std::optional<std::string>(context.agent_id);
  if (!computer_app_permission(state, context.person_id, agent, context.unattended).agent_enabled) {
    co_return std::unexpected(ToolError::invalid(
        "computer_native_off: this agent's computer is off on this device, so its native "
        "computer tool does not run here."));
  }
  // The full list is parsed before the first action runs, so a bad third item cannot leave two
  // actions already carried out.
  auto parsed = native_actions_parse(arguments);
  if (!parsed) co_return std::unexpected(ToolError::invalid(std::move(parsed.error())));
  const std::vector<NativeAction>& actions = *parsed;
  ToolOptions options;
  options.outward = tool_look_outward(arguments);

  std::vector<std::string> notes;
  std::optional<NativeAction> zoom;
  const std::size_t n = actions.size();
  for (std::size_t i = 0; i < n; ++i) {
    const NativeAction& a = actions[i];
    const std::string_view name = native_action_name(a.kind);
    // With several zooms in one list the last one wins, since there is a single closing picture to
    // cut.
    if (a.kind == Kind::kZoom) zoom = a;
    // Default-constructed, this holds a success, so the action runs unless the picture check below
    // replaces it with an error.
    ToolAnswer step;
    // Checked anew for each pointer action, because waits earlier in the list can let the frame
    // grow too old. A screenshot item earlier in the same list does not help, as it takes no
    // picture of its own.
    if (needs_coordinates(a.kind)) {
      std::uint64_t now = unix_now(state);
      auto frame = agent ? frame_latest(state, *agent) : std::nullopt;
      if (!frame || !native_frame_fresh(state, *frame, now)) {
        step = std::unexpected(ToolError::invalid(std::string(kNeedsPicture)));
      }
    }
    if (step) step = co_await action_run(a, context, bodies, options);
    if (!step) {
      // When the first action fails, its error goes back untouched, with its kind. A later failure
      // is turned into text instead, to say which action it was and that the earlier ones took
      // effect.
      if (i == 0) co_return step;
      co_return std::unexpected(ToolError::invalid(fmt::format(
          "action {} of {} ({}) failed: {} The actions before it ran; take a screenshot before "
          "acting again.",
          i + 1, n, name, failure_text(step.error(), context.windows))));
    }
    if (std::string text = result_text_of(*step); !text.empty()) {
      notes.push_back(fmt::format("{}: {}", name, cut(text, kNoteMaxChars)));
    }
  }

  // Fresh options: the outward setting given to the actions is not passed on to the closing
  // picture.
  ToolOptions picture_options;
  auto picture =
      co_await body_run(bodies, "screenshot", context, json::Value::object(), picture_options);
  // The actions have already taken effect, so a missing picture still gives a successful answer
  // that lists their notes.
  if (!picture) {
    json::Value done = json::Value::array();
    for (const auto& note : notes) done.push_back(note);
    co_return tool_result_json(
        json::Value{{"done", std::move(done)},
                    {"screenshot", fmt::format("No screenshot came back: {}",
                                               failure_text(picture.error(), context.windows))}});
  }
  if (agent) {
    // The time is read again, because the actions may have taken a while and the frame's age
    // counts from this picture. A frame that shows less than the whole screen is not recorded for
    // pointer use.
    std::uint64_t now = unix_now(state);
    if (auto frame = frame_latest(state, *agent); frame && frame->whole_screen) {
      native_frame_record(state, *frame, now);
    }
  }
  // Points into `picture`, which therefore has to stay alive and unchanged until the data and type
  // are copied out below.
  const json::Value* image = nullptr;
  if (const json::Value* content = tool_arg_member(*picture, "content");
      content != nullptr && content->is_array()) {
    for (const auto& item : *content) {
      const json::Value* type = tool_arg_member(item, "type");
      if (type != nullptr && type->is_string() && *type == "image") {
        image = &item;
        break;
      }
    }
  }
  if (image == nullptr)
    co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  const json::Value* data_member = tool_arg_member(*image, "data");
  const json::Value* mime_member = tool_arg_member(*image, "mimeType");
  std::string data = data_member != nullptr && data_member->is_string()
                         ? data_member->get<std::string>()
                         : std::string();
  std::string mime = mime_member != nullptr && mime_member->is_string()
                         ? mime_member->get<std::string>()
                         : std::string("image/png");
  if (zoom) {
    // The job owns copies of the picture and region, so it does not depend on this coroutine's
    // variables while it runs elsewhere.
    auto crop = [picture_data = data, region = *zoom] {
      return screenshot_crop(picture_data, region.x0, region.y0, region.x1, region.y1);
    };
    // Two layers of failure: an empty optional means the job threw, and an error inside means the
    // crop was turned down or could not be made.
    std::optional<std::expected<std::string, ScreenshotCropError>> cut_picture;
    try {
      cut_picture = co_await computer_run_blocking(*context.state, std::move(crop));
    } catch (...) {
      cut_picture.reset();
    }
    if (!cut_picture)
      co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
    if (!*cut_picture) {
      co_return std::unexpected(
          ToolError::invalid(cut_picture->error() == ScreenshotCropError::kOutside
                                 ? "That region is outside your latest screenshot."
                                 : "The zoomed picture could not be made."));
    }
    // The crop replaces the data only; the recorded frame is still the full picture, which is why
    // the text says that coordinates keep its pixels.
    data = std::move(**cut_picture);
    mime = "image/png";
  }
  std::string text =
      "The person's Mac, whole screen. " + cut(result_text_of(*picture), kNoteMaxChars);
  if (zoom) text += " Zoomed to the region asked; coordinates stay pixels of the full screenshot.";
  if (!notes.empty()) text += fmt::format(" {}", fmt::join(notes, " | "));
  json::Value content = json::Value::array();
  content.push_back(json::Value{{"type", "text"}, {"text", std::move(text)}});
  content.push_back(
      json::Value{{"type", "image"}, {"data", std::move(data)}, {"mimeType", std::move(mime)}});
  co_return json::Value{{"content", std::move(content)}, {"isError", false}};
}

}  // namespace tessary::computer
