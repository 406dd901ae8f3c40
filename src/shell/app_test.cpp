/*
 * Runs whole applications on the headless backend and checks what the shell reports about start,
 * exit, windows, page loads, hooks, managed state and custom schemes. A test fills a Builder,
 * hands it to TestApp and starts it, then acts either through the App, as application code would,
 * or through a headless page, as the native side would. Hooks write to vectors that are compared
 * whole, so order counts as much as content. idle stands between an action and the check of what
 * the main loop made of it, and join yields the exit code of a run that ends.
 */
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "shell/test_app.hpp"

namespace tessary::shell {
namespace {

using headless::HeadlessBackend;
using testing::test_context;
using testing::TestApp;
using testing::window_config;

using SetupResult = std::expected<void, std::string>;

constexpr std::string_view kIndex = "http://tessary.localhost/index.html";

std::string describe(const RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::kReady:
      return "ready";
    case RunEvent::Kind::kExitRequested:
      // The code is absent when the last window going away caused the request and present when
      // App::exit did, so the log tells "none" from, say, "3".
      return "exit requested " + (event.code ? std::to_string(*event.code) : "none");
    case RunEvent::Kind::kExit:
      // An exit event without a code shows as -1, so that it cannot pass for a successful exit 0.
      return "exit " + std::to_string(event.code.value_or(-1));
  }
  return "?";
}

std::string describe(const PageLoadEvent& event, const Webview& webview) {
  return fmt::format("{} {} {}",
                     event.kind == PageLoadEvent::Kind::kStarted ? "started" : "finished",
                     webview.label(), event.url);
}

TEST(AppTest, StartsPluginsThenSetupThenWindowsThenReady) {
  std::vector<std::string> log;  // main loop only
  auto plugin = [&](std::string name, InitScript script) {
    // The hooks copy `name`, because the parameter is gone by the time they run, and share `log`
    // by reference.
    return Plugin{.name = name,
                  .init_scripts = {std::move(script)},
                  .setup = [&log, name](App&) -> SetupResult {
                    log.push_back("setup " + name);
                    return {};
                  },
                  .on_webview_ready =
                      [&log, name](Webview& webview) {
                        log.push_back("webview " + name + " " + webview.label());
                      }};
  };
  Builder builder;
  builder.plugin(plugin("first", {"one()", InitScript::Frames::kAllFrames}))
      .plugin(plugin("second", {"two()", InitScript::Frames::kMainFrameOnly}))
      .setup([&](App& app) -> SetupResult {
        // The count shows that the configured window is already listed while the setup hook runs,
        // although its page load is reported only after ready.
        log.push_back(fmt::format("setup app, {} windows", app.windows().size()));
        return {};
      })
      .on_page_load([&](Webview& webview, const PageLoadEvent& event) {
        log.push_back(describe(event, webview));
      });
  TestApp t(std::move(builder), test_context({"main"}));
  t.start([&](App& app, RunEvent& event) {
    log.push_back(fmt::format("{}, {} windows", describe(event), app.windows().size()));
  });
  // Nothing waits between start and this check, so start may return only after the first page has
  // loaded and both plugins have seen the web view. Plugins hear of a web view in the order they
  // were added, after the load has finished.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "setup first",
                     "setup second",
                     "setup app, 1 windows",
                     "ready, 1 windows",
                     fmt::format("started main {}", kIndex),
                     fmt::format("finished main {}", kIndex),
                     "webview first main",
                     "webview second main",
                 }));
  const std::vector<InitScript> scripts{{"one()", InitScript::Frames::kAllFrames},
                                        {"two()", InitScript::Frames::kMainFrameOnly}};
  // The scripts keep plugin order and their frame setting, both in what the backend was given and
  // in what the page received.
  EXPECT_EQ(t.backend().init_scripts(), scripts);
  EXPECT_EQ(t.page("main")->init_scripts(), scripts);
  EXPECT_EQ(t.page("main")->url(), kIndex);
}

// A plugin's failed setup ends the run in an orderly way with code 1. The application's own setup
// hook is skipped and ready is never reported, so the exit event is the only entry in the log.
TEST(AppTest, AFailedSetupEndsTheRun) {
  std::vector<std::string> log;
  Builder builder;
  builder
      .plugin({.name = "broken",
               .setup = [](App&) -> SetupResult { return std::unexpected("no disk"); }})
      .setup([&](App&) -> SetupResult {
        log.push_back("setup");
        return {};
      });
  TestApp t(std::move(builder));
  t.start([&](App&, RunEvent& event) { log.push_back(describe(event)); });
  EXPECT_EQ(t.join(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"exit 1"}));
  // The configured windows must not stay behind in the backend after a failed start.
  EXPECT_TRUE(t.backend().labels().empty());
}

// Unlike a plugin's failure, an error from the application's setup hook kills the process. The
// application is built inside the death statement, so it lives and dies in the child process
// alone.
TEST(AppDeathTest, AFailedSetupHookIsAPanicNamingIt) {
  EXPECT_DEATH(
      {
        Builder builder;
        builder.setup([](App&) -> SetupResult { return std::unexpected("no disk"); });
        TestApp t(std::move(builder));
        t.start();
      },
      "panic: error while running the setup hook: no disk");
}

TEST(AppTest, DecorationsFollowTheConfigurationThenTheWindow) {
  Context context = test_context({"main"});
  context.config.windows[0].decorations = true;
  TestApp t(Builder(), std::move(context));
  t.start();
  const Window main = *t.app().get_window("main");
  EXPECT_TRUE(main.is_decorated());
  // is_decorated is the shell's answer and flags() is what the backend was told; the two must
  // agree. No idle is needed here or after set_decorations, so the change has to reach the backend
  // before the call returns.
  EXPECT_TRUE(t.page("main")->flags().decorations);
  main.set_decorations(false);
  EXPECT_FALSE(main.is_decorated());
  EXPECT_FALSE(t.page("main")->flags().decorations);
}

TEST(AppTest, ExitCanBePreventedThenHappens) {
  std::vector<std::string> log;
  // Braces matter here: `TestApp t(Builder());` would declare a function.
  TestApp t{Builder()};
  t.start([&](App&, RunEvent& event) {
    log.push_back(describe(event));
    // Only code 3 is refused. The later exit(4) passes through this same callback untouched and
    // ends the run.
    if (event.kind == RunEvent::Kind::kExitRequested && event.code == 3) event.prevent_exit();
  });
  t.app().exit(3);
  t.idle();
  // The default test context has three windows, and a refused exit must leave them all in place.
  EXPECT_EQ(t.app().windows().size(), 3u) << "still running";
  t.app().exit(4);
  EXPECT_EQ(t.join(), 4);
  EXPECT_EQ(log,
            (std::vector<std::string>{"ready", "exit requested 3", "exit requested 4", "exit 4"}));
  // After the run the windows are gone from the shell's list as well as from the backend.
  EXPECT_TRUE(t.app().windows().empty());
  EXPECT_TRUE(t.backend().labels().empty());
}

TEST(AppTest, TheLastWindowGoingAwayRequestsExit) {
  std::vector<std::string> log;
  bool prevent = true;
  TestApp t(Builder(), test_context({"main"}));
  t.start([&](App&, RunEvent& event) {
    log.push_back(describe(event));
    // std::exchange gives true once and false from then on, so the first exit request is prevented
    // and the second goes through.
    if (event.kind == RunEvent::Kind::kExitRequested && std::exchange(prevent, false)) {
      event.prevent_exit();
    }
  });
  // Closing the only window raises an exit request without a code. As it is prevented, the
  // application keeps running with no windows and can still create one.
  t.page("main")->request_close();
  t.idle();
  EXPECT_TRUE(t.app().windows().empty());
  auto again = t.app().create_window(window_config("again"));
  ASSERT_TRUE(again) << again.error();
  again->close();
  EXPECT_EQ(t.join(), 0);
  // Both requests came from a last window closing, so neither has a code, and the run then ends
  // with 0.
  EXPECT_EQ(log, (std::vector<std::string>{"ready", "exit requested none", "exit requested none",
                                           "exit 0"}));
}

TEST(AppTest, TheWindowEventHookMayPreventAClose) {
  std::vector<std::string> log;  // close and destroy events
  int main_requests = 0;
  Builder builder;
  builder.on_window_event([&](Window& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::kCloseRequested) {
      log.push_back("close " + window.label());
      // The label is tested first, so only main's requests are counted: the first one makes the
      // counter 1 and is prevented, the second makes it 2 and passes.
      if (window.label() == "main" && ++main_requests == 1) event.prevent_close();
    } else if (event.kind == WindowEvent::Kind::kDestroyed) {
      log.push_back("destroyed " + window.label());
    }
  });
  TestApp t(std::move(builder));
  t.start();
  auto main = t.page("main");
  main->request_close();
  t.idle();
  // A prevented close must leave the window both in the shell's list and open on the native side.
  EXPECT_TRUE(t.app().get_window("main"));
  EXPECT_TRUE(main->is_open());

  // Closing through the shell asks the hook as well, which is why the log holds "close main"
  // twice. This second request is not prevented, so the window goes.
  t.app().get_window("main")->close();
  t.idle();
  EXPECT_FALSE(t.app().get_window("main"));
  // The page pointer taken earlier outlives its window and can still be asked, whereas the backend
  // no longer finds the label.
  EXPECT_FALSE(main->is_open());
  EXPECT_EQ(t.backend().page("main"), nullptr);

  // A window the native side destroyed is gone without a close request.
  t.page("menubar")->destroy();
  t.idle();
  EXPECT_FALSE(t.app().get_window("menubar"));
  EXPECT_EQ(log, (std::vector<std::string>{"close main", "close main", "destroyed main",
                                           "destroyed menubar"}));
}

TEST(AppTest, TheWindowStateReachesTheBackend) {
  std::vector<std::string> log;  // focus, size and position events
  Builder builder;
  builder.on_window_event([&](Window& window, WindowEvent& event) {
    switch (event.kind) {
      case WindowEvent::Kind::kFocused:
        log.push_back(fmt::format("focused {} {}", window.label(), event.focused));
        break;
      case WindowEvent::Kind::kResized:
        log.push_back(fmt::format("resized {} {}x{}", window.label(), event.width, event.height));
        break;
      case WindowEvent::Kind::kMoved:
        log.push_back(fmt::format("moved {} {},{}", window.label(), event.x, event.y));
        break;
      default:
        break;
    }
  });
  TestApp t(std::move(builder));
  t.start();
  auto main = t.app().get_window("main");
  auto source = t.app().get_window("source");
  ASSERT_TRUE(main && source);
  EXPECT_TRUE(source->is_focused()) << "the last window created has focus";
  EXPECT_FALSE(main->is_focused());
  // Drops the events of the start, such as the focus changes while windows were created, so that
  // the log holds only what follows.
  log.clear();

  // One call must raise two events: the window that had focus loses it before the new one reports
  // gaining it.
  main->set_focus();
  // Size and position change through the headless page, as if the user had dragged the window, so
  // the shell learns of them only by event.
  t.page("main")->resize(1024, 768);
  t.page("main")->move(10, 20);
  t.idle();
  EXPECT_TRUE(main->is_focused());
  EXPECT_FALSE(source->is_focused());
  EXPECT_EQ(log, (std::vector<std::string>{"focused source false", "focused main true",
                                           "resized main 1024x768", "moved main 10,20"}));

  main->set_title("Renamed");
  main->hide();
  main->maximize();
  // The fields are title, visible, minimized, maximized: renamed, hidden, not minimized,
  // maximized. The decorations are left out and compare as the default, true.
  EXPECT_EQ(t.page("main")->flags(), (WindowFlags{"Renamed", false, false, true}));
  EXPECT_EQ(main->title(), "Renamed");
  EXPECT_FALSE(main->is_visible());
  EXPECT_TRUE(main->is_maximized());
  main->show();
  main->minimize();
  // Minimizing keeps the maximized flag, so both are true at once, and show has turned visible
  // back on.
  EXPECT_EQ(t.page("main")->flags(), (WindowFlags{"Renamed", true, true, true}));
}

TEST(AppTest, ThePageLoadHookSeesReloadsAndNavigations) {
  std::vector<std::string> log;
  Builder builder;
  builder.on_page_load([&](Webview& webview, const PageLoadEvent& event) {
    log.push_back(describe(event, webview));
  });
  TestApp t(std::move(builder), test_context({"main"}));
  t.start();
  log.clear();

  auto page = t.page("main");
  const std::uint64_t first_page = page->page_id();
  page->reload();
  t.idle();
  EXPECT_EQ(log, (std::vector<std::string>{fmt::format("started main {}", kIndex),
                                           fmt::format("finished main {}", kIndex)}));
  // Each load gets a higher page number, so a reload can be told from the page before it even
  // though the address is the same.
  EXPECT_GT(page->page_id(), first_page);

  log.clear();
  // One navigation comes from the shell with a path, which resolves against the application's
  // origin, and one from the page with a full foreign address. The hook must see both alike.
  t.app().get_webview("main")->navigate("/other.html");
  page->navigate("https://example.com/x");
  t.idle();
  EXPECT_EQ(log, (std::vector<std::string>{"started main http://tessary.localhost/other.html",
                                           "finished main http://tessary.localhost/other.html",
                                           "started main https://example.com/x",
                                           "finished main https://example.com/x"}));
  // The shell's address follows the page even where the page moved by itself.
  EXPECT_EQ(t.app().get_webview("main")->url(), "https://example.com/x");
}

TEST(AppTest, AWebviewReloadIsANewPageAndAGoneWebviewRefusesIt) {
  std::vector<std::string> log;
  Builder builder;
  builder.on_page_load([&](Webview& webview, const PageLoadEvent& event) {
    log.push_back(describe(event, webview));
  });
  TestApp t(std::move(builder), test_context({"main", "source"}));
  t.start();
  log.clear();
  auto page = t.page("main");
  const std::uint64_t first_page = page->page_id();
  auto webview = t.app().get_webview("main");
  ASSERT_TRUE(webview);
  EXPECT_TRUE(webview->reload().has_value());
  t.idle();
  EXPECT_EQ(log, (std::vector<std::string>{fmt::format("started main {}", kIndex),
                                           fmt::format("finished main {}", kIndex)}));
  EXPECT_GT(page->page_id(), first_page);

  // The handle is taken while the web view exists and used after its window is destroyed. It must
  // then return an error rather than reload anything.
  auto source = t.app().get_webview("source");
  ASSERT_TRUE(source);
  t.page("source")->destroy();
  t.idle();
  EXPECT_EQ(source->reload(), std::unexpected(std::string("the web view is gone")));
}

TEST(AppTest, APlayedPageHearsEachEventItReceives) {
  TestApp t(Builder(), test_context({"main"}));
  t.start();
  auto page = t.page("main");
  std::vector<headless::ReceivedEvent> heard;
  // The callback belongs to the headless page object and so survives the reload below, while
  // events() holds only what the current page received.
  page->on_event([&](const headless::ReceivedEvent& event) { heard.push_back(event); });
  t.app().emit_to("main", "tessary://ping", "1");
  // Lets the first event arrive before the reload; otherwise it could land on the new page and
  // both lists would change.
  t.idle();
  page->reload();
  t.app().emit_to("main", "tessary://ping", "2");
  t.idle();
  EXPECT_EQ(heard, (std::vector<headless::ReceivedEvent>{{"tessary://ping", "1"},
                                                         {"tessary://ping", "2"}}));
  EXPECT_EQ(page->events(), (std::vector<headless::ReceivedEvent>{{"tessary://ping", "2"}}));
}

TEST(AppTest, WebMessagesReachTheWebviewsListenersOnTheMainLoop) {
  Builder builder;
  std::vector<std::string> heard;  // main loop only
  // The hook runs for each web view, so main and source each get a listener of their own writing
  // to the same vector. The single entry expected below shows that a message reaches only the
  // listener of the web view it came from.
  builder.plugin(Plugin{
      .name = "listen", .on_webview_ready = [&heard](Webview& webview) {
        auto listened =
            webview.add_web_message_listener([&heard](Webview& from, const WebMessage& message) {
              // A message without a file list shows 99, which sets it apart from an empty list
              // showing 0.
              heard.push_back(from.label() + " " + message.source + " " + message.json + " " +
                              std::to_string(message.files ? message.files->size() : 99));
            });
        EXPECT_TRUE(listened.has_value());
      }});
  TestApp t(std::move(builder), test_context({"main", "source"}));
  t.start();
  auto main = t.page("main");
  // The second file has no path but still counts, hence the 2 at the end of the expected line.
  WebMessage with_files{"http://tessary.localhost/", R"({"a":1})",
                        std::vector<std::optional<std::string>>{"/tmp/a", std::nullopt}};
  // Ready only once the listener ran: what it heard is there without waiting for the loop.
  ASSERT_EQ(main->post_web_message(with_files).wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  EXPECT_EQ(heard, std::vector<std::string>{"main http://tessary.localhost/ {\"a\":1} 2"});

  auto source = t.app().get_webview("source");
  ASSERT_TRUE(source);
  auto source_page = t.page("source");
  source_page->destroy();
  t.idle();
  // Posting from a destroyed page must still settle the future, or a caller would wait forever. No
  // listener hears the message: `heard` stays at one entry.
  EXPECT_EQ(
      source_page->post_web_message({"x", "1", std::nullopt}).wait_for(std::chrono::seconds(10)),
      std::future_status::ready);
  EXPECT_EQ(source->add_web_message_listener([](Webview&, const WebMessage&) {}),
            std::unexpected(std::string("the web view is gone")));
  EXPECT_EQ(heard.size(), 1u);
}

TEST(AppTest, PrintsToPdfAsTheHeadlessPageIsScripted) {
  TestApp t(Builder(), test_context({"main"}));
  t.start();
  Webview webview = *t.app().get_webview("main");
  auto page = t.page("main");
  std::vector<std::expected<Bytes, std::string>> answers;
  // Collects the answers in the order they arrive. They are read below without idle, so the
  // headless page has to answer within the print_to_pdf call.
  auto keep = [&answers](std::expected<Bytes, std::string> answer) {
    answers.push_back(std::move(answer));
  };
  PdfSettings a4_landscape{.width_in = 8.27, .height_in = 11.69, .landscape = true};
  webview.print_to_pdf(a4_landscape, keep);
  // The scripted answer applies to the requests that follow. The one above has already been
  // answered with a PDF, the default.
  page->answer_pdf_with(headless::HeadlessPage::PdfAnswer::kFailure, "no printer");
  webview.print_to_pdf({}, keep);
  page->answer_pdf_with(headless::HeadlessPage::PdfAnswer::kSilence);
  webview.print_to_pdf({}, keep);
  webview.print();

  // Requests are recorded whatever their answer, so the failed and the silent one count too, and
  // print() is counted apart from them.
  EXPECT_EQ(page->pdf_requests(), (std::vector<PdfSettings>{a4_landscape, {}, {}}));
  EXPECT_EQ(page->print_requests(), 1);
  ASSERT_EQ(answers.size(), 2u);  // the silent request was never answered
  ASSERT_TRUE(answers[0]);
  // PDF measures in points, 72 to the inch: 11.69 x 72 = 841.68 and 8.27 x 72 = 595.44. Landscape
  // puts the longer side first.
  std::string pdf(answers[0]->begin(), answers[0]->end());
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  // 11.69 x 8.27 inches, sideways.
  EXPECT_NE(pdf.find("/MediaBox [0 0 841.68 595.44]"), std::string::npos) << pdf;
  EXPECT_EQ(answers[1], std::unexpected(std::string("no printer")));
}

TEST(AppTest, CreatesWindowsWhileRunningWithUniqueLabels) {
  TestApp t(Builder(), test_context({"main"}));
  // A built application that has not started refuses new windows with an error instead of queueing
  // them.
  auto early = t.app().create_window(window_config("early"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the application is not running");

  t.start();
  auto extra = t.app().create_window(window_config("extra"));
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->label(), "extra");
  EXPECT_EQ(t.page("extra")->url(), kIndex);
  EXPECT_EQ(t.page("extra")->invoke_key().size(), 32u);
  ASSERT_EQ(t.app().windows().size(), 2u);
  // "extra" was created after "main" yet comes first, so callers must not take the list for
  // creation order.
  EXPECT_EQ(t.app().windows()[0].label(), "extra");

  auto taken = t.app().create_window(window_config("main"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "a window labelled \"main\" exists already");
  // An empty label, a space and a dot are each refused, and the count below shows that failed
  // attempts leave no window behind.
  for (std::string label : {"", "has space", "dot.ted"}) {
    EXPECT_FALSE(t.app().create_window(window_config(label))) << label;
  }
  EXPECT_EQ(t.app().windows().size(), 2u);
}

TEST(AppTest, WindowHooksDecideForTheirOwnWindow) {
  TestApp t(Builder(), test_context({"main"}));
  t.start();
  // The navigation, popup and download hooks run on whichever thread asks, so they share `asked`
  // under this lock. The page load hook runs on the main loop and needs none.
  std::mutex mutex;
  std::vector<std::string> asked;  // every hook call, in order
  std::vector<std::string> loads;  // main loop only
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    asked.push_back(std::move(what));
  };
  WindowHooks hooks{
      .on_navigation =
          [&](std::string_view url) {
            note("navigate " + std::string(url));
            // Only the index address may load. This covers the first load too, which is why the
            // expected list opens with it.
            return url == kIndex;
          },
      .on_new_window =
          [&](std::string_view url) {
            note("popup " + std::string(url));
            return false;
          },
      .on_download =
          [&](std::string_view url) {
            note("download " + std::string(url));
            return url.ends_with(".txt");
          },
      .on_page_load =
          [&](Webview& webview, const PageLoadEvent& event) {
            loads.push_back(fmt::format(
                "{} {} {}", webview.label(),
                event.kind == PageLoadEvent::Kind::kStarted ? "started" : "finished", event.url));
          }};
  ASSERT_TRUE(t.app().create_window(window_config("print"), std::move(hooks)));
  auto page = t.page("print");
  std::string key = page->invoke_key();
  EXPECT_EQ(key.size(), 32u);
  // A refused navigation leaves the page as it was: same address, same key, no load.
  EXPECT_FALSE(page->navigate("https://elsewhere.example/"));
  EXPECT_EQ(page->url(), kIndex);
  EXPECT_EQ(page->invoke_key(), key);
  // The address is resolved before the hook sees it, and the hook refuses it. The page therefore
  // stays on the index, and the reload that follows asks for the index again.
  t.app().get_webview("print")->navigate("settings.html");
  EXPECT_TRUE(page->reload());
  // A reload is a new page and gets a new key, so calls carrying the old key no longer match it.
  EXPECT_NE(page->invoke_key(), key);
  EXPECT_FALSE(page->open_window("https://popup.example/"));
  EXPECT_TRUE(page->download("http://tessary.localhost/a.txt"));
  EXPECT_FALSE(page->download("http://tessary.localhost/a.exe"));
  t.idle();
  EXPECT_EQ(page->url(), kIndex);
  // Refused and allowed requests are listed alike, since the hook is asked before anything
  // happens.
  EXPECT_EQ(asked, (std::vector<std::string>{
                       fmt::format("navigate {}", kIndex),
                       "navigate https://elsewhere.example/",
                       "navigate http://tessary.localhost/settings.html",
                       fmt::format("navigate {}", kIndex),
                       "popup https://popup.example/",
                       "download http://tessary.localhost/a.txt",
                       "download http://tessary.localhost/a.exe",
                   }));
  // Two loads took place, the first one and the reload. The two refused navigations must not even
  // report a start.
  EXPECT_EQ(loads, (std::vector<std::string>{
                       fmt::format("print started {}", kIndex),
                       fmt::format("print finished {}", kIndex),
                       fmt::format("print started {}", kIndex),
                       fmt::format("print finished {}", kIndex),
                   }));
  // Other windows keep the defaults: everything passes, and their loads reach no hook of print.
  auto main = t.page("main");
  EXPECT_TRUE(main->navigate("https://elsewhere.example/"));
  EXPECT_TRUE(main->open_window("https://popup.example/"));
  EXPECT_TRUE(main->download("http://tessary.localhost/a.exe"));
  t.idle();
  // Both counts are unchanged after main's requests, so the hooks given to one window are not
  // asked for another.
  EXPECT_EQ(asked.size(), 7u);
  EXPECT_EQ(loads.size(), 4u);
}

TEST(AppTest, BuildRefusesConflictingParts) {
  struct Case {
    std::string name;
    // Applies the conflicting parts to a Builder. The calls themselves accept them; the conflict
    // has to come out as an error from build.
    std::function<void(Builder&)> add;
    Context context;
  };
  std::vector<Case> cases;
  cases.push_back({"duplicate plugin",
                   [](Builder& b) { b.plugin({.name = "p"}).plugin({.name = "p"}); },
                   test_context()});
  cases.push_back(
      {"plugin name with a bar", [](Builder& b) { b.plugin({.name = "a|b"}); }, test_context()});
  // A default Plugin has an empty name, which is refused as a name.
  cases.push_back({"empty plugin name", [](Builder& b) { b.plugin({}); }, test_context()});
  cases.push_back({"duplicate window", [](Builder&) {}, test_context({"main", "main"})});
  cases.push_back({"bad window label", [](Builder&) {}, test_context({"a b"})});
  cases.push_back(
      {"duplicate scheme",
       [](Builder& b) {
         auto handler = [](UriSchemeRequest, UriSchemeResponder) {};
         b.register_uri_scheme_protocol("s", handler).register_uri_scheme_protocol("s", handler);
       },
       test_context()});
  // The loop takes each case by non-const reference because its context is moved into build.
  for (Case& c : cases) {
    Builder builder;
    c.add(builder);
    EXPECT_FALSE(builder.build(std::move(c.context), std::make_unique<HeadlessBackend>()))
        << c.name;
  }
  // A missing backend is an error result too, not a crash.
  EXPECT_FALSE(Builder().build(test_context(), nullptr));
}

struct Counter {
  int n = 0;
};
struct Name {
  std::string text;
};
struct Unregistered {};

// State is looked up by its type alone, so each type can have one value at most.
TEST(AppTest, KeepsManagedStateByType) {
  auto counter = std::make_shared<Counter>(Counter{5});
  Builder builder;
  builder.manage(counter).manage(std::make_shared<Name>(Name{"tessary"}));
  TestApp t(std::move(builder));
  // Compares the pointers: the application must hand back the very object it was given, not a
  // copy.
  EXPECT_EQ(t.app().state<Counter>(), counter);
  EXPECT_EQ(t.app().state<Name>()->text, "tessary");
  EXPECT_EQ(t.app().state<Unregistered>(), nullptr);
  // State may also be added after the build, and this application is never started.
  t.app().manage(std::make_shared<Unregistered>());
  EXPECT_NE(t.app().state<Unregistered>(), nullptr);
}

TEST(AppDeathTest, RefusesASecondStateOfOneType) {
  // The "threadsafe" style runs the test binary afresh for the child instead of only forking, so
  // threads of the parent cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Builder builder;
        builder.manage(std::make_shared<Counter>()).manage(std::make_shared<Counter>());
      },
      "is managed already");
  // What the Builder was given and what is added to the App count together, so a type used in the
  // first is refused in the second.
  EXPECT_DEATH(
      {
        Builder builder;
        builder.manage(std::make_shared<Counter>());
        TestApp t(std::move(builder));
        t.app().manage(std::make_shared<Counter>());
      },
      "is managed already");
}

TEST(AppTest, CustomSchemesAnswerFromAnyThread) {
  std::vector<std::thread> workers;  // only touched on the main loop, joined at the end
  std::vector<std::string> seen;
  Builder builder;
  builder.register_uri_scheme_protocol(
      "app-data", [&](UriSchemeRequest request, UriSchemeResponder responder) {
        seen.push_back(fmt::format("{} {} {} {}", request.webview_label, request.method,
                                   request.url, request.body.size()));
        // The responder moves into a worker thread, so the answer is given away from the main loop
        // that runs the handler.
        workers.emplace_back([responder = std::move(responder)]() mutable {
          responder.respond(
              {.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = {'h', 'i'}});
        });
      });
  TestApp t(std::move(builder));
  t.start();
  EXPECT_EQ(t.backend().uri_schemes(), (std::vector<std::string>{"app-data"}));

  auto page = t.page("menubar");
  UriSchemeResponse answer =
      testing::await(page->fetch("POST", "app-data://files/a.txt", {}, {'x'}));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, (Bytes{'h', 'i'}));
  // A scheme nobody registered gets 404 without the handler being called, so it is absent from
  // `seen`.
  EXPECT_EQ(testing::await(page->fetch("GET", "other://x")).status, 404);
  // The http form a web engine without custom schemes asks for; another port is not ours.
  EXPECT_EQ(testing::await(page->fetch("GET", "http://app-data.localhost/b.txt")).status, 200);
  EXPECT_EQ(testing::await(page->fetch("GET", "http://app-data.localhost:8080/b.txt")).status, 404);
  // Lets the main loop settle before the workers are touched from this thread; a handler still
  // adding one would race with the loop below.
  t.idle();
  for (auto& worker : workers) worker.join();
  // The handler gets the address as the page wrote it, in either form. The last number is the body
  // size: 1 for the posted 'x', 0 for the GET.
  EXPECT_EQ(seen, (std::vector<std::string>{"menubar POST app-data://files/a.txt 1",
                                            "menubar GET http://app-data.localhost/b.txt 0"}));
}

}  // namespace
}  // namespace tessary::shell
