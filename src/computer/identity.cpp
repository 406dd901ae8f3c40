#include "computer/identity.hpp"

namespace tessary::computer {

std::optional<std::string_view> strip_verbatim_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  if (rest.starts_with("UNC\\")) return std::nullopt;
  return rest;
}

}  // namespace tessary::computer
