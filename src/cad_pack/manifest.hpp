#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/record.hpp"
#include "cad_pack/pack_error.hpp"

// A viewer pack's manifest.json: the list of its files with their sizes and SHA-256 digests. The
// digest of manifest.json itself is pinned in the program, so it vouches for every byte of the
// pack.
namespace tessary::cad_pack {

inline constexpr std::uint32_t kPackApi = 1;
inline constexpr std::size_t kMaxManifestBytes = 1'048'576;

struct ManifestFile {
  std::string path;  // relative, '/' between levels, a safe path
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex characters, compared as text
};

struct Manifest {
  std::uint32_t api = 0;
  std::vector<ManifestFile> files;
};

struct PackedFile {
  std::uint64_t size = 0;
  std::string sha256;
};

// An install folder that matched its pinned manifest. Never changes once made.
struct ReadyPack {
  std::string digest;
  std::filesystem::path folder;
  std::unordered_map<std::string, PackedFile> files;  // by exact path
};

// The first `limit` bytes of the file (all of it when shorter), or the system's text for the
// error.
std::expected<std::string, std::string> read_at_most(const std::filesystem::path& path,
                                                     std::size_t limit);

// Whether a manifest path may name a pack file: not "manifest.json" itself, non-empty segments
// between single '/', none "." or "..", only ASCII letters, digits, '.', '_' and '-'.
bool pack_path_is_safe(std::string_view path);

// The manifest of `bytes` once they hash to `pinned`, read as a Manifest of version `api` whose
// every path is safe; a corrupt PackError otherwise.
std::expected<Manifest, PackError> pack_manifest_check(std::string_view bytes,
                                                       std::string_view pinned, std::uint32_t api);

// Checks the install folder against its pinned manifest: manifest.json (at most 1 MiB), then
// every listed file whole, in order, by size and digest. Reads only; blocks.
std::expected<ReadyPack, PackError> pack_verify(const std::filesystem::path& folder,
                                                std::string_view pinned, std::uint32_t api);

}  // namespace tessary::cad_pack

template <>
struct tessary::json::RecordTraits<tessary::cad_pack::ManifestFile> {
  using T = tessary::cad_pack::ManifestFile;
  static constexpr std::string_view kName = "ManifestFile";
  static constexpr auto kFields = std::make_tuple(field("path", &T::path), field("size", &T::size),
                                                  field("sha256", &T::sha256));
};

template <>
struct tessary::json::RecordTraits<tessary::cad_pack::Manifest> {
  using T = tessary::cad_pack::Manifest;
  static constexpr std::string_view kName = "Manifest";
  static constexpr auto kFields = std::make_tuple(field("api", &T::api), field("files", &T::files));
};
