/*
 * Drives the log plugin through a test app, from a page's JSON call to the line a sink receives.
 * The fixture grants the command, installs the plugin, sets the filter to info and registers a
 * collecting sink; each test then compares both the reply and the collected lines. The filter
 * belongs to the log facility and not to the app, so it is put back after each test.
 */
#include "shell/plugins/log_plugin.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/test_app.hpp"

namespace tessary::shell::plugins {
namespace {

using testing::err;
using testing::ok;

// Keeps each record as "LEVEL target message". The texts are copied into a string of its own, so
// nothing points into the record once write returns, and the lock lets one thread write while
// another reads.
class Lines : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(record.level)) + " " + std::string(record.target) +
                     " " + std::string(record.message));
  }
  // Returns a copy made under the lock, so a caller can compare it while writes go on.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr std::string_view kAllWindows[] = {"main", "menubar", "source"};
const Grant kAnyWindow[] = {{ExecutionContext::kLocal, kAllWindows, {}}};
// The command is granted to all three windows, though log_call uses only "main".
const AclEntry kLogAllowed[] = {{"plugin:log|log", kAnyWindow}};

class LogPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Context context = testing::test_context();
    context.acl = {kLogAllowed, {}, {}};
    Builder builder;
    builder.plugin(log_plugin());
    app_.emplace(std::move(builder), std::move(context));
    app_->start();
    log::set_filter({.default_level = log::Level::kInfo, .targets = {}});
    handle_ = log::add_sink(lines_);
  }
  void TearDown() override { log::set_filter({}); }

  InvokeResponse log_call(std::string args) {
    return app_->call("main", "plugin:log|log", std::move(args));
  }

  std::optional<testing::TestApp> app_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  // Declared last, so it is destroyed before the sink pointer and the app.
  log::SinkHandle handle_;
};

TEST_F(LogPluginTest, APagesLineGoesUnderItsOwnTargetAtItsLevel) {
  EXPECT_EQ(log_call(R"({"level":3,"message":"mounted"})"), ok("null"));
  EXPECT_EQ(log_call(R"({"level":5,"message":"boom","location":"app.js:12"})"), ok("null"));
  EXPECT_EQ(log_call(R"({"level":4,"message":"w","location":null})"), ok("null"));
  // Level 2 is debug, below the info filter: the call succeeds but adds no line to the three
  // expected.
  EXPECT_EQ(log_call(R"({"level":2,"message":"below the filter"})"), ok("null"));
  EXPECT_EQ(lines_->lines(),
            (std::vector<std::string>{"INFO webview mounted", "ERROR webview:app.js:12 boom",
                                      "WARN webview w"}));
}

// The raw strings hold JSON escapes, which parsing turns into real line breaks. The expected line
// has a backslash and an 'n' in their place, in the location as well as the message.
TEST_F(LogPluginTest, APagesTextsCannotStartALineOfTheirOwn) {
  EXPECT_EQ(log_call(R"({"level":3,"message":"a\n[2026-01-01][00:00:00][app_lib][ERROR] x",)"
                     R"("location":"m\r\n[app_lib]"})"),
            ok("null"));
  EXPECT_EQ(lines_->lines(),
            (std::vector<std::string>{
                "INFO webview:m\\r\\n[app_lib] a\\n[2026-01-01][00:00:00][app_lib][ERROR] x"}));
}

// Each case has one fault, except "[3]", which is valid JSON but no object and fails before any
// member is looked up.
TEST_F(LogPluginTest, MalformedCallsAreRefusedAndWriteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"message":"m"})", "command log missing required key level"},
      {R"({"level":"info","message":"m"})", "command log missing required key level"},
      {R"({"level":0,"message":"m"})", "invalid args `level` for command `log`: expected 1 to 5"},
      {R"({"level":6,"message":"m"})", "invalid args `level` for command `log`: expected 1 to 5"},
      {R"({"level":3})", "command log missing required key message"},
      {R"({"level":3,"message":7})", "command log missing required key message"},
      {R"({"level":3,"message":"m","location":1})",
       "invalid args `location` for command `log`: expected a string"},
      {"[3]", "command log expected a JSON object"},
  };
  for (const auto& [args, error] : cases) {
    // The added quotes match the JSON string that the plugin sends as its error.
    EXPECT_EQ(log_call(args), err("\"" + error + "\"")) << args;
  }
  // Checked once after the loop: a line from any of the cases would fail it.
  EXPECT_TRUE(lines_->lines().empty());
}

}  // namespace
}  // namespace tessary::shell::plugins
