#include "config/deployment.hpp"

namespace tessary::config {

// The build defines TESSARY_CRASH_DSN for this file alone, so a new DSN rebuilds one object.
const std::string_view kCrashDsn = TESSARY_CRASH_DSN;

}  // namespace tessary::config
