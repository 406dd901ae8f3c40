/*
 * Checks which page addresses may announce a drop, how takes and deliveries meet by drop id, and
 * how claims are matched to a stored native drop. Takes run as coroutines on an io_context that
 * the tests drive by hand, and clock_ is moved forward explicitly, so time limits are tested to
 * the millisecond without sleeping. Work on the blocking pool is the exception: its results are
 * polled for. Claims run to their end in one call, on files whose write times are set on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/async/run_until_idle.hpp"
#include "base/async/test_support.hpp"
#include "support/log_capture.hpp"
#include "uploads/drop_listener.hpp"
#include "uploads/drop_registry.hpp"
#include "uploads/upload_test_support.hpp"
#include "uploads/wake_watch.hpp"

namespace tessary::uploads {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kAppOrigins = {"http://tessary.localhost"};

TEST(DropSourceTest, AcceptsTheAppOriginInItsHttpOrHttpsFormOnly) {
  // The port must be the scheme's default, 80 for http and 443 for https, so https on 80 is
  // refused although http on 80 passes. A host that only begins with the origin's, or a path that
  // contains it, is no match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://tessary.localhost/index.html", true},
      {"https://tessary.localhost/", true},
      {"HTTP://Tessary.LocalHost:80/a?b#c", true},
      {"https://user@tessary.localhost:443/", true},
      {"http://tessary.localhost:8080/", false},
      {"https://tessary.localhost:80/", false},
      {"http://tessary.localhost.evil.example/", false},
      {"http://evil.example/tessary.localhost", false},
      {"ws://tessary.localhost/", false},
      {"file:///tessary.localhost/index.html", false},
      {"about:blank", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [source, allowed] : cases) {
    EXPECT_EQ(drop_source_is_app(source, kAppOrigins), allowed) << source;
  }
  EXPECT_EQ(http_origin_of("HTTPS://Host.Example:8443/x"), "https://host.example:8443");
}

// What a drop list says of each file: its name, or "null".
std::vector<std::string> names(const DropList& list) {
  std::vector<std::string> out;
  for (const auto& file : list) out.push_back(file ? file->name : "null");
  return out;
}

class DropTest : public testing::UploadFixture {
 protected:
  void TearDown() override {
    // Ends every take still waiting, so no sleep outlives the io_context.
    clock_.advance(1h);
    async::run_until_idle(io_);
    UploadFixture::TearDown();
  }

  // No list means the take still waits; an empty list means it was answered with []. The tests
  // rely on the difference.
  struct Taken {
    std::optional<DropList> list;
  };
  std::shared_ptr<Taken> take(std::string id) {
    auto taken = std::make_shared<Taken>();
    async::testing::start(io_, [this, id, taken]() -> boost::asio::awaitable<void> {
      taken->list = co_await upload_take_drop(*manager_, id);
    });
    // On return the take has either answered or left its sender in the table, so a delivery made
    // next finds it.
    async::run_until_idle(io_);
    return taken;
  }
  // Until the take has its answer (a hand-over runs on the blocking pool).
  bool answered(const std::shared_ptr<Taken>& taken) {
    return async::testing::eventually([&] {
      // The hand-over happens on the pool, but the take resumes on io_, so each poll has to run
      // it.
      async::run_until_idle(io_);
      return taken->list.has_value();
    });
  }
  std::string drop_token() {
    const std::lock_guard lock(manager_->drop_mutex);
    return manager_->drop.drop_token;
  }
  std::string drop_json(const std::string& id, const std::string& nonce) {
    return R"({"tessaryDrop":")" + id + R"(","nonce":")" + nonce + R"("})";
  }
  // Without files the message carries no objects at all; a nullopt inside files is an object with
  // no path.
  void post(const std::string& json, std::optional<std::vector<std::optional<std::string>>> files,
            std::string source = "http://tessary.localhost/index.html") {
    drop_message_handle(manager_, kAppOrigins, shell::WebMessage{source, json, std::move(files)},
                        runtime_.blocking_pool());
  }
  std::size_t pending() {
    const std::lock_guard lock(manager_->drop_mutex);
    return manager_->drop.pending_drops.size();
  }
  // Tells a stored list from a take waiting under the same id, which pending() counts alike.
  bool has_ready(const std::string& id) {
    const std::lock_guard lock(manager_->drop_mutex);
    auto found = manager_->drop.pending_drops.find(id);
    return found != manager_->drop.pending_drops.end() &&
           std::holds_alternative<ReadyDrop>(found->second);
  }
  std::uint64_t generation() { return manager_->signout_generation.load(); }
  // The token is made up and no file stands behind it, which is enough for tests that only pass
  // lists along.
  DropList one(const std::string& name) {
    return DropList{PickedFile{"t-" + name, name, 1, std::nullopt}};
  }

  SetUploadRoots roots_;
  boost::asio::io_context io_;
};

TEST_F(DropTest, EachDroppedFileGetsATokenWhicheverStepComesFirst) {
  std::filesystem::create_directories(folder_ / "one");
  std::filesystem::create_directories(folder_ / "two");
  const std::vector<std::optional<std::string>> files = {
      write_file("one/same.txt", "abc"), write_file("two/same.txt", "defg"),
      folder_.string(),  // a folder
      std::nullopt,      // an object that is not a file
      (folder_ / "gone").string()};

  // The message first: the take answers at once.
  post(drop_json("first", drop_token()), files);
  // The hand-over runs on the pool, so the list is polled for first; otherwise the take might get
  // there before it.
  ASSERT_TRUE(async::testing::eventually([&] { return has_ready("first"); }));
  auto first = take("first");
  ASSERT_TRUE(first->list);
  EXPECT_EQ(names(*first->list),
            (std::vector<std::string>{"same.txt", "same.txt", "null", "null", "null"}));
  EXPECT_EQ((*first->list)[0]->size, 3u);
  EXPECT_EQ((*first->list)[1]->size, 4u);
  EXPECT_NE((*first->list)[0]->token, (*first->list)[1]->token);
  // Resolves to 4 bytes, the length of "defg", so the second token leads to two/same.txt.
  EXPECT_EQ(upload_token_resolve(*manager_, (*first->list)[1]->token)->size, 4u);

  // The take first: it waits for the hand-over.
  auto second = take("second");
  EXPECT_FALSE(second->list);
  post(drop_json("second", drop_token()), files);
  ASSERT_TRUE(answered(second));
  EXPECT_EQ(names(*second->list), names(*first->list));
  // A ready list leaves the table when taken and a waiting sender when served, so nothing remains.
  EXPECT_EQ(pending(), 0u);
}

TEST_F(DropTest, AWrongTokenAnswersAtOnceAndForeignMessagesAreIgnored) {
  const std::string file = write_file("a.txt", "a");
  auto waiting = take("d");
  // Each of these three messages fails one condition: the source, the drop fields or the objects
  // that travel with it.
  post(drop_json("d", drop_token()), std::vector<std::optional<std::string>>{file},
       "https://elsewhere.example/");
  post(R"({"kind":"something else"})", std::vector<std::optional<std::string>>{file});
  post(drop_json("d", drop_token()), std::nullopt);  // no objects travel with it
  async::run_until_idle(io_);
  EXPECT_FALSE(waiting->list);

  // Kept from before the sign-out, to be tried as a stale token afterwards.
  const std::string earlier = drop_token();
  runtime_.block_on(uploads_cancel_all(*manager_, roots_, false));
  async::run_until_idle(io_);
  ASSERT_TRUE(waiting->list);  // the sign-out ended it
  EXPECT_EQ(waiting->list->size(), 0u);

  for (const std::string& nonce : {earlier, std::string()}) {
    auto refused = take("d");
    post(drop_json("d", nonce), std::vector<std::optional<std::string>>{file});
    // One idle run is enough, because a refusal does not go through the pool.
    async::run_until_idle(io_);
    ASSERT_TRUE(refused->list) << nonce;  // at once, no hand-over
    EXPECT_EQ(refused->list->size(), 0u);
  }
  // The array form reads as well.
  post(R"(["d",")" + drop_token() + R"("])", std::vector<std::optional<std::string>>{file});
  // Both refused takes have ended, so no take waits for d and the list is kept.
  ASSERT_TRUE(async::testing::eventually([&] { return has_ready("d"); }));
}

TEST_F(DropTest, ADeliveryForOneDropLeavesAnotherDropsWaitingTakeAlone) {
  auto a = take("a");
  // With no take for b the list is stored, which runs the sweep over a's waiting entry.
  drop_registry_complete(*manager_, "b", one("b.txt"), generation());
  async::run_until_idle(io_);
  EXPECT_FALSE(a->list);  // still waiting for its own files

  drop_registry_complete(*manager_, "a", one("a.txt"), generation());
  async::run_until_idle(io_);
  ASSERT_TRUE(a->list);
  EXPECT_EQ(names(*a->list), std::vector<std::string>{"a.txt"});
  auto b = take("b");
  ASSERT_TRUE(b->list);
  EXPECT_EQ(names(*b->list), std::vector<std::string>{"b.txt"});
}

TEST_F(DropTest, ATakeWaitsFiveSecondsAndALaterTakeForTheSameIdReplacesIt) {
  auto earlier = take("x");
  // Erases the first take's sender, which ends that take with [] without any time passing.
  auto later = take("x");
  ASSERT_TRUE(earlier->list);
  EXPECT_EQ(earlier->list->size(), 0u);

  clock_.advance(4900ms);
  async::run_until_idle(io_);
  EXPECT_FALSE(later->list);
  drop_registry_complete(*manager_, "x", one("x.txt"), generation());
  async::run_until_idle(io_);
  ASSERT_TRUE(later->list);
  EXPECT_EQ(names(*later->list), std::vector<std::string>{"x.txt"});

  auto unanswered = take("y");
  clock_.advance(5s);
  async::run_until_idle(io_);
  ASSERT_TRUE(unanswered->list);
  EXPECT_EQ(unanswered->list->size(), 0u);
  // The take for y removed its own entry on giving up; the one for x went with its delivery.
  EXPECT_EQ(pending(), 0u);
}

TEST_F(DropTest, ADropThatCrossesASignOutIsDiscarded) {
  const std::uint64_t before = generation();
  runtime_.block_on(uploads_cancel_all(*manager_, roots_, false));
  drop_registry_complete(*manager_, "late", one("late.txt"), before);
  EXPECT_EQ(pending(), 0u);
  // The file exists, so only the outdated snapshot can cause the null. DropList(1) is a list of
  // one null, not an empty list.
  const std::string file = write_file("late.txt", "x");
  EXPECT_EQ(drop_handover(*manager_, {file}, before), DropList(1));
}

TEST_F(DropTest, KeepsAtMost32DropsAndSweepsListsTenSecondsOld) {
  for (int i = 0; i < 32; ++i) {
    drop_registry_complete(*manager_, "d" + std::to_string(i), one("f"), generation());
  }
  drop_registry_complete(*manager_, "over", one("f"), generation());
  EXPECT_EQ(pending(), 32u);
  EXPECT_FALSE(has_ready("over"));

  // At 9999 ms the lists are still 1 ms too young for the sweep, so the table stays full; at 10000
  // ms all 32 go at once and only the new one remains.
  clock_.advance(9999ms);
  drop_registry_complete(*manager_, "over", one("f"), generation());
  EXPECT_FALSE(has_ready("over"));
  clock_.advance(1ms);
  drop_registry_complete(*manager_, "fresh", one("f"), generation());
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(has_ready("fresh"));
}

// Runs claims to their end with block_on, so no polling is needed; clock_ sets the drop's age,
// while the files carry real times.
class ClaimTest : public testing::UploadFixture {
 protected:
  // A file with its last-write time at `millis` since 1970.
  std::string file_at(const std::string& name, const std::string& bytes, std::int64_t millis) {
    const std::string path = write_file(name, bytes);
    // utimensat takes the access time first and the write time second, in seconds and nanoseconds:
    // kT becomes 1700000000 s and 123000000 ns.
    const timespec times[2] = {{millis / 1000, (millis % 1000) * 1'000'000},
                               {millis / 1000, (millis % 1000) * 1'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  DropList claim(std::vector<DroppedFile> files, std::optional<std::string> nonce = {}) {
    // The lock lives only inside the lambda, because upload_claim_drop locks drop_mutex itself. An
    // empty string is a given nonce and is passed on as it is.
    std::string token = nonce ? *nonce : [&] {
      const std::lock_guard lock(manager_->drop_mutex);
      return manager_->drop.drop_token;
    }();
    return runtime_.block_on(upload_claim_drop(manager_, std::move(token), std::move(files)));
  }

  static constexpr std::int64_t kT = 1'700'000'000'123;
  test::LogCapture log_{{std::string(kUploadsLogTarget)}};
};

TEST_F(ClaimTest, MatchesByNameSizeAndTimeWithinOneSecond) {
  const std::string a = file_at("a.txt", "hello", kT);
  struct Case {
    DroppedFile claimed;
    bool matches;
  };
  // The limit is inclusive on both sides: 1000 ms away matches, 1001 does not. Names that differ
  // in case do not match.
  const std::vector<Case> cases = {
      {{"a.txt", 5, kT + 1000}, true},     {{"a.txt", 5, kT - 1000}, true},
      {{"a.txt", 5, kT + 1001}, false},    {{"a.txt", 5, kT - 1001}, false},
      {{"a.txt", 4, kT}, false},           {{"A.txt", 5, kT}, false},
      {{"a.txt", 5, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    // Stored anew for each case, because a claim with the right token uses up the drop, matched or
    // not.
    drop_native_store(*manager_, {a});
    const DropList list = claim({c.claimed});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].has_value(), c.matches)
        << c.claimed.name << " " << c.claimed.last_modified.value_or(0);
  }
}

TEST_F(ClaimTest, EqualClaimsTakeEqualFilesInTurnAndAnAmbiguousClaimGetsNull) {
  std::filesystem::create_directories(folder_ / "1");
  std::filesystem::create_directories(folder_ / "2");
  const std::string one = file_at("1/twin.txt", "same", kT);
  const std::string two = file_at("2/twin.txt", "same", kT + 400);
  // 200 ms from either file, so the time cannot tell them apart.
  const DroppedFile twin{"twin.txt", 4, kT + 200};

  drop_native_store(*manager_, {one, two});
  const DropList both = claim({twin, twin});
  ASSERT_EQ(names(both), (std::vector<std::string>{"twin.txt", "twin.txt"}));
  EXPECT_NE(both[0]->token, both[1]->token);
  EXPECT_NE(upload_token_resolve(*manager_, both[0]->token)->path,
            upload_token_resolve(*manager_, both[1]->token)->path);

  // One file for two equal claims: the first takes it and the second finds none left.
  drop_native_store(*manager_, {one});
  EXPECT_EQ(names(claim({twin, twin})), (std::vector<std::string>{"twin.txt", "null"}));

  // Two files fit the one claim, and a guess could pick the wrong one, so it gets null.
  drop_native_store(*manager_, {one, two});
  EXPECT_EQ(names(claim({twin})), std::vector<std::string>{"null"});
  EXPECT_EQ(log_.lines().back(),
            "INFO app_lib::uploads: uploads: 0 of 1 dropped file(s) held on disk");
}

TEST_F(ClaimTest, TheClaimedNameIsReportedAndTheDropIsUsedOnce) {
  // The name is compared byte for byte with the dropped path's, and reported as claimed.
  const std::string a = file_at("r\xC3\xA9sum\xC3\xA9.txt", "x", kT);
  drop_native_store(*manager_, {a});
  const DropList first = claim({{"r\xC3\xA9sum\xC3\xA9.txt", 1, kT}, {"other", 1, kT}});
  EXPECT_EQ(names(first), (std::vector<std::string>{"r\xC3\xA9sum\xC3\xA9.txt", "null"}));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "INFO app_lib::uploads: uploads: 1 of 2 dropped file(s) held on disk"});
  EXPECT_EQ(claim({{"r\xC3\xA9sum\xC3\xA9.txt", 1, kT}}), DropList(1));  // consumed
}

TEST_F(ClaimTest, AWrongTokenOrAnOldDropGivesNulls) {
  const std::string a = file_at("a.txt", "x", kT);
  const DroppedFile claimed{"a.txt", 1, kT};
  drop_native_store(*manager_, {a});
  EXPECT_EQ(claim({claimed, claimed}, "not the token"), DropList(2));
  EXPECT_EQ(claim({claimed}, ""), DropList(1));
  // 1 ms under the 60 s lifetime; at exactly 60 s the drop counts as expired.
  clock_.advance(59999ms);
  EXPECT_TRUE(claim({claimed})[0].has_value());  // the wrong tokens left it stored

  drop_native_store(*manager_, {a});
  clock_.advance(60s);
  EXPECT_EQ(claim({claimed}), DropList(1));
  EXPECT_EQ(claim({claimed}), DropList(1));  // nothing stored
  // Only the claim task's answers are logged.
  EXPECT_EQ(log_.lines().size(), 1u);
}

}  // namespace
}  // namespace tessary::uploads
