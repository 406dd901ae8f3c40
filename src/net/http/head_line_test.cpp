#include "net/http/head_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::net::http {
namespace {

std::vector<Header> read_lines(const std::vector<std::string>& lines) {
  std::vector<Header> headers;
  for (const std::string& line : lines) {
    if (head_line_read(line, headers) == HeadLine::kEnd) break;
  }
  return headers;
}

TEST(HeadLine, ReadsFieldsWithoutWhiteSpaceAroundTheirValues) {
  const auto headers = read_lines({"HTTP/1.1 200 OK\r\n", "Content-Type: \t text/plain \r\n",
                                   "no colon\r\n", "Empty:\r\n", "\r\n", "After: end\r\n"});
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "Content-Type");
  EXPECT_EQ(headers[0].value, "text/plain");
  EXPECT_EQ(headers[1].name, "Empty");
  EXPECT_EQ(headers[1].value, "");
}

TEST(HeadLine, AStatusLineStartsAfresh) {
  std::vector<Header> headers;
  EXPECT_EQ(head_line_read("X: 1\r\n", headers), HeadLine::kField);
  EXPECT_EQ(head_line_read("HTTP/1.1 200 OK\r\n", headers), HeadLine::kStatus);
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(head_line_read("\r\n", headers), HeadLine::kEnd);
}

// A fold reads as its line joined to the one it continues with one space: its white space at the
// end went into the value before, and an empty value took a space in front.
TEST(HeadLine, AFoldReadsAsItsJoinedLine) {
  const auto headers =
      read_lines({"X-Fold: one\r\n", "  two \t\r\n", "\t\r\n", "Empty:\r\n", " three\r\n"});
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].value, "one two");
  EXPECT_EQ(headers[1].value, "three");
}

}  // namespace
}  // namespace tessary::net::http
