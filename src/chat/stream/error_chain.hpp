#pragma once

#include <span>
#include <string>

namespace tessary::chat {

// " <- A <- B" for the causes A, B (display texts, outermost first) of an interrupted stream's
// error; empty without causes. The caller appends it to the error's own text.
std::string error_chain_format(std::span<const std::string> causes);

}  // namespace tessary::chat
