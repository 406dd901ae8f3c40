#include "support/fake_service/request_record.hpp"

#include <algorithm>
#include <cctype>

namespace tessary::test {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string RequestRecord::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> RequestRecord::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::size_t RequestRecord::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const Header& h) { return same_name(h.name, name); }));
}

}  // namespace tessary::test
