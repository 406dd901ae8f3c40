#pragma once

// State the headless backend shares with its pages. Internal to the headless backend.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace tessary::shell::headless {

class HeadlessPage;

namespace detail {

struct Shared {
  std::mutex mutex;  // guards everything below; never held while calling the host or a page
  std::weak_ptr<BackendHost> host;
  std::vector<InitScript> scripts;
  std::vector<std::string> schemes;
  std::map<std::string, std::shared_ptr<HeadlessPage>, std::less<>> pages;
  std::string focused;  // label of the focused window, empty for none
};

}  // namespace detail
}  // namespace tessary::shell::headless
