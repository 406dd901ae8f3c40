#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/mutex.hpp"

namespace tessary::uploads {

// The folders each person picked for document sets, in memory: person key -> root paths.
// Sign-out may empty it; the stored files that back it are not this state's concern.
struct SetUploadRoots {
  async::AsyncMutex mutex;
  std::unordered_map<std::string, std::vector<std::string>> roots;  // under `mutex`
};

}  // namespace tessary::uploads
