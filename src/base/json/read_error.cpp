/*
 * Turns a read failure into one line of text, with line and column only where known.
 */
#include "base/json/read_error.hpp"

namespace tessary::json {

std::string ReadError::to_string() const {
  if (!position) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(position->line);
  out += " column ";
  out += std::to_string(position->column);
  return out;
}

}  // namespace tessary::json
