/*
 * Runs the desktop service lookup, the menu bar adapter and the accessibility bus query against a
 * private D-Bus daemon, where a scripted peer offers the services its JSON config lists. The bus
 * tests skip themselves when no daemon can be had, and wait for the peer to be ready before the
 * code under test looks at the bus. The tests of the lookups point process-wide environment
 * variables at that bus, so they must not run beside other tests in the same process.
 */
#include "lib/desktop_services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "menubar_window/menubar.hpp"
#include "platform/headless/queued_dialogs.hpp"
#include "platform/linux/app_menu_registrar.hpp"
#include "platform/linux/desktop_bus.hpp"
#include "shell/test_app.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"

namespace tessary::lib {
namespace {

TEST(DialogParent, IsEmptyForAWindowWithoutAnX11Id) {
  shell::testing::TestApp t{shell::Builder()};
  t.start();
  // Shows that the window exists, so the empty result below comes from its missing X11 id and not
  // from a missing window.
  ASSERT_TRUE(t.app().get_window("main").has_value());
  EXPECT_EQ(t.app().get_window("main")->x11_window_id(), std::nullopt);
  EXPECT_EQ(dialog_parent(t.app()), "");
}

using namespace std::chrono_literals;

// The application's own menu on a desktop's menu bar: registered for the window, read, and
// clicked About (item 17) then Quit Tessary (item 3).
TEST(DesktopAppMenuTest, TheMenuBarShowsTheApplicationsMenuAndItsClicksAct) {
  test::PrivateBus bus;
  if (!bus.available()) GTEST_SKIP() << "dbus-daemon is not installed";
  // The peer clicks by node id: 17 and 3 are the ids under which the layout below must list About
  // Tessary and Quit Tessary. A menu change that renumbers them has to change this list too.
  test::FakeDesktopServices peer(bus.address(),
                                 R"({"services":["registrar"],"app_menu":{"clicks":[17,3]}})");
  ASSERT_TRUE(peer.ready());
  auto client = platform::bus::DesktopBus::connect(bus.address());
  ASSERT_TRUE(client) << client.error();
  auto dialogs = std::make_shared<platform::QueuedDialogs>();
  auto service = std::make_shared<DesktopAppMenu>(
      std::make_shared<platform::RegistrarAppMenu>(*client, "", 300ms), dialogs, "About Tessary",
      "Tessary 1.2.3");
  shell::Builder builder;
  builder.app_menu_service(service);
  shell::testing::TestApp t{std::move(builder)};
  // Set before the start, so the window already has its id when it is first shown. 0x4a00007 is
  // 77594631 in decimal, the number RegisterWindow must carry, and its hex digits end the menu's
  // object path.
  t.backend().set_x11_window_id("main", 0x4a00007);
  t.start();
  auto menu = menubar_window::app_menu_build(t.app(), "en");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(t.app().set_menu(std::move(*menu)));

  EXPECT_EQ(peer.wait_for("RegisterWindow"),
            R"({"args": [77594631, "/AppMenu/4a00007"], "call": "RegisterWindow"})");
  // A layout that does not arrive becomes an empty text, so each part below fails with its own
  // message.
  const std::string layout = peer.wait_for("app_menu_layout").value_or("");
  for (const char* part :
       {R"([1, {"children-display": "submenu", "enabled": true, "label": "File", )",
        R"([3, {"enabled": true, "label": "Quit Tessary", "visible": true}, []])",
        R"([7, {"type": "separator", "visible": true}, []])",
        R"([14, {"enabled": true, "label": "Zoom", "visible": true}, []])",
        R"([17, {"enabled": true, "label": "About Tessary", "visible": true}, []])"}) {
    EXPECT_NE(layout.find(part), std::string::npos) << part << " in " << layout;
  }
  // Quit Tessary ends the app with code 0. The app is joined before the dialogs are read, and the
  // About click, listed ahead of Quit, must have left exactly one message by then.
  EXPECT_EQ(t.join(), std::optional<int>(0));
  EXPECT_EQ(dialogs->open_messages(),
            (std::vector<platform::OpenMessage>{
                {"message-1", platform::MessageKind::kInfo, "About Tessary", "Tessary 1.2.3"}}));
}

TEST(DesktopAppMenuTest, IsMadeOnlyWhereTheSessionHasAMenuRegistrar) {
  test::PrivateBus bus;
  if (!bus.available()) GTEST_SKIP() << "dbus-daemon is not installed";
  // Both buses are the test's own, and no display: only the session bus's names count here.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  // getenv points into the environment, so the value is copied before unsetenv can invalidate it.
  const char* display = std::getenv("DISPLAY");
  const std::optional<std::string> saved_display =
      display ? std::optional<std::string>(display) : std::nullopt;
  ::unsetenv("DISPLAY");
  {
    // The block ends this peer before the next one starts, which leaves the registrar as the
    // difference between the two lookups.
    test::FakeDesktopServices none(bus.address(), R"({"services":[]})");
    ASSERT_TRUE(none.ready());
    test::LogCapture log({"tessary::desktop"});
    EXPECT_EQ(desktop_services_detect("Tessary").app_menu, nullptr);
    int said = 0;
    for (const std::string& line : log.lines()) {
      // Adds one for each matching line, so a notice logged twice fails the test just as a missing
      // one does.
      said += line.find("the desktop shows no application menu") != std::string::npos;
    }
    EXPECT_EQ(said, 1);
  }
  test::FakeDesktopServices registrar(bus.address(), R"({"services":["registrar"]})");
  ASSERT_TRUE(registrar.ready());
  EXPECT_NE(desktop_services_detect("Tessary").app_menu, nullptr);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (saved_display) ::setenv("DISPLAY", saved_display->c_str(), 1);
}

// The browser is kept off the session bus, so the program hands it the accessibility bus, only
// while the desktop's assistive technologies are on.
TEST(DesktopAccessibilityBusTest, IsTheA11yBusAddressOnlyWhileAssistiveTechnologiesAreOn) {
  test::PrivateBus bus;
  if (!bus.available()) GTEST_SKIP() << "dbus-daemon is not installed";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  struct Case {
    const char* config;
    const char* address;
  };
  // The first three cases have no service, a service switched off and a service that answers with
  // an error. The last leaves out "enabled" and still expects the address, so the peer counts as
  // enabled by default.
  for (const Case& c : {
           Case{R"({"services":[]})", ""},
           Case{R"({"services":["a11y"],"a11y":{"enabled":false}})", ""},
           Case{R"({"services":["a11y"],"answer":{"a11y":"error"}})", ""},
           Case{R"({"services":["a11y"],"a11y":{"address":"unix:path=/run/a11y,guid=00"}})",
                "unix:path=/run/a11y,guid=00"},
       }) {
    SCOPED_TRACE(c.config);
    test::FakeDesktopServices peer(bus.address(), c.config);
    ASSERT_TRUE(peer.ready());
    EXPECT_EQ(desktop_accessibility_bus(), c.address);
    if (*c.address == '\0') {
      // The zero wait looks at what the peer has recorded so far: when the result is empty, the
      // address must not even have been asked for.
      EXPECT_EQ(peer.wait_for("GetAddress", 0ms), std::nullopt);
    }
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tessary::lib
