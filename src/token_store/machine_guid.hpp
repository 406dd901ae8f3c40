#pragma once

#include <expected>
#include <string>

#include "platform/machine_id.hpp"
#include "token_store/token_store_error.hpp"

namespace tessary::token_store {

// The machine's identifier with leading and trailing Unicode white space removed; it may be
// empty. An identifier that cannot be read is unavailable with the system's text.
std::expected<std::string, TokenStoreError> machine_guid_read(
    const platform::MachineIdSource& source);

// The same from this machine's own source.
std::expected<std::string, TokenStoreError> machine_guid_read();

// The machine id source of this process.
const platform::MachineIdSource& process_machine_id_source();

}  // namespace tessary::token_store
