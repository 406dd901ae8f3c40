#include "net/url/url.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace tessary::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

void lower_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected("out of memory");
  // The parser wants a terminated string; an embedded NUL would end it early.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  const std::string owned(text);
  const CURLUcode code =
      curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(curl_url_strerror(code));

  Url out;
  out.scheme = part(url.get(), CURLUPART_SCHEME).value_or("");
  lower_ascii(out.scheme);
  out.host = part(url.get(), CURLUPART_HOST);
  if (out.host && out.host->empty()) out.host.reset();
  if (out.host) lower_ascii(*out.host);
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    std::uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec == std::errc() && end == port->data() + port->size()) out.port = value;
  }
  if (auto path = part(url.get(), CURLUPART_PATH); path && !path->empty()) {
    out.path = std::move(*path);
  } else {
    out.path.push_back('/');
  }
  out.query = part(url.get(), CURLUPART_QUERY);
  out.fragment = part(url.get(), CURLUPART_FRAGMENT);
  out.href = part(url.get(), CURLUPART_URL).value_or(owned);
  return out;
}

}  // namespace tessary::net
