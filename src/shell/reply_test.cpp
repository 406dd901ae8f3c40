/*
 * Checks the answer-once rule through Reply and UriSchemeResponder, and header lookup besides.
 * Each test collects what the deliver callback receives, so a missing or extra answer shows up in
 * the number of entries as well as in their content.
 */
#include "shell/reply.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/headers.hpp"
#include "shell/test_app.hpp"
#include "shell/uri_scheme.hpp"

namespace tessary::shell {
namespace {

using testing::err;
using testing::ok;

struct Recorder {
  std::vector<InvokeResponse> answers;
  // The callback keeps a pointer to this Recorder, which must therefore stay in place and outlive
  // its replies.
  Reply reply() {
    return Reply([this](InvokeResponse response) { answers.push_back(std::move(response)); });
  }
};

TEST(ReplyTest, DeliversEachKindOfAnswer) {
  Recorder recorder;
  recorder.reply().ok_json("{\"n\":1}");
  recorder.reply().ok_bytes({1, 2, 3});
  recorder.reply().err("\"no\"");
  // Each temporary reply was destroyed right after answering; exactly three entries show that this
  // added no error answer.
  ASSERT_EQ(recorder.answers.size(), 3u);
  EXPECT_EQ(recorder.answers[0], ok("{\"n\":1}"));
  EXPECT_EQ(recorder.answers[1].kind, InvokeResponse::Kind::kOkBytes);
  EXPECT_EQ(recorder.answers[1].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(recorder.answers[2], err("\"no\""));
}

TEST(ReplyTest, AnswersFromAnotherThreadAfterAMove) {
  Recorder recorder;
  Reply reply = recorder.reply();
  EXPECT_TRUE(reply.pending());
  // The join comes before the vector is read, so the two threads never touch it at once.
  std::thread([moved = std::move(reply)]() mutable { moved.ok_json("1"); }).join();
  EXPECT_FALSE(reply.pending());  // NOLINT(bugprone-use-after-move): moved-from holds nothing
  ASSERT_EQ(recorder.answers.size(), 1u) << "the moved-from reply must not answer when dropped";
  EXPECT_EQ(recorder.answers[0], ok("1"));
}

TEST(ReplyTest, ADroppedReplyAnswersWithAnError) {
  Recorder recorder;
  { Reply unused = recorder.reply(); }
  ASSERT_EQ(recorder.answers.size(), 1u);
  EXPECT_EQ(recorder.answers[0], err("\"The command ended without answering\""));

  Reply replaced = recorder.reply();
  replaced = recorder.reply();  // the replaced call is dropped, not lost
  // One answer from the block above and one from the overwritten reply. The new reply is still
  // pending and answers when the test ends, before the recorder is destroyed.
  EXPECT_EQ(recorder.answers.size(), 2u);
}

TEST(ReplyTest, ASecondAnswerIsIgnored) {
  Recorder recorder;
  Reply reply = recorder.reply();
  reply.ok_json("1");
  EXPECT_FALSE(reply.pending());
#ifdef NDEBUG
  reply.err("\"late\"");
  ASSERT_EQ(recorder.answers.size(), 1u);
  EXPECT_EQ(recorder.answers[0], ok("1"));
#else
  // Debug builds end the process on a second answer, so it runs in a death test's child process.
  EXPECT_DEATH(reply.err("\"late\""), "an IPC reply was answered twice");
#endif
}

TEST(UriSchemeResponderTest, ADroppedResponderAnswers500) {
  std::vector<int> statuses;
  {
    UriSchemeResponder responder(
        [&](UriSchemeResponse response) { statuses.push_back(response.status); });
  }
  UriSchemeResponder answered(
      [&](UriSchemeResponse response) { statuses.push_back(response.status); });
  answered.respond({.status = 204, .headers = {}, .body = {}});
  // 500 comes from the responder dropped at the end of the inner block, 204 from the explicit
  // answer.
  EXPECT_EQ(statuses, (std::vector<int>{500, 204}));
}

TEST(HeadersTest, LooksNamesUpIgnoringCaseFirstOneWins) {
  const Headers headers{
      {"Content-Type", "application/json"}, {"X-Tessary-Id", "1"}, {"x-tessary-id", "2"}};
  EXPECT_EQ(find_header(headers, "content-type"), "application/json");
  EXPECT_EQ(find_header(headers, "X-TESSARY-ID"), "1");
  EXPECT_EQ(find_header(headers, "content-length"), std::nullopt);
  // A name that is only a prefix of a header's must not match.
  EXPECT_EQ(find_header(headers, "content-typ"), std::nullopt);
}

}  // namespace
}  // namespace tessary::shell
