/*
 * Runs the "doc_save_as" command through a page, with queued dialog answers, a served document and
 * a clock the tests move by hand. The tests follow a save through its stages: the dialog, the wait
 * for missing chunks, and the copy to the chosen file. Most also check that `users` is back at 1
 * afterwards, the value an open document has with no save running. Tests of the wait first stop
 * the fill, then let the save reach its sleep before they move the clock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "doc_cache/doc_cache_test_support.hpp"

namespace tessary::doc_cache {
namespace {

using namespace doc_test;

class DocSaveAsTest : public DocCacheTest {
 protected:
  // Returns the future unawaited, so a test can move the clock, wipe the cache or hold threads
  // while the save runs.
  std::future<InvokeResponse> save_async(const std::string& id, std::string_view filename) {
    std::string args = "{\"docId\":\"" + id + "\",\"filename\":";
    json_append(args, filename);
    return app_->page("main")->invoke("doc_save_as", shell::Payload::json(args + "}"));
  }
  InvokeResponse save(const std::string& id, std::string_view filename = "doc.pdf") {
    return shell::testing::await(save_async(id, filename));
  }
  // Escapes only the quote and the backslash; a name with control characters would not give valid
  // JSON.
  static void json_append(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  std::uint64_t users(const std::string& id) {
    auto doc = record(id);
    std::lock_guard lock(doc->mutex);
    return doc->users;
  }
  // Pretends a fill runs, so that nothing is fetched and only the test changes the record.
  void hold_fill(const std::string& id) {
    auto doc = record(id);
    std::lock_guard lock(doc->mutex);
    doc->filling = true;
  }
  // Both halves are needed before the clock may move: the fresh `last_used` shows that the save
  // has handled the latest change, the single sleep that its timer is set.
  bool waiting_since_now(const std::string& id) {
    auto doc = record(id);
    std::lock_guard lock(doc->mutex);
    return doc->last_used == clock_.steady_now() && clock_.pending_sleeps() == 1;
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path target() const { return root_ / "saved" / "out.pdf"; }
};

TEST_F(DocSaveAsTest, ACompleteDocumentIsCopiedOverTheChosenFileKeepingItsMode) {
  serve(kMiB + 5);
  const std::string id = open_id();
  ASSERT_TRUE(eventually([&] { return complete(id); }));
  fs::create_directories(target().parent_path());
  std::ofstream(target()) << "an older, longer file that the copy replaces";
  ::chmod(target().c_str(), 0640);
  std::vector<std::string> suggested;
  dialogs_->on_shown([&](const platform::QueuedDialogs::Shown& shown) {
    if (auto* save = std::get_if<platform::QueuedDialogs::SaveShown>(&shown)) {
      suggested.push_back(save->suggested_name);
    }
  });
  dialogs_->queue_save(target().string());
  // The suggested name loses its outer spaces and the final dot, and the slash becomes "_"; the
  // question mark stays.
  EXPECT_EQ(save(id, " q3/report?.pdf. "), ok("true"));
  EXPECT_EQ(suggested, std::vector<std::string>{"q3_report?.pdf"});
  EXPECT_EQ(contents(target()), *data_);
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The target is the only entry, so the copy leaves no helper file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(target().parent_path()), {}), 1);
  EXPECT_EQ(users(id), 1u);
}

// The copy of a whole document is long work: it runs while every thread of short file work
// (reads of cached ranges, opens, closes) is held, so saves of large documents cannot hold them.
TEST_F(DocSaveAsTest, TheCopyTakesNoThreadOfShortFileWork) {
  serve(kMiB + 5);
  const std::string id = open_id();
  ASSERT_TRUE(eventually([&] { return complete(id); }));
  fs::create_directories(target().parent_path());
  dialogs_->queue_save(target().string());
  // Taken only once the document is complete and the dialog answer queued, so nothing but the save
  // has to run while the threads are held.
  const auto held = hold_short_lane();
  auto saved = save_async(id, "doc.pdf");
  // A limit in real time, so a blocked copy fails the test instead of hanging it.
  ASSERT_EQ(saved.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the copy waited for a thread of short file work";
  EXPECT_EQ(saved.get(), ok("true"));
  EXPECT_EQ(contents(target()), *data_);
}

TEST_F(DocSaveAsTest, AnUnfilledDocumentIsFilledFirst) {
  serve(3 * kMiB);
  const std::string id = open_id(R"("fill":false)");
  dialogs_->queue_save(target().string());
  fs::create_directories(target().parent_path());
  EXPECT_EQ(save(id), ok("true"));
  EXPECT_EQ(contents(target()), *data_);
  // One request comes from the opening; at least one more shows that the save had the rest
  // fetched.
  EXPECT_GE(ranges().size(), 2u);
  EXPECT_EQ(users(id), 1u);
}

TEST_F(DocSaveAsTest, DismissalsAndFailuresGiveTheHoldBack) {
  serve(kMiB);
  const std::string id = open_id();
  // No answer queued: the dialog is dismissed.
  EXPECT_EQ(save(id), ok("false"));
  EXPECT_EQ(users(id), 1u);
  // A folder cannot take the copy.
  fs::create_directories(target());
  // The target is itself a folder here, so the copy fails after the dialog was answered.
  dialogs_->queue_save(target().string());
  EXPECT_EQ(save(id), err(invalid("could not save: Is a directory")));
  EXPECT_EQ(users(id), 1u);
  EXPECT_EQ(save("feed"), err(invalid("no such document (closed or wiped)")));
}

TEST_F(DocSaveAsTest, EveryChangeRestartsTheStallTimer) {
  serve(3 * kMiB);
  const std::string id = open_id(R"("fill":false)");
  hold_fill(id);
  fs::create_directories(target().parent_path());
  dialogs_->queue_save(target().string());
  auto saving = save_async(id, "doc.pdf");
  ASSERT_TRUE(eventually([&] { return waiting_since_now(id); }));
  // Two steps of 60 s add up to 120 s, more than the 90 s the wait allows without a change. The
  // save survives because each notify starts the time again, even though no chunk was added.
  for (int i = 0; i < 2; ++i) {
    clock_.advance(60s);
    clock_.wait_woken();
    record(id)->changed.notify_all();
    ASSERT_TRUE(eventually([&] { return waiting_since_now(id); })) << i;
  }
  // After the last change 89 s pass without an end; one second more makes 90 and the save fails.
  clock_.advance(89s);
  clock_.wait_woken();
  // These 50 ms are real time and do not move the test clock.
  EXPECT_EQ(saving.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(shell::testing::await(std::move(saving)), err(network("document download stalled")));
  EXPECT_EQ(users(id), 1u);
  EXPECT_FALSE(fs::exists(target()));
  // Only the opening's request was made, which confirms that the held fill fetched nothing.
  EXPECT_EQ(ranges().size(), 1u);
}

TEST_F(DocSaveAsTest, AWipeWhileWaitingClosesTheWait) {
  serve(3 * kMiB);
  const std::string id = open_id(R"("fill":false)");
  hold_fill(id);
  // Keeps the record within reach after the wipe, for the check of `closed` at the end.
  const DocHandle doc = record(id);
  dialogs_->queue_save(target().string());
  auto saving = save_async(id, "doc.pdf");
  ASSERT_TRUE(eventually([&] { return waiting_since_now(id); }));
  ASSERT_EQ(app_->call("doc_cache_wipe"), ok("null"));
  EXPECT_EQ(shell::testing::await(std::move(saving)), err(network("document unavailable: closed")));
  std::lock_guard lock(doc->mutex);
  EXPECT_TRUE(doc->closed);
}

TEST_F(DocSaveAsTest, AWipeBeforeTheCopyFailsIt) {
  serve(kMiB);
  const std::string id = open_id();
  // The wipe raises the generation first; the record is closed afterwards.
  dialogs_->on_shown([&](const platform::QueuedDialogs::Shown&) {
    // Runs while the dialog is shown, so the generation changes after the save has begun and
    // before it copies.
    std::lock_guard lock(cache_->mutex);
    ++cache_->generation;
  });
  fs::create_directories(target().parent_path());
  dialogs_->queue_save(target().string());
  EXPECT_EQ(save(id), err(invalid("signed out while the document was being opened")));
  // The refusal comes without a file at the chosen place, and the hold is given back as after
  // other failures.
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(users(id), 1u);
}

}  // namespace
}  // namespace tessary::doc_cache
