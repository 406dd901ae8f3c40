#include "external/open_url_external.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "base/async/blocking.hpp"
#include "net/url/url.hpp"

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

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> open_url_external(
    std::string url, std::shared_ptr<platform::Opener> opener) {
  auto parsed = net::Url::parse(url);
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
