/*
 * Turns a plain sentence into JSON string text for command errors.
 */
#include "shell/command_result.hpp"

namespace tessary::shell {

std::string error_sentence(std::string_view sentence) {
  std::string out;
  json::write_string(out, sentence);
  return out;
}

}  // namespace tessary::shell
