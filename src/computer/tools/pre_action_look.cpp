/*
 * Reads what an action is about to touch and passes the verdict to the approval cards, whose
 * answer decides whether the action goes on. A point first goes through look_point_map, which
 * needs the helper's displays and the platform's monitors to turn it into a physical pixel. If
 * that fails, nothing is read, but the "unavailable" result is still judged like any other.
 */
#include "computer/tools/pre_action_look.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "computer/look/computer_desktop.hpp"
#include "computer/look/look_rules.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/tool_names.hpp"

namespace tessary::computer {
namespace {

// A float as the warning lines write it: always with a fraction ("1920.0").
std::string float_text(double v) {
  // Plain "{}" can print a whole number without its fraction, so ".1f" is forced for those; 1920.5
  // keeps its shortest form.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16)
    return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::string rects_text(std::span<const ScreenRect> rects) {
  std::string out = "[";
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {}, {}, {})", float_text(rects[i].x), float_text(rects[i].y),
                       float_text(rects[i].width), float_text(rects[i].height));
  }
  return out + "]";
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> look_point_map(
    std::int64_t x, std::int64_t y, std::span<const ScreenRect> displays,
    const std::optional<std::vector<platform::MonitorRect>>& monitors) {
  if (!monitors || monitors->empty()) return std::pair{x, y};
  std::vector<ScreenRect> screens;
  for (const auto& m : *monitors) screens.push_back({m.x, m.y, m.width, m.height});
  const double px = static_cast<double>(x);
  const double py = static_cast<double>(y);
  auto mismatch = [&] {
    log::warn(kToolsLogTarget, "computer: look_dpi_mismatch point=({},{}) sidecar={} monitors={}",
              x, y, rects_text(displays), rects_text(screens));
    return std::nullopt;
  };
  const ScreenRect* display = nullptr;
  for (const auto& d : displays) {
    if (d.holds(px, py)) {
      display = &d;
      break;
    }
  }
  if (display == nullptr) return mismatch();
  const ScreenRect& d = *display;
  struct Match {
    const ScreenRect* monitor;
    double scale;
    bool same_origin;
  };
  std::optional<Match> match;
  int matches = 0;
  for (const auto& m : screens) {
    // The width picks the scale and the height has to confirm it: 2880 / 1920 gives 1.5, so a
    // display 1080 high needs a monitor of 1620, give or take 2.
    std::optional<double> scale;
    for (double s : kDpiScales) {
      if (std::fabs(m.width / d.width - s) < 0.01) {
        scale = s;
        break;
      }
    }
    if (!scale || std::fabs(m.height - *scale * d.height) > 2) continue;
    // A monitor's origin may be given unscaled or scaled, so at scale 1.5 a display at x 1920 fits
    // a monitor at 1920 as well as one at 2880.
    bool same = std::fabs(m.x - d.x) <= 2 && std::fabs(m.y - d.y) <= 2;
    bool scaled = std::fabs(m.x - *scale * d.x) <= 2 && std::fabs(m.y - *scale * d.y) <= 2;
    if (!same && !scaled) continue;
    ++matches;
    match = Match{&m, *scale, same};
  }
  // With two fitting monitors either could be meant, and a wrong guess would read the wrong place.
  if (matches != 1) return mismatch();
  if (match->scale == 1.0 && match->same_origin) return std::pair{x, y};
  const ScreenRect& m = *match->monitor;
  // Only the offset inside the display is scaled, then added to the monitor's own origin: x 2000
  // on a display at 1920 is 80 in, so at 1.5 and origin 2880 it becomes 3000.
  auto qx = static_cast<std::int64_t>(std::floor(m.x + match->scale * (px - d.x)));
  auto qy = static_cast<std::int64_t>(std::floor(m.y + match->scale * (py - d.y)));
  log::warn(kToolsLogTarget, "computer: look_dpi_mapped point=({},{}) to=({},{}) scale={}", x, y,
            qx, qy, match->scale);
  return std::pair{qx, qy};
}

boost::asio::awaitable<std::expected<void, ToolError>> pre_action_look(
    ToolCallContext& context, LookTarget target,
    const std::optional<std::vector<OutwardPhrase>>& phrases, LookAction action) {
  if (!phrases || context.claim == nullptr ||
      !(context.claim->attended || context.claim->approved)) {
    co_return std::expected<void, ToolError>{};
  }
  auto desktop = computer_desktop(*context.state);
  std::string description = "Focused";
  LookResult look = LookResult::unavailable();
  bool take_look = true;
  if (target.kind == LookTarget::Kind::kPoint) {
    // Written before the mapping, so the approval key holds the helper's coordinates and does not
    // vary with the monitor scale.
    description = fmt::format("Point({}, {})", target.x, target.y);
    auto monitors = desktop->monitors().monitor_rects();
    std::vector<ScreenRect> displays;
    // Displays are only needed to match monitors. If listing them fails the vector stays empty,
    // look_point_map finds no display, and the look stays unavailable.
    if (monitors && !monitors->empty()) {
      std::vector<std::string> args{"list-displays"};
      auto listed = co_await desktop_command_run(context, std::move(args));
      if (listed) {
        for (const auto& row : display_rows_read(*listed)) displays.push_back(row.bounds);
      }
    }
    auto mapped = look_point_map(target.x, target.y, displays, monitors);
    if (mapped) {
      target = LookTarget::point(mapped->first, mapped->second);
    } else {
      take_look = false;
    }
  }
  if (take_look) look = co_await desktop->reader().read(target);
  std::vector<LookVerdict> verdicts;
  verdict_push(look_verdict(*phrases, action, look), verdicts);
  co_return approval_cards_prepare(context, verdicts, approval_target_key(context, description));
}

}  // namespace tessary::computer
