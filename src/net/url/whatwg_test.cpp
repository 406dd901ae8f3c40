#include "net/url/whatwg.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"

namespace tessary::net {
namespace {

// The URL and what the parser makes of it: its scheme, or its failure's text.
struct Case {
  std::string url;
  bool valid;
  std::string scheme_or_error;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"https://example.com/a b", true, "https"},
      {"mailto:a@b", true, "mailto"},
      {"tel:+1", true, "tel"},
      {"HTTPS://EXAMPLE.COM", true, "https"},
      {"HtTp://Example.com:80/", true, "http"},
      {"file:///etc/passwd", true, "file"},
      {"file://localhost/etc", true, "file"},
      {"ftp://ftp.example.com/x", true, "ftp"},
      {"tessary-artifact://abc/def", true, "tessary-artifact"},
      {"javascript:alert(1)", true, "javascript"},
      {"  https://x.y/  ", true, "https"},
      {"ht\ttps://x.y/\n", true, "https"},
      {"http:example.com", true, "http"},
      {"http:\\\\example.com\\a", true, "http"},
      {"http://user:pass@host/", true, "http"},
      {"http://\xc3\xbcnicode.de/", true, "http"},
      {"http://%41.com/", true, "http"},
      {"http://[::ffff:1.2.3.4]/", true, "http"},
      {"http://[2001:db8::1]:8080/", true, "http"},
      {"http://192.168.0.1:8080/", true, "http"},
      {"http://0x7f.1/", true, "http"},
      {"sc://opaque host/", false, "invalid domain character"},
      {"sc:", true, "sc"},
      {"example.com", false, "relative URL without a base"},
      {"", false, "relative URL without a base"},
      {"1http://x", false, "relative URL without a base"},
      {"//example.com/", false, "relative URL without a base"},
      {"http://", false, "empty host"},
      {"http://:80/", false, "empty host"},
      {"https://x:99999/", false, "invalid port number"},
      {"https://x:8a/", false, "invalid port number"},
      {"http://1.2.3.256/", false, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", false, "invalid IPv4 address"},
      {"http://foo.09/", false, "invalid IPv4 address"},
      {"http://[::1/", false, "invalid IPv6 address"},
      {"http://[1::2::3]/", false, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", false, "invalid IPv6 address"},
      {"http://exa mple.com/", false, "invalid domain character"},
      {"http://a<b/", false, "invalid domain character"},
      {"http://%zz/", false, "invalid domain character"},
      {"http://xn--a.com/", false, "invalid international domain name"},
      {"http://a\xe2\x80\x8d"
       "b.com/",
       false, "invalid international domain name"},
  };
  return kCases;
}

TEST(WhatwgUrl, ReadsTheSchemeOrNamesTheFailure) {
  for (const Case& c : cases()) {
    auto url = WhatwgUrl::parse(c.url);
    ASSERT_EQ(url.has_value(), c.valid) << c.url << ": " << (url ? url->scheme : url.error());
    EXPECT_EQ(url ? url->scheme : url.error(), c.scheme_or_error) << c.url;
  }
}

TEST(WhatwgUrl, SerialisesHostsAndDropsDefaultPorts) {
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"HTTP://EXAMPLE.com:80/", "example.com"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://[2001:db8:0:0:0:0:0:1]/", "[2001:db8::1]"},
      {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]"},
      {"http://b\xc3\xbc"
       "cher.de/",
       "xn--bcher-kva.de"},
      {"file://localhost/x", ""},
  };
  for (const auto& [text, host] : hosts) {
    auto url = WhatwgUrl::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->host, host) << text;
  }
  EXPECT_EQ(WhatwgUrl::parse("http://x:80/")->port, std::nullopt);
  EXPECT_EQ(WhatwgUrl::parse("http://x:443/")->port, 443);
  EXPECT_EQ(WhatwgUrl::parse("mailto:a@b")->host, std::nullopt);
}

// What the parser writes back, alone or resolved against a base: each component with its own
// percent-encode set, dot segments, backslashes in special URLs, drive letters, default ports.
struct Written {
  std::string url;
  const char* base;  // none: parsed alone
  std::string href;
};

const std::vector<Written>& written() {
  static const std::vector<Written> kWritten = {
      {"http://h/a/./b/../c", nullptr, "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", nullptr, "http://h/a/c"},
      {"http://h/a/b/..", nullptr, "http://h/a/"},
      {"http://h/../../x", nullptr, "http://h/x"},
      {"http://h/a?b c#d e", nullptr, "http://h/a?b%20c#d%20e"},
      {"http://h/a?'\"<>`#'\"<>`", nullptr, "http://h/a?%27%22%3C%3E`#'%22%3C%3E%60"},
      {"sc://h/a?'\"<>`#x", nullptr, "sc://h/a?'%22%3C%3E`#x"},
      {"http://h/{}`|[]\\x", nullptr, "http://h/%7B%7D%60|[]/x"},
      {"sc://h/{}`|[]\\x", nullptr, "sc://h/%7B%7D%60|[]\\x"},
      {"http://h/\xc3\xa9?\xc3\xa9#\xc3\xa9", nullptr, "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://u\xc3\xa9:p@ss:w@h/", nullptr, "http://u%C3%A9:p%40ss%3Aw@h/"},
      {"http://a@b@c/", nullptr, "http://a%40b@c/"},
      {"http://:@h/", nullptr, "http://h/"},
      {"sc://h", nullptr, "sc://h"},
      {"sc:///a", nullptr, "sc:///a"},
      {"sc:/.//p", nullptr, "sc:/.//p"},
      {"sc:a b#c d", nullptr, "sc:a b#c%20d"},
      {"javascript:a b c ", nullptr, "javascript:a b c"},
      {"http://h:0080/", nullptr, "http://h/"},
      {"https://h:443", nullptr, "https://h/"},
      {"ws://h:80/x", nullptr, "ws://h/x"},
      {"ftp://h:21/", nullptr, "ftp://h/"},
      {"HTTP://H/%7e", nullptr, "http://h/%7e"},
      {"http://h/a%2fb", nullptr, "http://h/a%2fb"},
      {"file:///C:/a/../..", nullptr, "file:///C:/"},
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file:\\\\server\\share\\x", nullptr, "file://server/share/x"},
      {"file://LOCALHOST/x", nullptr, "file:///x"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[::1.2.3.4]/", nullptr, "http://[::102:304]/"},
      {"http://0xffffffff/", nullptr, "http://255.255.255.255/"},
      {"http://1.2.3/", nullptr, "http://1.2.0.3/"},
      {"http://ex%61mple.com./", nullptr, "http://example.com./"},
      {"http://fa\xc3\x9f.de/", nullptr, "http://xn--fa-hia.de/"},
      {"sc://a%00/", nullptr, "sc://a%00/"},
      {"http:\\\\example.com\\a", nullptr, "http://example.com/a"},
      {"../a", "http://h/b/c/d", "http://h/b/a"},
      {"/a", "http://u:p@h:8080/b", "http://u:p@h:8080/a"},
      {"//o/a", "http://h/b", "http://o/a"},
      {"?q", "http://h/b?x#y", "http://h/b?q"},
      {"#f", "http://h/b?x#y", "http://h/b?x#f"},
      {"", "http://h/b?x#y", "http://h/b?x"},
      {"\\\\o\\a", "http://h/b", "http://o/a"},
      {"http:a", "http://h/b/c", "http://h/b/a"},
      {"https:a", "http://h/b/c", "https://a/"},
      {"#f", "mailto:a@b", "mailto:a@b#f"},
      {"x", "sc://h/a/b", "sc://h/a/x"},
      {"../../../..", "http://h/a/b", "http://h/"},
      {"..", "file:///C:/", "file:///C:/"},
      {"D:/x", "file:///C:/a", "d:/x"},
      {"https://h/new?x y", "http://h/", "https://h/new?x%20y"},
  };
  return kWritten;
}

// Readings of the current Standard that the node on the test machines predates: "^" is in the
// path percent-encode set, and an opaque path's space just before "?" or "#" is written "%20".
const std::vector<Written>& written_since_node() {
  static const std::vector<Written> kWritten = {
      {"http://h/a^b", nullptr, "http://h/a%5Eb"},
      {"sc://h/{}^`|", nullptr, "sc://h/%7B%7D%5E%60|"},
      {"sc:a ?q", nullptr, "sc:a%20?q"},
      {"sc:a #f", nullptr, "sc:a%20#f"},
      {"sc:a  ?q", nullptr, "sc:a %20?q"},
      {"javascript:x ?y#z", nullptr, "javascript:x%20?y#z"},
      {"sc:a b?c d", nullptr, "sc:a b?c%20d"},
  };
  return kWritten;
}

TEST(WhatwgUrl, WritesEveryComponentBack) {
  std::vector<Written> all = written();
  all.insert(all.end(), written_since_node().begin(), written_since_node().end());
  for (const Written& w : all) {
    std::optional<WhatwgUrl> base;
    if (w.base != nullptr) base = WhatwgUrl::parse(w.base).value();
    auto url = WhatwgUrl::parse(w.url, base ? &*base : nullptr);
    ASSERT_TRUE(url) << w.url << ": " << url.error();
    EXPECT_EQ(url->href(), w.href) << w.url;
    // What is written back reads as itself.
    EXPECT_EQ(WhatwgUrl::parse(w.href).value().href(), w.href) << w.url;
  }
}

TEST(WhatwgUrl, SplitsThePartsItWritesBack) {
  auto url = WhatwgUrl::parse("HTTPS://u:p%3A@Example.COM:8443/a/../b%20c/?q r#f g").value();
  EXPECT_EQ(url.username, "u");
  EXPECT_EQ(url.password, "p%3A");
  EXPECT_EQ(url.host, "example.com");
  EXPECT_EQ(url.port, 8443);
  EXPECT_EQ(url.path, (std::vector<std::string>{"b%20c", ""}));
  EXPECT_EQ(url.pathname(), "/b%20c/");
  EXPECT_EQ(url.query, "q%20r");
  EXPECT_EQ(url.fragment, "f%20g");
  auto opaque = WhatwgUrl::parse("mailto:a@b?subject=x").value();
  EXPECT_EQ(opaque.opaque_path, "a@b");
  EXPECT_EQ(opaque.query, "subject=x");
  EXPECT_EQ(opaque.host, std::nullopt);
  // A relative text needs a base, and an opaque base only takes a fragment.
  const auto mailto = WhatwgUrl::parse("mailto:a@b").value();
  EXPECT_EQ(WhatwgUrl::parse("x", &mailto).error(), "relative URL without a base");
  EXPECT_EQ(WhatwgUrl::parse("", &mailto).error(), "relative URL without a base");
}

// Node's URL is an independent reading of the Standard: it must agree on validity and scheme.
TEST(WhatwgUrl, AgreesWithNode) {
  const std::string node = "/usr/bin/node";
  if (!std::filesystem::exists(node)) GTEST_SKIP() << "no node";
  nlohmann::json urls = nlohmann::json::array();
  for (const Case& c : cases()) urls.push_back(c.url);
  const std::string script =
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{"
      "const out=JSON.parse(s).map(u=>{try{return [true,new URL(u).protocol.slice(0,-1)]}"
      "catch(e){return [false,'']}});process.stdout.write(JSON.stringify(out))})";
  const auto run = test::run_process(node, {node, "-e", script}, urls.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto answers = nlohmann::json::parse(run.out);
  ASSERT_EQ(answers.size(), cases().size());
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    EXPECT_EQ(answers[i][0].get<bool>(), c.valid) << c.url;
    if (c.valid) {
      EXPECT_EQ(answers[i][1].get<std::string>(), c.scheme_or_error) << c.url;
    }
  }
}

TEST(WhatwgUrl, WritesBackWhatNodeWritesBack) {
  const std::string node = "/usr/bin/node";
  if (!std::filesystem::exists(node)) GTEST_SKIP() << "no node";
  nlohmann::json urls = nlohmann::json::array();
  for (const Written& w : written()) {
    urls.push_back({w.url, w.base == nullptr ? nlohmann::json() : nlohmann::json(w.base)});
  }
  const std::string script =
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{"
      "const out=JSON.parse(s).map(([u,b])=>b===null?new URL(u).href:new URL(u,b).href);"
      "process.stdout.write(JSON.stringify(out))})";
  const auto run = test::run_process(node, {node, "-e", script}, urls.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto answers = nlohmann::json::parse(run.out);
  ASSERT_EQ(answers.size(), written().size());
  for (std::size_t i = 0; i < written().size(); ++i) {
    EXPECT_EQ(answers[i].get<std::string>(), written()[i].href) << written()[i].url;
  }
}

// The host parser's own examples, and labels that begin "xn--": each goes through UTS #46 (in
// any letter case), which decodes it and checks what it decodes to; an ASCII label without the
// prefix is only lowercased, hyphens and lengths unchecked. Empty: the URL does not parse.
TEST(WhatwgUrl, ReadsHostsAndXnLabelsAsTheUrlRulesSay) {
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"EXAMPLE.COM", "example.com"},
      {"example%2Ecom", "example.com"},
      {"fa\xc3\x9f.ExAmPlE", "xn--fa-hia.example"},
      {"0", "0.0.0.0"},
      {"%30", "0.0.0.0"},
      {"0x", "0.0.0.0"},
      {"0xffffffff", "255.255.255.255"},
      {"[0:0::1]", "[::1]"},
      {"[0:0::1%5D", ""},
      {"[0:0::%31]", ""},
      {"09", ""},
      {"example.255", ""},
      {"example^example", ""},
      {"ab--c.com", "ab--c.com"},
      {"-x.x-", "-x.x-"},
      {"a..b", "a..b"},
      {"xn--zca.de", "xn--zca.de"},
      {"XN--ZCA.De", "xn--zca.de"},
      {"Xn--55QX5D.cn", "xn--55qx5d.cn"},
      {"xn--ls8h.la", "xn--ls8h.la"},
      {"\xc3\xbc.xn--zca", "xn--tda.xn--zca"},
      {"\xef\xbd\x98\xef\xbd\x8e\xef\xbc\x8d\xef\xbc\x8d\xef\xbd\x9a\xef\xbd\x83\xef\xbd\x81.de",
       "xn--zca.de"},  // full-width letters map to "xn--zca"
      {"xn--", ""},
      {"xn--.com", ""},
      {"xn--a.com", ""},      // not Punycode
      {"xn--ab--c.com", ""},  // not Punycode
      {"xn--abc-.com", ""},   // decodes to ASCII only
      {"a.b.c.xn--pokxncvks", ""},
      {"10.0.0.xn--pokxncvks", ""},
      {"xn--1ug.com", ""},       // a lone zero width joiner
      {"xn--\xc3\xbc.com", ""},  // non-ASCII after the prefix
      {"xn--xn---3ra.com", ""},  // decodes to a label that itself begins "xn--"
  };
  for (const auto& [host, expected] : hosts) {
    const std::string text = "http://" + host + "/";
    auto url = WhatwgUrl::parse(text);
    if (expected.empty()) {
      EXPECT_FALSE(url) << text << " read as " << url->href();
    } else {
      ASSERT_TRUE(url) << text << ": " << url.error();
      EXPECT_EQ(url->host, expected) << text;
    }
  }
}

// The shared URL test data. An entry with "failure" must not parse; every other parses to its
// "href". The entries whose result the URL rules changed after this copy was taken are checked
// against the current result instead.
TEST(WhatwgUrl, ReadsTheUrlTestDataAsExpected) {
  const std::map<std::string, std::string> changed = {
      // "^" joined the path percent-encode set.
      {"foo://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
       "foo://host/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~"},
      {"wss://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~",
       "wss://host/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~"},
  };
  std::ifstream file(TESSARY_URL_TEST_DATA);
  ASSERT_TRUE(file) << TESSARY_URL_TEST_DATA;
  const nlohmann::json entries = nlohmann::json::parse(file);
  std::size_t checked = 0;
  for (const nlohmann::json& entry : entries) {
    if (!entry.is_object()) continue;  // comments
    const std::string input = entry.at("input");
    std::optional<WhatwgUrl> base;
    if (const auto it = entry.find("base"); it != entry.end() && it->is_string()) {
      auto read = WhatwgUrl::parse(it->get<std::string>());
      ASSERT_TRUE(read) << "base " << *it << ": " << read.error();
      base = std::move(*read);
    }
    auto url = WhatwgUrl::parse(input, base ? &*base : nullptr);
    ++checked;
    if (entry.value("failure", false)) {
      EXPECT_FALSE(url) << nlohmann::json(input) << " read as " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << nlohmann::json(input) << ": " << url.error();
    const auto now = changed.find(input);
    EXPECT_EQ(url->href(), now != changed.end() ? now->second : entry.at("href").get<std::string>())
        << nlohmann::json(input);
  }
  EXPECT_GT(checked, 600u);
}

}  // namespace
}  // namespace tessary::net
