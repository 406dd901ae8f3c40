#pragma once

#include "base/text/unicode.hpp"

namespace tessary::sse {

// White_Space lives in base/text; these names stay for the stream code that still says sse::.
using text::is_white_space;
using text::trim_white_space;

}  // namespace tessary::sse
