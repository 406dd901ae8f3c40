#pragma once

// Test helpers: the Node peer (tests/peers/node/pq_peer.mjs) and the shared vector files.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/bytes.hpp"
#include "support/source_paths.hpp"
#include "support/subprocess.hpp"

namespace tessary::crypto::testing {

// Sends every request (each an object with "op") in one run of the peer and returns the replies
// in order; fails the test when the peer does not answer each one.
inline std::vector<nlohmann::json> run_peer(const std::vector<nlohmann::json>& requests) {
  std::string input;
  for (const auto& request : requests) input += request.dump() + "\n";
  const auto result = test::run_process(
      "/usr/bin/env", {"env", "node", std::string(TESSARY_NODE_PEERS) + "/pq_peer.mjs"}, input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<nlohmann::json> replies;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(nlohmann::json::parse(line));
  EXPECT_EQ(replies.size(), requests.size()) << result.err;
  replies.resize(requests.size());
  return replies;
}

inline std::vector<std::uint8_t> unhex(const nlohmann::json& text) {
  return hex_decode(text.get<std::string>()).value();
}

template <class Container>
std::string hex_of(const Container& bytes) {
  return hex_encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string vector_path(std::string_view name) {
  return test::vectors_dir() + "/" + std::string(name);
}

// Deterministic test bytes: a simple generator so failures replay.
class TestBytes {
 public:
  explicit TestBytes(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::vector<std::uint8_t> next(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      b = static_cast<std::uint8_t>(state_ >> 24);
    }
    return out;
  }

 private:
  std::uint64_t state_;
};

}  // namespace tessary::crypto::testing
