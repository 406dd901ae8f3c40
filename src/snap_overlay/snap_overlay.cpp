/*
 * Keeps a native overlay over the maximize button a page draws and turns pointer messages on it
 * into page events. A report is checked on the calling thread and posted to the main loop, where
 * the window's registry entry is created or updated and the overlay placed. Later size or scale
 * changes place it again from the stored rect. Messages return through the overlay's procedure,
 * which updates the entry's hover and press state. The registry's mutex guards the entries; events
 * go out from copies after it is released.
 */
#include "snap_overlay/snap_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tessary::snap_overlay {
namespace {

// The whole number nearest to `value` (halves away from zero), within [low, high] (low for NaN).
std::int32_t nearest_within(double value, std::int32_t low, std::int32_t high) {
  const double rounded = std::round(value);
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here. The cast below then only sees values strictly between the limits, where it cannot
  // overflow.
  if (!(rounded > low)) return low;
  if (rounded >= high) return high;
  return static_cast<std::int32_t>(rounded);
}

bool finite(const ButtonRect& rect) {
  return std::isfinite(rect.right) && std::isfinite(rect.top) && std::isfinite(rect.width) &&
         std::isfinite(rect.height);
}

// The larger side of the window's monitor: no part of the overlay needs to reach farther.
std::int32_t monitor_range(const shell::Window& window) {
  auto monitor = window.current_monitor();
  // The first test catches a failed query, the second a window that lies on no monitor; both fall
  // back to the widest range.
  if (!monitor || !*monitor) return kCoordinateLimit;
  const std::int32_t side = std::max((*monitor)->rect.width, (*monitor)->rect.height);
  // The lower bound of 1 keeps the range usable even for a monitor reported with no size. A 1920
  // by 1080 monitor gives 1920.
  return std::clamp(side, 1, kCoordinateLimit);
}

// Call it without the registry's lock: the notifier emits to the page, and the mutex is not
// recursive should that lead back here. Kinds go out in list order, so "up" precedes "click".
void send(const std::shared_ptr<const PointerNotify>& notify,
          const std::vector<PointerKind>& kinds) {
  if (!notify) return;
  for (PointerKind kind : kinds) (*notify)(kind);
}

}  // namespace

std::string_view pointer_kind_name(PointerKind kind) {
  switch (kind) {
    case PointerKind::kEnter:
      return "enter";
    case PointerKind::kLeave:
      return "leave";
    case PointerKind::kDown:
      return "down";
    case PointerKind::kUp:
      return "up";
    case PointerKind::kClick:
      return "click";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // still warn about an unhandled kind.
  return "leave";
}

shell::PhysicalRect snap_overlay_place(const ButtonRect& rect, std::int32_t client_width,
                                       std::uint32_t dpi, std::int32_t range) {
  range = std::clamp(range, 1, kCoordinateLimit);
  // 96 dots per inch is one physical pixel per CSS pixel; 144 gives a scale of 1.5, so a width of
  // 46 becomes 69.
  const double scale = dpi == 0 ? 1.0 : dpi / 96.0;
  const std::int32_t w = nearest_within(rect.width * scale, 1, range);
  const std::int32_t h = nearest_within(rect.height * scale, 1, range);
  const std::int32_t right = nearest_within(rect.right * scale, -range, range);
  const std::int32_t top = nearest_within(rect.top * scale, -range, range);
  // The page measures from the right edge, the overlay from the left. With a client width of 1280,
  // a right offset of 11 and a width of 46, x is 1223. The sum is done in 64 bits and clamped
  // before it is narrowed.
  const std::int64_t x = std::int64_t{client_width} - right - w;
  return {static_cast<std::int32_t>(
              std::clamp<std::int64_t>(x, -range, std::int64_t{client_width} + range)),
          top, w, h};
}

SnapOverlayRegistry& snap_overlay_registry() {
  // Allocated once and not deleted, so the references that overlay procedures and window listeners
  // keep stay valid through static destruction at exit.
  static auto* registry = new SnapOverlayRegistry();
  return *registry;
}

void snap_overlay_create(SnapOverlayRegistry& registry, shell::Window window, std::uint64_t parent,
                         std::optional<ButtonRect> rect) {
  // The notifier owns a copy of the window handle, so it can emit after this call returns. The
  // kind names are plain letters, so adding quotes is enough to make a JSON string.
  auto notify = std::make_shared<const PointerNotify>([window](PointerKind kind) {
    window.app().emit_to(window.label(), kPointerEvent,
                         "\"" + std::string(pointer_kind_name(kind)) + "\"");
  });
  bool created = false;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(parent);
    if (it == registry.entries.end()) {
      // A null report for a window that has no overlay leaves nothing behind: no entry, no
      // listener.
      if (!rect) return;
      auto procedure = [&registry](shell::OverlayHandle overlay, shell::OverlayMessage message) {
        return snap_overlay_wndproc(registry, overlay, message);
      };
      auto overlay = window.app().overlay_create(window, std::move(procedure));
      if (!overlay) return;  // the next report with a rect tries again
      // The entry is stored only once the overlay exists, because pointer messages find their
      // entry by the overlay's handle.
      registry.entries.emplace(
          parent, SnapOverlay{rect, std::move(notify), window, *overlay, false, false});
      created = true;
    } else {
      // A repeated report keeps the overlay and its hover and press state, so moving the button
      // under a resting pointer sends no second "enter".
      it->second.rect = rect;
      it->second.notify = std::move(notify);
      it->second.window = window;
    }
  }
  // Has to follow the end of the locked block, since the layout takes the same mutex.
  snap_overlay_layout(registry, parent);
  // The listener is added only with a new overlay; otherwise repeated reports would pile up
  // listeners that all do the same layout. It refers to the registry, which must therefore outlive
  // the window's events.
  if (!created) return;
  window.on_window_event([&registry, parent](shell::Window&, const shell::WindowEvent& event) {
    if (event.kind == shell::WindowEvent::Kind::kResized ||
        event.kind == shell::WindowEvent::Kind::kScaleChanged) {
      snap_overlay_layout(registry, parent);
    }
  });
}

void snap_overlay_layout(SnapOverlayRegistry& registry, std::uint64_t parent) {
  std::optional<ButtonRect> rect;
  std::optional<shell::Window> window;
  std::shared_ptr<const PointerNotify> notify;
  shell::OverlayHandle overlay = 0;
  bool leave = false;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(parent);
    if (it == registry.entries.end()) return;
    SnapOverlay& entry = it->second;
    // Hiding while hovered counts as the pointer leaving. Clearing both flags lets the next move
    // send "enter" again and keeps a later release from counting as a click.
    if (!entry.rect && entry.hovering) {
      entry.hovering = false;
      entry.pressed = false;
      leave = true;
    }
    // Everything needed below is copied here, so the window and overlay calls run without the
    // lock.
    rect = entry.rect;
    window = entry.window;
    notify = entry.notify;
    overlay = entry.overlay;
  }
  if (leave) send(notify, {PointerKind::kLeave});
  if (!window) return;
  const shell::App app = window->app();
  if (!rect) {
    app.overlay_hide(overlay);
    return;
  }
  auto client_width = window->client_width();
  if (!client_width) return;  // left where it was
  app.overlay_place(
      overlay, snap_overlay_place(*rect, *client_width, window->dpi(), monitor_range(*window)));
}

std::int64_t snap_overlay_wndproc(SnapOverlayRegistry& registry, shell::OverlayHandle overlay,
                                  shell::OverlayMessage message) {
  using M = shell::OverlayMessage;
  switch (message) {
    case M::kHitTest:
      return shell::kHitMaximizeButton;
    case M::kMouseMove:
      snap_overlay_note_pointer(registry, overlay, PointerNote::kMove);
      return 0;
    case M::kLeftDown:
    // The second press of a double click arrives as its own message; taken as a press, it lets the
    // second release produce a click too.
    case M::kLeftDoubleClick:
      snap_overlay_note_pointer(registry, overlay, PointerNote::kLeftDown);
      return 0;
    case M::kLeftUp:
      snap_overlay_note_pointer(registry, overlay, PointerNote::kLeftUp);
      return 0;
    case M::kMouseLeave:
      snap_overlay_note_pointer(registry, overlay, PointerNote::kLeave);
      return 0;
    case M::kRightDown:
    case M::kRightUp:
    case M::kOther:
      return 0;
  }
  return 0;
}

void snap_overlay_note_pointer(SnapOverlayRegistry& registry, shell::OverlayHandle overlay,
                               PointerNote what) {
  std::vector<PointerKind> kinds;
  std::shared_ptr<const PointerNotify> notify;
  {
    std::lock_guard lock(registry.mutex);
    // The map is keyed by parent, but a message only knows its overlay, hence the linear search. A
    // handle with no entry is ignored.
    auto it = std::ranges::find_if(
        registry.entries, [&](const auto& entry) { return entry.second.overlay == overlay; });
    if (it == registry.entries.end()) return;
    SnapOverlay& entry = it->second;
    switch (what) {
      case PointerNote::kMove:
        // Moves repeat while the pointer is over the overlay; only the first one after a leave
        // becomes "enter".
        if (entry.hovering) return;
        entry.hovering = true;
        kinds = {PointerKind::kEnter};
        break;
      case PointerNote::kLeave:
        entry.hovering = false;
        entry.pressed = false;
        kinds = {PointerKind::kLeave};
        break;
      case PointerNote::kLeftDown:
        entry.pressed = true;
        kinds = {PointerKind::kDown};
        break;
      case PointerNote::kLeftUp:
        // A release is a click only if the press began here and the pointer has not left since.
        // Press, leave, release therefore ends in "up" alone.
        kinds = entry.pressed ? std::vector{PointerKind::kUp, PointerKind::kClick}
                              : std::vector{PointerKind::kUp};
        entry.pressed = false;
        break;
    }
    notify = entry.notify;
  }
  send(notify, kinds);
}

shell::Outcome window_maximize_button_rect_in(SnapOverlayRegistry& registry,
                                              std::optional<ButtonRect> rect,
                                              const shell::Webview& calling) {
  // Refused before anything is posted, so a bad report leaves the previous rect in force.
  if (rect && !finite(*rect)) {
    return std::unexpected(shell::error_sentence(
        "invalid args `rect` for command `window_maximize_button_rect`: every member must be a "
        "finite number"));
  }
  shell::Window window = calling.window();
  auto parent = window.native_handle();
  if (!parent) return std::unexpected(shell::error_sentence(parent.error()));
  // The lambda copies the window, handle and rect because it runs after this call's arguments may
  // be gone. The null answer means only that the work was handed over, not that an overlay could
  // be created.
  const bool handed =
      calling.app().main_loop().try_post([&registry, window, parent = *parent, rect] {
        snap_overlay_create(registry, window, parent, rect);
      });
  if (!handed) return std::unexpected(shell::error_sentence("the event loop has finished"));
  return shell::Answer::null();
}

shell::Outcome window_maximize_button_rect(std::optional<ButtonRect> rect, shell::Webview calling) {
  return window_maximize_button_rect_in(snap_overlay_registry(), rect, calling);
}

}  // namespace tessary::snap_overlay
