#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessary::config {

// One packed file: its Brotli stream is blob[offset, offset + compressed_size).
struct AssetEntry {
  std::string_view path;  // absolute, "/" separators, e.g. "/assets/main.js"
  std::uint64_t offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // uncompressed
};

// The script digests of one page's inline scripts, in document order.
struct PageScriptDigests {
  std::string_view path;
  std::span<const std::string_view> digests;
};

// A front end packed at build time. Digests are policy sources: 'sha256-<base64>'.
struct EmbeddedAssets {
  std::span<const AssetEntry> entries;  // sorted by path bytes
  std::span<const std::uint8_t> blob;
  std::span<const std::string_view> script_digests;  // one per ".js" file; apply to every page
  std::span<const PageScriptDigests> page_digests;   // sorted by path bytes
};

// The front end built into this program.
const EmbeddedAssets& embedded_assets();

}  // namespace tessary::config
