#pragma once

#include <string>

namespace tessary::masking {

// Detection could not finish: a search hit the engine's limits, or the text is not UTF-8. The
// caller refuses the text rather than treat it as free of personal data.
struct DetectError {
  std::string pattern;  // id of the pattern whose search failed; empty for an unreadable text
  std::string message;

  // "pattern {id}: {message}", or the message alone.
  std::string to_string() const;
};

}  // namespace tessary::masking
