/*
 * Compares bytes without decoding: multi-byte UTF-8 sequences contain no ASCII byte.
 */
#include "base/text/digits.hpp"

namespace tessary::text {

void collect_ascii_digits(std::string_view text, std::string& into) {
  for (const char ch : text) {
    if (ch >= '0' && ch <= '9') into.push_back(ch);
  }
}

}  // namespace tessary::text
