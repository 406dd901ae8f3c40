#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"

namespace tessary::snap_overlay {

inline constexpr std::string_view kPointerEvent = "tessary://maximize-pointer";
inline constexpr std::string_view kOverlayClass = "TessarySnap";

// Where the page draws its maximize button, in CSS pixels relative to the client area.
struct ButtonRect {
  double right = 0;  // from the client area's right edge to the button's
  double top = 0;
  double width = 0;
  double height = 0;
};

enum class PointerKind { kEnter, kLeave, kDown, kUp, kClick };
std::string_view pointer_kind_name(PointerKind kind);

// What the overlay's procedure makes of a pointer message.
enum class PointerNote { kMove, kLeave, kLeftDown, kLeftUp };

// The window system's coordinate range: no monitor is larger.
inline constexpr std::int32_t kCoordinateLimit = 32767;

// The overlay's place for a finite `rect` in a client area `client_width` physical pixels wide at
// `dpi` (0 counts as 96): sizes rounded half away from zero, at least 1 pixel and at most
// `range` (the monitor's larger side), offsets within `range` of the client area.
shell::PhysicalRect snap_overlay_place(const ButtonRect& rect, std::int32_t client_width,
                                       std::uint32_t dpi, std::int32_t range = kCoordinateLimit);

using PointerNotify = std::function<void(PointerKind)>;

// The overlay of one parent window.
struct SnapOverlay {
  std::optional<ButtonRect> rect;
  std::shared_ptr<const PointerNotify> notify;
  std::optional<shell::Window> window;  // the window of the last report
  shell::OverlayHandle overlay = 0;
  bool hovering = false;
  bool pressed = false;
};

// The overlays by their parent's native handle. Entries stay for the registry's life; the
// lock is never held while an event is emitted.
class SnapOverlayRegistry {
 public:
  std::mutex mutex;
  std::map<std::uint64_t, SnapOverlay> entries;
};

// The process's registry (never destroyed).
SnapOverlayRegistry& snap_overlay_registry();

// Main loop. Creates (for a first rect), updates and places the overlay of `parent`.
void snap_overlay_create(SnapOverlayRegistry& registry, shell::Window window, std::uint64_t parent,
                         std::optional<ButtonRect> rect);
// Places the overlay from its last rect, or hides it (with "leave" while hovering).
void snap_overlay_layout(SnapOverlayRegistry& registry, std::uint64_t parent);
// The overlay's procedure: the hit test answers the maximize button; the right button is
// swallowed.
std::int64_t snap_overlay_wndproc(SnapOverlayRegistry& registry, shell::OverlayHandle overlay,
                                  shell::OverlayMessage message);
void snap_overlay_note_pointer(SnapOverlayRegistry& registry, shell::OverlayHandle overlay,
                               PointerNote what);

// The command: hands the report of the calling window to the main loop; a rect with a member
// that is not a finite number is refused.
shell::Outcome window_maximize_button_rect(std::optional<ButtonRect> rect, shell::Webview calling);
shell::Outcome window_maximize_button_rect_in(SnapOverlayRegistry& registry,
                                              std::optional<ButtonRect> rect,
                                              const shell::Webview& calling);

}  // namespace tessary::snap_overlay

template <>
struct tessary::json::RecordTraits<tessary::snap_overlay::ButtonRect> {
  using R = tessary::snap_overlay::ButtonRect;
  static constexpr std::string_view kName = "ButtonRect";
  static constexpr auto kFields =
      std::make_tuple(field("right", &R::right), field("top", &R::top), field("width", &R::width),
                      field("height", &R::height));
};
