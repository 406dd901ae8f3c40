#pragma once

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/json/reader.hpp"
#include "support/subprocess.hpp"

namespace tessary {

// The reply line of call `id` once ipc-shell has written it (its "id" taken out), or none
// after `limit`.
inline std::optional<json::Value> reply_of(
    const test::RunningProcess& process, int id,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    std::istringstream lines(process.output_so_far());
    for (std::string line; std::getline(lines, line);) {
      auto value = json::parse(line);
      if (value && value->contains("id") && (*value)["id"] == id) {
        value->erase("id");
        return std::move(*value);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace tessary
