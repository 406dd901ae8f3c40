/*
 * Joins causes into one string, writing the separator before the first one too.
 */
#include "chat/stream/error_chain.hpp"

namespace tessary::chat {

std::string error_chain_format(std::span<const std::string> causes) {
  std::string out;
  for (const std::string& cause : causes) {
    out.append(" <- ");
    out.append(cause);
  }
  return out;
}

}  // namespace tessary::chat
