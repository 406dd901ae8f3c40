/*
 * Pins down which bytes header values and names may hold, and that names match whatever their
 * case.
 */
#include "net/http/header.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessary::net::http {
namespace {

// The row with a NUL gives its length, 3, since a bare literal would be cut to "a" and pass.
TEST(HeaderValue, RejectsControlBytesButTab) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"", true},
      {"Bearer abc.def", true},
      {"a\tb", true},
      {"caf\xc3\xa9", true},  // bytes above 0x7F are passed through
      {"a\r\nX-Injected: 1", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"\x1f", false},
      {"del\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_header_value(c.value), c.valid) << c.value;
}

TEST(HeaderName, IsAToken) {
  EXPECT_TRUE(is_valid_header_name("X-Request-Id"));
  EXPECT_TRUE(is_valid_header_name("get"));
  EXPECT_FALSE(is_valid_header_name(""));
  // Space and colon are neither alphanumeric nor in the punctuation list, so one of them refuses
  // the whole name.
  EXPECT_FALSE(is_valid_header_name("Bad Name"));
  EXPECT_FALSE(is_valid_header_name("Colon:"));
  EXPECT_TRUE(same_header_name("Authorization", "authorization"));
  // Equal lengths, so only the z against s tells them apart.
  EXPECT_FALSE(same_header_name("Authorization", "Authorisation"));
}

}  // namespace
}  // namespace tessary::net::http
