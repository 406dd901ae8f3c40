#include "external/open_url_external.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "base/async/blocking.hpp"
#include "net/url/whatwg.hpp"

namespace tessary::external {
namespace {

constexpr std::array<std::string_view, 4> kAllowedSchemes = {"http", "https", "mailto", "tel"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A parser strips leading and trailing controls and spaces and drops tabs and newlines, and the
// opener's command line ends at a NUL, so such a text would be checked in one form and opened in
// another. Any C0 control or DEL anywhere, or a space at either end, is refused.
bool hides_from_the_check(std::string_view url) {
  if (url.empty()) return false;
  if (url.front() == ' ' || url.back() == ' ') return true;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> open_url_external(
    std::string url, std::shared_ptr<platform::Opener> opener) {
  if (hides_from_the_check(url)) {
    co_return std::unexpected(
        std::string("not a valid URL: control characters and surrounding spaces are not allowed"));
  }
  auto parsed = net::WhatwgUrl::parse(url);
  if (!parsed) co_return std::unexpected("not a valid URL: " + parsed.error());
  const std::string scheme = lower(parsed->scheme);
  bool allowed = false;
  for (auto name : kAllowedSchemes) allowed = allowed || scheme == name;
  if (!allowed) co_return std::unexpected("refusing to open a `" + scheme + ":` link");

  std::expected<void, std::string> opened;
  try {
    auto open = [opener, text = std::move(url)] { return opener->open_url(text); };
    opened = co_await async::run_blocking(std::move(open));
  } catch (const std::exception& failure) {
    co_return std::unexpected(std::string("opener task failed: ") + failure.what());
  }
  co_return opened;
}

}  // namespace tessary::external

namespace tessary::external {

boost::asio::awaitable<shell::Outcome> open_external(std::string url,
                                                     std::shared_ptr<platform::Opener> opener) {
  auto opened = co_await open_url_external(std::move(url), std::move(opener));
  if (!opened) co_return std::unexpected(shell::error_sentence(opened.error()));
  co_return shell::Answer::null();
}

}  // namespace tessary::external
