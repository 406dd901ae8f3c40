#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::computer {

// The accessibility tree of the desktop as the look reader sees it: UI Automation on Windows.
// Every read may fail; a failed read is an absent value. Elements are released when the last
// pointer to them goes.

// Control types the reader tells apart.
inline constexpr std::int32_t kControlButton = 50000;
inline constexpr std::int32_t kControlComboBox = 50003;
inline constexpr std::int32_t kControlEdit = 50004;
inline constexpr std::int32_t kControlHyperlink = 50005;
inline constexpr std::int32_t kControlList = 50008;
inline constexpr std::int32_t kControlMenu = 50009;
inline constexpr std::int32_t kControlMenuBar = 50010;
inline constexpr std::int32_t kControlMenuItem = 50011;
inline constexpr std::int32_t kControlToolBar = 50021;
inline constexpr std::int32_t kControlTree = 50023;
inline constexpr std::int32_t kControlSplitButton = 50031;
inline constexpr std::int32_t kControlWindow = 50032;

// A rectangle as the platform gives it.
struct RawRect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

class LookElement;
using LookElementPtr = std::shared_ptr<const LookElement>;

class LookElement {
 public:
  virtual ~LookElement() = default;
  virtual std::optional<std::int32_t> control_type() const = 0;
  virtual std::optional<std::string> name() const = 0;
  virtual std::optional<std::string> help_text() const = 0;
  virtual std::optional<std::string> automation_id() const = 0;
  virtual std::optional<bool> is_password() const = 0;
  virtual std::optional<RawRect> bounding_rectangle() const = 0;
  virtual std::optional<bool> is_offscreen() const = 0;
  virtual std::optional<std::string> aria_properties() const = 0;
  // The element's own native window; none or 0 when it has none.
  virtual std::optional<std::uint64_t> native_window_handle() const = 0;
  // Whether the element offers the expand-collapse pattern.
  virtual bool has_expand_collapse() const = 0;
  // The elements this one controls, at most `limit`.
  virtual std::vector<LookElementPtr> controller_for(std::size_t limit) const = 0;
  // Steps of the control-view tree; null when there is none or the step fails.
  virtual LookElementPtr parent() const = 0;
  virtual LookElementPtr first_child() const = 0;
  virtual LookElementPtr next_sibling() const = 0;
  virtual LookElementPtr previous_sibling() const = 0;
};

// One look's connection to the accessibility tree, made on the look's own thread.
class LookSource {
 public:
  virtual ~LookSource() = default;
  // False when the person has not granted accessibility reading.
  virtual bool trusted() const { return true; }
  virtual bool has_control_view_walker() const = 0;
  virtual LookElementPtr element_from_point(std::int32_t x, std::int32_t y) = 0;
  virtual LookElementPtr focused_element() = 0;
  virtual LookElementPtr element_from_handle(std::uint64_t handle) = 0;
  // The window's class name (at most 63 UTF-16 units on Windows) and style bits.
  virtual std::optional<std::string> class_name(std::uint64_t handle) = 0;
  virtual std::optional<std::uint32_t> window_style(std::uint64_t handle) = 0;
  // The dialog's answer to "which is your default button?", given at most `wait` to answer
  // (a hung window gives none).
  virtual std::optional<std::uint32_t> default_id(std::uint64_t handle,
                                                  std::chrono::nanoseconds wait) = 0;
  // The child window with the dialog item identifier `id`.
  virtual std::optional<std::uint64_t> dialog_item(std::uint64_t handle, std::uint32_t id) = 0;
  // The effective horizontal DPI of the monitor holding the point; none off every monitor.
  virtual std::optional<std::uint32_t> dpi_at(std::int32_t x, std::int32_t y) = 0;
};

// Opens a source per look; null when the platform has none (Linux) or it cannot be created.
class LookPlatform {
 public:
  virtual ~LookPlatform() = default;
  virtual std::unique_ptr<LookSource> open() = 0;
};

}  // namespace tessary::computer
