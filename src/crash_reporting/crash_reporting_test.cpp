#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "base/panic.hpp"
#include "config/deployment.hpp"
#include "crash_reporting/crash_client.hpp"
#include "crash_reporting/crash_commands.hpp"
#include "crash_reporting/crash_dsn.hpp"
#include "crash_reporting/crash_event.hpp"
#include "crash_reporting/crash_identity.hpp"
#include "crash_reporting/crash_redact.hpp"
#include "crash_reporting/crash_reporting.hpp"
#include "shell/main_loop.hpp"
#include "shell/test_app.hpp"
#include "support/death_test_threads.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/fake_service/sentry_ingest.hpp"
#include "support/subprocess.hpp"

namespace tessary::crash_reporting {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kHuman = "hum_0123456789abcdef0123456789abcdef";
constexpr std::string_view kDevice = "dev_0123456789ABCDEF0123456789abcdef";
constexpr std::string_view kDeviceUuid = "01234567-89ab-cdef-0123-456789abcdef";

// ---- redaction ----

struct RedactCase {
  std::string_view text;
  std::string_view redacted;
};

TEST(CrashTextRedact, KeepsSchemeHostAndPortOnly) {
  const RedactCase cases[] = {
      {"GET http://example.com:8080/a/b?c=d#e failed",
       "GET http://example.com:8080/[redacted] failed"},
      {"see https://host", "see https://host"},
      {"see https://host/", "see https://host/[redacted]"},
      {"https://host/a/b, then", "https://host/[redacted], then"},
      {"(at https://host/a/b)", "(at https://host/[redacted])"},
      {"https://host, then (https://host)", "https://host, then (https://host)"},
      {"https://host?q=1", "https://host/[redacted]"},
      {"https://user:pass@host:8443/x?y", "https://host:8443/[redacted]"},
      {"https://user@host", "https://host"},
      {"a https://user:p@ss@host/x b", "a https://host/[redacted] b"},
      {"HTTPS://Host.Example/secret", "HTTPS://Host.Example/[redacted]"},
      {"Http://h/x", "Http://h/[redacted]"},
      {"two http://a/x and https://b/y.", "two http://a/[redacted] and https://b/[redacted]"},
      {"\"https://h/p\" 'http://h/q' <https://h/r> [https://h/s]",
       "\"https://h/[redacted]\" 'http://h/[redacted]' <https://h/[redacted]> "
       "[https://h/[redacted]]"},
      {"https://h/p\xC2\xA0next", "https://h/[redacted]\xC2\xA0next"},
      {"https://h/p\tnext", "https://h/[redacted]\tnext"},
      {"https://h/p@q", "https://h/[redacted]"},
      {"no address here, ftp://h/x", "no address here, ftp://h/x"},
      {"https://", "https://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crash_text_redact(c.text), c.redacted) << c.text;
    EXPECT_EQ(crash_text_redact(c.redacted), c.redacted) << c.text;
  }
}

// ---- identity ----

TEST(CrashIdentityText, DeviceIdsAndHumanIds) {
  EXPECT_EQ(device_id_to_uuid(kDevice), kDeviceUuid);
  EXPECT_EQ(device_id_to_uuid("dev_0123456789abcdef0123456789abcde"), std::nullopt);
  EXPECT_EQ(device_id_to_uuid("dev_0123456789abcdef0123456789abcdeg"), std::nullopt);
  EXPECT_EQ(device_id_to_uuid("Dev_0123456789abcdef0123456789abcdef"), std::nullopt);
  EXPECT_TRUE(human_id_valid(kHuman));
  EXPECT_FALSE(human_id_valid("hum_0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(human_id_valid("hum_0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(human_id_valid("usr_0123456789abcdef0123456789abcdef"));
}

// Runs `body` in a child process so that the once-only and process-wide cells start empty. The
// child ends with _exit: what the parent's threads own is unreachable in it and is no leak.
template <typename Body>
void in_fresh_process(Body body) {
  EXPECT_EXIT(
      {
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CrashTagSet, ReplacesAKeyByMovingItToTheEnd) {
  in_fresh_process([] {
    crash_tag_set("os", "windows");
    crash_tag_set("os_version", "10.0.1");
    crash_tag_set("arch", "aarch64");
    crash_tag_set("os_version", "10.0.2");
    EXPECT_EQ(crash_identity().tags,
              (CrashTags{{"os", "windows"}, {"arch", "aarch64"}, {"os_version", "10.0.2"}}));
  });
}

TEST(DeviceIdElect, TheFirstCandidateWinsAsGiven) {
  in_fresh_process([] {
    EXPECT_EQ(diagnostics_identity()->json_text,
              R"({"os":"windows","osVersion":null,"arch":"aarch64","webviewVersion":"unknown",)"
              R"("deviceId":null})");
    EXPECT_EQ(device_id_elect(std::string(kDevice))->json_text, "\"" + std::string(kDevice) + "\"");
    EXPECT_EQ(crash_identity().device_id, kDeviceUuid);
    EXPECT_EQ(device_id_elect("dev_ffffffffffffffffffffffffffffffff")->json_text,
              "\"" + std::string(kDevice) + "\"");
    EXPECT_EQ(crash_identity().device_id, kDeviceUuid);
    EXPECT_EQ(diagnostics_identity()->json_text,
              R"({"os":"windows","osVersion":null,"arch":"aarch64","webviewVersion":"unknown",)"
              R"("deviceId":"01234567-89ab-cdef-0123-456789abcdef"})");
  });
  in_fresh_process([] {
    crash_device_id_set(device_id_to_uuid("dev_ffffffffffffffffffffffffffffffff"));
    EXPECT_EQ(device_id_elect("not a device id")->json_text, "\"not a device id\"");
    EXPECT_EQ(device_id_elect(std::string(kDevice))->json_text, "\"not a device id\"");
    // The malformed election leaves the identity from the state file in place.
    EXPECT_EQ(crash_identity().device_id, "ffffffff-ffff-ffff-ffff-ffffffffffff");
    EXPECT_NE(diagnostics_identity()->json_text.find(
                  R"("deviceId":"ffffffff-ffff-ffff-ffff-ffffffffffff")"),
              std::string::npos);
  });
}

TEST(SentryIdentify, OnlyTheMainWindowSetsOrClearsThePerson) {
  shell::testing::TestApp t(shell::Builder(), shell::testing::test_context({"main", "menubar"}));
  t.start();
  const auto main = *t.app().get_webview("main");
  const auto menubar = *t.app().get_webview("menubar");
  ASSERT_TRUE(sentry_identify(std::string(kHuman), main).has_value());
  EXPECT_EQ(crash_identity().human_id, kHuman);
  ASSERT_TRUE(sentry_identify(std::nullopt, menubar).has_value());
  ASSERT_TRUE(sentry_identify(std::string("hum_x"), menubar).has_value());
  EXPECT_EQ(crash_identity().human_id, kHuman);
  ASSERT_TRUE(sentry_identify(std::string("hum_x"), main).has_value());
  EXPECT_EQ(crash_identity().human_id, std::nullopt);
  ASSERT_TRUE(sentry_identify(std::string(kHuman), main).has_value());
  ASSERT_TRUE(sentry_identify(std::nullopt, main).has_value());
  EXPECT_EQ(crash_identity().human_id, std::nullopt);
}

// ---- before-send ----

TEST(CrashBeforeSend, AddsGlobalTagsUnderTheEventsOwn) {
  CrashIdentity identity;
  identity.tags = {{"os", "windows"}, {"arch", "aarch64"}, {"webview_version", "unknown"}};
  identity.device_id = std::string(kDeviceUuid);
  CrashEvent event = message_event("m", {{"area", "hang"}, {"os", "linux"}, {"area", "x"}});
  crash_before_send(event, identity);
  EXPECT_EQ(event.tags, (CrashTags{{"area", "x"},
                                   {"os", "linux"},
                                   {"arch", "aarch64"},
                                   {"webview_version", "unknown"},
                                   {"device_id", std::string(kDeviceUuid)}}));
  CrashEvent own_device = message_event("m", {{"device_id", "mine"}});
  crash_before_send(own_device, identity);
  EXPECT_EQ(own_device.tags.front(), (std::pair<std::string, std::string>{"device_id", "mine"}));
  EXPECT_EQ(own_device.tags.size(), 4u);
}

// A boot stage or a health field is a page's text: as a tag it stays one short line.
TEST(CrashBeforeSend, TagsFromPagesHoldNoControlsAndStayBounded) {
  CrashEvent event = message_event("m", {{"stage", "boot\n[2026-01-01][ERROR] forged\x1b[2J"},
                                         {"detail", std::string(1'500'000, 'd')}});
  crash_before_send(event, {});
  ASSERT_EQ(event.tags.size(), 2u);
  EXPECT_EQ(event.tags[0].second, "boot\\n[2026-01-01][ERROR] forged\\x1b[2J");
  EXPECT_LE(event.tags[1].second.size(), kTagValueMaxBytes);
  EXPECT_TRUE(event.tags[1].second.starts_with("ddd"));
}

TEST(CrashBeforeSend, KeepsOnlyAValidPersonIdAndDropsWhatIdentifiesTheMachine) {
  auto event_with_user = [](std::string id) {
    CrashEvent event = message_event("fetch https://api.example/v1/me?token=t failed", {});
    event.user = CrashUser{.id = std::move(id),
                           .email = "a@b.example",
                           .username = "ada",
                           .ip_address = "10.0.0.1",
                           .data = {{"plan", "pro"}}};
    event.server_name = "ADA-LAPTOP";
    event.request = json::Value{{"url", "https://x"}};
    event.breadcrumbs.push_back(json::Value{{"message", "clicked"}});
    event.culprit = "at https://h/p";
    event.transaction = "GET https://h/q";
    event.logentry_message = "https://h/r";
    event.tags = {{"url", "https://h/s?x"}};
    event.exceptions.push_back({.type = "panic", .value = "https://h/t"});
    return event;
  };
  CrashEvent valid = event_with_user(std::string(kHuman));
  crash_before_send(valid, {});
  ASSERT_TRUE(valid.user.has_value());
  EXPECT_EQ(valid.user->id, kHuman);
  EXPECT_FALSE(valid.user->email || valid.user->username || valid.user->ip_address);
  EXPECT_TRUE(valid.user->data.empty());
  EXPECT_FALSE(valid.server_name || valid.request);
  EXPECT_TRUE(valid.breadcrumbs.empty());
  EXPECT_EQ(valid.message, "fetch https://api.example/[redacted] failed");
  EXPECT_EQ(valid.culprit, "at https://h/[redacted]");
  EXPECT_EQ(valid.transaction, "GET https://h/[redacted]");
  EXPECT_EQ(valid.logentry_message, "https://h/[redacted]");
  EXPECT_EQ(valid.tags.front().second, "https://h/[redacted]");
  EXPECT_EQ(valid.exceptions.front().value, "https://h/[redacted]");

  CrashEvent invalid = event_with_user("user-7");
  crash_before_send(invalid, {});
  EXPECT_FALSE(invalid.user.has_value());

  CrashIdentity signed_in;
  signed_in.human_id = std::string(kHuman);
  CrashEvent replaced = event_with_user("user-7");
  crash_before_send(replaced, signed_in);
  ASSERT_TRUE(replaced.user.has_value());
  EXPECT_EQ(replaced.user->id, kHuman);
  EXPECT_FALSE(replaced.user->email);
}

// ---- the client ----

TEST(CrashDsn, ParsesTheIngestAddress) {
  const auto dsn = crash_dsn_parse("https://abc:secret@o1.ingest.example:8443/sub/42");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example:8443/sub/api/42/envelope/");
  EXPECT_EQ(dsn->auth_header("c/1"), "Sentry sentry_version=7, sentry_client=c/1, sentry_key=abc");
  for (std::string_view bad :
       {"", "not a dsn", "https://host/1", "https://@host/1", "ftp://k@host/1", "https://k@host/",
        "https://k@host/abc", "https://k@/1"}) {
    EXPECT_FALSE(crash_dsn_parse(bad).has_value()) << bad;
  }
}

TEST(CrashDsn, TheBuiltInOneParsesAndUnlessSetNamesAReservedHost) {
  const auto dsn = crash_dsn_parse(config::kCrashDsn);
  ASSERT_TRUE(dsn.has_value()) << config::kCrashDsn;
  EXPECT_EQ(dsn->scheme, "https");
  EXPECT_EQ(dsn->public_key.size(), 32u);
#ifdef TESSARY_CRASH_DSN_IS_PLACEHOLDER
  EXPECT_TRUE(dsn->authority.ends_with(".invalid")) << dsn->authority;
#endif
}

TEST(CrashProxy, FollowsTheVariablesInOrder) {
  using Env = std::map<std::string, std::string>;
  auto proxy = [](std::string_view scheme, Env env) {
    return crash_proxy_for(scheme, [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  EXPECT_EQ(proxy("https", {}), "");
  EXPECT_EQ(proxy("http", {{"HTTP_PROXY", "a"}, {"http_proxy", "b"}}), "a");
  EXPECT_EQ(proxy("http", {{"http_proxy", "b"}, {"HTTPS_PROXY", "c"}}), "b");
  EXPECT_EQ(proxy("https", {{"HTTP_PROXY", "a"}}), "a");
  EXPECT_EQ(proxy("https", {{"HTTP_PROXY", "a"}, {"https_proxy", "d"}}), "d");
  EXPECT_EQ(proxy("https", {{"HTTPS_PROXY", "c"}, {"https_proxy", "d"}}), "c");
  EXPECT_EQ(proxy("https", {{"HTTPS_PROXY", ""}, {"https_proxy", "d"}}), "d");
  EXPECT_EQ(proxy("https", {{"ALL_PROXY", "e"}, {"all_proxy", "e"}}), "");
}

std::string write_temp(const std::string& text, int index) {
  const fs::path path =
      fs::temp_directory_path() /
      ("tessary-envelope-" + std::to_string(::getpid()) + "-" + std::to_string(index));
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// The events of the envelopes as the ingest SDK reads them.
std::vector<json::Value> read_with_python(const std::vector<std::string>& envelopes) {
  std::vector<std::string> argv = {"/usr/bin/python3", ENVELOPE_READER};
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    argv.push_back(write_temp(envelopes[i], static_cast<int>(i)));
  }
  const auto result = test::run_process("/usr/bin/python3", argv);
  for (std::size_t i = 2; i < argv.size(); ++i) fs::remove(argv[i]);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<json::Value> events;
  std::size_t start = 0;
  while (start < result.out.size()) {
    const std::size_t end = result.out.find('\n', start);
    auto value = json::parse(result.out.substr(start, end - start));
    EXPECT_TRUE(value.has_value()) << result.out;
    if (value) events.push_back(std::move(*value));
    start = end == std::string::npos ? result.out.size() : end + 1;
  }
  return events;
}

class CrashIngestTest : public testing::Test {
 protected:
  void SetUp() override {
    auto service = test::FakeService::start({.tls = true});
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
    route_ = test::add_sentry_envelope_route(*service_, "7");
    dsn_ = test::sentry_dsn(*service_, kKey, "7");
  }

  std::vector<json::Value> received(std::size_t count) {
    EXPECT_TRUE(service_->wait_for_completed(count, std::chrono::seconds(10)));
    const auto requests = service_->requests();
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("content-type"), "application/x-sentry-envelope");
      EXPECT_EQ(request.header("x-sentry-auth"),
                "Sentry sentry_version=7, sentry_client=tessary-desktop/0.1.674, sentry_key=" +
                    std::string(kKey));
    }
    return read_with_python(test::sentry_envelopes(*service_, route_));
  }

  std::unique_ptr<test::FakeService> service_;
  std::size_t route_ = 0;
  std::string dsn_;
};

TEST_F(CrashIngestTest, SendsMessageEventsOverTlsAndFlushes) {
  auto client = CrashClient::start({.dsn = dsn_,
                                    .ca_pem = service_->ca_pem(),
                                    .info = {"0.1.674", "production", "tessary-desktop"}});
  ASSERT_NE(client, nullptr);
  client->send(message_event("renderer_hang", {{"area", "hang"}, {"silent_for", "10-30s"}}));
  client->add_breadcrumb(json::Value{{"message", "clicked"}});
  client->send(message_event("second", {}));
  EXPECT_TRUE(client->flush(std::chrono::seconds(10)));
  const auto events = received(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["message"], "renderer_hang");
  EXPECT_EQ(events[0]["release"], "0.1.674");
  EXPECT_EQ(events[0]["environment"], "production");
  EXPECT_EQ(events[0]["tags"]["area"], "hang");
  EXPECT_EQ(events[0]["tags"]["silent_for"], "10-30s");
  EXPECT_EQ(events[0]["event_id_matches"], true);
  EXPECT_EQ(events[0]["has_server_name"], false);
  EXPECT_EQ(events[1]["message"], "second");
  EXPECT_EQ(events[1]["has_breadcrumbs"], false);
}

TEST_F(CrashIngestTest, NeverSendsToAnUntrustedCertificate) {
  // No trust anchor for the test CA: the system roots do not know it.
  auto client = CrashClient::start({.dsn = dsn_, .info = {"0.1.674", "production", "t"}});
  ASSERT_NE(client, nullptr);
  client->send(message_event("m", {}));
  EXPECT_TRUE(client->flush(std::chrono::seconds(10)));
  EXPECT_TRUE(test::sentry_envelopes(*service_, route_).empty());
}

TEST_F(CrashIngestTest, AnUnparsableDsnStartsNothing) {
  EXPECT_EQ(CrashClient::start({.dsn = "https://nokey.example/1"}), nullptr);
  in_fresh_process([] {
    EXPECT_FALSE(crash_reporting_start({.dsn = "not a dsn"}));
    EXPECT_FALSE(crash_reporting_active());
    EXPECT_TRUE(crash_identity().tags.empty());
    crash_event_send("m", {});
    crash_flush(std::chrono::seconds(5));
  });
  EXPECT_TRUE(service_->requests().empty());
}

void start_reporting(const std::string& dsn, const std::string& ca_pem) {
  if (!crash_reporting_start({.dsn = dsn, .ca_pem = ca_pem})) std::abort();
  crash_tag_set("webview_version", webview_version_text());
  crash_device_id_set(device_id_to_uuid(kDevice));
}

void check_panic_event(const json::Value& event, const json::Value& user) {
  EXPECT_EQ(event["level"], "fatal");
  const std::string culprit = event["culprit"].get<std::string>();
  EXPECT_TRUE(culprit.find("crash_reporting_test.cpp:") != std::string::npos) << culprit;
  const json::Value& exception = event["exceptions"][0];
  EXPECT_EQ(exception["type"], "panic");
  EXPECT_EQ(exception["value"], "fetch https://host.example:8443/[redacted] failed");
  EXPECT_EQ(exception["mechanism"], (json::Value{{"type", "panic"}, {"handled", false}}));
  EXPECT_EQ(exception["has_frames"], true);
  EXPECT_EQ(event["tags"]["os"], "windows");
  EXPECT_EQ(event["tags"]["arch"], "aarch64");
  EXPECT_EQ(event["tags"]["webview_version"], "unknown");
  EXPECT_EQ(event["tags"]["device_id"], kDeviceUuid);
  EXPECT_FALSE(event["tags"].contains("os_version"));
  EXPECT_EQ(event["has_server_name"], false);
  EXPECT_EQ(event["has_request"], false);
  EXPECT_EQ(event["has_breadcrumbs"], false);
  EXPECT_EQ(event["user"], user);
}

TEST_F(CrashIngestTest, APanicOnARuntimeWorkerIsDeliveredBeforeTheProcessEnds) {
  EXPECT_DEATH(
      {
        start_reporting(dsn_, service_->ca_pem());
        crash_human_id_set(std::string(kHuman));
        async::Runtime runtime(1, 1);
        boost::asio::post(runtime.executor(),
                          [] { panic("fetch https://user:pw@host.example:8443/a/b?c failed"); });
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      "panic: fetch https://user:pw@host.example:8443/a/b\\?c failed");
  const auto events = received(1);
  ASSERT_EQ(events.size(), 1u);
  check_panic_event(events[0], json::Value{{"id", kHuman}});
}

TEST_F(CrashIngestTest, APanicOnTheMainLoopIsDeliveredBeforeTheProcessEnds) {
  EXPECT_DEATH(
      {
        start_reporting(dsn_, service_->ca_pem());
        crash_human_id_set(std::string("hum_not-a-valid-id"));
        shell::MainLoop loop;
        loop.run([] { panic("fetch https://host.example:8443/a failed"); });
      },
      "panic: fetch https://host.example:8443/a failed");
  const auto events = received(1);
  ASSERT_EQ(events.size(), 1u);
  check_panic_event(events[0], json::Value());
}

}  // namespace
}  // namespace tessary::crash_reporting
