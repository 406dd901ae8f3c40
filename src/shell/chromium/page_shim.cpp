#include "shell/chromium/page_shim.hpp"

#include <algorithm>

#include "base/panic.hpp"

namespace tessary::shell::chromium {
namespace {

constexpr std::string_view kKeyMark = "@TESSARY_INVOKE_KEY@";

bool plain_key(std::string_view key) {
  return std::ranges::all_of(
      key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string page_shim(std::string_view invoke_key) {
  // The key is placed inside a string literal: anything but hex digits could end it.
  if (!plain_key(invoke_key)) panic("an invoke key holds more than hex digits");
  std::string script(page_shim_template());
  std::size_t at = script.find(kKeyMark);
  if (at == std::string::npos) panic("the page shim has no place for its key");
  script.replace(at, kKeyMark.size(), invoke_key);
  return script;
}

}  // namespace tessary::shell::chromium
