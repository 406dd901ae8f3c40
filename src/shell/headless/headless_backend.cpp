/*
 * Plays the window system in memory: windows are HeadlessPage objects in a map by label, and the
 * desktop calls read or change plain state that a test sets up and inspects. That state lies in
 * one Shared object, which is also handed to each page and is guarded by its own mutex, while a
 * page's geometry has a mutex in the page. Calls that act on an open page fetch its shared_ptr
 * under the shared mutex and release that mutex before they touch the page. For a label without a
 * window, calls that return an expected give an error text, and calls that return nothing do
 * nothing.
 */
#include "shell/headless/headless_backend.hpp"

#include <cmath>
#include <utility>

#include "base/log.hpp"
#include "shell/headless/headless_shared.hpp"

namespace tessary::shell::headless {

HeadlessBackend::HeadlessBackend() : shared_(std::make_shared<detail::Shared>()) {}

// Empties the map under the lock and closes the pages after it, so close() runs without the shared
// mutex and page() no longer finds a page that is closing.
HeadlessBackend::~HeadlessBackend() {
  std::map<std::string, std::shared_ptr<HeadlessPage>, std::less<>> pages;
  {
    std::lock_guard lock(shared_->mutex);
    pages.swap(shared_->pages);
  }
  for (auto& [label, page] : pages) page->close();
}

// The strong reference keeps the page alive for the caller even when destroy_window() removes it
// from the map meanwhile. This takes the shared mutex itself, so a method that needs both calls it
// before taking its own lock, never under it.
std::shared_ptr<HeadlessPage> HeadlessBackend::page(std::string_view label) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->pages.find(label);
  return it == shared_->pages.end() ? nullptr : it->second;
}

// The map is ordered by label, so the list comes out sorted and not in the order of creation.
std::vector<std::string> HeadlessBackend::labels() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> labels;
  for (const auto& [label, page] : shared_->pages) labels.push_back(label);
  return labels;
}

std::vector<InitScript> HeadlessBackend::init_scripts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->scripts;
}

std::vector<std::string> HeadlessBackend::uri_schemes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->schemes;
}

// The host is held weakly, so the backend does not keep it alive. Tray events sent after it is
// gone are dropped.
void HeadlessBackend::attach(std::weak_ptr<BackendHost> host) {
  std::lock_guard lock(shared_->mutex);
  shared_->host = std::move(host);
}

std::vector<std::string> HeadlessBackend::app_origins() const { return {std::string(kAppOrigin)}; }

void HeadlessBackend::set_init_scripts(std::vector<InitScript> scripts) {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts = std::move(scripts);
}

void HeadlessBackend::set_uri_schemes(std::vector<std::string> schemes) {
  std::lock_guard lock(shared_->mutex);
  shared_->schemes = std::move(schemes);
}

void HeadlessBackend::hold_page_loads(bool hold) {
  std::lock_guard lock(shared_->mutex);
  shared_->hold_loads = hold;
}

// The page gets its flags, size and limits before it enters the map, so nobody can find a
// half-made window through page(). Loading and focusing follow once it is in the map and the lock
// is released.
void HeadlessBackend::create_window(const WindowConfig& config, std::string url) {
  auto page = std::make_shared<HeadlessPage>(config.label, shared_);
  page->set_flags({config.title, config.visible, false, config.maximized, config.decorations});
  page->resize_silently(config.width, config.height);
  // One limit is enough to store both, and the one not given becomes 0: a minimum width of 300
  // alone gives {300, 0}. With neither, min_size_ is left as it was.
  if (config.min_width || config.min_height) {
    std::lock_guard lock(page->mutex_);
    page->min_size_ = ScreenPoint{config.min_width.value_or(0), config.min_height.value_or(0)};
  }
  {
    std::lock_guard lock(shared_->mutex);
    // emplace() changes nothing when the label is taken: the open window stays as it is, and the
    // new page is dropped before it loads anything.
    if (!shared_->pages.emplace(config.label, page).second) {
      log::error("tessary::shell", "headless: a window labelled {} exists already", config.label);
      return;
    }
  }
  page->load(std::move(url));
  // A hidden window does not take the focus, even when its configuration asks for it.
  if (config.focus && config.visible) page->focus();
}

void HeadlessBackend::destroy_window(std::string_view label) {
  std::shared_ptr<HeadlessPage> page;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->pages.find(label);
    if (it == shared_->pages.end()) return;
    // Moved out before the erase, so that the page survives it and close() can run after the lock
    // is released.
    page = std::move(it->second);
    shared_->pages.erase(it);
    // Focus is cleared only if this window had it; no other window is given it here.
    if (shared_->focused == label) shared_->focused.clear();
  }
  page->close();
}

void HeadlessBackend::update_window(std::string_view label, const WindowFlags& flags) {
  if (auto page = this->page(label)) page->set_flags(flags);
}

void HeadlessBackend::focus_window(std::string_view label) {
  if (auto page = this->page(label)) page->focus();
}

void HeadlessBackend::navigate(std::string_view label, std::string url) {
  if (auto page = this->page(label)) page->load(std::move(url));
}

std::expected<void, std::string> HeadlessBackend::reload(std::string_view label) {
  auto page = this->page(label);
  if (!page) return std::unexpected(std::string("no open window ") + std::string(label));
  // A second way to fail: the window exists, but its page turned the reload down.
  if (!page->reload()) return std::unexpected(std::string("the window refused the reload"));
  return {};
}

std::expected<void, std::string> HeadlessBackend::print(std::string_view label) {
  auto page = this->page(label);
  if (!page) return std::unexpected(std::string("no open window ") + std::string(label));
  return page->print();
}

void HeadlessBackend::print_to_pdf(std::string_view label, const PdfSettings& settings,
                                   PdfCallback done) {
  if (auto page = this->page(label)) page->print_to_pdf(settings, std::move(done));
}

std::expected<void, std::string> HeadlessBackend::set_engine_visible(std::string_view label,
                                                                     bool visible) {
  auto page = this->page(label);
  if (!page) return std::unexpected(std::string("no open window ") + std::string(label));
  return page->set_engine_visible(visible);
}

void HeadlessBackend::deliver_event(std::string_view label, std::string_view name,
                                    std::string_view payload) {
  if (auto page = this->page(label)) page->receive_event(std::string(name), std::string(payload));
}

// False covers two cases the caller cannot tell apart: no window has the label, or the page did
// not take the message.
bool HeadlessBackend::deliver_channel(std::string_view label, std::uint64_t page_id,
                                      std::uint64_t channel, Payload message) {
  auto page = this->page(label);
  return page && page->receive_channel(page_id, channel, std::move(message));
}

// ---- the desktop ----

namespace {

std::string no_window(std::string_view label) {
  return std::string("no open window ") + std::string(label);
}

}  // namespace

// All three settings change under one lock, so a reader never pairs a new list with old indices.
// primary and the values of window_monitor are indices into monitors; they are not checked here
// but when they are read. Without a list, the monitor queries fail.
void HeadlessBackend::set_monitors(std::optional<std::vector<Monitor>> monitors,
                                   std::optional<std::size_t> primary,
                                   std::map<std::string, std::size_t, std::less<>> window_monitor) {
  std::lock_guard lock(shared_->mutex);
  shared_->monitors = std::move(monitors);
  shared_->primary = primary;
  shared_->window_monitor = std::move(window_monitor);
}

// Passing none makes cursor_position() fail, which lets a test play a system that cannot tell.
void HeadlessBackend::set_cursor(std::optional<ScreenPoint> cursor) {
  std::lock_guard lock(shared_->mutex);
  shared_->cursor = cursor;
}

// The window need not exist yet, so a test can set the id before the application creates its
// windows. A second call for the same label replaces the id.
void HeadlessBackend::set_x11_window_id(std::string label, std::uint64_t id) {
  std::lock_guard lock(shared_->mutex);
  shared_->x11_ids[std::move(label)] = id;
}

std::vector<std::pair<std::string, PredefinedKind>> HeadlessBackend::edit_commands() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->edit_commands;
}

std::optional<std::uint64_t> HeadlessBackend::x11_window_id(std::string_view label) {
  // An id may have been set for a window that is not open, and such an id is not given out.
  if (!page(label)) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->x11_ids.find(label);
  if (it == shared_->x11_ids.end()) return std::nullopt;
  return it->second;
}

// Records the command in call order for edit_commands() and leaves the page untouched.
std::expected<void, std::string> HeadlessBackend::edit_command(std::string_view label,
                                                               PredefinedKind kind) {
  if (!page(label)) return std::unexpected(no_window(label));
  std::lock_guard lock(shared_->mutex);
  shared_->edit_commands.emplace_back(std::string(label), kind);
  return {};
}

// The host is made a strong pointer under the lock and called after it, so that its handler may
// call back into this backend without meeting a held mutex. No tray needs to have been created.
void HeadlessBackend::tray_click(const TrayEvent& event) {
  std::shared_ptr<BackendHost> host;
  {
    std::lock_guard lock(shared_->mutex);
    host = shared_->host.lock();
  }
  if (host) host->tray_event(event);
}

// Takes the same path as tray_click(). The id is passed on unchecked, since create_tray() keeps
// the icon but not the menu.
void HeadlessBackend::tray_menu_select(std::string_view item_id) {
  std::shared_ptr<BackendHost> host;
  {
    std::lock_guard lock(shared_->mutex);
    host = shared_->host.lock();
  }
  if (host) host->tray_menu_event(item_id);
}

bool HeadlessBackend::tray_created() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tray_created;
}

std::optional<Bytes> HeadlessBackend::tray_icon() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tray_icon;
}

// Returns the first match when a parent has several overlays. The view holds its own copy of the
// procedure, so a test can call it without the shared lock.
std::optional<HeadlessBackend::OverlayView> HeadlessBackend::overlay(
    std::string_view parent_label) const {
  std::lock_guard lock(shared_->mutex);
  for (const auto& [handle, overlay] : shared_->overlays) {
    if (overlay.parent == parent_label) {
      return OverlayView{handle, overlay.procedure, overlay.visible, overlay.rect};
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> HeadlessBackend::set_window_position(
    std::string_view label, const WindowPosition& position) {
  auto page = this->page(label);
  if (!page) return std::unexpected(no_window(label));
  std::lock_guard lock(page->mutex_);
  // Kept as given, with no conversion between units. The page's mutex is needed here because
  // page() has already released the shared one.
  page->position_ = position;
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_window_size(std::string_view label,
                                                                  double width, double height) {
  auto page = this->page(label);
  if (!page) return std::unexpected(no_window(label));
  // resize() is called without the page's mutex; the neighbouring setters take that mutex because
  // they write the fields themselves.
  page->resize(width, height);
  return {};
}

std::expected<void, std::string> HeadlessBackend::set_window_min_size(std::string_view label,
                                                                      double width, double height) {
  auto page = this->page(label);
  if (!page) return std::unexpected(no_window(label));
  std::lock_guard lock(page->mutex_);
  page->min_size_ = ScreenPoint{width, height};
  return {};
}

std::expected<void, std::string> HeadlessBackend::center_window(std::string_view label) {
  auto page = this->page(label);
  if (!page) return std::unexpected(no_window(label));
  std::lock_guard lock(page->mutex_);
  // Requests are only counted and position_ does not change, so a test can tell centring from a
  // move.
  ++page->center_requests_;
  return {};
}

std::expected<double, std::string> HeadlessBackend::window_scale_factor(std::string_view label) {
  auto page = this->page(label);
  if (!page) return std::unexpected(no_window(label));
  // 96 dots per inch is scale 1, so 144 gives 1.5.
  return page->dpi() / 96.0;
}

// Keeps "cannot tell" apart from "on none": an unknown label or an unset list is an error, while a
// window with no index, or one past the end, succeeds with an empty value. With two monitors,
// index 1 gives the second and index 2 gives none.
std::expected<std::optional<Monitor>, std::string> HeadlessBackend::window_monitor(
    std::string_view label) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->pages.contains(label)) return std::unexpected(no_window(label));
  if (!shared_->monitors) return std::unexpected(std::string("the monitors are unknown"));
  auto it = shared_->window_monitor.find(label);
  if (it == shared_->window_monitor.end() || it->second >= shared_->monitors->size()) {
    return std::optional<Monitor>();
  }
  return std::optional<Monitor>((*shared_->monitors)[it->second]);
}

std::expected<std::vector<Monitor>, std::string> HeadlessBackend::monitors() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->monitors) return std::unexpected(std::string("the monitors are unknown"));
  return *shared_->monitors;
}

std::expected<std::optional<Monitor>, std::string> HeadlessBackend::primary_monitor() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->monitors) return std::unexpected(std::string("the monitors are unknown"));
  // As in window_monitor(), an index past the end counts as no primary monitor and is not an
  // error.
  if (!shared_->primary || *shared_->primary >= shared_->monitors->size()) {
    return std::optional<Monitor>();
  }
  return std::optional<Monitor>((*shared_->monitors)[*shared_->primary]);
}

std::expected<ScreenPoint, std::string> HeadlessBackend::cursor_position() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->cursor) return std::unexpected(std::string("the pointer's position is unknown"));
  return *shared_->cursor;
}

// Accepts repeated calls, the last icon replacing the one before; the application is what refuses
// a second tray.
std::expected<void, std::string> HeadlessBackend::create_tray(const TrayConfig& config) {
  std::lock_guard lock(shared_->mutex);
  shared_->tray_created = true;
  shared_->tray_icon = config.icon;
  return {};
}

std::expected<std::uint64_t, std::string> HeadlessBackend::native_handle(std::string_view label) {
  auto page = this->page(label);
  if (!page) return std::unexpected(no_window(label));
  // The page's address is unique while it lives, like a window system's handle.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(page.get()));
}

std::expected<OverlayHandle, std::string> HeadlessBackend::overlay_create(
    std::string_view parent_label, OverlayProcedure procedure) {
  std::lock_guard lock(shared_->mutex);
  // Looks in the map directly, because page() would take the mutex that is already held here.
  if (!shared_->pages.contains(parent_label)) return std::unexpected(no_window(parent_label));
  // The counter only moves forward, so a handle is not given out twice. The overlay starts hidden,
  // with an empty rectangle, until overlay_place().
  const OverlayHandle handle = shared_->next_overlay++;
  shared_->overlays.emplace(
      handle, detail::Shared::Overlay{std::string(parent_label), std::move(procedure), false, {}});
  return handle;
}

// Placing also shows the overlay, so there is no separate call for that. An unknown handle is
// ignored.
void HeadlessBackend::overlay_place(OverlayHandle overlay, const PhysicalRect& rect) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->overlays.find(overlay);
  if (it == shared_->overlays.end()) return;
  it->second.visible = true;
  it->second.rect = rect;
}

void HeadlessBackend::overlay_hide(OverlayHandle overlay) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->overlays.find(overlay);
  // The rectangle is kept, so overlay() still reports where the hidden overlay last was.
  if (it != shared_->overlays.end()) it->second.visible = false;
}

std::expected<std::int32_t, std::string> HeadlessBackend::client_width(std::string_view label) {
  auto page = this->page(label);
  if (!page) return std::unexpected(no_window(label));
  // Logical width times scale, rounded to the nearest pixel with halves away from zero: 500 at 144
  // dots per inch gives 750, and 333 gives 499.5 and so 500.
  return static_cast<std::int32_t>(std::lround(page->size().x * page->dpi() / 96.0));
}

std::uint32_t HeadlessBackend::window_dpi(std::string_view label) {
  auto page = this->page(label);
  return page ? page->dpi() : 0;
}

}  // namespace tessary::shell::headless
