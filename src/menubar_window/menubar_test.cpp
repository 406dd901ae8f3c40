/*
 * Runs the tray and menu-bar window code against a headless shell and checks what a user would
 * see. The fixture builds an application, wires in the window event handler and, unless told
 * otherwise, installs the tray with counting stubs for the computer-use calls. Tests then inject
 * clicks, menu choices or locale changes, let the application go idle, and read window flags,
 * events and menu texts. A manual clock drives the click guard, so time stands still unless a test
 * advances it.
 */
#include "menubar_window/menubar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/manual_clock.hpp"
#include "base/ui_locale.hpp"
#include "shell/test_app.hpp"

namespace tessary::menubar_window {
namespace {

using shell::TrayEvent;
using shell::headless::ReceivedEvent;
using shell::testing::err;
using shell::testing::ok;

// The event names are spelled out rather than taken from the header constants, so renaming an
// event breaks these tests. The payload is the JSON text null.
const ReceivedEvent kShown{"tessary://menubar-shown", "null"};
const ReceivedEvent kHidden{"tessary://menubar-hidden", "null"};

class Tray : public testing::Test {
 protected:
  // Has to run first in each test, because app_ is empty until then. Passing install as false
  // leaves TrayItems unregistered, which is the state before the tray exists.
  void start(std::vector<std::string> labels = {"main", "menubar"}, bool install = true) {
    shell::Builder builder;
    builder.setup([this, install](shell::App& app) -> std::expected<void, std::string> {
      app.manage(std::make_shared<MenubarLastHidden>(clock_));
      auto menubar = app.get_window("menubar");
      if (menubar) {
        // Hidden before the event handler is attached, so each test begins with a closed window.
        menubar->hide();
        menubar->on_window_event([](shell::Window& window, const shell::WindowEvent& event) {
          shell::App app = window.app();
          menubar_window_event_handler(app, window, event);
        });
      }
      if (!install) return {};
      TraySlots slots;
      slots.computer_state_load = [this](const shell::App&) { ++loads_; };
      slots.computer_stop_by_person = [this](const shell::App&) { ++stops_; };
      return tray_install(app, std::move(slots));
    });
    app_.emplace(std::move(builder), shell::testing::test_context(std::move(labels)));
    app_->start([this](shell::App&, shell::RunEvent& event) {
      if (event.kind == shell::RunEvent::Kind::kExitRequested) {
        // An exit request without a code is recorded as -1, which keeps it apart from the 0 of a
        // normal quit. Preventing the exit leaves the application alive for the assertions that
        // follow.
        exit_codes_.push_back(event.code.value_or(-1));
        event.prevent_exit();
      }
    });
  }

  // The default event must count as a released click, since tests call click() bare to toggle the
  // window. Going idle before returning lets the assertions see the finished result.
  void click(TrayEvent event = {}) {
    app_->backend().tray_click(event);
    app_->idle();
  }
  std::shared_ptr<shell::headless::HeadlessPage> menubar() { return app_->page("menubar"); }
  bool menubar_visible() { return menubar()->flags().visible; }

  // The locale flag lives outside the application, so a test that switches to Turkish would
  // otherwise leak into the next one.
  void SetUp() override { ui_locale_is_turkish().store(false); }
  void TearDown() override { ui_locale_is_turkish().store(false); }

  // Members are destroyed in reverse order, so the clock and the counters must stay declared above
  // app_: MenubarLastHidden keeps a pointer to the clock and the slots write to the counters.
  async::ManualClock clock_;
  std::atomic<int> loads_ = 0;
  std::atomic<int> stops_ = 0;
  std::vector<int> exit_codes_;
  std::optional<shell::testing::TestApp> app_;
};

TEST_F(Tray, InstallsTheTrayMenuAndTheEnglishApplicationMenu) {
  start();
  EXPECT_TRUE(app_->backend().tray_created());
  EXPECT_FALSE(app_->backend().tray_icon().has_value());
  EXPECT_EQ(loads_, 1);

  const auto items = app_->app().tray_menu();
  ASSERT_EQ(items.size(), 4u);
  // The order matters here: other tests find the open item at index 0 and the stop item at index
  // 2. The stop item starts disabled.
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"open", "Open Tessary", true},
      {"update", "Check for Updates", true},
      {"stop-computer-use", "Stop Computer Use", false},
      {"quit", "Quit", true}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(std::make_tuple(items[i]->id(), items[i]->text(), items[i]->enabled()), expected[i]);
  }
  // The registered item must be the same object as the one in the menu, otherwise enabling it
  // through TrayItems would not change what the tray shows.
  auto registered = app_->app().state<TrayItems>();
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->stop_computer_use, items[2]);

  auto menu = app_->app().menu();
  ASSERT_TRUE(menu);
  std::vector<std::string> titles;
  for (const auto& submenu : menu->submenus) titles.push_back(submenu.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "Window", "Help"}));
  EXPECT_EQ(menu->submenus[2].id, shell::kWindowSubmenuId);
  EXPECT_EQ(menu->submenus[3].id, shell::kHelpSubmenuId);
  EXPECT_NE(menu->submenus[0].id, menu->submenus[1].id);
  std::vector<std::string> edit;
  for (const auto& entry : menu->submenus[1].entries) {
    const auto& item = std::get<shell::PredefinedItem>(entry);
    edit.push_back(std::string(shell::predefined_kind_name(item.kind)) + ":" + item.text);
  }
  EXPECT_EQ(edit, (std::vector<std::string>{"undo:Undo", "redo:Redo", "separator:", "cut:Cut",
                                            "copy:Copy", "paste:Paste", "select_all:Select All"}));
  const auto& zoom = std::get<shell::PredefinedItem>(menu->submenus[2].entries[1]);
  EXPECT_EQ(zoom.kind, shell::PredefinedKind::kMaximize);
  EXPECT_EQ(zoom.text, "Zoom");
}

TEST_F(Tray, OnlyAReleaseShowsTheWindowAndAClickOnTheOpenWindowHidesIt) {
  start();
  // With scale 1 the x value is 1900 - 180 = 1720, cut to 1920 - 360 - 8 = 1552, and y is 1060 -
  // 500 - 8 = 552. Bounds taken from the 1032 high work area would cap y at 524, so 552 shows that
  // the full monitor rectangle counts.
  app_->backend().set_monitors({{{{0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 1}}}, 0, {});
  app_->backend().set_cursor(shell::ScreenPoint{1900, 1060});
  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  using S = TrayEvent::State;
  // Each of these differs from a released click in its kind or its state, and none may show the
  // window or emit an event.
  for (TrayEvent ignored :
       {TrayEvent{K::kClick, B::kLeft, S::kDown}, TrayEvent{K::kDoubleClick, B::kLeft, S::kUp},
        TrayEvent{K::kEnter, B::kLeft, S::kUp}, TrayEvent{K::kMove, B::kRight, S::kUp}}) {
    click(ignored);
    EXPECT_FALSE(menubar_visible());
  }
  EXPECT_TRUE(menubar()->events().empty());

  // The clock never moves in this loop. If the closing click recorded a hide, the next round would
  // fall 0 ms after it and the window would stay shut.
  for (B button : {B::kLeft, B::kRight, B::kMiddle}) {
    click({K::kClick, button, S::kUp});
    ASSERT_TRUE(menubar_visible());
    EXPECT_EQ(menubar()->position(),
              (shell::WindowPosition{1552, 552, shell::WindowPosition::Unit::kLogical}));
    EXPECT_TRUE(app_->app().get_window("menubar")->is_focused());
    EXPECT_EQ(menubar()->events().back(), kShown);

    // The open window: a click hides it without arming the click guard, so the next shows it.
    click({K::kClick, button, S::kUp});
    EXPECT_FALSE(menubar_visible());
    EXPECT_EQ(menubar()->events().back(), kHidden);
  }
}

TEST_F(Tray, AClickRightAfterTheFocusLossIsIgnored) {
  start();
  app_->backend().set_cursor(shell::ScreenPoint{100, 100});
  click();
  ASSERT_TRUE(menubar_visible());
  app_->page("main")->focus();  // the menu-bar window loses the focus and hides itself
  app_->idle();
  ASSERT_FALSE(menubar_visible());
  EXPECT_EQ(menubar()->events().back(), kHidden);

  // The guard covers less than 150 ms: at 149 the click is dropped, at exactly 150 it works. The
  // dropped click must not restart the guard, or the second one would fail too.
  clock_.advance(std::chrono::milliseconds(149));
  click();
  EXPECT_FALSE(menubar_visible());
  clock_.advance(std::chrono::milliseconds(1));
  click();
  EXPECT_TRUE(menubar_visible());
}

TEST_F(Tray, AnUnknownPointerShowsTheWindowWhereItWas) {
  start();
  // No cursor was set, so there is no pointer to place the window by. It is still shown and
  // announced, with its position left unset.
  click();
  EXPECT_TRUE(menubar_visible());
  EXPECT_FALSE(menubar()->position().has_value());
  EXPECT_EQ(menubar()->events().back(), kShown);
}

TEST_F(Tray, MenuItemsActOnTheApplication) {
  start();
  auto main = app_->page("main");
  // Starting from a hidden main window makes the effect of the open item observable.
  app_->app().get_window("main")->hide();
  app_->idle();

  app_->backend().tray_menu_select("open");
  app_->idle();
  EXPECT_TRUE(main->flags().visible);

  app_->backend().tray_menu_select("update");
  app_->idle();
  const auto events = main->events();
  EXPECT_EQ(std::ranges::count(events, ReceivedEvent{"tray:check-updates", "null"}), 1);

  // The unknown id in the middle must do nothing: after all three choices there is one stop and
  // one exit request, with code 0.
  app_->backend().tray_menu_select("stop-computer-use");
  app_->backend().tray_menu_select("something-else");
  app_->backend().tray_menu_select("quit");
  app_->idle();
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
}

TEST_F(Tray, UpdateWithoutAMainWindowEmitsNothing) {
  start({"menubar"});
  std::atomic<int> heard = 0;
  // Listens on the application itself, so an event emitted without a main window to receive it
  // would still be counted.
  app_->app().listen("tray:check-updates", [&](const shell::Event&) { ++heard; });
  app_->backend().tray_menu_select("update");
  app_->idle();
  EXPECT_EQ(heard, 0);
}

TEST_F(Tray, HideCommandArmsTheClickGuard) {
  start();
  app_->backend().set_cursor(shell::ScreenPoint{100, 100});
  click();
  ASSERT_TRUE(menubar_visible());
  ASSERT_TRUE(hide_menubar_window(app_->app()));
  app_->idle();
  EXPECT_FALSE(menubar_visible());
  // No time has passed since the command hid the window, so this click falls inside the guard,
  // unlike one that follows a hide by tray click.
  click();
  EXPECT_FALSE(menubar_visible());
}

TEST_F(Tray, SetLocaleRefusesAnythingButEnAndTr) {
  start();
  // The match is exact: other case, a region suffix, an empty string and a trailing space are all
  // refused. The error is JSON text, hence the quotes inside it.
  for (const char* locale : {"EN", "en-US", "tr-TR", "", "tr "}) {
    auto result = desktop_set_locale(locale, app_->app());
    ASSERT_FALSE(result) << locale;
    EXPECT_EQ(result.error(), "\"Unsupported UI locale\"");
  }
  app_->idle();
  // A refused locale must leave the flag and both menus as they were.
  EXPECT_FALSE(ui_locale_is_turkish().load());
  EXPECT_EQ(app_->app().menu()->submenus[0].title, "File");
  EXPECT_EQ(app_->app().tray_menu()[0]->text(), "Open Tessary");
}

TEST_F(Tray, TurkishRelabelsTheMenusAndLeavesTheStopItemDisabled) {
  start();
  ASSERT_TRUE(desktop_set_locale("tr", app_->app()));
  app_->idle();
  EXPECT_TRUE(ui_locale_is_turkish().load());
  std::vector<std::string> labels;
  for (const auto& item : app_->app().tray_menu()) labels.push_back(item->text());
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Tessary\u2019i A\u00e7", "G\u00fcncellemeleri Kontrol Et",
                        "Bilgisayar Kullan\u0131m\u0131n\u0131 Durdur", "\u00c7\u0131k"}));
  EXPECT_FALSE(app_->app().tray_menu()[2]->enabled());
  auto menu = app_->app().menu();
  EXPECT_EQ(menu->submenus[0].title, "Dosya");
  EXPECT_EQ(std::get<shell::PredefinedItem>(menu->submenus[0].entries[1]).text,
            "Tessary\u2019den \u00c7\u0131k");

  // Enabled before switching back, so the last check proves that relabelling keeps the item's
  // current state instead of resetting it to disabled.
  tray_stop_set_enabled(app_->app(), true);
  ASSERT_TRUE(desktop_set_locale("en", app_->app()));
  app_->idle();
  EXPECT_EQ(app_->app().tray_menu()[0]->text(), "Open Tessary");
  EXPECT_TRUE(app_->app().tray_menu()[2]->enabled());
}

TEST_F(Tray, TurkishBeforeTheTrayRelabelsOnlyTheApplicationMenu) {
  start({"main", "menubar"}, /*install=*/false);
  // Without TrayItems the command still succeeds, sets the flag and supplies an application menu.
  ASSERT_TRUE(desktop_set_locale("tr", app_->app()));
  EXPECT_TRUE(ui_locale_is_turkish().load());
  EXPECT_EQ(app_->app().menu()->submenus[3].title, "Yard\u0131m");
  EXPECT_TRUE(app_->app().tray_menu().empty());
}

}  // namespace
}  // namespace tessary::menubar_window
