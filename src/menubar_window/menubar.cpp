/*
 * Builds the application menu and the tray icon with its menu, and shows or hides the small
 * menubar window when the icon is clicked. Installation registers the tray items as app state,
 * through which later calls relabel them or switch the stop item on and off. The window hides when
 * it loses focus, and the time of that is kept so that the click which caused it does not open the
 * window again. Locale commands rebuild the menu in English or Turkish and report the desktop's
 * preferred languages.
 */
#include "menubar_window/menubar.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/ui_locale.hpp"
#include "menubar_window/locales.hpp"
#include "menubar_window/placement.hpp"
#include "window_present/window_present.hpp"

namespace tessary::menubar_window {
namespace {

struct Label {
  std::string_view en;
  std::string_view tr;
  std::string_view in(bool turkish) const { return turkish ? tr : en; }
};

constexpr Label kOpen{"Open Tessary", "Tessary\u2019i A\u00e7"};
constexpr Label kUpdate{"Check for Updates", "G\u00fcncellemeleri Kontrol Et"};
constexpr Label kStop{"Stop Computer Use", "Bilgisayar Kullan\u0131m\u0131n\u0131 Durdur"};
constexpr Label kQuit{"Quit", "\u00c7\u0131k"};

constexpr Label kFile{"File", "Dosya"};
constexpr Label kEdit{"Edit", "D\u00fczenle"};
constexpr Label kWindow{"Window", "Pencere"};
constexpr Label kHelp{"Help", "Yard\u0131m"};
constexpr Label kCloseWindow{"Close Window", "Pencereyi Kapat"};
constexpr Label kQuitApp{"Quit Tessary", "Tessary\u2019den \u00c7\u0131k"};
constexpr Label kUndo{"Undo", "Geri Al"};
constexpr Label kRedo{"Redo", "Yinele"};
constexpr Label kCut{"Cut", "Kes"};
constexpr Label kCopy{"Copy", "Kopyala"};
constexpr Label kPaste{"Paste", "Yap\u0131\u015ft\u0131r"};
constexpr Label kSelectAll{"Select All", "T\u00fcm\u00fcn\u00fc Se\u00e7"};
constexpr Label kMinimize{"Minimize", "Simge Durumuna K\u00fc\u00e7\u00fclt"};
constexpr Label kZoom{"Zoom", "B\u00fcy\u00fct"};
constexpr Label kAbout{"About Tessary", "Tessary Hakk\u0131nda"};

shell::MenuEntry predefined(shell::PredefinedKind kind, const Label& label, bool turkish) {
  return shell::PredefinedItem{kind, std::string(label.in(turkish))};
}

// Does not record the time of hiding; callers that want the click guard to apply call mark_hidden
// first.
void menubar_hide(const shell::Window& window) {
  window.hide();
  window.app().emit_to(kMenubarLabel, kMenubarHiddenEvent, "null");
}

void menubar_focus_announce(const shell::Window& window) {
  window.set_focus();
  window.app().emit_to(kMenubarLabel, kMenubarShownEvent, "null");
}

// Does nothing when no MenubarLastHidden has been registered with the app.
void mark_hidden(const shell::App& app) {
  if (auto last = app.state<MenubarLastHidden>()) last->mark();
}

std::expected<void, std::string> install_menu(const shell::App& app, std::string_view locale) {
  auto menu = app_menu_build(app, locale);
  // A failed build returns before set_menu, so the current menu stays in place.
  if (!menu) return std::unexpected(menu.error());
  auto replaced = app.set_menu(std::move(*menu));
  if (!replaced) return std::unexpected(replaced.error());
  return {};  // the replaced menu is released here
}

}  // namespace

void MenubarLastHidden::mark() {
  // The clock is read before locking, so the mutex covers only the assignment.
  const auto now = clock_->steady_now();
  std::lock_guard lock(mutex_);
  last_hidden_ = now;
}

bool MenubarLastHidden::within_click_guard() const {
  std::optional<async::Clock::SteadyTime> last;
  {
    std::lock_guard lock(mutex_);
    last = last_hidden_;
  }
  // A window that was never hidden has no guard.
  if (!last) return false;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steady_now() - *last);
  // The comparison is strict: once the elapsed time, cut to whole milliseconds, equals
  // kClickGuard, a click counts again.
  return elapsed < kClickGuard;
}

std::expected<shell::Menu, std::string> app_menu_build(const shell::App& app,
                                                       std::string_view locale) {
  (void)app;  // the shell's menus need no handle of it
  // Any locale other than exactly "tr" gives the English labels.
  const bool tr = locale == "tr";
  using K = shell::PredefinedKind;
  shell::Submenu file = shell::submenu_with_generated_id(std::string(kFile.in(tr)));
  file.entries = {predefined(K::kCloseWindow, kCloseWindow, tr),
                  predefined(K::kQuit, kQuitApp, tr)};
  shell::Submenu edit = shell::submenu_with_generated_id(std::string(kEdit.in(tr)));
  edit.entries = {predefined(K::kUndo, kUndo, tr),          predefined(K::kRedo, kRedo, tr),
                  shell::PredefinedItem{K::kSeparator, {}}, predefined(K::kCut, kCut, tr),
                  predefined(K::kCopy, kCopy, tr),          predefined(K::kPaste, kPaste, tr),
                  predefined(K::kSelectAll, kSelectAll, tr)};
  // Window and Help carry the shell's fixed ids, where File and Edit get generated ones.
  shell::Submenu window{
      std::string(shell::kWindowSubmenuId),
      std::string(kWindow.in(tr)),
      true,
      {predefined(K::kMinimize, kMinimize, tr), predefined(K::kMaximize, kZoom, tr),
       predefined(K::kCloseWindow, kCloseWindow, tr)}};
  shell::Submenu help{std::string(shell::kHelpSubmenuId),
                      std::string(kHelp.in(tr)),
                      true,
                      {predefined(K::kAbout, kAbout, tr)}};
  shell::Menu menu;
  menu.submenus = {std::move(file), std::move(edit), std::move(window), std::move(help)};
  return menu;
}

std::expected<void, std::string> tray_install(shell::App& app, TraySlots slots) {
  auto make = [&](std::string_view id, const Label& label, bool enabled) {
    // Tray labels start in English; desktop_set_locale replaces them later.
    return shell::MenuItem::create(app, std::string(id), std::string(label.en), enabled);
  };
  auto open = make("open", kOpen, true);
  if (!open) return std::unexpected(open.error());
  auto update = make("update", kUpdate, true);
  if (!update) return std::unexpected(update.error());
  auto quit = make("quit", kQuit, true);
  if (!quit) return std::unexpected(quit.error());
  // Starts disabled; tray_stop_set_enabled switches it on when there is something to stop.
  auto stop = make("stop-computer-use", kStop, false);
  if (!stop) return std::unexpected(stop.error());

  // This is the order on screen, with stop ahead of quit; TrayItems below takes them in a
  // different order.
  std::vector<std::shared_ptr<shell::MenuItem>> tray_menu = {*open, *update, *stop, *quit};
  // Registered before the load hook runs: a hook that calls tray_stop_set_enabled needs the items
  // to be found, or its call would have no effect.
  app.manage(std::make_shared<TrayItems>(TrayItems{*open, *update, *quit, *stop}));
  if (slots.computer_state_load) slots.computer_state_load(app);

  if (auto installed = install_menu(app, "en"); !installed) return installed;

  shell::TrayConfig tray;
  tray.icon = std::nullopt;  // no default window icon on this platform
  tray.menu = std::move(tray_menu);
  tray.menu_on_left_click = false;
  // Moves the hooks into the handler, which keeps them for later menu choices. `slots` must not be
  // used after this, so the load hook is called earlier.
  tray.on_menu = [slots = std::move(slots)](shell::App& app, std::string_view id) {
    tray_menu_event_handler(app, id, slots);
  };
  tray.on_event = tray_icon_click_handler;
  return app.create_tray(std::move(tray));
}

void tray_menu_event_handler(shell::App& app, std::string_view item_id, const TraySlots& slots) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "open") {
    window_present::present_main_window_now(app);
  } else if (item_id == "update") {
    // The event is sent only if the main window already exists, but the window is presented either
    // way.
    if (app.get_window("main")) app.emit(kCheckUpdatesEvent, "null");
    window_present::present_main_window_now(app);
  } else if (item_id == "stop-computer-use") {
    if (slots.computer_stop_by_person) slots.computer_stop_by_person(app);
  }
}

void tray_icon_click_handler(shell::App& app, const shell::TrayEvent& event) {
  // Acts on the release alone, so a press and its release toggle the window once.
  if (event.kind != shell::TrayEvent::Kind::kClick || event.state != shell::TrayEvent::State::kUp) {
    return;
  }
  auto window = app.get_window(kMenubarLabel);
  if (!window) return;
  if (window->is_visible()) {
    menubar_hide(*window);
    return;
  }
  // Pressing the icon can take focus from an open window, which hides it before the release
  // arrives. Without this check the same click would show it again.
  if (auto last = app.state<MenubarLastHidden>(); last && last->within_click_guard()) return;

  auto pointer = app.cursor_position();
  // With no pointer position there is nothing to place the window by, so it is shown where it last
  // was.
  if (!pointer) {
    window->show();
    menubar_focus_announce(*window);
    return;
  }
  // An unknown scale counts as 1, while an unknown monitor or monitor list is passed on as none
  // for menubar_position to deal with.
  const double scale = window->scale_factor().value_or(1);
  std::optional<shell::Monitor> current;
  if (auto monitor = window->current_monitor()) current = std::move(*monitor);
  std::optional<std::vector<shell::Monitor>> monitors;
  if (auto all = app.monitors()) monitors = std::move(*all);
  const shell::ScreenPoint at = menubar_position(*pointer, scale, current, monitors);
  (void)window->set_position(at);
  // The position is set both before and after showing, because a window manager may choose its own
  // place for a window when it appears.
  window->show();
  (void)window->set_position(at);
  menubar_focus_announce(*window);
}

void menubar_window_event_handler(shell::App& app, shell::Window& window,
                                  const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::kFocused || event.focused) return;
  // Recorded before hiding, so the guard already holds when the click's release is handled.
  mark_hidden(app);
  menubar_hide(window);
}

void tray_stop_set_enabled(const shell::App& app, bool enabled) {
  // Does nothing before the tray is installed, and a failure to change the item is ignored.
  if (auto items = app.state<TrayItems>()) (void)items->stop_computer_use->set_enabled(enabled);
}

shell::Outcome desktop_set_locale(std::string locale, shell::App app) {
  // Checked before anything is changed, so a refused locale leaves the menus and the language flag
  // alone.
  if (locale != "en" && locale != "tr") {
    return std::unexpected(shell::error_sentence("Unsupported UI locale"));
  }
  const bool turkish = locale == "tr";
  ui_locale_is_turkish().store(turkish);
  if (auto installed = install_menu(app, locale); !installed) {
    return std::unexpected(shell::error_sentence(installed.error()));
  }
  if (auto items = app.state<TrayItems>()) {
    // Items are relabelled in place, not created anew, so the stop item keeps its enabled state.
    // The first failure ends the loop and is returned.
    const std::pair<const std::shared_ptr<shell::MenuItem>*, const Label*> relabels[] = {
        {&items->open, &kOpen},
        {&items->update, &kUpdate},
        {&items->quit, &kQuit},
        {&items->stop_computer_use, &kStop}};
    for (const auto& [item, label] : relabels) {
      if (auto set = (*item)->set_text(std::string(label->in(turkish))); !set) {
        return std::unexpected(shell::error_sentence(set.error()));
      }
    }
  }
  return shell::Answer::null();
}

shell::Outcome desktop_preferred_locales() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, as a later change to the environment may invalidate the pointer from getenv.
    return std::string(value);
  };
  json::Value tags = json::Value::array();
  // With LANGUAGE "tr:en_US" and LANG "tr_TR.UTF-8", and the LC variables unset, this gives "tr",
  // "en-US", "tr-TR". With nothing usable set, the answer is an empty array.
  for (std::string& tag : locale_tags(desktop_locale_entries(env))) tags.push_back(std::move(tag));
  return shell::Answer::json(tags);
}

shell::Outcome hide_menubar_window(shell::App app) {
  // Marks the time even when there is no window to hide.
  mark_hidden(app);
  if (auto window = app.get_window(kMenubarLabel)) menubar_hide(*window);
  return shell::Answer::null();
}

}  // namespace tessary::menubar_window
