#pragma once

// Test-only: a viewer pack made from file contents, written to an install folder or served by
// the fake service under "/<name>/<digest>/<path>".

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/hash.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::cad_pack::testing {

struct PackFile {
  std::string path;
  std::shared_ptr<const std::string> bytes;
};

struct PackFixture {
  std::vector<PackFile> files;
  std::string manifest;
  std::string digest;
};

inline std::string digest_of(std::string_view bytes) {
  return crypto::sha256_hex(crypto::as_bytes(bytes));
}

// Bytes that do not repeat in any short period.
inline std::string pattern_bytes(std::size_t size, std::uint32_t seed = 0x12345678) {
  std::string data(size, '\0');
  for (char& c : data) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

// The pack of `files` (path, content) with its manifest in the object form.
inline PackFixture make_pack(const std::vector<std::pair<std::string, std::string>>& files) {
  PackFixture pack;
  pack.manifest = R"({"api":1,"files":[)";
  for (const auto& [path, bytes] : files) {
    if (!pack.files.empty()) pack.manifest += ',';
    pack.manifest += R"({"path":")" + path + R"(","size":)" + std::to_string(bytes.size()) +
                     R"(,"sha256":")" + digest_of(bytes) + "\"}";
    pack.files.push_back({path, std::make_shared<const std::string>(bytes)});
  }
  pack.manifest += "]}";
  pack.digest = digest_of(pack.manifest);
  return pack;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file and manifest.json, as an install leaves them.
inline void write_pack(const std::filesystem::path& folder, const PackFixture& pack) {
  for (const PackFile& file : pack.files) write_file(folder / file.path, *file.bytes);
  write_file(folder / "manifest.json", pack.manifest);
}

inline std::string pack_target(std::string_view name, const PackFixture& pack,
                               std::string_view path) {
  return "/" + std::string(name) + "/" + pack.digest + "/" + std::string(path);
}

// Routes for the manifest and every file (the whole bytes, without a copy per request).
inline void serve_pack(test::FakeService& service, std::string_view name, const PackFixture& pack) {
  auto route = [&](std::string_view path, std::shared_ptr<const std::string> bytes) {
    test::RangedBytes ranged;
    ranged.data = std::move(bytes);
    service.add_route(test::RouteMatch::exact("GET", pack_target(name, pack, path)),
                      std::move(ranged));
  };
  route("manifest.json", std::make_shared<const std::string>(pack.manifest));
  for (const PackFile& file : pack.files) route(file.path, file.bytes);
}

}  // namespace tessary::cad_pack::testing
