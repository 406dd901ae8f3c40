#include "uploads/upload_source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::uploads {
namespace {

TEST(UploadSource, TheWebviewFormIsTriedFirstAndNeitherIsRefused) {
  struct Case {
    std::string text;
    std::optional<UploadSource> source;
  };
  const std::vector<Case> cases = {
      {R"({"webview":"a.pdf","size":7})", WebviewSource{"a.pdf", 7}},
      {R"({"token":"0a1b"})", TokenSource{"0a1b"}},
      // Both forms fit: the web-view one wins.
      {R"({"token":"0a1b","webview":"b","size":0})", WebviewSource{"b", 0}},
      // A web-view form without its size is read as a token when it has one.
      {R"({"webview":"b","token":"t"})", TokenSource{"t"}},
      {R"({"webview":"b","size":-1})", std::nullopt},
      {R"({"size":3})", std::nullopt},
      {R"("0a1b")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::read_as<UploadSource>(c.text);
    if (c.source) {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      EXPECT_EQ(*read, *c.source);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, kUploadSourceMismatch);
    }
  }
}

}  // namespace
}  // namespace tessary::uploads
