/*
 * Runs open_url_external to its end on a real runtime, with an opener that records URLs instead of
 * opening them. Each test looks at two things: the text returned to the caller, and the list of
 * URLs that got as far as the opener. A refusal must leave that list untouched.
 */
#include "external/open_url_external.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "platform/headless/recording_opener.hpp"

namespace tessary::external {
namespace {

class OpenUrlExternalTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine ends and folds its result into one string, "opened" or the
  // failure's text, so that a single comparison covers both outcomes.
  std::string open(const std::string& url) {
    auto result = runtime_.block_on(open_url_external(url, opener_));
    return result ? "opened" : result.error();
  }

  async::Runtime runtime_{1, 1};
  // Shared with the code under test, so the recorded URLs can still be read after a call has
  // ended.
  std::shared_ptr<platform::headless::RecordingOpener> opener_ =
      std::make_shared<platform::headless::RecordingOpener>();
};

TEST_F(OpenUrlExternalTest, OnlyWebMailAndPhoneSchemesReachTheOpener) {
  EXPECT_EQ(open("HTTPS://Example.com/a?b=1"), "opened");
  EXPECT_EQ(open("http://example.com/"), "opened");
  EXPECT_EQ(open("file:///etc/passwd"), "refusing to open a `file:` link");
  // The scheme is reported in lower case because the comparison with the allowed list is made on
  // that form.
  EXPECT_EQ(open("JavaScript://x/alert(1)"), "refusing to open a `javascript:` link");
  EXPECT_EQ(open("ftp://files.example.com/a"), "refusing to open a `ftp:` link");
  EXPECT_EQ(open("tessary-artifact://doc/1"), "refusing to open a `tessary-artifact:` link");
  EXPECT_EQ(open("no url here"), "not a valid URL: relative URL without a base");
  // An empty text passes the control character check, so this refusal comes from the parser.
  EXPECT_EQ(open(""), "not a valid URL: relative URL without a base");
  EXPECT_EQ(open("https://x:99999/"), "not a valid URL: invalid port number");
  // The text is handed over as it was given.
  EXPECT_EQ(opener_->urls(),
            (std::vector<std::string>{"HTTPS://Example.com/a?b=1", "http://example.com/"}));
}

TEST_F(OpenUrlExternalTest, TextsTheCheckWouldSeeDifferentlyNeverReachTheOpener) {
  const std::string refused =
      "not a valid URL: control characters and surrounding spaces are not allowed";
  for (const std::string& url : std::vector<std::string>{
           " https://example.com/", "https://example.com/ ", "\x01https://a.b/", "https://a.b/\x1f",
           "https://a.b/x\ty", "https://a.b/\nx", "ht\rtps://a.b/",
           std::string("https://a.b/\0", 13)}) {
    EXPECT_EQ(open(url), refused) << url;
  }
  EXPECT_TRUE(opener_->urls().empty());

  // Anything else goes over byte for byte, however the parser would normalise it.
  const std::vector<std::string> accepted = {"https://EXAMPLE.com/a b/../c", "mailto:a@b", "TEL:+1",
                                             "Https://x.y/%7e?q=a%20b#top"};
  for (const std::string& url : accepted) EXPECT_EQ(open(url), "opened") << url;
  EXPECT_EQ(opener_->urls(), accepted);
}

TEST_F(OpenUrlExternalTest, AnInnerNulOrControlCharacterNeverReachesTheOpener) {
  const std::string refused =
      "not a valid URL: control characters and surrounding spaces are not allowed";
  // The first text is 35 bytes long with its NUL at index 20. The "2" at the end stands in a
  // literal of its own because a hex escape takes in every hex digit that follows it.
  for (const std::string& url : std::vector<std::string>{
           // Checked as the host after '@', it would be opened as what stands before the NUL.
           std::string("https://good.example\0@evil.example/", 35), "https://a.b/x\x01y",
           "https://a.b/x\x1by", "https://a.b/x\x7fy", "mailto:a@b\x0b.c",
           "tel:+1\x0c"
           "2"}) {
    EXPECT_EQ(open(url), refused) << testing::PrintToString(url);
  }
  EXPECT_TRUE(opener_->urls().empty());
}

TEST_F(OpenUrlExternalTest, TheOpenersFailureIsPassedOn) {
  // A failure the opener returns keeps its own words; the "opener task failed: " prefix is for
  // exceptions.
  opener_->fail_with("no handler for https");
  EXPECT_EQ(open("https://example.com/"), "no handler for https");
}

}  // namespace
}  // namespace tessary::external
