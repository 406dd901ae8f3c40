/*
 * Follows IPC calls from a page to a handler and back: access, origin and key decide whether a
 * call is admitted, then a plugin or the program's handler answers it. The fixture starts one
 * application whose handlers write down each call they receive. Many tests compare both the
 * answers the page gets and that list, calling idle() first so that the loop has drained. A
 * refused call must leave no entry in the list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "shell/app.hpp"
#include "shell/test_app.hpp"

namespace tessary::shell {
namespace {

using testing::err;
using testing::ok;
using testing::TestApp;

// Every command the program's handler or a plugin saw, as "<handler>:<command>".
class IpcTest : public ::testing::Test {
 protected:
  // The three plugins cover one that always answers, one that can decline and one without a
  // handler. The handlers capture `this`, so the fixture must outlive the application's loop.
  void SetUp() override {
    Builder builder;
    builder
        .plugin({.name = "window",
                 .invoke_handler =
                     [this](Invoke& call) {
                       note("window:" + call.command);
                       call.reply.ok_json("\"titled\"");
                       return true;
                     }})
        .plugin({.name = "echo",
                 .invoke_handler =
                     [this](Invoke& call) {
                       note("echo:" + call.command);
                       // Noted before declining, so a test can tell a declined call from one that
                       // never arrived.
                       if (call.command == "decline") return false;
                       call.reply.ok_json(call.payload.json_text);
                       return true;
                     }})
        .plugin({.name = "mute"})
        .invoke_handler([this](Invoke& call) { return handle(call); });
    app_.emplace(std::move(builder));
    app_->start();
  }

  void TearDown() override {
    for (auto& worker : workers_) worker.join();
  }

  bool handle(Invoke& call) {
    note("program:" + call.command);
    const std::string& command = call.command;
    if (command == "x") return false;
    // Claims the command but leaves the reply unanswered, which the page must see as an error and
    // not as an endless wait.
    if (command == "drop") return true;
    if (command == "echo") {
      call.reply.ok_json(call.payload.json_text);
    } else if (command == "bytes") {
      call.reply.ok_bytes(call.payload.data);
    } else if (command == "headers") {
      call.reply.ok_json(
          "\"" + std::string(find_header(call.headers, "x-tessary-probe").value_or("none")) + "\"");
    } else if (command == "who") {
      call.reply.ok_json(fmt::format("[\"{}\",{},{}]", call.webview.label(), call.grants.size(),
                                     call.webview.app().is_main_thread()));
    } else if (command == "async") {
      // The reply moves into the worker, so the answer may come from another thread after handle()
      // has returned true.
      workers_.emplace_back([reply = std::move(call.reply)]() mutable { reply.ok_json("42"); });
    } else {
      call.reply.ok_json("\"" + command + "\"");
    }
    return true;
  }

  // Handlers call this on the main loop while the test thread reads through seen(), hence the lock
  // and the copy returned there.
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(entry));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::thread> workers_;  // only touched on the main loop, joined after it stopped
  // Declared last and so destroyed first, before the list and the mutex its handlers use.
  std::optional<TestApp> app_;
};

TEST_F(IpcTest, AdmitsAndRefusesByTheAccessTable) {
  struct Case {
    std::string_view label;
    std::string command;
    InvokeResponse expected;
  };
  // The last case has quotes in the command name, which must come back escaped for the message to
  // stay valid JSON.
  const Case cases[] = {
      {"main", "a", ok("\"a\"")},
      {"main", "b", ok("\"b\"")},
      {"menubar", "b", ok("\"b\"")},
      {"menubar", "a", err("\"Command a not allowed by ACL\"")},
      {"source", "a", err("\"Command a not allowed by ACL\"")},
      {"source", "plugin:window|set_title", ok("\"titled\"")},
      {"main", "plugin:window|set_title",
       err("\"Command plugin:window|set_title not allowed by ACL\"")},
      {"main", "c", err("\"Command c not allowed by ACL\"")},  // denied
      {"main", "unlisted", err("\"Command unlisted not allowed by ACL\"")},
      {"main", "say \"hi\"", err("\"Command say \\\"hi\\\" not allowed by ACL\"")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_->call(c.label, c.command), c.expected) << c.label << " calls " << c.command;
  }
  app_->idle();
  // Of the ten calls only the four admitted ones reach a handler, and the plugin sees its command
  // without the "plugin:window|" prefix.
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"program:a", "program:b", "program:b", "window:set_title"}));
}

TEST_F(IpcTest, RefusesCallsWithoutTheCurrentInvokeKey) {
  const InvokeResponse refused = err("\"The call does not carry the invoke key of its page\"");
  auto main = app_->page("main");
  const std::string key = main->invoke_key();
  // The key is 32 lower-case hex digits and differs from page to page.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(app_->page("menubar")->invoke_key(), key);

  EXPECT_EQ(app_->call("main", "a", "{}", {.key = ""}), refused);
  EXPECT_EQ(app_->call("main", "a", "{}", {.key = app_->page("menubar")->invoke_key()}), refused);
  // Right length and right alphabet but moved by one digit, so a check of the form alone would not
  // refuse it.
  EXPECT_EQ(app_->call("main", "a", "{}", {.key = key.substr(1) + "0"}), refused);

  // A reload gives the page a new key, so the one saved above stops working although the label is
  // the same.
  main->reload();
  EXPECT_NE(main->invoke_key(), key);
  EXPECT_EQ(app_->call("main", "a", "{}", {.key = key}), refused) << "the old page's key";
  EXPECT_EQ(app_->call("main", "a"), ok("\"a\""));
  app_->idle();
  EXPECT_EQ(seen(), (std::vector<std::string>{"program:a"}));
}

// A backend may hold its own lock around invoke(), so no answer, a refusal included, may reach
// it before invoke() has returned: every one comes from the main loop.
TEST_F(IpcTest, RefusalsAreAnsweredFromTheMainLoop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The main loop stays inside this task until `release` is set, so nothing queued behind it can
  // run.
  app_->app().post([released] { released.wait(); });  // holds the main loop

  auto main = app_->page("main");
  std::vector<std::future<InvokeResponse>> refusals;
  // Three different reasons to refuse: a wrong key, a command without a grant and a foreign
  // origin.
  refusals.push_back(main->invoke("a", Payload::json("{}"), {.key = "wrong"}));
  refusals.push_back(main->invoke("not-granted", Payload::json("{}")));
  refusals.push_back(
      main->invoke("a", Payload::json("{}"), {.origin = "https://elsewhere.example"}));
  for (auto& refusal : refusals) {
    // An answer given directly from invoke() would already be ready here; a timeout shows that it
    // waits for the blocked loop.
    EXPECT_EQ(refusal.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  }
  release.set_value();
  for (auto& refusal : refusals) EXPECT_FALSE(testing::await(std::move(refusal)).ok());
}

TEST_F(IpcTest, RefusesARemotePageEveryCommand) {
  // First only the call claims a foreign origin, while the page itself is still the application's;
  // after that the page really navigates away.
  EXPECT_EQ(app_->call("main", "a", "{}", {.origin = "https://evil.example"}),
            err("\"Command a not allowed by ACL\""));
  auto main = app_->page("main");
  main->navigate("https://evil.example/page");
  EXPECT_EQ(main->origin(), "https://evil.example");
  for (std::string command : {"a", "b", "echo", "plugin:echo|say"}) {
    EXPECT_EQ(app_->call("main", command),
              err(fmt::format("\"Command {} not allowed by ACL\"", command)));
  }
  // A look-alike of the application's origin is remote too.
  main->navigate("http://tessary.localhost.evil.example/");
  EXPECT_EQ(app_->call("main", "a"), err("\"Command a not allowed by ACL\""));
  // Upper case in the host and an explicit port 80, the default for http, still name the
  // application's own origin.
  main->navigate("http://TESSARY.localhost:80/index.html");
  EXPECT_EQ(app_->call("main", "a"), ok("\"a\""));
  app_->idle();
  EXPECT_EQ(seen(), (std::vector<std::string>{"program:a"}));
}

TEST_F(IpcTest, PluginCommandsNeverReachTheProgram) {
  EXPECT_EQ(app_->call("main", "plugin:echo|say", "{\"w\": 1}"), ok("{\"w\": 1}"));
  EXPECT_EQ(app_->call("main", "plugin:echo|decline"),
            err("\"Command plugin:echo|decline not found\""));
  // An unknown plugin, a plugin without a handler and a name without "|" all end as "not found"
  // and are not passed on to the program's handler.
  EXPECT_EQ(app_->call("main", "plugin:ghost|x"), err("\"Command plugin:ghost|x not found\""));
  EXPECT_EQ(app_->call("main", "plugin:mute|x"), err("\"Command plugin:mute|x not found\""));
  EXPECT_EQ(app_->call("main", "plugin:echo"), err("\"Command plugin:echo not found\""));
  app_->idle();
  EXPECT_EQ(seen(), (std::vector<std::string>{"echo:say", "echo:decline"}));
}

TEST_F(IpcTest, TheProgramsHandlerAnswersOrDeclines) {
  // Returning false gives "not found", while returning true without an answer gives an error of
  // its own.
  EXPECT_EQ(app_->call("main", "x"), err("\"Command x not found\""));
  EXPECT_EQ(app_->call("main", "drop"), err("\"The command ended without answering\""));
  EXPECT_EQ(app_->call("main", "async"), ok("42"));
  // The answer holds the label, the number of grants that admitted the call and whether the
  // handler ran on the main loop.
  EXPECT_EQ(app_->call("main", "who"), ok("[\"main\",1,true]"));
  EXPECT_EQ(app_->call("menubar", "who", "{}", {}), err("\"Command who not allowed by ACL\""));
}

TEST_F(IpcTest, PassesPayloadsAndHeadersThroughAsSent) {
  const std::string text = " {\"z\" : [1,2.50,\"\\u00e9\"], \"a\":null} ";
  EXPECT_EQ(app_->call("main", "echo", text), ok(text));
  // Header names match without regard to case, and of two equal names the first one wins.
  EXPECT_EQ(app_->call("main", "headers", "{}",
                       {.headers = {{"Content-Type", "application/json"},
                                    {"X-Tessary-Probe", "first"},
                                    {"x-tessary-probe", "second"}}}),
            ok("\"first\""));

  // Zero bytes and 255 show that raw data is neither cut at a null nor treated as text.
  const Bytes bytes{0, 255, 10, 13, 0};
  InvokeResponse raw = testing::await(app_->page("main")->invoke("bytes", Payload::bytes(bytes)));
  EXPECT_EQ(raw.kind, InvokeResponse::Kind::kOkBytes);
  EXPECT_EQ(raw.bytes, bytes);
}

}  // namespace
}  // namespace tessary::shell
