/*
 * Tests the page arithmetic, the file naming and replacing, and both print commands from call to
 * answer. The flow tests run a command as a coroutine on a runtime while the test thread plays the
 * user and the engine: it queues the dialog's answer, finds the headless window by its label, and
 * sets how that page behaves. Time is a manual clock, so a command stays in its load wait or
 * settle pause until finish moves the clock. That gap is where the tests inspect the open window
 * and set up refusals or engine answers.
 */
#include "artifact/print/print_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/blocking.hpp"
#include "base/async/manual_clock.hpp"
#include "base/async/runtime.hpp"
#include "platform/headless/queued_dialogs.hpp"
#include "shell/test_app.hpp"
#include "support/temp_dir.hpp"

namespace tessary::artifact {
namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessPage;

constexpr std::string_view kOrigin = "http://tessary-artifact.localhost";

// Each case goes through print_page_normalise first and print_window_size second, the order in
// which the commands use them.
TEST(PrintPage, ClampsFiniteSizesAndFallsBackToLetter) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    PrintPage in;
    PrintPage page;
    PrintWindowSize window;
  };
  // In the first case 10 rises to 72 and 100000 falls to 14400; the window is then 96 wide, from
  // its one-inch floor, and (14400 - 72) * 96 / 72 = 19104 high. In the NaN and infinity cases one
  // bad side discards the good one as well, giving 612 x 792. The last case meets the floor
  // exactly: 144 - 72 = 72 points, or 96 pixels.
  const Case cases[] = {
      {{10, 100000}, {72, 14400}, {96, 19104}},
      {{842, 595}, {842, 595}, {1026.6666666666667, 697.33333333333337}},
      {{nan, 595}, {612, 792}, {720, 960}},
      {{612, inf}, {612, 792}, {720, 960}},
      {{72, 144}, {72, 144}, {96, 96}},
  };
  for (const auto& c : cases) {
    const PrintPage page = print_page_normalise(c.in);
    // Clamping returns one of its inputs unchanged, so exact equality holds here; the window sizes
    // are computed and get a tolerance.
    EXPECT_EQ(page.width_pt, c.page.width_pt);
    EXPECT_EQ(page.height_pt, c.page.height_pt);
    const PrintWindowSize size = print_window_size(page);
    EXPECT_DOUBLE_EQ(size.width, c.window.width) << c.in.width_pt;
    EXPECT_DOUBLE_EQ(size.height, c.window.height) << c.in.height_pt;
  }
}

TEST(PdfJob, UsesThePapersEdgesWithHalfInchMarginsAndNoHeader) {
  // A page wider than tall: the short edge, 595, must come out as the width, with the orientation
  // in the flag alone.
  const shell::PdfSettings landscape = pdf_job_settings({842, 595});
  EXPECT_DOUBLE_EQ(landscape.width_in, 595.0 / 72);
  EXPECT_DOUBLE_EQ(landscape.height_in, 842.0 / 72);
  EXPECT_TRUE(landscape.landscape);
  EXPECT_EQ(landscape.margins, (shell::PdfMargins{0.5, 0.5, 0.5, 0.5}));
  EXPECT_TRUE(landscape.backgrounds);
  EXPECT_FALSE(landscape.header_footer);
  // The extreme page after clamping, 1 inch by 200, already has its short edge first and so is not
  // landscape.
  const shell::PdfSettings tall = pdf_job_settings({72, 14400});
  EXPECT_DOUBLE_EQ(tall.width_in, 1);
  EXPECT_DOUBLE_EQ(tall.height_in, 200);
  EXPECT_FALSE(tall.landscape);
}

TEST(PdfFileName, KeepsAPdfNameAndCompletesAnyOther) {
  // The first name covers trimming together with an upper-case ending that must survive; the last
  // shows that ".pdf" counts only at the very end.
  const std::pair<std::string, std::string> cases[] = {
      {"  Report.PDF \t", "Report.PDF"}, {"report", "report.pdf"},
      {"   ", "artifact.pdf"},           {"", "artifact.pdf"},
      {"a.pdf.txt", "a.pdf.txt.pdf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pdf_file_name(in), out) << in;
}

TEST(PdfFileReplace, ReplacesOnlyWithTheWholeNewFile) {
  test::TempDir dir;
  const auto path = dir.path() / "out.pdf";
  // The temporary stream closes at the end of the statement, so "old" is on disk before the
  // replacement starts.
  std::ofstream(path) << "old";
  ASSERT_TRUE(pdf_file_replace(path, shell::Bytes{'n', 'e', 'w'}));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // A missing folder makes the save fail; it is not created.
  EXPECT_FALSE(pdf_file_replace(dir.path() / "missing" / "out.pdf", shell::Bytes{'x'}));
  // One entry means that neither the successful nor the failed replacement left a helper file or
  // folder behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PdfFileReplace, SavesANameOfTheLongestLengthTheFileSystemTakes) {
  test::TempDir dir;
  std::string name;
  // 125 times two bytes plus the five of "a.pdf" makes 255, the usual limit for one file name on
  // Linux. A replacement that built its temporary name by lengthening this one would fail.
  for (int i = 0; i < 125; ++i) name += "\xC3\xA7";  // "ç", two bytes each
  name += "a.pdf";
  ASSERT_EQ(name.size(), 255u);
  ASSERT_TRUE(pdf_file_replace(dir.path() / name, shell::Bytes{'x'}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / name));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The print commands on the headless backend, with time on a manual clock.
class PrintFlow : public ::testing::Test {
 protected:
  // builder() reads registry_, which works because registry_ is declared before app_ and so is
  // already constructed.
  PrintFlow() : app_(builder()) { app_.start(); }

  shell::Builder builder() {
    shell::Builder b;
    // The app and the commands share one registry, so the tests can look up a view by its id while
    // the window is open.
    b.manage(registry_);
    return b;
  }

  PrintEnvironment environment() { return {clock_, std::string(kOrigin)}; }

  std::future<shell::Outcome> save_pdf(std::string name, PrintPage page = {612, 792}) {
    // The command runs on the runtime's threads, which leaves the test thread free to act on the
    // window and the clock before it collects the future.
    return boost::asio::co_spawn(runtime_.make_strand(),
                                 artifact_save_pdf("<p>hello</p>", std::move(name), "Title", page,
                                                   app_.app(), registry_, dialogs_, environment()),
                                 boost::asio::use_future);
  }
  std::future<shell::Outcome> print(PrintPage page = {612, 792}) {
    return boost::asio::co_spawn(
        runtime_.make_strand(),
        artifact_print("<p>hello</p>", "Title", page, app_.app(), registry_, environment()),
        boost::asio::use_future);
  }

  // The print window once it exists (real time passes, the clock does not).
  std::shared_ptr<HeadlessPage> print_page() {
    // Polls for about five seconds of real time. It returns the first label with the print prefix,
    // so a test must have no earlier print window still open.
    for (int i = 0; i < 5000; ++i) {
      for (const auto& label : app_.backend().labels()) {
        if (label.starts_with(kPrintLabelPrefix)) return app_.backend().page(label);
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no print window";
    return nullptr;
  }

  // Moves the clock on in `step`s whenever the command sleeps, until it answers. Each step
  // leaves the other threads a few milliseconds to deliver what they answer at once.
  shell::Outcome finish(std::future<shell::Outcome>& future,
                        std::chrono::milliseconds step = 500ms) {
    for (int i = 0; i < 20000; ++i) {
      if (future.wait_for(0s) == std::future_status::ready) return future.get();
      // A pending sleep means that the command, or a deadline it armed, is waiting on the clock.
      // Without one the command is busy on another thread, and moving time then could run it into
      // a limit it had not reached by itself.
      if (clock_.pending_sleeps() > 0) {
        // The step also sets how far the clock can overshoot a deadline, which matters to tests
        // that measure elapsed time. The 1.5 s settle pause takes three default steps.
        clock_.advance(step);
        clock_.wait_woken();
        std::this_thread::sleep_for(5ms);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    ADD_FAILURE() << "no answer";
    return std::unexpected(std::string("(none)"));
  }

  std::vector<std::string> print_labels() {
    std::vector<std::string> out;
    for (const auto& label : app_.backend().labels()) {
      if (label.starts_with(kPrintLabelPrefix)) out.push_back(label);
    }
    return out;
  }

  // The label is the prefix followed by the view id, so cutting the prefix gives the registry key.
  static std::string id_of(const HeadlessPage& page) {
    return page.label().substr(kPrintLabelPrefix.size());
  }

  // Members are destroyed in reverse order, so the clock outlives the runtime whose coroutines
  // hold a reference to it.
  async::ManualClock clock_;
  async::Runtime runtime_{1, 1};
  std::shared_ptr<ArtifactRegistry> registry_ = std::make_shared<ArtifactRegistry>();
  std::shared_ptr<platform::QueuedDialogs> dialogs_ = std::make_shared<platform::QueuedDialogs>();
  shell::testing::TestApp app_;
  test::TempDir dir_;
};

TEST_F(PrintFlow, SavesThePdfFromAHiddenWindowOnTheViewAndCleansUp) {
  const auto path = dir_.path() / "chosen.pdf";
  std::vector<platform::QueuedDialogs::SaveShown> shown;
  dialogs_->on_shown([&](const platform::QueuedDialogs::Shown& what) {
    if (auto* save = std::get_if<platform::QueuedDialogs::SaveShown>(&what)) shown.push_back(*save);
  });
  // Queued before the command starts, because the dialog is the first thing the command waits for.
  dialogs_->queue_save(path.string());
  auto future = save_pdf(" report ", {842, 595});
  // The clock has not moved, so the command cannot get past its settle pause, and the window
  // checks below do not race with its closing.
  auto page = print_page();
  ASSERT_TRUE(page);
  const std::string id = id_of(*page);
  // A UUID has 36 characters; without its four dashes 32 remain.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(page->url(), std::string(kOrigin) + "/artifact/" + id);
  EXPECT_TRUE(registry_->get(id));
  EXPECT_FALSE(page->flags().visible);
  // The same arithmetic as in print_window_size, about 1026.67 pixels, so exact comparison works.
  EXPECT_EQ(page->size().x, (842.0 - 72) * 96 / 72);
  // The window keeps its first document: no navigation elsewhere, no popup, no download.
  EXPECT_FALSE(page->navigate("http://elsewhere.example/"));
  EXPECT_FALSE(page->open_window(std::string(kOrigin) + "/artifact/" + id));
  EXPECT_FALSE(page->download(std::string(kOrigin) + "/artifact/" + id));
  EXPECT_EQ(page->url(), std::string(kOrigin) + "/artifact/" + id);

  const auto outcome = finish(future);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->json_text, "true");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].suggested_name, "report.pdf");
  EXPECT_EQ(shown[0].filters, (std::vector<platform::FileFilter>{{"PDF", {"pdf"}}}));
  ASSERT_EQ(page->pdf_requests().size(), 1u);
  EXPECT_EQ(page->pdf_requests()[0], pdf_job_settings({842, 595}));
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}).starts_with("%PDF-"));
  // The shared pointer keeps the page object readable after its window is closed.
  EXPECT_FALSE(page->is_open());
  EXPECT_FALSE(registry_->get(id));
}

// The export is written and flushed with its folder like any save: on the lane of long work, so
// it answers while every thread of short file work is held.
TEST_F(PrintFlow, TheSaveTakesNoThreadOfShortFileWork) {
  const auto path = dir_.path() / "held.pdf";
  dialogs_->queue_save(path.string());
  async::BlockingPool& pool = runtime_.blocking_pool();
  // One blocking job per pool thread, so any work the command sent to this pool would wait until
  // held.open().
  shell::testing::Hold held([&pool](std::function<void()> job) { pool.submit(std::move(job)); },
                            static_cast<std::ptrdiff_t>(pool.thread_count()));
  auto future = save_pdf("held");
  const auto outcome = finish(future);
  // Opened before the assertions, since a failing ASSERT returns early and the pool's threads
  // should be free by then.
  held.open();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->json_text, "true");
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}).starts_with("%PDF-"));
}

TEST_F(PrintFlow, ACancelledSaveDialogAnswersFalseAndOpensNoWindow) {
  // An empty entry plays the user cancelling the dialog.
  dialogs_->queue_save(std::nullopt);
  auto future = save_pdf("x");
  const auto outcome = finish(future);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->json_text, "false");
  EXPECT_TRUE(print_labels().empty());
}

TEST_F(PrintFlow, EngineAnswersBecomeTheirSentencesAndNeverTouchTheChosenFile) {
  struct Case {
    HeadlessPage::PdfAnswer answer;
    std::string error;
  };
  // The last two cases share a sentence but reach it differently: one job is dropped, the other is
  // kept and never answered, which the time check below tells apart.
  const Case cases[] = {
      {HeadlessPage::PdfAnswer::kFailure, R"("the print engine reported a failure")"},
      {HeadlessPage::PdfAnswer::kEmpty, R"("the PDF was not written")"},
      {HeadlessPage::PdfAnswer::kSilence, R"("the print engine did not answer")"},
      {HeadlessPage::PdfAnswer::kHold, R"("the print engine did not answer")"},
  };
  const auto path = dir_.path() / "kept.pdf";
  for (const auto& c : cases) {
    // Written afresh each round, so the check at the end finds "previous" only if this round left
    // the file alone.
    std::ofstream(path) << "previous";
    dialogs_->queue_save(path.string());
    auto future = save_pdf("x");
    auto page = print_page();
    ASSERT_TRUE(page);
    // Set while the command still waits on the clock, hence before it asks for the PDF. The text
    // "engine trouble" must not appear in the answer, which is a fixed sentence.
    page->answer_pdf_with(c.answer, "engine trouble");
    const auto started = clock_.steady_now();
    const auto outcome = finish(future, 1s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    // A dropped job answers at once; a job kept unanswered runs into the limit.
    if (c.answer == HeadlessPage::PdfAnswer::kHold) {
      // At least 1.5 + 120 = 121.5 seconds on the manual clock. The other answers need little more
      // than the settle pause, two steps of one second.
      EXPECT_GE(clock_.steady_now() - started, kPrintSettle + kPdfAnswerLimit);
    } else {
      EXPECT_LT(clock_.steady_now() - started, 10s);
    }
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
    EXPECT_FALSE(page->is_open());
    EXPECT_FALSE(registry_->get(id_of(*page)));
  }
}

TEST_F(PrintFlow, ADocumentThatNeverLoadsFailsAfterTwentySecondsAndLeavesNothing) {
  // Held before the command starts, so that the window appears but its finished-load event never
  // comes.
  app_.backend().hold_page_loads(true);
  dialogs_->queue_save((dir_.path() / "never.pdf").string());
  auto future = save_pdf("x");
  auto page = print_page();
  ASSERT_TRUE(page);
  const auto started = clock_.steady_now();
  const auto outcome = finish(future, 1s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), R"("the document did not finish loading")");
  // The lower bound shows that the full 20 seconds were granted; the upper one leaves room for the
  // one-second steps of finish.
  EXPECT_GE(clock_.steady_now() - started, kPrintLoadLimit);
  EXPECT_LT(clock_.steady_now() - started, kPrintLoadLimit + 2s);
  EXPECT_TRUE(page->pdf_requests().empty());
  EXPECT_FALSE(page->is_open());
  EXPECT_FALSE(registry_->get(id_of(*page)));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "never.pdf"));
}

TEST_F(PrintFlow, PrintingLeavesAVisibleCentredWindowButRemovesTheView) {
  // The height is clamped to 14400 before the window is sized, while 200 passes unchanged and
  // gives (200 - 72) * 96 / 72, about 170.67 pixels.
  auto future = print({200, 100000});
  auto page = print_page();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->flags().visible);
  EXPECT_EQ(page->size().x, (200.0 - 72) * 96 / 72);
  EXPECT_EQ(page->size().y, (14400.0 - 72) * 96 / 72);
  EXPECT_TRUE(registry_->get(id_of(*page)));
  const auto outcome = finish(future);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->json_text, "null");
  // Success splits the pair the guard held: the window stays for the print dialog, the view is
  // removed.
  EXPECT_TRUE(page->is_open());
  EXPECT_EQ(page->print_requests(), 1);
  EXPECT_EQ(page->center_requests(), 1);
  EXPECT_FALSE(registry_->get(id_of(*page)));
}

TEST_F(PrintFlow, ARefusedPrintAnswersTheRefusalAndLeavesNothing) {
  auto future = print();
  auto page = print_page();
  ASSERT_TRUE(page);
  // Takes effect in time because the print call comes after the settle pause, which needs the
  // clock to move.
  page->refuse_prints("the page cannot print now");
  const auto outcome = finish(future);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), R"("the page cannot print now")");
  // The request did reach the page once, so the error is the page's own refusal and not an earlier
  // failure.
  EXPECT_EQ(page->print_requests(), 1);
  EXPECT_FALSE(page->is_open());
  EXPECT_FALSE(registry_->get(id_of(*page)));
}

}  // namespace
}  // namespace tessary::artifact
