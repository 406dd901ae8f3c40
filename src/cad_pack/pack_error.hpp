#pragma once

#include <string>
#include <utility>

namespace tessary::cad_pack {

// Why a viewer pack is not ready, as the front end is told.
struct PackError {
  enum class Kind { kOffline, kDiskFull, kCorrupt, kFailed };
  Kind kind = Kind::kFailed;
  std::string message;

  static PackError corrupt(std::string message) { return {Kind::kCorrupt, std::move(message)}; }
  friend bool operator==(const PackError&, const PackError&) = default;
};

}  // namespace tessary::cad_pack
