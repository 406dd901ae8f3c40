// libFuzzer target: the input is a URL, or a relative reference and a base split at the first
// line feed. What the parser reads, written back and read again, is the same record (the URL
// Standard's idempotence), and the HTTP client reads every written URL as the parser does. The
// input also fills one path segment: the segment encoder's output survives a server's
// dot-segment removal as the one segment it was.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/text/percent.hpp"
#include "net/url/url.hpp"
#include "net/url/whatwg.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;

bool same(const net::WhatwgUrl& a, const net::WhatwgUrl& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.port == b.port && a.path == b.path &&
         a.opaque_path == b.opaque_path && a.query == b.query && a.fragment == b.fragment;
}

void check_idempotent(const net::WhatwgUrl& url) {
  const std::string href = url.href();
  const auto again = net::WhatwgUrl::parse(href);
  if (!again) test::fuzz_fail("a written URL does not parse", href);
  if (!same(*again, url)) test::fuzz_fail("a written URL parses to another record", href);
  if (again->href() != href) test::fuzz_fail("writing back is not idempotent", href);
}

void check_url(std::string_view text) {
  const auto url = net::Url::parse(text);
  if (!url) return;
  const auto again = net::Url::parse(url->href);
  if (!again) test::fuzz_fail("a written Url does not parse", url->href);
  if (again->href != url->href || again->scheme != url->scheme || again->host != url->host ||
      again->port != url->port || again->path != url->path || again->query != url->query ||
      again->fragment != url->fragment) {
    test::fuzz_fail("a written Url parses to another record", url->href);
  }
  if (url->host && url->scheme != "file" && net::whatwg_special_scheme(url->scheme)) {
    if (auto why = net::url_read_differently(url->href)) {
      test::fuzz_fail(("the client would read a written URL differently: " + *why).c_str(),
                      url->href);
    }
  }
}

void check_segment(std::string_view bytes) {
  const std::string segment = text::url_path_segment_encode(bytes);
  const std::string address = "http://h.example/a/" + segment + "/b";
  const auto url = net::WhatwgUrl::parse(address);
  if (!url) test::fuzz_fail("an encoded segment makes an address that does not parse", address);
  if (url->path.size() != 3 || url->path[0] != "a" || url->path[1] != segment ||
      url->path[2] != "b") {
    test::fuzz_fail("dot-segment removal changed an encoded segment", address);
  }
  // Every text but the two dot segments (which no spelling keeps) decodes back to itself.
  if (bytes == "." || bytes == "..") return;
  const auto decoded = text::percent_decode(segment);
  if (!decoded || *decoded != bytes)
    test::fuzz_fail("an encoded segment decodes to other bytes", segment);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  return test::fuzz_run([&] {
    if (const auto url = net::WhatwgUrl::parse(input)) check_idempotent(*url);
    check_url(input);
    if (const auto split = input.find('\n'); split != std::string_view::npos) {
      const auto base = net::WhatwgUrl::parse(input.substr(split + 1));
      if (base) {
        if (const auto resolved = net::WhatwgUrl::parse(input.substr(0, split), &*base)) {
          check_idempotent(*resolved);
        }
      }
    }
    check_segment(input);
  });
}
