#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessary::shell {

using Bytes = std::vector<std::uint8_t>;

// The body of an IPC call or channel message: a JSON text kept exactly as written, or raw bytes.
struct Payload {
  enum class Kind { kJson, kBytes };

  static Payload json(std::string text) { return {Kind::kJson, std::move(text), {}}; }
  static Payload bytes(Bytes data) { return {Kind::kBytes, {}, std::move(data)}; }

  bool is_json() const { return kind == Kind::kJson; }
  friend bool operator==(const Payload&, const Payload&) = default;

  Kind kind = Kind::kJson;
  std::string json_text{};  // when kind is kJson
  Bytes data{};             // when kind is kBytes
};

}  // namespace tessary::shell
