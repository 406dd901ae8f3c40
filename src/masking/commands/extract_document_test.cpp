/*
 * Runs extract_document against real child programs. The fixture's call blocks until the coroutine
 * has its outcome, for checks of accepted body forms and of refusals. The load test builds its own
 * runtime, fills it with blocked jobs and endless children, and then sends short work through it.
 * Its results return through promises, and the blocked jobs must be released before that runtime
 * is destroyed.
 */
#include "masking/commands/extract_document.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"
#include "masking/commands/mask_commands.hpp"
#include "masking/vault/vault_store.hpp"

namespace tessary::masking {
namespace {

class ExtractDocumentTest : public ::testing::Test {
 protected:
  // Passing another executable shows where a refusal happens: a program that could not extract
  // anything does not change the expected sentence.
  shell::Outcome call(shell::Payload body, std::string executable = TESSARY_EXE) {
    ExtractChildOptions options;
    options.executable = std::move(executable);
    return runtime_.block_on(extract_document(std::move(body), std::move(options)));
  }
  // gtest builds a new fixture for each test, so no test inherits work from another one's runtime.
  async::Runtime runtime_{2, 2};
};

TEST_F(ExtractDocumentTest, TakesRawBase64AndArrayBodies) {
  // 0xFE cannot occur in valid UTF-8; in the Turkish single-byte encodings it is ş. The answer
  // carries that letter as UTF-8, not as a JSON escape.
  const auto raw = call(shell::Payload::bytes({'A', 'y', 0xFE, 'e'}));
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->json_text, "\"Ay\u015fe\"");
  const auto b64 = call(shell::Payload::json(R"({"base64":"YWJj"})"));
  ASSERT_TRUE(b64) << b64.error();
  EXPECT_EQ(b64->json_text, "\"abc\"");
  const auto array = call(shell::Payload::json("[97,98]"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->json_text, "\"ab\"");
}

TEST_F(ExtractDocumentTest, FailuresAreSentences) {
  // A body that is no file is refused before any child could start.
  const auto bad = call(shell::Payload::json(R"({"name":"x"})"), "/nonexistent/never-started");
  ASSERT_FALSE(bad);
  // The error is itself a JSON string literal, hence the escaped quote at the front.
  EXPECT_TRUE(bad.error().starts_with("\"invalid argument: upload body: ")) << bad.error();
  // Zero bytes give a refusal, not an empty text.
  const auto empty = call(shell::Payload::bytes({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "\"that document could not be read, so nothing was sent\"");
  // The sentence counts in units of 1,048,576 bytes: 100,000,000 / 1,048,576 is 95.4, shown as 95.
  const auto large = call(shell::Payload::bytes(shell::Bytes(100'000'000, 'a')), "/bin/false");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(),
            "\"that document is 95 MB, which is past what can be masked on this machine\"");
}

// Eight whole-file hashes hold every thread of the long lane and eight extractions wait on
// children that never end, on a runtime of two workers: a short file read, a small extraction
// and a masking still answer.
TEST(ExtractUnderLoad, ShortWorkAnswersWhileLongWorkAndSlowChildrenRun) {
  using namespace std::chrono_literals;
  char folder[] = "/tmp/tessary-load-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string slow = std::string(folder) + "/slow";
  // The temporary stream closes the file at the end of this statement, before the script is run;
  // Linux refuses to execute a file still open for writing. With exec, sleep takes the shell's
  // place, so the child stays a single process.
  std::ofstream(slow) << "#!/bin/sh\nexec sleep 600\n";
  ::chmod(slow.c_str(), 0700);
  // Declared outside the block so that it outlives the runtime and the jobs waiting on it.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  {
    async::Runtime runtime{2, 2};
    // Let go before the runtime joins its lanes, whichever way this scope ends.
    const std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> let_go(
        &release, [](std::promise<void>* p) { p->set_value(); });
    // If either kind of job blocked its worker instead of suspending, eight would more than fill
    // the two workers and the short work below could not run.
    for (int i = 0; i < 8; ++i) {
      runtime.spawn([released]() -> boost::asio::awaitable<void> {
        // No hashing happens here: the job only holds its thread until the promise is set.
        auto hash = [released] { released.wait(); };
        co_await async::run_long_blocking(std::move(hash));
      });
      runtime.spawn([slow]() -> boost::asio::awaitable<void> {
        ExtractChildOptions options;
        options.executable = slow;
        shell::Payload body = shell::Payload::bytes(shell::Bytes(1, 'x'));
        (void)co_await extract_document(std::move(body), std::move(options));
      });
    }
    // Promises carry the results to the test's own thread, because the ASSERT macros contain a
    // plain return, which a coroutine cannot have.
    std::promise<shell::Outcome> small;
    std::promise<shell::Outcome> masking;
    std::promise<int> read;
    auto answered = small.get_future();
    auto was_masked = masking.get_future();
    auto was_read = read.get_future();
    auto store = std::make_shared<VaultStore>();
    // The three steps run one after another in a single coroutine, so a stall in one also keeps
    // the later ones from answering.
    runtime.spawn([&]() -> boost::asio::awaitable<void> {
      // A stat of the running binary, which Linux always offers under this path; 1 means it
      // succeeded.
      auto size = [] {
        struct stat st {};
        return ::stat("/proc/self/exe", &st) == 0 ? 1 : 0;
      };
      read.set_value(co_await async::run_blocking(std::move(size)));
      ExtractChildOptions options;
      options.executable = TESSARY_EXE;
      shell::Payload body = shell::Payload::bytes(shell::Bytes{'o', 'k'});
      small.set_value(co_await extract_document(std::move(body), std::move(options)));
      std::string text = "Ahmet Y\u0131lmaz aray\u0131n";
      std::optional<std::string> vault;
      std::optional<std::vector<Promotion>> promote;
      std::optional<std::vector<MentionSpan>> mentions;
      masking.set_value(co_await mask_text(std::move(text), std::move(vault), std::move(promote), 0,
                                           std::move(mentions), store));
    });
    // Starved, they would never answer; the limit only keeps a failure from hanging the run.
    ASSERT_EQ(was_read.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(was_read.get(), 1);
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
    // A future gives up its value only once, so the outcome is kept for both checks.
    const shell::Outcome outcome = answered.get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->json_text, "\"ok\"");
    ASSERT_EQ(was_masked.wait_for(60s), std::future_status::ready);
    const shell::Outcome masked = was_masked.get();
    ASSERT_TRUE(masked) << masked.error();
    EXPECT_TRUE(masked->json_text.starts_with("{\"text\":\"")) << masked->json_text;
    // The runtime's end ends the slow children with their runs.
  }
  // The script goes first because rmdir removes only an empty folder.
  std::remove(slow.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace tessary::masking
