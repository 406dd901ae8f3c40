#include "net/url/whatwg.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace tessary::net
