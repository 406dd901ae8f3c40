#include "token_store/machine_guid.hpp"

#include <string_view>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::token_store {
namespace {

std::string trim_white_space(std::string_view text) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  std::size_t end = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (!text::is_white_space(text::utf8_decode_at(text, pos))) {
      if (start == std::string_view::npos) start = at;
      end = pos;
    }
  }
  if (start == std::string_view::npos) return {};
  return std::string(text.substr(start, end - start));
}

}  // namespace

std::expected<std::string, TokenStoreError> machine_guid_read(
    const platform::MachineIdSource& source) {
  auto raw = source.read();
  if (!raw) return std::unexpected(TokenStoreError::unavailable(std::move(raw.error())));
  // The text is decoded to find the white space; stray bytes count as U+FFFD.
  if (!text::utf8_validate(*raw)) return trim_white_space(text::utf8_lossy(*raw));
  return trim_white_space(*raw);
}

const platform::MachineIdSource& process_machine_id_source() {
  static const platform::LinuxMachineIdSource* source = new platform::LinuxMachineIdSource();
  return *source;
}

std::expected<std::string, TokenStoreError> machine_guid_read() {
  return machine_guid_read(process_machine_id_source());
}

}  // namespace tessary::token_store
