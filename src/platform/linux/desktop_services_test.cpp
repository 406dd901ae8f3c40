// The desktop services against fakes of their peers on a private bus.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/desktop_bus.hpp"
#include "platform/linux/desktop_notifications.hpp"
#include "platform/linux/file_uri.hpp"
#include "platform/linux/logind_power.hpp"
#include "platform/linux/message_boxes.hpp"
#include "platform/linux/portal_dialogs.hpp"
#include "platform/linux/status_notifier.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "support/log_capture.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kShortLimit = 300ms;

class DesktopServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.available()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto connected = bus::DesktopBus::connect(bus_.address());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    client_ = *connected;
  }

  // The fake services of `config`, ready on the bus.
  std::unique_ptr<test::FakeDesktopServices> fake(const std::string& config) {
    auto out = std::make_unique<test::FakeDesktopServices>(bus_.address(), config);
    EXPECT_TRUE(out->ready()) << "the fake desktop did not start (python3-dbus, python3-gi)";
    return out;
  }

  bool logged(const test::LogCapture& log, std::string_view needle) {
    for (const std::string& line : log.lines()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  test::PrivateBus bus_;
  std::shared_ptr<bus::DesktopBus> client_;
};

template <typename T>
std::optional<T> within(std::future<T>& future, std::chrono::milliseconds limit = 10s) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(BusValue, SignaturesOfNestedValues) {
  EXPECT_EQ(bus::vardict({{"a", bus::u32(1)}}).signature(), "a{sv}");
  EXPECT_EQ(bus::structure({bus::i32(0), bus::vardict({}), bus::array("v")}).signature(),
            "(ia{sv}av)");
  EXPECT_EQ(bus::array("(sa(us))").signature(), "a(sa(us))");
  EXPECT_EQ(bus::byte_array("ab", true).items.size(), 3u);
}

TEST(FileUri, RoundTripsPathsAndRefusesOtherUris) {
  EXPECT_EQ(file_uri("/tmp/a b/ç%.txt"), "file:///tmp/a%20b/%C3%A7%25.txt");
  EXPECT_EQ(file_uri_path("file:///tmp/a%20b/%C3%A7%25.txt"), "/tmp/a b/ç%.txt");
  EXPECT_EQ(file_uri_path("file://localhost/x"), "/x");
  for (const char* bad : {"https://x.example/a", "file://host/x", "file:///a%00b", "file:///a%2",
                          "file:relative", "file:///a?q"}) {
    EXPECT_EQ(file_uri_path(bad), std::nullopt) << bad;
  }
}

TEST_F(DesktopServicesTest, NotificationsAreShownWithTheExactCall) {
  auto peer = fake(R"({"services":["notifications"]})");
  DesktopNotifications notifications(client_, "Tessary");
  ASSERT_TRUE(notifications.show("Tessary", "Press Esc to stop").has_value());
  EXPECT_EQ(peer->wait_for("\"Notify\""),
            R"({"args": ["Tessary", 0, "", "Tessary", "Press Esc to stop", [], {}, -1], )"
            R"("call": "Notify"})");
}

TEST_F(DesktopServicesTest, NotificationsFailWithinTheLimitWhenTheServiceIsAbsentFailsOrIsSilent) {
  for (const char* config :
       {R"({"services":[]})",
        R"({"services":["notifications"],"answer":{"notifications":"error"}})",
        R"({"services":["notifications"],"answer":{"notifications":"silent"}})"}) {
    auto peer = fake(config);
    test::LogCapture log({"tessary::notifications"});
    DesktopNotifications notifications(client_, "Tessary", kShortLimit);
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
  EXPECT_EQ(peer->wait_for("released", 300ms), std::nullopt);
  power.keep_awake_end();
  EXPECT_EQ(power.held(), 0u);
  EXPECT_EQ(peer->wait_for("released"), R"({"released": 1})");
}

TEST_F(DesktopServicesTest, KeepAwakeGoesOnWithoutALockWhenLogindFailsOrIsSilent) {
  for (const char* config :
       {R"({"services":[]})", R"({"services":["login1"],"answer":{"login1":"silent"}})"}) {
    auto peer = fake(config);
    test::LogCapture log({"tessary::power"});
    LogindPower power(client_, "Tessary", "Uploading files", kShortLimit);
    const auto start = std::chrono::steady_clock::now();
    power.keep_awake_begin();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(power.held(), 0u);
    power.keep_awake_end();
    EXPECT_TRUE(logged(log, "logind gave no sleep inhibitor")) << config;
  }
}

struct PortalCase {
  const char* name;
  const char* config;
  std::optional<std::vector<std::string>> answer;
};

TEST_F(DesktopServicesTest, FileDialogsAnswerThePortalsChoiceOrNone) {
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
    PortalDialogs dialogs(
        client_, std::make_shared<MessageBoxes>(std::nullopt), [] { return std::string("x11:2a"); },
        kShortLimit);
    std::promise<std::optional<std::vector<std::string>>> answered;
    auto future = answered.get_future();
    dialogs.open_files(true, [&](auto paths) { answered.set_value(std::move(paths)); });
    EXPECT_EQ(within(future), std::make_optional(c.answer)) << c.name;
  }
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
  EXPECT_NE(save.find(R"("current_name": "report.pdf", "filters": [["PDF", [[0, "*.pdf"]]]])"),
            std::string::npos)
      << save;
}

TEST_F(DesktopServicesTest, RevealSelectsTheFileInTheFileManagerElseOpensItsFolder) {
  test::TempDir dir;
  const fs::path program = dir.path() / "open";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \""
                         << (dir.path() / "calls").string() << "\"\n";
  ::chmod(program.c_str(), 0755);
  auto read_calls = [&] {
    std::ifstream in(dir.path() / "calls");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  {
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
  EXPECT_EQ(read_calls(), "/tmp\n");
  EXPECT_TRUE(logged(log, "opening its folder"));
}

TEST_F(DesktopServicesTest, TrayShowsItsMenuToTheHostAndRoutesClicks) {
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
  EXPECT_EQ(peer->wait_for("RegisterStatusNotifierItem"),
            R"({"args": [")" + tray.bus_name() + R"("], "call": "RegisterStatusNotifierItem"})");
  const std::string item = peer->wait_for("\"item\"").value_or("");
  EXPECT_NE(item.find(R"("Id": "tessary")"), std::string::npos) << item;
  EXPECT_NE(item.find(R"("Menu": "/MenuBar")"), std::string::npos) << item;
  EXPECT_EQ(peer->wait_for("\"layout\""),
            R"({"layout": [0, {"children-display": "submenu"}, [)"
            R"([1, {"enabled": true, "label": "Open Tessary", "visible": true}, []], )"
            R"([2, {"enabled": true, "label": "Check for Updates", "visible": true}, []], )"
            R"([3, {"enabled": false, "label": "Stop Computer Use", "visible": true}, []]]], )"
            R"("revision": 1})");
  EXPECT_EQ(within(chosen_future), std::optional<std::string>("update"));
  EXPECT_EQ(within(activated_future), std::optional(TrayActivation::kPrimary));
  ASSERT_TRUE(peer->wait_for("\"host\": \"done\"").has_value());

  tray.update({{"open", "Tessary\u2019i A\u00e7", true}});
  const std::string updated = peer->wait_for("layout_updated").value_or("");
  EXPECT_NE(updated.find(R"([[1, {"enabled": true, "label": "Tessary\u2019i A\u00e7", )"),
            std::string::npos)
      << updated;
  EXPECT_NE(updated.find(R"("revision": 2)"), std::string::npos) << updated;
}

TEST_F(DesktopServicesTest, TrayWaitsForAHostThatIsNotThereYet) {
  auto none = fake(R"({"services":[]})");
  test::LogCapture log({"tessary::tray"});
  StatusNotifierTray tray(client_, "tessary", kShortLimit);
  ASSERT_TRUE(tray.show("Tessary", {{"quit", "Quit", true}}, {}).has_value());
  for (int i = 0; i < 200 && !logged(log, "no tray host took the tray icon"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged(log, "no tray host took the tray icon"));
  auto peer = fake(R"({"services":["watcher"]})");  // a host starts later
  EXPECT_TRUE(peer->wait_for("RegisterStatusNotifierItem").has_value());
}

TEST(MessageBoxes, ArgumentsPerProgram) {
  using S = MessageBoxes::Style;
  EXPECT_EQ(MessageBoxes::arguments(S::kZenity, MessageKind::kError, "Tessary", "-x"),
            (std::vector<std::string>{"--error", "--no-markup", "--title=Tessary", "--text=-x"}));
  EXPECT_EQ(MessageBoxes::arguments(S::kKdialog, MessageKind::kWarning, "T", "x"),
            (std::vector<std::string>{"--title", "T", "--sorry", "x"}));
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
  EXPECT_EQ(closed_future.wait_for(300ms), std::future_status::timeout);
  std::ofstream(gate) << "";
  EXPECT_EQ(closed_future.wait_for(10s), std::future_status::ready);
  std::ifstream in(text);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "-the text-");

  MessageBoxes none(std::nullopt);
  bool ran = false;
  none.message(MessageKind::kInfo, "T", "x", [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(XdgOpenerWait, DoesNotWaitForTheOpenedProgram) {
  test::TempDir dir;
  const fs::path program = dir.path() / "viewer";
  std::ofstream(program) << "#!/bin/sh\nsleep 3\n";
  ::chmod(program.c_str(), 0755);
  XdgOpener opener(program.string(), nullptr, 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(opener.open_path("/tmp/x.pdf").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tessary::platform
