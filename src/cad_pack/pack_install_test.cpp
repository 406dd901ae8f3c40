/*
 * Runs the two pack commands through a small application against a local TLS service and checks
 * the reply, the progress messages, the log and the folders left on disk. A test registers its
 * special routes first, then the regular pack, then calls start with the digests to pin and
 * invokes a command on a numbered channel. The cases cover a fresh download, reuse and repair of a
 * folder on disk, concurrent calls, a second process, failures and the removal of older versions.
 * The last test checks the error mapping and the random token without an application.
 */
#include "cad_pack/pack_install.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "cad_pack/pack_assets.hpp"
#include "cad_pack/pack_test_support.hpp"
#include "lib/dispatcher.hpp"
#include "net/http/error.hpp"
#include "shell/test_app.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/log_capture.hpp"
#include "support/read_file.hpp"

namespace tessary::cad_pack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::InvokeResponse;
using shell::testing::err;
using shell::testing::ok;
using testing::make_pack;
using testing::PackFixture;
using testing::pattern_bytes;

constexpr std::string_view kMainWindow[] = {"main"};
const shell::Grant kMainGrant[] = {{shell::ExecutionContext::kLocal, kMainWindow, {}}};
// Lets the window "main" call both commands; the tests invoke them from that page.
const shell::AclEntry kAcl[] = {{"cad_pack_ready", kMainGrant}, {"step_pack_ready", kMainGrant}};

// Uses the program's own writer, so the tests that compare with it check the numbers and the order
// of reports rather than the JSON layout.
std::string downloading(std::uint64_t received, std::uint64_t total) {
  return pack_progress_json(PackProgress::downloading(received, total));
}
const std::string kVerifying = R"({"phase":"verifying"})";

// Adds the message without escaping, so it fits only expected texts that have no quotes or
// backslashes.
std::string error_json(std::string_view kind, std::string_view message) {
  return R"({"kind":")" + std::string(kind) + R"(","message":")" + std::string(message) + "\"}";
}

// The packs' commands in a small application, the packs served by a TLS fake service.
class PackInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per process serves as home and data folder, so the real user data is not touched.
    // It must be in the environment before the application starts.
    root_ = fs::temp_directory_path() / ("pack-install-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    auto service = test::FakeService::start({.tls = true});
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
  }
  void TearDown() override {
    // The application goes first, while the service it may still be talking to is running, and the
    // folder last, once nothing writes to it.
    app_.reset();
    service_->stop();
    fs::remove_all(root_);
  }

  // Starts the application with these pinned digests; the origin defaults to the service's.
  void start(const std::string& cad_digest, const std::string& step_digest = std::string(64, 'b'),
             std::optional<std::string> origin = std::nullopt,
             std::chrono::milliseconds read_limit = 30s) {
    PackSetConfig config{origin.value_or(service_->origin()), cad_digest, step_digest};
    config.client.read_limit = read_limit;
    // The service signs with its own authority, which the client has to be given or each TLS
    // connection would fail.
    config.client.injections.ca_pem = service_->ca_pem();
    packs_ = std::make_shared<PackSet>(config);
    shell::Builder builder;
    // The application shares this object with the fixture, so a test can look into the ready slot
    // that the commands fill.
    builder.manage(packs_);
    dispatcher_.install(builder);
    shell::Context context = shell::testing::test_context({"main"});
    context.acl = {kAcl, {}, {}};
    app_.emplace(std::move(builder), std::move(context));
    app_->start();
  }

  std::future<InvokeResponse> call_async(std::string_view command, int channel) {
    // The page hands a channel over as a string with its number; messages(number) later reads what
    // was sent there. Separate numbers keep the reports of several calls apart.
    const std::string args = R"({"onProgress":"__CHANNEL__:)" + std::to_string(channel) + "\"}";
    return app_->page("main")->invoke(std::string(command), shell::Payload::json(args));
  }
  InvokeResponse call(std::string_view command = "cad_pack_ready", int channel = 1) {
    return shell::testing::await(call_async(command, channel));
  }
  std::vector<std::string> messages(int channel = 1) {
    std::vector<std::string> out;
    for (const auto& payload : app_->page("main")->channel_messages(channel)) {
      out.push_back(payload.json_text);
    }
    return out;
  }

  fs::path pack_root(std::string_view name = kCadPackName) {
    return root_ / "data" / "app.tessary.test" / std::string(name);
  }
  std::vector<std::string> root_entries(std::string_view name = kCadPackName) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a root that does not exist gives an empty list, which is what the
    // failure tests accept as nothing left. Sorting is needed because folder order is unspecified.
    for (const auto& entry : fs::directory_iterator(pack_root(name), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }
  std::size_t requests_for(std::string_view prefix) {
    return std::ranges::count_if(service_->requests(),
                                 [&](const auto& r) { return r.target.starts_with(prefix); });
  }
  static InvokeResponse prefix_reply(std::string_view name, const PackFixture& pack) {
    return ok("\"/" + std::string(name) + "/" + pack.digest + "/\"");
  }

  fs::path root_;
  std::unique_ptr<test::FakeService> service_;
  std::shared_ptr<PackSet> packs_;
  // Declared before dispatcher_, which is built from it, and before app_, which is therefore
  // destroyed ahead of both.
  async::Runtime runtime_{2, 2};
  lib::Dispatcher dispatcher_{lib::command_table(), runtime_};
  std::optional<shell::testing::TestApp> app_;
};

TEST_F(PackInstallTest, DownloadsVerifiesAndThenAnswersAtOnce) {
  // The sizes add up to 700,005 bytes. The first file alone is longer than a progress step, so at
  // least one report must fall between the first and the last.
  const PackFixture pack =
      make_pack({{"viewer.js", pattern_bytes(700'000)}, {"wasm/core.wasm", pattern_bytes(5, 7)}});
  testing::serve_pack(*service_, kCadPackName, pack);
  start(pack.digest);

  EXPECT_EQ(call(), prefix_reply(kCadPackName, pack));
  const std::vector<std::string> sent = messages();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent.front(), downloading(0, 700'005));
  EXPECT_EQ(sent[sent.size() - 2], downloading(700'005, 700'005));
  EXPECT_EQ(sent.back(), kVerifying);
  // In between, reports at least 262,144 bytes apart.
  std::uint64_t last = 0;
  // Leaves out the first message and the last two: the closing download report may follow the one
  // before it by less than a step.
  for (std::size_t i = 1; i + 2 < sent.size(); ++i) {
    const auto value = json::parse(sent[i]);
    ASSERT_TRUE(value.has_value()) << sent[i];
    const std::uint64_t received = value->at("received").get<std::uint64_t>();
    EXPECT_GE(received - last, kProgressStep) << sent[i];
    EXPECT_EQ(value->at("total").get<std::uint64_t>(), 700'005u);
    last = received;
  }
  const fs::path install = pack_root() / pack.digest;
  EXPECT_EQ(testing::digest_of(*tessary::test::read_file(install / "manifest.json")), pack.digest);
  // Nothing but the final folder: the staging folder was renamed, not copied.
  EXPECT_EQ(root_entries(), std::vector<std::string>{pack.digest});
  ASSERT_NE(packs_->cad().ready(), nullptr);
  EXPECT_EQ(packs_->cad().ready()->files.size(), 2u);

  // Ready: no message, no request.
  const std::size_t before = service_->requests().size();
  // A second channel, so that its empty list shows this call reported nothing, whatever the first
  // one sent.
  EXPECT_EQ(call("cad_pack_ready", 2), prefix_reply(kCadPackName, pack));
  EXPECT_TRUE(messages(2).empty());
  EXPECT_EQ(service_->requests().size(), before);
}

// Stands behind PackAssets where a test asks only for pack files.
class NoAssets final : public shell::AssetProvider {
 public:
  std::optional<shell::AssetResponse> serve(std::string_view) const override {
    return std::nullopt;
  }
};

TEST_F(PackInstallTest, AFileChangedOnDiskIsDownloadedAgainByTheNextCall) {
  const PackFixture pack = make_pack({{"a.js", "alpha"}});
  testing::serve_pack(*service_, kCadPackName, pack);
  start(pack.digest);
  ASSERT_EQ(call(), prefix_reply(kCadPackName, pack));
  const PackAssets assets(std::make_shared<NoAssets>(), packs_);
  const std::string key = "/cad-pack/" + pack.digest + "/a.js";
  ASSERT_TRUE(assets.serve(key).has_value());

  const fs::path install = pack_root() / pack.digest;
  // Five bytes like "alpha", so only the content differs from the manifest.
  testing::write_file(install / "a.js", "alpHa");
  // The refusal also empties the ready slot. Without that the next call would answer at once and
  // leave the changed file in place.
  EXPECT_FALSE(assets.serve(key).has_value());
  EXPECT_EQ(packs_->cad().ready(), nullptr);

  test::LogCapture log({std::string(kLogTarget)});
  EXPECT_EQ(call("cad_pack_ready", 2), prefix_reply(kCadPackName, pack));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN app_lib::cad_pack: cad-pack: " + install.string() +
                             " failed its check, downloading again: corrupt: a.js does not match "
                             "the manifest"});
  // The first verification is of the folder on disk and fails; the download and a second
  // verification follow. Five bytes are below a progress step, so there is no report between start
  // and end.
  EXPECT_EQ(messages(2), (std::vector<std::string>{kVerifying, downloading(0, 5), downloading(5, 5),
                                                   kVerifying}));
  ASSERT_TRUE(assets.serve(key).has_value());
  EXPECT_EQ(assets.serve(key)->bytes, "alpha");
}

TEST_F(PackInstallTest, AnEmptyFileListReportsZeroTwiceThenVerifies) {
  // With no files the total is 0, and the reports at the start and at the end of the download are
  // equal.
  const PackFixture pack = make_pack({});
  testing::serve_pack(*service_, kStepPackName, pack);
  start(std::string(64, 'a'), pack.digest);
  EXPECT_EQ(call("step_pack_ready"), prefix_reply(kStepPackName, pack));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{downloading(0, 0), downloading(0, 0), kVerifying}));
}

TEST_F(PackInstallTest, ConcurrentCallsShareOneDownloadWhileTheOtherPackGoesOn) {
  const PackFixture cad = make_pack({{"slow.js", "slow"}});
  const PackFixture step = make_pack({{"fast.js", "fast"}});
  test::Reply slow = test::Reply::text(200, "slow");
  slow.head_delay = 1500ms;
  // Registered before serve_pack adds its route for the same path; the test depends on this
  // delayed reply being the one that answers.
  service_->add_route(
      test::RouteMatch::exact("GET", testing::pack_target(kCadPackName, cad, "slow.js")), slow);
  testing::serve_pack(*service_, kCadPackName, cad);
  testing::serve_pack(*service_, kStepPackName, step);
  start(cad.digest, step.digest);

  auto first = call_async("cad_pack_ready", 1);
  // The second call comes once the first holds the install lock (its manifest is asked for).
  for (int i = 0; i < 500 && requests_for("/cad-pack/" + cad.digest + "/manifest.json") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto second = call_async("cad_pack_ready", 2);
  EXPECT_EQ(call("step_pack_ready", 3), prefix_reply(kStepPackName, step));
  // The first call is still waiting for its slow file although the other pack is done, so the two
  // packs do not share a lock.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(shell::testing::await(std::move(first)), prefix_reply(kCadPackName, cad));
  EXPECT_EQ(shell::testing::await(std::move(second)), prefix_reply(kCadPackName, cad));
  // One manifest request for two calls: the second waited for the lock and then found the pack
  // ready.
  EXPECT_EQ(requests_for("/cad-pack/" + cad.digest + "/manifest.json"), 1u);
  // 0 of 4 bytes, 4 of 4 bytes and the verification. The second call returns before its first
  // report.
  EXPECT_EQ(messages(1).size(), 3u);
  EXPECT_TRUE(messages(2).empty());
}

TEST_F(PackInstallTest, AnIntactFolderIsVerifiedWithoutTheNetwork) {
  const PackFixture pack = make_pack({{"a.js", "alpha"}, {"b/c.css", "gamma"}});
  // No route is registered, so an attempt to download would fail the call as well as show up in
  // the request list.
  testing::write_pack(pack_root() / pack.digest, pack);
  start(pack.digest);
  EXPECT_EQ(call(), prefix_reply(kCadPackName, pack));
  EXPECT_EQ(messages(), std::vector<std::string>{kVerifying});
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(PackInstallTest, ABrokenFolderIsLoggedMovedAsideAndDownloadedAgain) {
  const PackFixture pack = make_pack({{"a.js", "alpha"}, {"b.js", "beta"}});
  const fs::path install = pack_root() / pack.digest;
  testing::write_pack(install, pack);
  // The manifest still lists b.js, so the verification fails on a missing file rather than on
  // changed content.
  fs::remove(install / "b.js");
  testing::serve_pack(*service_, kCadPackName, pack);
  start(pack.digest);

  test::LogCapture log({std::string(kLogTarget)});
  EXPECT_EQ(call(), prefix_reply(kCadPackName, pack));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN app_lib::cad_pack: cad-pack: " + install.string() +
                             " failed its check, downloading again: corrupt: b.js: No such file "
                             "or directory"});
  // The total is 9, 5 bytes of "alpha" and 4 of "beta": both files are fetched again, although
  // a.js was intact.
  EXPECT_EQ(messages(), (std::vector<std::string>{kVerifying, downloading(0, 9), downloading(9, 9),
                                                  kVerifying}));
  // The manifest and the two files, each asked for once.
  EXPECT_EQ(requests_for("/cad-pack/"), 3u);
  // The broken folder was moved to a staging name first; that one must be gone too.
  EXPECT_EQ(root_entries(), std::vector<std::string>{pack.digest});
}

// One failing install: what the page is told, and that nothing is left in the pack root.
struct FailureCase {
  const char* name;
  // Registers the route that goes wrong. It runs before the regular pack is served, which supplies
  // the replies that the case leaves alone.
  std::function<void(test::FakeService&, const PackFixture&)> serve;
  std::string kind;
  std::string message;
};

TEST_F(PackInstallTest, FailuresAreReportedAndLeaveNoStaging) {
  const std::string body = "0123456789";
  const PackFixture pack = make_pack({{"a.js", body}});
  auto file_route = [&pack](test::FakeService& service, test::Reply reply) {
    service.add_route(
        test::RouteMatch::exact("GET", testing::pack_target(kCadPackName, pack, "a.js")),
        std::move(reply));
  };
  const std::vector<FailureCase> cases = {
      {"not found",
       [&](test::FakeService& service, const PackFixture&) {
         file_route(service, test::Reply::text(404, "gone"));
       },
       "failed", "a.js: HTTP 404 Not Found"},
      {"short body",
       [&](test::FakeService& service, const PackFixture&) {
         // Nine of ten bytes: the body ends normally, and only the count after the fetch shows the
         // loss.
         file_route(service, test::Reply::text(200, body.substr(1)));
       },
       "corrupt", "a.js does not match the manifest"},
      {"changed body",
       [&](test::FakeService& service, const PackFixture&) {
         // Ten bytes with another last digit, so the count fits and the hash has to catch it.
         file_route(service, test::Reply::text(200, "0123456780"));
       },
       "corrupt", "a.js does not match the manifest"},
      // Refused at the crossing chunk: the rest of the body would come far too late.
      {"long body",
       [&](test::FakeService& service, const PackFixture&) {
         // The first chunk fills the 10 bytes exactly, and "x" after 50 ms is the eleventh. "y"
         // would come 8 seconds later, beyond the 5 seconds allowed below, so waiting for the
         // whole body fails the test.
         file_route(service, test::Reply::chunks(200, {{body, 0ms}, {"x", 50ms}, {"y", 8s}}));
       },
       "corrupt", "a.js is larger than the manifest says"},
      {"manifest of another digest",
       [&](test::FakeService& service, const PackFixture&) {
         // Well-formed JSON with a valid shape, so the refusal can only come from the digest,
         // which the message gives next to the pinned one.
         service.add_route(test::RouteMatch::exact(
                               "GET", testing::pack_target(kCadPackName, pack, "manifest.json")),
                           test::Reply::text(200, R"({"api":1,"files":[]})"));
       },
       "corrupt",
       "manifest " + testing::digest_of(R"({"api":1,"files":[]})") + " is not the pinned " +
           pack.digest},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new service, an empty folder and no application, so routes and leftovers
    // do not carry over. In the first round this replaces the fixture that was set up moments
    // before.
    TearDown();
    SetUp();
    c.serve(*service_, pack);
    testing::serve_pack(*service_, kCadPackName, pack);
    start(pack.digest);
    test::LogCapture log({std::string(kLogTarget)});
    const auto began = std::chrono::steady_clock::now();
    const InvokeResponse answer = call();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(answer, err(error_json(c.kind, c.message)));
    // The pack root was created, so an empty list means that the staging folder was cleaned up
    // after the failure.
    EXPECT_TRUE(root_entries().empty());
    EXPECT_EQ(packs_->cad().ready(), nullptr);
    // Exactly one warning per failed call, with the same message as the page gets but the log's
    // form of the kind.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN app_lib::cad_pack: cad-pack not ready: " +
                                       std::string(c.kind == "failed" ? "failed: " : "corrupt: ") +
                                       c.message});
  }
}

TEST_F(PackInstallTest, TheManifestMayHoldOneMebibyteAndNoMore) {
  // A manifest padded with an unknown key to exactly the limit, and one byte more.
  auto padded = [](std::size_t size) {
    const std::string head = R"({"api":1,"files":[],"pad":")";
    // The 2 stands for the closing quote and brace, so head, padding and ending add up to the
    // wanted size.
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  for (const std::size_t size : {kMaxManifestBytes, kMaxManifestBytes + 1}) {
    SCOPED_TRACE(size);
    TearDown();
    SetUp();
    const std::string manifest = padded(size);
    ASSERT_EQ(manifest.size(), size);
    const std::string digest = testing::digest_of(manifest);
    service_->add_route(test::RouteMatch::exact("GET", "/cad-pack/" + digest + "/manifest.json"),
                        test::Reply::text(200, manifest));
    start(digest);
    // At the limit the install succeeds with no files and the unknown key is ignored. One byte
    // more is refused while it is received, so the error names the size although the pinned digest
    // is the right one.
    if (size == kMaxManifestBytes) {
      EXPECT_EQ(call(), ok("\"/cad-pack/" + digest + "/\""));
    } else {
      EXPECT_EQ(call(), err(error_json("corrupt", "manifest.json is larger than 1048576 bytes")));
      EXPECT_TRUE(root_entries().empty());
    }
  }
}

TEST_F(PackInstallTest, AnUnreachableHostOrAStalledAnswerIsOffline) {
  const PackFixture pack = make_pack({{"a.js", "alpha"}});
  test::Reply stalled = test::Reply::text(200, "alpha");
  stalled.head_delay = 2s;
  service_->add_route(
      test::RouteMatch::exact("GET", testing::pack_target(kCadPackName, pack, "a.js")), stalled);
  testing::serve_pack(*service_, kCadPackName, pack);

  // The reply's head is held back for 2 seconds against a read limit of 300 ms, so the wait ends
  // long before the answer. The manifest has no delay, which is why the error names a.js.
  start(pack.digest, std::string(64, 'b'), std::nullopt, 300ms);
  const InvokeResponse paused = call();
  EXPECT_EQ(paused.kind, InvokeResponse::Kind::kErr);
  EXPECT_TRUE(paused.json_text.starts_with(R"({"kind":"offline","message":"a.js: )"))
      << paused.json_text;
  // Ends the first application before the next one is started on the same data folder.
  app_.reset();

  // A port nobody listens on.
  auto closed = test::FakeService::start({.tls = true});
  ASSERT_TRUE(closed.has_value());
  // Taken while the service still runs; after the stop the address remains a valid one that
  // refuses connections.
  const std::string origin = (*closed)->origin();
  (*closed)->stop();
  start(pack.digest, std::string(64, 'b'), origin);
  const InvokeResponse refused = call();
  // The manifest is the first request of an install, so an unreachable host is reported under its
  // name.
  EXPECT_TRUE(refused.json_text.starts_with(R"({"kind":"offline","message":"manifest.json: )"))
      << refused.json_text;
  // Covers both failures, as the two applications used the same pack root.
  EXPECT_TRUE(root_entries().empty());
}

// A pause longer than the read limit ends the wait as offline; the built-in limit is 30 s.
TEST_F(PackInstallTest, APauseLongerThanTheReadLimitIsOffline) {
  EXPECT_EQ(builtin_pack_set_config().client.read_limit, 30s);
  const PackFixture pack = make_pack({});
  test::Reply paused = test::Reply::text(200, pack.manifest);
  // Longer than the 300 ms given to start, so the limit runs out before the head arrives.
  paused.head_delay = 2s;
  service_->add_route(
      test::RouteMatch::exact("GET", testing::pack_target(kCadPackName, pack, "manifest.json")),
      paused);
  start(pack.digest, std::string(64, 'b'), std::nullopt, 300ms);
  auto answer = call_async("cad_pack_ready", 1);
  // Bounds the wait, so a limit that is not applied fails the test instead of blocking it.
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  const InvokeResponse result = answer.get();
  EXPECT_TRUE(result.json_text.starts_with(R"({"kind":"offline","message":"manifest.json: )"))
      << result.json_text;
}

TEST_F(PackInstallTest, AnotherProcessFinishingFirstCountsAsDone) {
  const PackFixture pack = make_pack({{"a.js", "alpha"}});
  const fs::path install = pack_root() / pack.digest;
  // While the file is fetched, another process moves its own complete copy into place.
  service_->add_route(
      test::RouteMatch::exact("GET", testing::pack_target(kCadPackName, pack, "a.js")),
      [&](const test::RequestRecord&) {
        // By now the install has found no folder and is downloading. The copy written here makes
        // its rename fail, because a folder with contents cannot be replaced.
        testing::write_pack(install, pack);
        return test::Reply::text(200, "alpha");
      });
  testing::serve_pack(*service_, kCadPackName, pack);
  start(pack.digest);
  EXPECT_EQ(call(), prefix_reply(kCadPackName, pack));
  EXPECT_EQ(messages().back(), kVerifying);
  EXPECT_NE(packs_->cad().ready(), nullptr);
  // The losing process has removed its own staging folder and kept the other's copy.
  EXPECT_EQ(root_entries(), std::vector<std::string>{pack.digest});
}

TEST_F(PackInstallTest, ANewVersionRemovesOlderOnesOnly) {
  const PackFixture old_pack = make_pack({{"a.js", "old"}});
  const PackFixture pack = make_pack({{"a.js", "new"}});
  testing::write_pack(pack_root() / old_pack.digest, old_pack);
  // A name of 64 upper-case hex digits: it must be taken for an older version, since either letter
  // case counts.
  std::string upper = pack.digest;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  upper[0] = 'F';  // not the pinned digest in another case
  // Each name misses the rule in one way: a digit too few, a staging name, a plain word, and the
  // right length with a letter that is not hex.
  const std::vector<std::string> kept = {std::string(63, 'a'), ".tmp-0123456789abcdef", "notes",
                                         std::string(64, 'g')};
  for (const auto& name : kept) fs::create_directories(pack_root() / name);
  fs::create_directories(pack_root() / upper);
  testing::serve_pack(*service_, kCadPackName, pack);
  start(pack.digest);

  EXPECT_EQ(call(), prefix_reply(kCadPackName, pack));
  // The old digest and the upper-case name are missing from the expected list, so both must have
  // been deleted.
  std::vector<std::string> expected = kept;
  expected.push_back(pack.digest);
  std::ranges::sort(expected);
  EXPECT_EQ(root_entries(), expected);
}

TEST_F(PackInstallTest, WriteFailuresAreDiskFullOnlyWhenTheVolumeIs) {
  // The file has 3,145,728 bytes, three times the volume mounted below, so the write must run out
  // of space.
  const PackFixture pack = make_pack({{"big.bin", pattern_bytes(3 << 20)}});
  testing::serve_pack(*service_, kCadPackName, pack);

  // The pack root is a file: an ordinary failure.
  testing::write_file(pack_root(), "x");
  start(pack.digest);
  const InvokeResponse blocked = call();
  EXPECT_TRUE(
      blocked.json_text.starts_with(R"({"kind":"failed","message":"create the pack directory: )"))
      << blocked.json_text;
  // The application is closed and the blocking file removed before the small volume is mounted
  // over the data folder.
  app_.reset();
  fs::remove(pack_root());

  // A volume of 1 MiB.
  const fs::path data = root_ / "data";
  fs::create_directories(data);
  // Mounting needs privileges that a test run often lacks, in which case the rest is skipped, not
  // failed.
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs was refused: " << std::strerror(errno);
  }
  start(pack.digest);
  const InvokeResponse full = call();
  ::umount2(data.c_str(), MNT_DETACH);
  // Checked after the volume is detached, so a mismatch cannot leave it mounted in the way of
  // TearDown. The error comes from writing the file, hence its name in front, and 28 is ENOSPC on
  // Linux.
  EXPECT_EQ(full, err(error_json("diskFull", "big.bin: No space left on device (os error 28)")));
}

TEST(PackErrors, KindsAndTexts) {
  EXPECT_EQ(pack_io_error("x", {ENOSPC, std::system_category()}),
            (PackError{PackError::Kind::kDiskFull, "x: No space left on device (os error 28)"}));
  // A used-up quota is not a full volume: only ENOSPC gives kDiskFull, whatever the category of
  // the code.
  EXPECT_EQ(pack_io_error("x", {EDQUOT, std::generic_category()}).kind, PackError::Kind::kFailed);
  EXPECT_EQ(pack_io_error("x", {EACCES, std::system_category()}).kind, PackError::Kind::kFailed);

  using net::http::ErrorKind;
  // Only a status error counts as failed; the other kinds listed are read as trouble on the way
  // and become offline.
  for (const auto& [kind, expected] : std::vector<std::pair<ErrorKind, PackError::Kind>>{
           {ErrorKind::kConnect, PackError::Kind::kOffline},
           {ErrorKind::kTimeout, PackError::Kind::kOffline},
           {ErrorKind::kTls, PackError::Kind::kOffline},
           {ErrorKind::kRedirect, PackError::Kind::kOffline},
           {ErrorKind::kBody, PackError::Kind::kOffline},
           {ErrorKind::kOther, PackError::Kind::kOffline},
           {ErrorKind::kStatus, PackError::Kind::kFailed}}) {
    net::http::Error error;
    error.kind = kind;
    error.message = "boom";
    EXPECT_EQ(pack_http_error("a.js", error), (PackError{expected, "a.js: boom"}));
  }
  EXPECT_EQ(pack_error_log({PackError::Kind::kDiskFull, "m"}), "disk full: m");
  EXPECT_EQ(pack_error_log({PackError::Kind::kOffline, "m"}), "offline: m");
  // 8 bytes give 16 characters, two for each byte; upper-case digits would be refused.
  const std::string token = random_hex_token_8();
  EXPECT_EQ(token.size(), 16u);
  EXPECT_TRUE(
      std::ranges::all_of(token, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
}

}  // namespace
}  // namespace tessary::cad_pack
