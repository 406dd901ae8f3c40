/*
 * Drives a headless application through its menus, tray and windows and checks what the listeners,
 * the backend and two recording services were told. Item changes and desktop events take effect on
 * the application's main loop, so the tests call idle() before they read what was recorded. The
 * two services take over from the backend's own tray and menu, keep what they are given in plain
 * members and hold the host weakly, which lets a test answer through it as the desktop would.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <variant>
#include <vector>

#include "shell/test_app.hpp"

namespace tessary::shell {
namespace {

using testing::LoopBlock;
using testing::TestApp;

TEST(Desktop, MenuItemChangesWaitForTheMainLoop) {
  TestApp t{Builder()};
  t.start();
  auto item = MenuItem::create(t.app(), "open", "Open", true);
  ASSERT_TRUE(item);
  {
    // While the block lives, the main loop applies nothing: both setters report success, yet the
    // getters still give the old text and state. The scope has to end before idle(), because the
    // waiting changes need a running loop.
    LoopBlock block(t.app());
    ASSERT_TRUE((*item)->set_text("Aç"));
    ASSERT_TRUE((*item)->set_enabled(false));
    EXPECT_EQ((*item)->text(), "Open");
    EXPECT_TRUE((*item)->enabled());
  }
  t.idle();
  EXPECT_EQ((*item)->text(), "Aç");
  EXPECT_FALSE((*item)->enabled());
}

TEST(Desktop, SetMenuHandsBackTheReplacedMenuAndTheTrayIsMadeOnce) {
  TestApp t{Builder()};
  t.start();
  Menu first;
  first.submenus.push_back(submenu_with_generated_id("File"));
  // The result has two layers: the outer one tells whether the call worked, the inner one holds
  // the menu that was replaced, which is empty on the first call.
  auto replaced = t.app().set_menu(first);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->has_value());
  replaced = t.app().set_menu(Menu{});
  ASSERT_TRUE(replaced && replaced->has_value());
  EXPECT_EQ((*replaced)->submenus.at(0).title, "File");

  std::vector<TrayEvent> heard;
  TrayConfig tray;
  tray.on_event = [&](App&, const TrayEvent& event) { heard.push_back(event); };
  ASSERT_TRUE(t.app().create_tray(std::move(tray)));
  // HeadlessBackend::create_tray() accepts every call, so this refusal is made above the backend.
  EXPECT_EQ(t.app().create_tray({}).error(), "the tray icon exists already");
  const TrayEvent press{TrayEvent::Kind::kClick, TrayEvent::Button::kMiddle,
                        TrayEvent::State::kDown};
  t.backend().tray_click(press);
  t.idle();
  EXPECT_EQ(heard, std::vector<TrayEvent>{press});
}

// A desktop's tray in place of the backend's: it is made with the menu, hears each change of
// the menu's items, and its clicks reach the tray's handlers.
class RecordingTrayService final : public TrayService {
 public:
  std::expected<void, std::string> create(const TrayConfig& config,
                                          std::weak_ptr<DesktopHost> host) override {
    created_with = config.menu.size();
    // The parameter hides the member of the same name, so this-> is needed to reach the member.
    this->host = std::move(host);
    return {};
  }
  // Each call adds one string: every item's text, then + when it is enabled or - when it is not.
  // The number of entries is therefore the number of calls.
  void items_changed(const std::vector<std::shared_ptr<MenuItem>>& items) override {
    std::string seen;
    for (const auto& item : items) seen += item->text() + (item->enabled() ? "+" : "-");
    changes.push_back(seen);
  }
  std::size_t created_with = 0;
  std::weak_ptr<DesktopHost> host;
  std::vector<std::string> changes;
};

TEST(Desktop, ATrayServiceDrawsTheTrayAndHearsItsItemsChange) {
  auto service = std::make_shared<RecordingTrayService>();
  Builder builder;
  builder.tray_service(service);
  TestApp t{std::move(builder)};
  t.start();
  auto item = MenuItem::create(t.app(), "quit", "Quit", true);
  ASSERT_TRUE(item);
  std::vector<std::string> chosen;
  TrayConfig tray;
  tray.menu = {*item};
  tray.on_menu = [&](App&, std::string_view id) { chosen.emplace_back(id); };
  ASSERT_TRUE(t.app().create_tray(std::move(tray)));
  EXPECT_EQ(service->created_with, 1u);
  // The service got the one item and the backend was never asked: a tray service replaces the
  // backend's tray and is not shown beside it.
  EXPECT_FALSE(t.backend().tray_created());
  ASSERT_TRUE((*item)->set_text("\u00c7\u0131k"));
  ASSERT_TRUE((*item)->set_enabled(false));
  t.idle();
  // Two setters give two calls, each with the state of its moment: after the first the item has
  // its new text and is still enabled. Merging the changes into one call would fail here.
  EXPECT_EQ(service->changes, (std::vector<std::string>{"\u00c7\u0131k+", "\u00c7\u0131k-"}));
  // The test plays the desktop: the chosen id goes through the host to the tray's on_menu handler.
  service->host.lock()->tray_menu_event("quit");
  t.idle();
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

// A desktop's application menu in place of the backend's: what it was shown and told.
class RecordingAppMenuService final : public AppMenuService {
 public:
  // Flattens the menu to one line, so that a test can compare it at a glance: each submenu gives
  // its title, a colon and its entries, each after a space.
  std::expected<void, std::string> set_menu(const Menu& menu,
                                            std::weak_ptr<DesktopHost> host) override {
    std::string seen;
    for (const Submenu& submenu : menu.submenus) {
      seen += submenu.title + ":";
      for (const MenuEntry& entry : submenu.entries) {
        if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
          seen += " " + (*item)->text();
        } else {
          // A predefined entry is written by the name of its kind and not by its label, so the
          // label "Quit" appears as "quit". std::get throws on any other alternative, so a new
          // sort of entry needs a branch of its own.
          seen += " " + std::string(predefined_kind_name(std::get<PredefinedItem>(entry).kind));
        }
      }
    }
    shown.push_back(seen);
    this->host = std::move(host);
    return {};
  }
  // Shown and gone windows go into the same list, so a test checks their order as well.
  void window_shown(std::string_view label, std::uint64_t x11_id) override {
    windows.push_back("shown " + std::string(label) + " " + std::to_string(x11_id));
  }
  void window_gone(std::string_view label) override {
    windows.push_back("gone " + std::string(label));
  }
  void about() override { ++abouts; }

  std::vector<std::string> shown;
  std::vector<std::string> windows;
  std::weak_ptr<DesktopHost> host;
  int abouts = 0;
};

TEST(Desktop, AnAppMenuServiceShowsTheMenuAndItsItemsActOnTheirWindow) {
  auto service = std::make_shared<RecordingAppMenuService>();
  Builder builder;
  builder.app_menu_service(service);
  TestApp t{std::move(builder), testing::test_context({"main", "source"})};
  // Set before start(), since the windows are announced while the application starts. Only
  // "source" gets an id, and "main", which has none, is not announced. 0x4a00007 is 77594631 in
  // decimal, the form window_shown() writes.
  t.backend().set_x11_window_id("source", 0x4a00007);
  t.start();
  EXPECT_EQ(service->windows, std::vector<std::string>{"shown source 77594631"});

  auto own = MenuItem::create(t.app(), "check", "Check", true);
  ASSERT_TRUE(own);
  std::vector<std::string> chosen;
  TrayConfig tray;
  // The application menu's own items are reported through tray_menu_event() too, so the tray's
  // handler is what hears "check" below.
  tray.on_menu = [&](App&, std::string_view id) { chosen.emplace_back(id); };
  ASSERT_TRUE(t.app().create_tray(std::move(tray)));
  Menu menu;
  Submenu file = submenu_with_generated_id("File");
  file.entries = {*own, PredefinedItem{PredefinedKind::kQuit, "Quit"}};
  menu.submenus.push_back(std::move(file));
  ASSERT_TRUE(t.app().set_menu(std::move(menu)));
  // Changing an item of the menu in use sends the whole menu to the service again, which gives the
  // second entry in shown.
  ASSERT_TRUE((*own)->set_text("Denetle"));
  t.idle();
  EXPECT_EQ(service->shown, (std::vector<std::string>{"File: Check quit", "File: Denetle quit"}));

  auto host = service->host.lock();
  ASSERT_TRUE(host);
  host->tray_menu_event("check");
  host->predefined_menu_event(PredefinedKind::kAbout, "source");
  // The focus moves to "source" before an event that names no window, which must then land there.
  // kCopy names "main" and must reach it although "source" has the focus.
  t.page("source")->focus();
  host->predefined_menu_event(PredefinedKind::kSelectAll, "");  // the focused one
  host->predefined_menu_event(PredefinedKind::kCopy, "main");   // the one whose menu it is
  host->predefined_menu_event(PredefinedKind::kMaximize, "source");
  t.idle();
  EXPECT_EQ(chosen, std::vector<std::string>{"check"});
  EXPECT_EQ(service->abouts, 1);
  EXPECT_EQ(t.backend().edit_commands(),
            (std::vector<std::pair<std::string, PredefinedKind>>{
                {"source", PredefinedKind::kSelectAll}, {"main", PredefinedKind::kCopy}}));
  auto source = t.app().get_window("source");
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->is_maximized());
  host->predefined_menu_event(PredefinedKind::kMaximize, "source");  // Zoom again: normal
  host->predefined_menu_event(PredefinedKind::kMinimize, "source");
  t.idle();
  EXPECT_FALSE(source->is_maximized());
  EXPECT_TRUE(source->is_minimized());
  host->predefined_menu_event(PredefinedKind::kCloseWindow, "source");
  t.idle();
  EXPECT_FALSE(t.app().get_window("source"));
  // "main" never appears, neither as shown nor as gone, because the service was only told of the
  // window with an X11 id.
  EXPECT_EQ(service->windows, (std::vector<std::string>{"shown source 77594631", "gone source"}));
  // Quitting ends the main loop, so the test waits with join() and reads the exit code instead of
  // calling idle().
  host->predefined_menu_event(PredefinedKind::kQuit, "main");
  EXPECT_EQ(t.join(), std::optional<int>(0));
}

TEST(Desktop, WindowListenersHearEveryEventUntilTheWindowIsGone) {
  TestApp t{Builder()};
  t.start();
  auto window = t.app().get_window("source");
  ASSERT_TRUE(window);
  std::vector<WindowEvent::Kind> kinds;
  double scale = 0;
  window->on_window_event([&](Window&, const WindowEvent& event) {
    kinds.push_back(event.kind);
    if (event.kind == WindowEvent::Kind::kScaleChanged) scale = event.scale;
  });
  auto page = t.page("source");
  page->resize(500, 400);
  // 144 dots per inch over the base of 96 gives the scale 1.5 expected below.
  page->set_dpi(144);
  // The page goes away without asking, so no kCloseRequested comes before kDestroyed.
  page->destroy();
  t.idle();
  EXPECT_EQ(kinds, (std::vector<WindowEvent::Kind>{WindowEvent::Kind::kResized,
                                                   WindowEvent::Kind::kScaleChanged,
                                                   WindowEvent::Kind::kDestroyed}));
  EXPECT_DOUBLE_EQ(scale, 1.5);
  // The Window object outlives the window it stands for; calls on it then fail with an error text.
  EXPECT_EQ(window->set_position({1, 2}).error(), "the window is gone");
  EXPECT_EQ(window->scale_factor().error(), "the window is gone");
}

}  // namespace
}  // namespace tessary::shell
