#include <gtest/gtest.h>

#include <atomic>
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
    this->host = std::move(host);
    return {};
  }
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
  EXPECT_FALSE(t.backend().tray_created());
  ASSERT_TRUE((*item)->set_text("\u00c7\u0131k"));
  ASSERT_TRUE((*item)->set_enabled(false));
  t.idle();
  EXPECT_EQ(service->changes, (std::vector<std::string>{"\u00c7\u0131k+", "\u00c7\u0131k-"}));
  service->host.lock()->tray_menu_event("quit");
  t.idle();
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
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
  page->set_dpi(144);
  page->destroy();
  t.idle();
  EXPECT_EQ(kinds, (std::vector<WindowEvent::Kind>{WindowEvent::Kind::kResized,
                                                   WindowEvent::Kind::kScaleChanged,
                                                   WindowEvent::Kind::kDestroyed}));
  EXPECT_DOUBLE_EQ(scale, 1.5);
  EXPECT_EQ(window->set_position({1, 2}).error(), "the window is gone");
  EXPECT_EQ(window->scale_factor().error(), "the window is gone");
}

}  // namespace
}  // namespace tessary::shell
