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
  std::string open(const std::string& url) {
    auto result = runtime_.block_on(open_url_external(url, opener_));
    return result ? "opened" : result.error();
  }

  async::Runtime runtime_{1, 1};
  std::shared_ptr<platform::headless::RecordingOpener> opener_ =
      std::make_shared<platform::headless::RecordingOpener>();
};

TEST_F(OpenUrlExternalTest, OnlyWebMailAndPhoneSchemesReachTheOpener) {
  EXPECT_EQ(open("HTTPS://Example.com/a?b=1"), "opened");
  EXPECT_EQ(open("http://example.com/"), "opened");
  EXPECT_EQ(open("file:///etc/passwd"), "refusing to open a `file:` link");
  EXPECT_EQ(open("JavaScript://x/alert(1)"), "refusing to open a `javascript:` link");
  EXPECT_TRUE(open("no url here").starts_with("not a valid URL: ")) << open("no url here");
  // The text is handed over as it was given.
  EXPECT_EQ(opener_->urls(),
            (std::vector<std::string>{"HTTPS://Example.com/a?b=1", "http://example.com/"}));
}

TEST_F(OpenUrlExternalTest, TheOpenersFailureIsPassedOn) {
  opener_->fail_with("no handler for https");
  EXPECT_EQ(open("https://example.com/"), "no handler for https");
}

}  // namespace
}  // namespace tessary::external
