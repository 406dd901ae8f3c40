#pragma once

#include <string>

namespace tessary::lib {

// 16 bytes from the system's random generator as 32 lowercase hex characters, first byte
// first; the empty string when the generator fails.
std::string random_hex_token_16();

}  // namespace tessary::lib
