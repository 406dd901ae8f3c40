/*
 * Pins down, table by table, how Url::parse splits and rewrites a URL and which texts
 * url_read_differently() turns down. The first two tests compare exact results, error texts
 * included, so rewording a message in the parser or the checker breaks them. The last two join
 * both functions: whatever Url::parse writes to `href` has to pass the check.
 */
#include "net/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessary::net {
namespace {

// The port is none where the text names the scheme's default one, as 80 for ws. In the tessary row
// `path` is "/" although `href` has no slash there, and the mailto row has a path that does not
// start with a slash.
TEST(Url, ReadsThePartsCallersUse) {
  struct Case {
    std::string text;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string href;
  };
  const std::vector<Case> cases = {
      {"HTTPS://API.Example.COM", "https", "api.example.com", std::nullopt, "/", std::nullopt,
       std::nullopt, "https://api.example.com/"},
      {"wss://h:8443/ws?a=1#x", "wss", "h", 8443, "/ws", "a=1", "x", "wss://h:8443/ws?a=1#x"},
      {"ws://h:80", "ws", "h", std::nullopt, "/", std::nullopt, std::nullopt, "ws://h/"},
      {"http://[::1]:9/a b", "http", "[::1]", 9, "/a%20b", std::nullopt, std::nullopt,
       "http://[::1]:9/a%20b"},
      {"file:///etc/hosts", "file", std::nullopt, std::nullopt, "/etc/hosts", std::nullopt,
       std::nullopt, "file:///etc/hosts"},
      {"tessary://open?x", "tessary", "open", std::nullopt, "/", "x", std::nullopt,
       "tessary://open?x"},
      {"mailto:a@b", "mailto", std::nullopt, std::nullopt, "a@b", std::nullopt, std::nullopt,
       "mailto:a@b"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
    EXPECT_EQ(url->href, c.href) << c.text;
  }
  // The three failures come from different stages: no scheme and no base to resolve against, a
  // port above 65535, and a scheme that needs a host but has none.
  EXPECT_EQ(Url::parse("not a url").error(), "relative URL without a base");
  EXPECT_EQ(Url::parse("https://h:99999").error(), "invalid port number");
  EXPECT_EQ(Url::parse("https://").error(), "empty host");
}

TEST(UrlReadDifferently, PassesOnlyThePlainForm) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;
  };
  // The rows with a tab or a leading space fail because the character test looks at the raw text;
  // the parser alone would drop those characters and accept the rest. The row whose fragment holds
  // a bare quote passes, since fragments are not compared.
  const std::vector<Case> cases = {
      {"https://api.tessary.app", std::nullopt},
      {"HTTPS://API.TESSARY.APP/", std::nullopt},
      {"https://user:pw@auth.tessary.app", std::nullopt},
      {"https://auth.dev.tessary.app:8443/base/path?q=1#f", std::nullopt},
      {"https://[::1]:8443/x", std::nullopt},
      {"https://h/a%20b?x=%22#a\"b", std::nullopt},
      // The HTTP client takes the text up to the backslash as user information.
      {"https://api.tessary.app\\@evil.example/", "a backslash"},
      {"https://api.tessary.app/a\\b", "a backslash"},
      {"https://api.tessary.app/\t", "a control character, space or non-ASCII byte"},
      {" https://api.tessary.app", "a control character, space or non-ASCII byte"},
      {"https://api.tessary.app/a b", "a control character, space or non-ASCII byte"},
      {"https://b\xc3\xbc"
       "cher.de/",
       "a control character, space or non-ASCII byte"},
      {"https:api.tessary.app", "the scheme is not followed by exactly two slashes"},
      {"https:///api.tessary.app", "the scheme is not followed by exactly two slashes"},
      {"https://evil.example@x@api.tessary.app/", "more than one '@' before the host"},
      {"https://%61pi.tessary.app/", "the host is not written as \"api.tessary.app\""},
      {"https://0x7f.1/", "the host is not written as \"127.0.0.1\""},
      {"https://[0:0::1]/", "the host is not written as \"[::1]\""},
      {"https://h/a/%2e%2e/b", "the path is not written as \"/b\""},
      {"https://h/a/../b", "the path is not written as \"/b\""},
      {"https://h/?it's", "the query is not written as \"it%27s\""},
      {"https://h:99999/", "invalid port number"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_read_differently(c.text), c.reason) << c.text;
}

// Each text here is one the parser accepts but rewrites. A backslash after the host becomes "/",
// so the '@' behind it lands in the path; "a@b@c" becomes the user "a%40b" at host "c", which
// leaves a single '@' in the written form.
TEST(UrlReadDifferently, PassesEveryWrittenBackUrl) {
  const std::vector<std::string> texts = {
      "https://api.tessary.app\\@evil.example/",
      "https://%61pi.tessary.app/a/../b/%2e/c",
      "HTTP://0x7f.1:80/?a b'c#d e",
      "https:api.tessary.app\\x",
      "http://a@b@c:8080/x",
      "https://b\xc3\xbc"
      "cher.de/\xc3\xa9",
      "wss://[0:0::1]/ws?x={y}",
  };
  for (const std::string& text : texts) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url_read_differently(url->href), std::nullopt) << text << " as " << url->href;
  }
}

// The parser keeps a backslash in the query and the fragment as it is; such a written URL is
// the plain form too.
TEST(UrlReadDifferently, PassesABackslashInTheQueryOrFragment) {
  // The second text has the host "http", the path "//" and a fragment that itself looks like a
  // URL, so a search for ':' or "//" must stop at the first match.
  for (const std::string text : {"https://h/p?a\\b#c\\d", "https://http//#zhttps://\\pi.example"}) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->href, text);
    EXPECT_EQ(url_read_differently(url->href), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tessary::net
