#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::shell {

struct Header {
  std::string name{};
  std::string value{};
  friend bool operator==(const Header&, const Header&) = default;
};

// Request headers in the order they were sent.
using Headers = std::vector<Header>;

// The value of the first header called `name`; names compare ASCII case-insensitively.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

}  // namespace tessary::shell
