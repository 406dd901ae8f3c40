#pragma once

#include "crypto/random.hpp"

namespace tessary::lib {

using crypto::random_hex_token_16;

}  // namespace tessary::lib
