/*
 * Reads the machine identifier from a source and trims it; the overload without arguments does so
 * with the one source of the process, and a read error is passed on as unavailable.
 */
#include "token_store/machine_guid.hpp"

#include <string_view>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::token_store {
std::expected<std::string, TokenStoreError> machine_guid_read(
    const platform::MachineIdSource& source) {
  auto raw = source.read();
  if (!raw) return std::unexpected(TokenStoreError::unavailable(std::move(raw.error())));
  // The text is decoded to find the white space; stray bytes count as U+FFFD.
  if (!text::utf8_validate(*raw))
    return std::string(text::trim_white_space(text::utf8_lossy(*raw)));
  return std::string(text::trim_white_space(*raw));
}

const platform::MachineIdSource& process_machine_id_source() {
  // Made on first use and never deleted, so the reference stays good even while static objects are
  // destroyed at exit.
  static const platform::LinuxMachineIdSource* source = new platform::LinuxMachineIdSource();
  return *source;
}

std::expected<std::string, TokenStoreError> machine_guid_read() {
  return machine_guid_read(process_machine_id_source());
}

}  // namespace tessary::token_store
