// The desktop services against fakes of their peers on a private bus.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/linux/app_menu_registrar.hpp"
#include "platform/linux/desktop_bus.hpp"
#include "platform/linux/desktop_notifications.hpp"
#include "platform/linux/file_uri.hpp"
#include "platform/linux/logind_power.hpp"
#include "platform/linux/message_boxes.hpp"
#include "platform/linux/portal_dialogs.hpp"
#include "platform/linux/status_notifier.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_shortcuts.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"

// Last: the X11 headers define short macros (None, Status, True).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The limit given to objects whose peer may be absent, failing or silent, so that those tests end
// quickly. The timed ones then assert less than 3 s, ten times this value yet below the 5000 ms
// default of DesktopNotifications, so a limit that was ignored would show.
constexpr auto kShortLimit = 300ms;

// Gives each test a bus and a connection of its own: gtest builds a new fixture object per test,
// so a service name that a fake took in one test is not on the bus of the next.
class DesktopServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps gtest from running the test body, so tests use
    // client_ without checking it for null.
    if (!bus_.available()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto connected = bus::DesktopBus::connect(bus_.address());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    client_ = *connected;
  }

  // The fake services of `config`, ready on the bus.
  std::unique_ptr<test::FakeDesktopServices> fake(const std::string& config) {
    // Each call starts another fake on the same bus. It lives as long as the returned pointer, and
    // tests use that: they drop a peer to make its services vanish, or add a second one to make a
    // service appear late.
    auto out = std::make_unique<test::FakeDesktopServices>(bus_.address(), config);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
    // functions that return void.
    EXPECT_TRUE(out->ready()) << "the fake desktop did not start (python3-dbus, python3-gi)";
    return out;
  }

  // Matches a part of a line, so a test names the stable words of a message and does not depend on
  // the error text around them.
  bool logged(const test::LogCapture& log, std::string_view needle) {
    for (const std::string& line : log.lines()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Declared before client_ because members are destroyed in reverse order: the fixture gives up
  // its connection first and the bus ends after it.
  test::PrivateBus bus_;
  std::shared_ptr<bus::DesktopBus> client_;
};

// Waits for a callback's result without hanging the test when the callback never comes; the limit
// is only an upper bound. When T is itself optional the two levels differ: an empty outer value
// means the callback did not run in time, while an outer value holding an empty one means it ran
// and answered none. get() takes the result out, so a future can be used here once.
template <typename T>
std::optional<T> within(std::future<T>& future, std::chrono::milliseconds limit = 10s) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(BusValue, SignaturesOfNestedValues) {
  // The number is stored as a variant, so the signature is that of a string-to-variant dictionary
  // and does not mention u32.
  EXPECT_EQ(bus::vardict({{"a", bus::u32(1)}}).signature(), "a{sv}");
  // Empty containers have no element to take a type from, yet the signature must be complete:
  // vardict({}) still gives "a{sv}" and array("v") gives "av", which with the i32 makes
  // "(ia{sv}av)".
  EXPECT_EQ(bus::structure({bus::i32(0), bus::vardict({}), bus::array("v")}).signature(),
            "(ia{sv}av)");
  EXPECT_EQ(bus::array("(sa(us))").signature(), "a(sa(us))");
  // With true the array gets one item more than the text has characters: 2 + 1 = 3.
  EXPECT_EQ(bus::byte_array("ab", true).items.size(), 3u);
}

TEST(FileUri, RoundTripsPathsAndRefusesOtherUris) {
  // Escaping works on UTF-8 bytes, so ç becomes the two escapes %C3%A7. The percent sign must be
  // escaped too, as %25, or decoding could not tell it from the start of an escape. Slashes stay
  // as they are.
  EXPECT_EQ(file_uri("/tmp/a b/ç%.txt"), "file:///tmp/a%20b/%C3%A7%25.txt");
  EXPECT_EQ(file_uri_path("file:///tmp/a%20b/%C3%A7%25.txt"), "/tmp/a b/ç%.txt");
  EXPECT_EQ(file_uri_path("file://localhost/x"), "/x");
  // One URI per reason to refuse: another scheme, a host other than localhost, an escaped zero
  // byte (which would cut the path short in C calls), an escape missing a digit, a path that is
  // not absolute, and a query.
  for (const char* bad : {"https://x.example/a", "file://host/x", "file:///a%00b", "file:///a%2",
                          "file:relative", "file:///a?q"}) {
    EXPECT_EQ(file_uri_path(bad), std::nullopt) << bad;
  }
}

// A handler on the bus thread may hold the last reference to the bus (a dialog's answer that
// outlives its dialogs): the connection then still ends on that thread and ends its matches.
TEST_F(DesktopServicesTest, ABusReleasedOnItsOwnThreadStillClosesItsConnection) {
  std::promise<void> match_ended;
  auto ended = match_ended.get_future();
  // A shared_ptr made from nullptr with a deleter still owns something: the deleter runs when the
  // last copy goes. Moved into the signal handler below, it reports the moment that handler is
  // destroyed.
  std::shared_ptr<void> guard(nullptr, [&match_ended](void*) { match_ended.set_value(); });
  // The handler is never meant to be called; it only carries the guard. `match` stays in scope
  // during the wait below, so it is not the end of `match` that fulfils the promise but the end of
  // the connection.
  auto match = client_->on_signal(
      "", "/org/tessary/Never", "org.tessary.Never", "Never",
      [guard = std::move(guard)](const bus::Signal&) {}, 5s);
  ASSERT_TRUE(match.has_value()) << match.error();
  // Taken before the next line, since the capture there moves client_ out and leaves it null. From
  // then on the posted lambda holds the fixture's reference, and resetting it inside the lambda
  // makes the drop happen on the bus thread.
  bus::DesktopBus& connection = *client_;
  ASSERT_TRUE(connection.post([last = std::move(client_)](sd_bus*) mutable { last.reset(); }));
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

TEST_F(DesktopServicesTest, NotificationsAreShownWithTheExactCall) {
  auto peer = fake(R"({"services":["notifications"]})");
  DesktopNotifications notifications(client_, "Tessary");
  ASSERT_TRUE(notifications.show("Tessary", "Press Esc to stop").has_value());
  // The whole recorded line is compared, so an added, missing or reordered argument fails. The 0
  // replaces no earlier notification, the empty list and map are actions and hints, and -1 leaves
  // the display time to the service.
  EXPECT_EQ(peer->wait_for("\"Notify\""),
            R"({"args": ["Tessary", 0, "", "Tessary", "Press Esc to stop", [], {}, -1], )"
            R"("call": "Notify"})");
}

TEST_F(DesktopServicesTest, NotificationsFailWithinTheLimitWhenTheServiceIsAbsentFailsOrIsSilent) {
  // Three ways to fail that reach the caller differently: no owner of the name, an error reply,
  // and no reply at all. Only the last has to run into the limit, but all three must end in a
  // failure and a log line.
  for (const char* config :
       {R"({"services":[]})",
        R"({"services":["notifications"],"answer":{"notifications":"error"}})",
        R"({"services":["notifications"],"answer":{"notifications":"silent"}})"}) {
    auto peer = fake(config);
    // Made anew in each round, so a line logged for an earlier configuration cannot satisfy the
    // check of a later one.
    test::LogCapture log({"tessary::notifications"});
    DesktopNotifications notifications(client_, "Tessary", kShortLimit);
    // Started after the fake is ready, so the time the fake needs to start does not count against
    // the 3 s.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(notifications.show("Tessary", "x").has_value()) << config;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << config;
    EXPECT_TRUE(logged(log, "did not take a notification")) << config;
  }
}

TEST_F(DesktopServicesTest, KeepAwakeHoldsALogindLockFromBeginToEnd) {
  auto peer = fake(R"({"services":["login1"]})");
  LogindPower power(client_, "Tessary", "Uploading files");
  power.keep_awake_begin();
  EXPECT_EQ(peer->wait_for("Inhibit"),
            R"({"args": ["sleep", "Tessary", "Uploading files", "block"], "call": "Inhibit"})");
  EXPECT_EQ(power.held(), 1u);
  // Waits the full 300 ms for a line that must not come: the lock has to stay held after
  // keep_awake_begin has returned, until keep_awake_end.
  EXPECT_EQ(peer->wait_for("released", 300ms), std::nullopt);
  power.keep_awake_end();
  EXPECT_EQ(power.held(), 0u);
  // An inhibitor of logind is a file descriptor and ends when that is closed, so the end of the
  // lock shows as this line and not as another recorded call.
  EXPECT_EQ(peer->wait_for("released"), R"({"released": 1})");
}

TEST_F(DesktopServicesTest, KeepAwakeGoesOnWithoutALockWhenLogindFailsOrIsSilent) {
  for (const char* config :
       {R"({"services":[]})", R"({"services":["login1"],"answer":{"login1":"silent"}})"}) {
    auto peer = fake(config);
    test::LogCapture log({"tessary::power"});
    LogindPower power(client_, "Tessary", "Uploading files", kShortLimit);
    const auto start = std::chrono::steady_clock::now();
    // Returns nothing, so a caller is not told that no lock was given. The failure shows only in
    // held() staying 0 and in the log.
    power.keep_awake_begin();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(power.held(), 0u);
    // Callers pair begin and end whatever begin achieved, so end has to cope with there being no
    // lock to release.
    power.keep_awake_end();
    EXPECT_TRUE(logged(log, "logind gave no sleep inhibitor")) << config;
  }
}

// One round of the file dialog test: the fake's configuration and what the callback must receive.
// An empty `answer` stands for every outcome without a usable choice, be it a cancel or a failure.
struct PortalCase {
  const char* name;
  const char* config;
  std::optional<std::vector<std::string>> answer;
};

TEST_F(DesktopServicesTest, FileDialogsAnswerThePortalsChoiceOrNone) {
  // Only response 0 with local file URIs gives paths. The sftp case shows that response 0 alone is
  // not enough: a URI that cannot become a local path turns the answer into none. The last three
  // cases never get a response from a dialog, and the callback must still run.
  const PortalCase cases[] = {
      {"chosen",
       R"({"services":["portal"],"portal":{"response":0,"uris":)"
       R"(["file:///tmp/a%20b.txt","file:///tmp/c.pdf"]}})",
       std::vector<std::string>{"/tmp/a b.txt", "/tmp/c.pdf"}},
      {"cancelled", R"({"services":["portal"],"portal":{"response":1}})", std::nullopt},
      {"ended otherwise", R"({"services":["portal"],"portal":{"response":2}})", std::nullopt},
      {"not a local file",
       R"({"services":["portal"],"portal":{"response":0,"uris":["sftp://h/x"]}})", std::nullopt},
      {"portal fails", R"({"services":["portal"],"answer":{"portal":"error"}})", std::nullopt},
      {"portal silent", R"({"services":["portal"],"answer":{"portal":"silent"}})", std::nullopt},
      {"no portal", R"({"services":[]})", std::nullopt},
  };
  for (const PortalCase& c : cases) {
    auto peer = fake(c.config);
    // The function supplies the parent window in the portal's form, "x11:" and the window id in
    // hexadecimal. MessageBoxes gets no program, so no real box can appear during the test.
    PortalDialogs dialogs(
        client_, std::make_shared<MessageBoxes>(std::nullopt), [] { return std::string("x11:2a"); },
        kShortLimit);
    std::promise<std::optional<std::vector<std::string>>> answered;
    auto future = answered.get_future();
    // The callback has to run exactly once: without a call the wait below runs out, and a second
    // call would make set_value throw.
    dialogs.open_files(true, [&](auto paths) { answered.set_value(std::move(paths)); });
    // make_optional adds the outer level that within() returns. For "cancelled" the expected value
    // is an optional holding an empty optional, which is not equal to the empty outer value of a
    // callback that never ran.
    EXPECT_EQ(within(future), std::make_optional(c.answer)) << c.name;
  }
}

TEST_F(DesktopServicesTest, AFileDialogIsDismissedWhenThePortalGoesAwayBeforeAnswering) {
  // With respond false the fake takes the request but sends no response, as a portal does while
  // the person has not yet chosen.
  auto peer = fake(R"({"services":["portal"],"portal":{"respond":false}})");
  test::LogCapture log({"tessary::dialogs"});
  PortalDialogs dialogs(client_, std::make_shared<MessageBoxes>(std::nullopt));
  std::promise<std::optional<std::string>> answered;
  auto future = answered.get_future();
  dialogs.save_file("a.txt", [&](auto path) { answered.set_value(std::move(path)); });
  // The portal must have taken the request before it is ended below; otherwise the test would
  // cover an absent portal, which is a different path.
  ASSERT_TRUE(peer->wait_for("SaveFile").has_value());
  // An open dialog is no failure: once the portal has taken the request, the callback stays
  // uncalled while the person decides.
  EXPECT_EQ(future.wait_for(300ms), std::future_status::timeout);
  peer.reset();  // the portal ends with the dialog still up
  EXPECT_EQ(within(future), std::make_optional(std::optional<std::string>()));
  EXPECT_TRUE(logged(log, "the portal went away"));
}

TEST_F(DesktopServicesTest, FileDialogsAskThePortalWithTheirOptions) {
  auto peer = fake(R"({"services":["portal"],"portal":{"response":0,"uris":["file:///d"]}})");
  PortalDialogs dialogs(client_, std::make_shared<MessageBoxes>(std::nullopt),
                        [] { return std::string("x11:2a"); });
  std::promise<std::optional<std::string>> folder;
  auto folder_future = folder.get_future();
  dialogs.pick_folder([&](auto path) { folder.set_value(std::move(path)); });
  EXPECT_EQ(within(folder_future), std::make_optional(std::optional<std::string>("/d")));
  const std::string open = peer->wait_for("OpenFile").value_or("");
  // The needle stops after the first part of the token, so what follows "tessary" in it is not
  // checked. The two pieces looked for also leave room for other options between them.
  EXPECT_NE(open.find(R"("x11:2a", "", {"directory": true, "handle_token": "tessary)"),
            std::string::npos)
      << open;
  EXPECT_NE(open.find(R"("modal": true, "multiple": false)"), std::string::npos) << open;

  std::promise<std::optional<std::string>> saved;
  auto saved_future = saved.get_future();
  dialogs.save_file_filtered("report.pdf", {{"PDF", {"pdf"}}},
                             [&](auto path) { saved.set_value(std::move(path)); });
  EXPECT_EQ(within(saved_future), std::make_optional(std::optional<std::string>("/d")));
  const std::string save = peer->wait_for("SaveFile").value_or("");
  // The extension "pdf" is turned into the pattern "*.pdf". The 0 before it marks a glob pattern,
  // as opposed to a MIME type.
  EXPECT_NE(save.find(R"("current_name": "report.pdf", "filters": [["PDF", [[0, "*.pdf"]]]])"),
            std::string::npos)
      << save;
}

TEST_F(DesktopServicesTest, RevealSelectsTheFileInTheFileManagerElseOpensItsFolder) {
  test::TempDir dir;
  const fs::path program = dir.path() / "open";
  // Stands in for the opener program and appends its first argument to "calls", one line per run.
  // The stream is a temporary, so the file is closed at the end of the statement; Linux refuses to
  // execute a file that is still open for writing.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \""
                         << (dir.path() / "calls").string() << "\"\n";
  ::chmod(program.c_str(), 0755);
  // A file that does not exist reads as an empty string, so "" means the program was not run.
  auto read_calls = [&] {
    std::ifstream in(dir.path() / "calls");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  {
    // Kept in its own block so that this fake, and with it the file manager's name, is gone from
    // the bus before the second half tests the fallback.
    auto peer = fake(R"({"services":["filemanager"]})");
    XdgOpener opener(program.string(), client_);
    ASSERT_TRUE(opener.reveal_path("/tmp/x/../my file.pdf").has_value());
    EXPECT_EQ(peer->wait_for("ShowItems"),
              R"({"args": [["file:///tmp/my%20file.pdf"], ""], "call": "ShowItems"})");
    EXPECT_EQ(read_calls(), "");
  }
  auto peer = fake(R"({"services":[]})");
  test::LogCapture log({"tessary::opener"});
  XdgOpener opener(program.string(), client_, 500ms, kShortLimit);
  ASSERT_TRUE(opener.reveal_path("/tmp/my file.pdf").has_value());
  // The fallback hands over the parent folder, not the file. Comparing the whole content also
  // shows that the program ran once.
  EXPECT_EQ(read_calls(), "/tmp\n");
  EXPECT_TRUE(logged(log, "opening its folder"));
}

TEST_F(DesktopServicesTest, TrayShowsItsMenuToTheHostAndRoutesClicks) {
  // The fake host chooses menu item 2 and activates the icon by itself. Items are numbered from 1
  // in the order given to show(), so 2 is "update".
  auto peer = fake(R"({"services":["watcher"],"tray":{"click":2,"activate":true}})");
  StatusNotifierTray tray(client_, "tessary");
  std::promise<std::string> chosen;
  std::promise<TrayActivation> activated;
  auto chosen_future = chosen.get_future();
  auto activated_future = activated.get_future();
  ASSERT_TRUE(tray.show("Tessary",
                        {{"open", "Open Tessary", true},
                         {"update", "Check for Updates", true},
                         {"stop-computer-use", "Stop Computer Use", false}},
                        {[&](const std::string& id) { chosen.set_value(id); },
                         [&](TrayActivation a) { activated.set_value(a); }})
                  .has_value());
  // The item registers under the bus name of the tray itself, which is known only at run time and
  // is therefore spliced into the expected line.
  EXPECT_EQ(peer->wait_for("RegisterStatusNotifierItem"),
            R"({"args": [")" + tray.bus_name() + R"("], "call": "RegisterStatusNotifierItem"})");
  const std::string item = peer->wait_for("\"item\"").value_or("");
  EXPECT_NE(item.find(R"("Id": "tessary")"), std::string::npos) << item;
  EXPECT_NE(item.find(R"("Menu": "/MenuBar")"), std::string::npos) << item;
  EXPECT_NE(item.find(R"("IconName": "application-x-executable")"), std::string::npos) << item;
  // Number 0 is the root that holds the items. The third entry is disabled but still visible:
  // `false` in the item list greys it out and does not hide it.
  EXPECT_EQ(peer->wait_for("\"layout\""),
            R"({"layout": [0, {"children-display": "submenu"}, [)"
            R"([1, {"enabled": true, "label": "Open Tessary", "visible": true}, []], )"
            R"([2, {"enabled": true, "label": "Check for Updates", "visible": true}, []], )"
            R"([3, {"enabled": false, "label": "Stop Computer Use", "visible": true}, []]]], )"
            R"("revision": 1})");
  EXPECT_EQ(within(chosen_future), std::optional<std::string>("update"));
  EXPECT_EQ(within(activated_future), std::optional(TrayActivation::kPrimary));
  // The host must have finished with the first menu before it is changed, or its clicks and the
  // new layout could overlap.
  ASSERT_TRUE(peer->wait_for("\"host\": \"done\"").has_value());

  tray.update({{"open", "Tessary\u2019i A\u00e7", true}});
  const std::string updated = peer->wait_for("layout_updated").value_or("");
  EXPECT_NE(updated.find(R"([[1, {"enabled": true, "label": "Tessary\u2019i A\u00e7", )"),
            std::string::npos)
      << updated;
  // A changed menu needs a new revision, here from 1 to 2, since that number is how a host tells a
  // new layout from the one it has.
  EXPECT_NE(updated.find(R"("revision": 2)"), std::string::npos) << updated;
}

TEST_F(DesktopServicesTest, TrayWaitsForAHostThatIsNotThereYet) {
  auto none = fake(R"({"services":[]})");
  test::LogCapture log({"tessary::tray"});
  StatusNotifierTray tray(client_, "tessary", kShortLimit);
  ASSERT_TRUE(tray.show("Tessary", {{"quit", "Quit", true}}, {}).has_value());
  // show() has already succeeded by now, so the missing host is reported only in the log and
  // possibly later. The loop looks up to 200 times, 10 ms apart, about 2 s in all.
  for (int i = 0; i < 200 && !logged(log, "no tray host took the tray icon"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged(log, "no tray host took the tray icon"));
  // Started only after the failed attempt was logged, so the registration seen below comes from
  // the tray noticing the host, without another show().
  auto peer = fake(R"({"services":["watcher"]})");  // a host starts later
  EXPECT_TRUE(peer->wait_for("RegisterStatusNotifierItem").has_value());
}

// File (Close Window, Quit), Edit (Undo, a separator, a disabled Copy): items 1 to 7.
std::vector<DbusMenuNode> app_menu_items(std::string quit_label = "Quit Tessary") {
  // Numbers are given depth first, a menu before its children: File 1, Close Window 2, Quit 3,
  // Edit 4, Undo 5, the separator 6, Copy 7. Tests name their clicks by these numbers, so adding
  // or moving an item here changes what they click.
  return {{.id = "file",
           .label = "File",
           .children = {{.id = "close_window", .label = "Close Window"},
                        {.id = "quit", .label = std::move(quit_label)}}},
          {.id = "edit",
           .label = "Edit",
           .children = {{.id = "undo", .label = "Undo"},
                        {.separator = true},
                        {.id = "copy", .label = "Copy", .enabled = false}}}};
}

TEST_F(DesktopServicesTest, AppMenuRegistersEachWindowAndServesItsLayoutAndClicks) {
  auto peer = fake(R"({"services":["registrar"],"app_menu":{"clicks":[3]}})");
  RegistrarAppMenu menu(client_, "", kShortLimit);
  std::promise<std::string> chosen;
  auto chosen_future = chosen.get_future();
  menu.set_menu(app_menu_items(), [&](std::uint32_t window, const std::string& id) {
    chosen.set_value(fmt::format("{:x} {}", window, id));
  });
  ASSERT_TRUE(menu.add_window(0x4a00007));
  ASSERT_TRUE(menu.add_window(0x4a00007));  // told once only
  // The window id travels as a plain number but stands in hexadecimal in the object path:
  // 0x4a00007 is 77594631.
  EXPECT_EQ(peer->wait_for("RegisterWindow"),
            R"({"args": [77594631, "/AppMenu/4a00007"], "call": "RegisterWindow"})");
  // Each menu carries "children-display" and its items nested inside it. The separator has a type
  // but neither label nor enabled state, yet takes a number, so Copy is 7.
  EXPECT_EQ(peer->wait_for("app_menu_layout"),
            R"({"app_menu_layout": [0, {"children-display": "submenu"}, [)"
            R"([1, {"children-display": "submenu", "enabled": true, "label": "File", )"
            R"("visible": true}, [)"
            R"([2, {"enabled": true, "label": "Close Window", "visible": true}, []], )"
            R"([3, {"enabled": true, "label": "Quit Tessary", "visible": true}, []]]], )"
            R"([4, {"children-display": "submenu", "enabled": true, "label": "Edit", )"
            R"("visible": true}, [)"
            R"([5, {"enabled": true, "label": "Undo", "visible": true}, []], )"
            R"([6, {"type": "separator", "visible": true}, []], )"
            R"([7, {"enabled": false, "label": "Copy", "visible": true}, []]]]]], )"
            R"("revision": 1})");
  EXPECT_EQ(within(chosen_future), std::optional<std::string>("4a00007 quit"));
  ASSERT_TRUE(peer->wait_for("\"menu_bar\": \"done\"").has_value());

  // Replaces menu and chooser while the window stays added: the window gets the new layout as
  // revision 2 and is not registered again, as the count at the end confirms.
  menu.set_menu(app_menu_items("Tessary\u2019den \u00c7\u0131k"), {});
  const std::string updated = peer->wait_for("app_menu_layout_updated").value_or("");
  EXPECT_NE(updated.find(R"([3, {"enabled": true, "label": "Tessary\u2019den \u00c7\u0131k")"),
            std::string::npos)
      << updated;
  EXPECT_NE(updated.find(R"("revision": 2)"), std::string::npos) << updated;

  menu.remove_window(0x4a00007);
  EXPECT_EQ(peer->wait_for("UnregisterWindow"),
            R"({"args": [77594631], "call": "UnregisterWindow"})");
  // Counted last, after the unregistration has arrived. Calls of one connection arrive in order,
  // so a second registration would be among the lines by now.
  int registrations = 0;
  for (const std::string& line : peer->lines()) {
    registrations += line.find("\"RegisterWindow\"") != std::string::npos;
  }
  EXPECT_EQ(registrations, 1);
}

TEST_F(DesktopServicesTest, AppMenuClicksOnlyItemsThatCanBeChosen) {
  // A submenu, a separator, a disabled item and a number that is no item, then Quit: only Quit
  // reaches the chooser (the clicks are taken in order).
  auto peer = fake(R"({"services":["registrar"],"app_menu":{"clicks":[1,6,7,99,3]}})");
  RegistrarAppMenu menu(client_, "", kShortLimit);
  // The chooser is called from outside the test's thread, so both sides take this lock before
  // touching `chosen`.
  std::mutex mutex;
  std::vector<std::string> chosen;
  std::promise<void> quit;
  auto quit_future = quit.get_future();
  menu.set_menu(app_menu_items(), [&](std::uint32_t, const std::string& id) {
    const std::lock_guard lock(mutex);
    chosen.push_back(id);
    // Quit is the last of the five clicks, so when this promise is fulfilled the four before it
    // have been dealt with, and an id they wrongly produced would already be in the list.
    if (id == "quit") quit.set_value();
  });
  ASSERT_TRUE(menu.add_window(7));
  ASSERT_EQ(quit_future.wait_for(10s), std::future_status::ready);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

TEST_F(DesktopServicesTest, AppMenuRegistersItsWindowsWithARegistrarThatStartsLater) {
  auto none = fake(R"({"services":[]})");
  test::LogCapture log({"tessary::app_menu"});
  RegistrarAppMenu menu(client_, "", kShortLimit);
  menu.set_menu(app_menu_items(), {});
  ASSERT_TRUE(menu.add_window(0x600001));
  // Waits on the part of the message common to all windows; the check after the loop then asks for
  // the exact method and window.
  for (int i = 0; i < 200 && !logged(log, "the menu registrar did not take"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged(log, "the menu registrar did not take RegisterWindow of window 0x600001"));
  auto peer = fake(R"({"services":["registrar"]})");
  EXPECT_EQ(peer->wait_for("RegisterWindow"),
            R"({"args": [6291457, "/AppMenu/600001"], "call": "RegisterWindow"})");
}

TEST_F(DesktopServicesTest, AppMenuMarksTheX11WindowWithItsServiceAndPath) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  test::VirtualDisplay screen("640x480x24");
  if (screen.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  auto peer = fake(R"({"services":["registrar"]})");
  Display* d = XOpenDisplay(screen.display().c_str());
  ASSERT_NE(d, nullptr);
  const ::Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  // Xlib queues requests on its own side. Without the sync the window might not exist on the
  // server yet when the menu marks it.
  XSync(d, False);
  RegistrarAppMenu menu(client_, screen.display(), kShortLimit);
  menu.set_menu(app_menu_items(), {});
  ASSERT_TRUE(menu.add_window(static_cast<std::uint32_t>(window)));
  // Reads a text property as a string, empty when the window does not have it. `count` is in items
  // of the property's format, which are single bytes for text, and the 1024 is in units of four
  // bytes, so up to 4096 bytes are read.
  auto property = [&](const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return out;
  };
  EXPECT_EQ(property("_KDE_NET_WM_APPMENU_SERVICE_NAME"), client_->unique_name());
  EXPECT_EQ(property("_KDE_NET_WM_APPMENU_OBJECT_PATH"), fmt::format("/AppMenu/{:x}", window));
  XDestroyWindow(d, window);
  XCloseDisplay(d);
}

TEST(MessageBoxes, ArgumentsPerProgram) {
  using S = MessageBoxes::Style;
  // The text is joined to its option with "=", so one that starts with a dash, like "-x", is not
  // taken for an option. "--no-markup" makes zenity show characters such as < and & literally.
  EXPECT_EQ(MessageBoxes::arguments(S::kZenity, MessageKind::kError, "Tessary", "-x"),
            (std::vector<std::string>{"--error", "--no-markup", "--title=Tessary", "--text=-x"}));
  EXPECT_EQ(MessageBoxes::arguments(S::kKdialog, MessageKind::kWarning, "T", "x"),
            (std::vector<std::string>{"--title", "T", "--sorry", "x"}));
  // The text is absent from the arguments because "-file -" makes xmessage read it from standard
  // input. "OK:0" gives the button exit code 0, and "-default OK" lets Return press it.
  EXPECT_EQ(MessageBoxes::arguments(S::kXmessage, MessageKind::kInfo, "T", "x"),
            (std::vector<std::string>{"-center", "-buttons", "OK:0", "-default", "OK", "-title",
                                      "T", "-file", "-"}));
}

TEST(MessageBoxes, TheBoxClosesWhenItsProgramEndsAndWithoutAProgramAtOnce) {
  test::TempDir dir;
  const fs::path program = dir.path() / "xmessage";
  const fs::path text = dir.path() / "text";
  const fs::path gate = dir.path() / "gate";
  // Notes its input, then stays open until the test "clicks OK" by making the gate.
  std::ofstream(program) << "#!/bin/sh\ncat > '" << text.string() << "'\nwhile [ ! -e '"
                         << gate.string() << "' ]; do sleep 0.02; done\n";
  ::chmod(program.c_str(), 0755);
  MessageBoxes boxes(MessageBoxes::Program{MessageBoxes::Style::kXmessage, program.string()});
  std::promise<void> closed;
  auto closed_future = closed.get_future();
  boxes.message(MessageKind::kError, "Tessary", "-the text-", [&] { closed.set_value(); });
  // The callback must not run just because the program was started; it belongs to the program's
  // end, which the gate still holds back.
  EXPECT_EQ(closed_future.wait_for(300ms), std::future_status::timeout);
  std::ofstream(gate) << "";
  EXPECT_EQ(closed_future.wait_for(10s), std::future_status::ready);
  // The script stores its input before it starts waiting for the gate, so once the box has closed
  // the file is complete.
  std::ifstream in(text);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "-the text-");

  MessageBoxes none(std::nullopt);
  // A plain bool without any waiting, so the callback has to run inside message() itself. A caller
  // waiting for the box to close would otherwise wait forever when there is no program.
  bool ran = false;
  none.message(MessageKind::kInfo, "T", "x", [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(XdgOpenerWait, DoesNotWaitForTheOpenedProgram) {
  test::TempDir dir;
  const fs::path program = dir.path() / "viewer";
  // Sleeps far longer than the 200 ms given to the opener below, so the program is still running
  // when that limit ends, as a real viewer would be.
  std::ofstream(program) << "#!/bin/sh\nsleep 3\n";
  ::chmod(program.c_str(), 0755);
  XdgOpener opener(program.string(), nullptr, 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(opener.open_path("/tmp/x.pdf").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// What another program reads from the clipboard under `target` ("TARGETS" lists atom names,
// comma-separated); none when the owner refuses or does not answer.
std::optional<std::string> read_selection(Display* d, const char* target_name) {
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom target = XInternAtom(d, target_name, False);
  const Atom property = XInternAtom(d, "TESSARY_TEST_READ", False);
  // Only asks: the owner is to write the data into `property` on this window and then send
  // SelectionNotify, which the loop below looks for.
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), target, property, window, CurrentTime);
  XFlush(d);
  std::optional<std::string> out;
  XEvent event;
  bool answered = false;
  // The check does not block, so an owner that never answers costs about 5 s (250 times 20 ms) and
  // gives none instead of hanging the test.
  for (int i = 0; i < 250 && !answered; ++i) {
    if (XCheckTypedWindowEvent(d, window, SelectionNotify, &event)) {
      answered = true;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  // A notification whose property is None is the owner's refusal of this target, and leaves `out`
  // empty just as no answer does.
  if (answered && event.xselection.property != None) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                       &count, &after, &data);
    // Set before the data is looked at, so an empty text comes back as an empty string and stays
    // distinct from a refusal.
    out.emplace();
    if (type == XA_ATOM) {
      // Xlib hands out 32-bit items as an array of longs, also where a long has 64 bits, so the
      // data is read as Atom values and not as 4-byte integers.
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* atom_name = XGetAtomName(d, atoms[i]);
        *out += (i ? "," : "") + std::string(atom_name);
        XFree(atom_name);
      }
    } else if (data != nullptr) {
      out->assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
  }
  XDestroyWindow(d, window);
  return out;
}

TEST(X11ClipboardTest, OffersTheTextMarksAVaultCopySecretAndReadsBackOnlyItsOwn) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  test::VirtualDisplay screen("640x480x24");
  if (screen.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  auto board = X11Clipboard::connect(screen.display());
  ASSERT_TRUE(board.has_value()) << board.error();
  Display* other = XOpenDisplay(screen.display().c_str());
  ASSERT_NE(other, nullptr);
  const std::u16string units = u"p\u00e4ss";
  // The clipboard takes the text with its closing zero, hence the + 1: the four units of the text
  // become five.
  const std::vector<char16_t> with_zero(units.c_str(), units.c_str() + units.size() + 1);
  // Makes one complete copy. The marks are set after empty() and within the same opening as the
  // text, so they belong to this copy and not to the one before.
  auto copy = [&](bool marked) {
    ASSERT_TRUE((*board)->open().has_value());
    ClipboardOpening opening(**board);
    ASSERT_TRUE((*board)->empty().has_value());
    ASSERT_TRUE((*board)->set_unicode_text(with_zero).has_value());
    if (marked) {
      for (const char* name : {"CanUploadToCloudClipboard", "CanIncludeInClipboardHistory"}) {
        ASSERT_TRUE((*board)->set_format_u32(*(*board)->register_format(name), 0).has_value());
      }
    }
  };
  copy(true);
  // The two marking formats do not appear as targets themselves; set to 0, they result in the one
  // password manager hint, whose content is "secret".
  EXPECT_EQ(read_selection(other, "TARGETS"),
            "TARGETS,UTF8_STRING,text/plain;charset=utf-8,STRING,x-kde-passwordManagerHint");
  EXPECT_EQ(read_selection(other, "UTF8_STRING"), "p\u00e4ss");
  EXPECT_EQ(read_selection(other, "x-kde-passwordManagerHint"), "secret");
  // An unmarked copy right after a marked one: the hint must disappear from the list and be
  // refused when asked for, or ordinary text would go on being treated as secret.
  copy(false);
  EXPECT_EQ(read_selection(other, "TARGETS"),
            "TARGETS,UTF8_STRING,text/plain;charset=utf-8,STRING");
  EXPECT_EQ(read_selection(other, "x-kde-passwordManagerHint"), std::nullopt);
  {
    ASSERT_TRUE((*board)->open().has_value());
    ClipboardOpening opening(**board);
    SecretU16 read;
    EXPECT_TRUE((*board)->has_unicode_text());
    ASSERT_TRUE((*board)->read_unicode_text(read).has_value());
    // The text read back ends with its zero as well, so the last unit is left out of the
    // comparison.
    EXPECT_EQ(std::u16string(read.begin(), read.end() - 1), units);
  }

  // Another program copies: what it holds is not ours, and our emptying leaves it alone.
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), window, CurrentTime);
  XSync(other, False);
  // The board learns of the new owner through an event, so it may still report its own text for a
  // moment; up to 1 s is allowed.
  for (int i = 0; i < 100 && (*board)->has_unicode_text(); ++i) std::this_thread::sleep_for(10ms);
  {
    ASSERT_TRUE((*board)->open().has_value());
    ClipboardOpening opening(**board);
    EXPECT_FALSE((*board)->has_unicode_text());
    SecretU16 read;
    EXPECT_FALSE((*board)->read_unicode_text(read).has_value());
    ASSERT_TRUE((*board)->empty().has_value());
  }
  // Emptying must not take the selection away from its new owner, which would wipe what the other
  // program has copied.
  EXPECT_EQ(XGetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False)), window);
  XCloseDisplay(other);
}

TEST(X11ShortcutsTest, AGrabbedKeyReachesTheHandlerAndAHeldKeyIsRefused) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  test::VirtualDisplay screen("640x480x24");
  if (screen.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  // Two connections count as two programs for the X server, which is what makes the refusal
  // between them testable within one process.
  auto first = X11Shortcuts::connect(screen.display());
  auto second = X11Shortcuts::connect(screen.display());
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::mutex mutex;
  std::vector<ShortcutState> heard;
  (*first)->set_handler([&](const Shortcut& shortcut, ShortcutState state) {
    if (shortcut.key != "Escape") return;
    const std::lock_guard lock(mutex);
    heard.push_back(state);
  });
  const Shortcut esc{0, "Escape"};
  ASSERT_TRUE((*first)->register_shortcut(esc).has_value());
  // The server grants a key grab to one client at a time, so the second is refused. The first one
  // asking again gets a different message, since it holds the key itself.
  EXPECT_EQ((*second)->register_shortcut(esc),
            std::unexpected(std::string("another program holds the key Escape")));
  EXPECT_EQ((*first)->register_shortcut(esc),
            std::unexpected(std::string("the shortcut is already registered")));
  ASSERT_EQ(test::run_process("/usr/bin/xdotool", {"xdotool", "key", "Escape"}, {},
                              {{"DISPLAY", screen.display()}})
                .exit_code,
            0);
  // Waits for the press and the release for up to 5 s. The lock ends with the inner block, before
  // the sleep, so the handler is able to add to the list meanwhile.
  for (int i = 0; i < 250; ++i) {
    {
      const std::lock_guard lock(mutex);
      if (heard.size() >= 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(heard,
              (std::vector<ShortcutState>{ShortcutState::kPressed, ShortcutState::kReleased}));
  }
  // Giving up the shortcut has to release the grab on the server as well; the second connection
  // getting the key proves it.
  ASSERT_TRUE((*first)->unregister_shortcut(esc).has_value());
  EXPECT_TRUE((*second)->register_shortcut(esc).has_value());
  EXPECT_FALSE(NoShortcuts().register_shortcut(esc).has_value());
}

// A real message box on a virtual display, closed by its OK button as a person would: needs Xvfb,
// xmessage and xdotool (scripts/setup-deps installs them), skipped without them.
TEST(DesktopSmoke, AMessageBoxOnADisplayClosesWithItsOkButton) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xmessage", "/usr/bin/xdotool"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  test::VirtualDisplay screen("640x480x24");
  if (screen.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  const std::string& display = screen.display();
  const char* old_display = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the text getenv points to. Afterwards old_display is only
  // tested for null, which tells a variable that was unset from one that was empty.
  const std::string saved = old_display ? old_display : "";
  ::setenv("DISPLAY", display.c_str(), 1);
  auto program = MessageBoxes::find_program();
  ASSERT_TRUE(program.has_value());
  // The smoke is of xmessage whatever else this machine has.
  MessageBoxes boxes(MessageBoxes::Program{MessageBoxes::Style::kXmessage, "/usr/bin/xmessage"});
  std::promise<void> closed;
  auto closed_future = closed.get_future();
  boxes.message(MessageKind::kError, "Tessary smoke", "The program has to close.",
                [&] { closed.set_value(); });
  // The person presses Return in the box, again while it has not closed (a key that came
  // before the box took input is lost); generous margins for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool closed_in_time = false;
  while (!closed_in_time && std::chrono::steady_clock::now() < deadline) {
    const auto found =
        test::run_process("/usr/bin/xdotool", {"xdotool", "search", "--name", "Tessary smoke"}, {},
                          {{"DISPLAY", display}});
    if (found.exit_code == 0 && !found.out.empty()) {
      // The search prints one window id per line, and the first is used. Without a line break find
      // gives npos and substr keeps the whole text.
      const std::string window = found.out.substr(0, found.out.find('\n'));
      // The key goes to whichever window has the focus, so the box is focused first and --sync
      // waits until it has it.
      test::run_process("/usr/bin/xdotool",
                        {"xdotool", "windowfocus", "--sync", window, "key", "Return"}, {},
                        {{"DISPLAY", display}});
    }
    // Serves as the pause between two key presses and as the check: it returns as soon as the box
    // has closed, and after 500 ms otherwise.
    closed_in_time = closed_future.wait_for(500ms) == std::future_status::ready;
  }
  EXPECT_TRUE(closed_in_time);
  if (old_display) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace tessary::platform
