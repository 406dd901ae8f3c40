/*
 * Runs url_normalise over tables of accepted and refused addresses, including the length limit
 * from both sides.
 */
#include "computer/policy/web_address.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessary::computer {
namespace {

TEST(WebAddressTest, NormalisesOnlyTheScheme) {
  struct Case {
    std::string text;
    std::string opened;
  };
  // Only the scheme changes case; the host, path, query and fragment come back byte for byte.
  const Case cases[] = {
      {"https://example.com", "https://example.com"},
      {"HTTPS://Example.COM/A?b", "https://Example.COM/A?b"},
      {"Http://[::1]:8080/x#frag", "http://[::1]:8080/x#frag"},
      {"http://a.example?q=1", "http://a.example?q=1"},
  };
  for (const Case& c : cases) {
    const auto opened = url_normalise(c.text);
    ASSERT_TRUE(opened.has_value()) << c.text;
    EXPECT_EQ(*opened, c.opened);
  }
}

TEST(WebAddressTest, RefusesAnythingButAPlainHttpAddress) {
  std::string longest = "https://a.example/";
  // Exactly 2048 bytes, the longest accepted, so adding one "x" in the table below gives 2049 and
  // is refused.
  longest.resize(kWebAddressMaxBytes, 'x');
  ASSERT_TRUE(url_normalise(longest).has_value());
  const std::string refused[] = {
      "",
      longest + "x",
      "https://user@example.com/",
      "https://user:pw@example.com/",
      "https://example.com/a b",
      "ftp://example.com/",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "https://",
      "https:///path",
      "https://:80/",
      "https//example.com",
      "https://example.com/\"x",
      "https://example.com/<x>",
      "https://ex\\ample.com/",
      "https://example.com/\xc3\xa9",
      "https://exa_mple.com/",
  };
  for (const std::string& text : refused) {
    const auto opened = url_normalise(text);
    ASSERT_FALSE(opened.has_value()) << text;
    EXPECT_EQ(opened.error().kind, GateKind::kBadWebAddress);
  }
}

}  // namespace
}  // namespace tessary::computer
