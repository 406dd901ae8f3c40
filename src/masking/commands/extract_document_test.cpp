#include "masking/commands/extract_document.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace tessary::masking {
namespace {

class ExtractDocumentTest : public ::testing::Test {
 protected:
  shell::Outcome call(shell::Payload body, std::string executable = TESSARY_EXE) {
    ExtractChildOptions options;
    options.executable = std::move(executable);
    return runtime_.block_on(extract_document(std::move(body), std::move(options)));
  }
  async::Runtime runtime_{2, 2};
};

TEST_F(ExtractDocumentTest, TakesRawBase64AndArrayBodies) {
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
  EXPECT_TRUE(bad.error().starts_with("\"invalid argument: upload body: ")) << bad.error();
  const auto empty = call(shell::Payload::bytes({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "\"that document could not be read, so nothing was sent\"");
  const auto large = call(shell::Payload::bytes(shell::Bytes(100'000'000, 'a')), "/bin/false");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(),
            "\"that document is 95 MB, which is past what can be masked on this machine\"");
}

}  // namespace
}  // namespace tessary::masking
