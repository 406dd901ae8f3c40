/*
 * Drives the dispatcher through a test app with a small command table of its own, from the page's
 * invoke to the answer. The fixture installs the dispatcher in a builder, starts an app from it
 * and zeroes a shared counter that some bodies raise, so a test can tell whether a body ran. A
 * table row ties a body to the descriptors that decode its arguments, and the access list has to
 * grant the command to the page as well. The last test checks the program's real command table
 * instead.
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "shell/test_app.hpp"

namespace tessary::lib {
namespace {

using shell::InvokeResponse;
using shell::Payload;
using shell::testing::await;
using shell::testing::err;
using shell::testing::ok;
using namespace args;

// Atomic because asynchronous bodies raise it in runtime tasks while the test's own thread reads
// it.
std::atomic<int> g_bodies_run{0};

// No test gives the app a state of this type, so looking it up has to fail.
struct NeverRegistered {};

// Both fields are required when decoded: the default of 0 does not stand in for a missing "n".
struct Turn {
  std::string text;
  std::uint64_t n = 0;
};

}  // namespace
}  // namespace tessary::lib

// A specialization has to stand outside the unnamed namespace, so the namespaces are closed and
// reopened around it. The names given are the JSON keys; a key not listed, such as "extra" in a
// test below, is ignored.
template <>
struct tessary::json::RecordTraits<tessary::lib::Turn> {
  static constexpr std::string_view kName = "Turn";
  static constexpr auto kFields =
      std::make_tuple(field("text", &tessary::lib::Turn::text), field("n", &tessary::lib::Turn::n));
};

namespace tessary::lib {
namespace {

Outcome echo_u64(std::uint64_t value) {
  ++g_bodies_run;
  return Answer::json(value);
}

// Turns a missing value into a text, so the answer shows that the body ran without one.
Outcome echo_optional(std::optional<std::string> value) {
  ++g_bodies_run;
  return Answer::json(value ? json::Value(*value) : json::Value("absent"));
}

Outcome payload_kind(Request request) {
  return Answer::json(request.payload.is_json() ? "json" : "bytes");
}

Outcome uses_state(std::shared_ptr<NeverRegistered>) { return Answer::null(); }

Outcome echo_turn(Turn turn) { return Answer::json(turn.text + "/" + std::to_string(turn.n)); }

boost::asio::awaitable<Outcome> async_echo(std::uint64_t value) {
  ++g_bodies_run;
  co_return Answer::json(value);
}

// Answers after the frame is sent, so a test that holds the answer can read the channel's messages
// at once.
boost::asio::awaitable<Outcome> send_on_channel(shell::Channel channel) {
  if (!channel.send_json("\"frame\"")) co_return std::unexpected(error_sentence("page gone"));
  co_return Answer::null();
}

Outcome sync_throws(std::uint64_t) { throw std::runtime_error("sync boom"); }

boost::asio::awaitable<Outcome> async_throws(std::uint64_t n) {
  // Gives up the thread once, so the throw comes from a resumed coroutine and not from the call
  // that started it.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if (n > 0) throw std::length_error("async boom");
  co_return Answer::null();
}

// The rows are deliberately usable in any order, since the dispatcher sorts its own index. They
// have static storage, which keeps the pointers in that index valid.
constexpr CommandRow kRows[] = {
    sync_command<"t_sync_throw", sync_throws, Json<"n", std::uint64_t>>(),
    async_command<"t_async_throw", async_throws, Json<"n", std::uint64_t>>(),
    sync_command<"t_sync", echo_u64, Json<"withinMs", std::uint64_t>>(),
    sync_command<"t_opt", echo_optional, Optional<"humanId", std::string>>(),
    sync_command<"t_req", payload_kind, WholeRequest>(),
    sync_command<"t_state", uses_state, State<NeverRegistered, "registry">>(),
    sync_command<"t_rec", echo_turn, Record<"body", Turn>>(),
    async_command<"t_async", async_echo, Json<"n", std::uint64_t>>(),
    async_command<"t_chan", send_on_channel, Channel<"onFrame">>(),
};

constexpr std::string_view kMain[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kMain, {}}};
// T_sync is granted although no row has that name, so a call to it is not refused for want of a
// grant before the name is looked up.
const shell::AclEntry kAllow[] = {
    {"T_sync", kGrant}, {"t_async", kGrant},      {"t_async_throw", kGrant}, {"t_chan", kGrant},
    {"t_opt", kGrant},  {"t_rec", kGrant},        {"t_req", kGrant},         {"t_state", kGrant},
    {"t_sync", kGrant}, {"t_sync_throw", kGrant},
};

shell::Context context() {
  shell::Context c = shell::testing::test_context({"main"});
  c.acl = {kAllow, {}, {}};
  return c;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The handlers must be in the builder before it is moved into the app. The counter belongs to
  // the whole process and still holds the counts of earlier tests, so it starts again from zero
  // here.
  void SetUp() override {
    shell::Builder builder;
    dispatcher_.install(builder);
    app_.emplace(std::move(builder), context());
    app_->start();
    g_bodies_run = 0;
  }

  // Blocks until the answer is there, so a test that needs several calls in flight invokes the
  // page directly.
  InvokeResponse call(std::string command, Payload payload) {
    return await(app_->page("main")->invoke(std::move(command), std::move(payload)));
  }
  InvokeResponse call(std::string command, std::string json) {
    return call(std::move(command), Payload::json(std::move(json)));
  }

  // The order of these members matters: they are destroyed in reverse, so the app goes first, then
  // the dispatcher its handlers point to, then the runtime the dispatcher refers to.
  async::Runtime runtime_{2, 1};
  Dispatcher dispatcher_{kRows, runtime_};
  std::optional<shell::testing::TestApp> app_;
};

TEST_F(DispatcherTest, MatchesNamesExactly) {
  EXPECT_NE(dispatcher_.find("t_sync"), nullptr);
  // One byte short here and one byte long below: neither a prefix nor a trailing space may match.
  EXPECT_EQ(dispatcher_.find("t_syn"), nullptr);
  EXPECT_EQ(dispatcher_.find("t_sync "), nullptr);
  EXPECT_EQ(call("T_sync", "{}"), err("\"Command T_sync not found\""));
}

TEST_F(DispatcherTest, ArgumentErrorsAnswerWithoutRunningTheBody) {
  // An array has no keys, so [5] reads as a missing withinMs. Being optional excuses a missing
  // value but not the form of the payload: t_opt refuses even an empty bytes payload.
  struct Case {
    std::string command;
    Payload payload;
    InvokeResponse expected;
  } cases[] = {
      {"t_sync", Payload::json("{}"), err(R"("command t_sync missing required key withinMs")")},
      {"t_sync", Payload::json("[5]"), err(R"("command t_sync missing required key withinMs")")},
      {"t_sync", Payload::json(R"({"withinMs":"x"})"),
       err(R"("invalid args `withinMs` for command `t_sync`: invalid type: string \"x\", expected u64")")},
      {"t_sync", Payload::json(R"({"withinMs":-1})"),
       err(R"("invalid args `withinMs` for command `t_sync`: invalid value: integer `-1`, expected u64")")},
      {"t_sync", Payload::bytes({1, 2}),
       err(R"("command t_sync expected a value for key withinMs but the IPC call used a bytes payload")")},
      {"t_opt", Payload::bytes({}),
       err(R"("command t_opt expected a value for key humanId but the IPC call used a bytes payload")")},
      {"t_opt", Payload::json(R"({"humanId":7})"),
       err(R"("invalid args `humanId` for command `t_opt`: invalid type: integer `7`, expected a string")")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.payload), c.expected) << c.command << " " << c.payload.json_text;
  }
  // Both commands used above raise the counter when their body runs, so zero proves that decoding
  // stopped each call.
  EXPECT_EQ(g_bodies_run, 0);
}

TEST_F(DispatcherTest, OptionalArgumentsAreAbsentForNullMissingKeysAndNonObjects) {
  // Payloads that are not objects count as having no keys, which a required argument would report
  // as an error.
  for (const char* payload : {"{}", R"({"humanId":null})", "[1]", "\"text\"", "null"}) {
    EXPECT_EQ(call("t_opt", payload), ok("\"absent\"")) << payload;
  }
  EXPECT_EQ(call("t_opt", R"({"humanId":"h1"})"), ok("\"h1\""));
}

TEST_F(DispatcherTest, WholeRequestRowsRunWithAnyPayload) {
  // The whole request is passed on undecoded, so empty bytes, which t_opt refuses, reach the body
  // here.
  EXPECT_EQ(call("t_req", Payload::bytes({})), ok("\"bytes\""));
  EXPECT_EQ(call("t_req", "[1,2]"), ok("\"json\""));
  EXPECT_EQ(call("t_req", "{}"), ok("\"json\""));
}

TEST_F(DispatcherTest, UnregisteredStateNamesTheParameterAndTheCommand) {
  const auto response = call("t_state", "{}");
  EXPECT_EQ(response.kind, InvokeResponse::Kind::kErr);
  // Looks for the two names alone, which leaves the rest of the sentence free to change.
  EXPECT_NE(response.json_text.find("`registry`"), std::string::npos) << response.json_text;
  EXPECT_NE(response.json_text.find("`t_state`"), std::string::npos) << response.json_text;
}

TEST_F(DispatcherTest, AsyncRowsDecodeInTheirTask) {
  EXPECT_EQ(call("t_async", R"({"n":42})"), ok("42"));
  // An error found inside the task still becomes the call's answer, in the same words a
  // synchronous row uses.
  EXPECT_EQ(call("t_async", "{}"), err(R"("command t_async missing required key n")"));
}

TEST_F(DispatcherTest, RecordArgumentsRefuseARepeatedFieldWhereValuesKeepTheLast) {
  EXPECT_EQ(call("t_rec", R"({"body":{"n":3,"text":"hi","extra":[1]}})"), ok("\"hi/3\""));
  EXPECT_EQ(call("t_rec", R"({"body":{"text":"a","text":"b","n":1}})"),
            err(R"("invalid args `body` for command `t_rec`: duplicate field `text`")"));
  EXPECT_EQ(call("t_rec", R"({"body":{"text":"a"}})"),
            err(R"("invalid args `body` for command `t_rec`: missing field `n`")"));
  // The refusal covers fields inside the record. The argument's own key may repeat and the last
  // one counts, so the second body gives "b/2", just as withinMs 1 then 2 gives 2 below.
  EXPECT_EQ(call("t_rec", R"({"body":{"text":"a","n":1},"body":{"text":"b","n":2}})"),
            ok("\"b/2\""));
  EXPECT_EQ(call("t_rec", "{}"), err(R"("command t_rec missing required key body")"));
  EXPECT_EQ(call("t_sync", R"({"withinMs":1,"withinMs":2})"), ok("2"));
}

TEST_F(DispatcherTest, ChannelArguments) {
  // The number after the prefix is the channel's id, so the frame must turn up under 7 on the
  // page.
  EXPECT_EQ(call("t_chan", R"({"onFrame":"__CHANNEL__:7"})"), ok("null"));
  const auto messages = app_->page("main")->channel_messages(7);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], Payload::json("\"frame\""));
  EXPECT_EQ(
      call("t_chan", R"({"onFrame":"abc"})"),
      err(R"("invalid channel value `\"abc\"`, expected a string in the `__CHANNEL__:ID` format")"));
  EXPECT_EQ(
      call("t_chan", R"({"onFrame":{"id":5}})"),
      err(R"("invalid channel value `{\"id\":5}`, expected a string in the `__CHANNEL__:ID` format")"));
}

TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredAndTheProcessGoesOn) {
  EXPECT_EQ(call("t_async_throw", R"({"n":1})"), err(R"("internal error: async boom")"));
  EXPECT_EQ(call("t_sync_throw", R"({"n":1})"), err(R"("internal error: sync boom")"));
  // With n at 0 the same body takes the same path without throwing, which shows that the row and
  // the runtime still work after the errors.
  EXPECT_EQ(call("t_async_throw", R"({"n":0})"), ok("null"));
  EXPECT_EQ(call("t_async", R"({"n":3})"), ok("3"));
}

// Asynchronous rows start straight from the delivering thread while no earlier call of the page
// waits for the main loop; behind one they wait their turn, so they never overtake it.
TEST_F(DispatcherTest, AsyncRowsNeedNoTurnOfTheMainLoopButNeverOvertakeAnEarlierCall) {
  std::promise<void> release;
  // A shared future can be copied into the posted function, which a plain one cannot.
  std::shared_future<void> released = release.get_future().share();
  app_->app().post([released] { released.wait(); });  // holds the main loop
  auto page = app_->page("main");
  // The main loop is blocked at this point, so an answer proves that the task started without it.
  EXPECT_EQ(await(page->invoke("t_async", Payload::json(R"({"n":8})"))), ok("8"));
  EXPECT_EQ(await(page->invoke("t_async", Payload::json("{}"))),
            err(R"("command t_async missing required key n")"));
  auto sync = page->invoke("t_sync", Payload::json(R"({"withinMs":5})"));
  auto behind = page->invoke("t_async", Payload::json(R"({"n":9})"));
  // Silence for 50 ms is taken as waiting. The count of 1 below is the call with 8 alone: the call
  // with an empty object failed in decoding, and the two queued calls have not run.
  EXPECT_EQ(behind.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(g_bodies_run, 1);
  release.set_value();
  EXPECT_EQ(await(std::move(sync)), ok("5"));
  EXPECT_EQ(await(std::move(behind)), ok("9"));
  EXPECT_EQ(await(page->invoke("t_async", Payload::json(R"({"n":10})"))), ok("10"));
}

// The 41 synchronous commands; every other row runs as a task. uploads_cancel_all is the one
// exception: with forgetFolders its body waits for the picked folders' lock, which a
// synchronous body on the main loop cannot do.
TEST(CommandTable, RunsEachRowSynchronouslyOrAsATaskAsItsModeSays) {
  const std::set<std::string_view> synchronous = {
      "app_quit_confirmed",
      "app_quit_prompting",
      "app_set_unsaved",
      "artifact_strip_hint_links",
      "artifact_view_register",
      "artifact_view_release",
      "boot_stage",
      "chat_stream_unsubscribe",
      "computer_browser_send",
      "computer_browser_unsubscribe",
      "computer_stream_unsubscribe",
      "computer_use_blocked_apps",
      "deep_link_scheme",
      "desktop_preferred_locales",
      "desktop_set_locale",
      "device_id_elect",
      "diagnostics_identity",
      "display_prefs",
      "email_view_register",
      "email_view_release",
      "hide_menubar_window",
      "host_os",
      "ipc_raw_body_probe",
      "mask_lease_release",
      "mask_vault_for_conversation",
      "mcp_app_register",
      "mcp_app_release",
      "me_stream_unsubscribe",
      "run_marker_exit_ahead",
      "sentry_identify",
      "space_stream_unsubscribe",
      "stall_excused",
      "thread_stream_unsubscribe",
      "ui_heartbeat",
      "ui_pong",
      "updater_is_enabled",
      "uploads_cancel",
      "uploads_cancel_all",
      "uploads_kick",
      "window_maximize_button_rect",
      "work_stream_unsubscribe",
  };
  // A set drops repeats, so a name listed twice would make the size fall short.
  ASSERT_EQ(synchronous.size(), 41u);
  // A new command fails here until the number is raised, which is the moment to decide its mode
  // and, if synchronous, to list it above.
  ASSERT_EQ(command_table().size(), 152u);
  std::size_t seen = 0;
  for (const CommandRow& row : command_table()) {
    // The listed exception is taken out by name, so 40 of the 152 rows must be synchronous and 112
    // must run as tasks.
    const bool expected_sync = synchronous.contains(row.name) && row.name != "uploads_cancel_all";
    EXPECT_EQ(row.mode == Mode::kSync, expected_sync) << row.name;
    if (synchronous.contains(row.name)) ++seen;
  }
  // Catches a listed name that matches no row, which the loop alone would pass over in silence.
  EXPECT_EQ(seen, synchronous.size());
}

}  // namespace
}  // namespace tessary::lib
