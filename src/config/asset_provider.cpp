/*
 * Answers page requests from a table of Brotli-compressed files. A request path is reduced to a
 * key, looked up with fallbacks, decompressed and given a MIME type, and HTML also gets its page
 * policy. The policies are all built in the constructor, so serving only reads shared state.
 */
#include "config/asset_provider.hpp"

#include <algorithm>
#include <utility>

#include <brotli/decode.h>

#include "config/content_security_policy.hpp"
#include "config/mime_type.hpp"

namespace tessary::config {
namespace {

constexpr std::string_view kIndexPath = "/index.html";

std::optional<std::string> decompress(const EmbeddedAssets& assets, const AssetEntry& entry) {
  const std::span<const std::uint8_t> blob = assets.blob;
  // Subtracting after the first test avoids both underflow and an overflowing sum. With a blob of
  // 100 bytes, offset 90 and size 20 fail because 20 > 10.
  if (entry.offset > blob.size() || entry.compressed_size > blob.size() - entry.offset) {
    return std::nullopt;
  }
  std::string bytes(entry.size, '\0');
  std::size_t decoded_size = bytes.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry.compressed_size, blob.data() + entry.offset, &decoded_size,
                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  // decoded_size went in as the buffer's capacity and comes back as the bytes written. Longer
  // output makes the decoder fail; shorter output is caught by the size comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

EmbeddedAssetProvider::EmbeddedAssetProvider(const EmbeddedAssets& assets, std::string_view policy)
    : assets_(assets), default_policy_(with_script_digests(policy, assets.script_digests, {})) {
  for (const PageScriptDigests& page : assets.page_digests) {
    page_policies_.emplace(std::string(page.path),
                           with_script_digests(policy, assets.script_digests, page.digests));
  }
}

const AssetEntry* EmbeddedAssetProvider::find(std::string_view path) const {
  // The binary search needs the entries sorted by path in byte order.
  const auto it = std::lower_bound(
      assets_.entries.begin(), assets_.entries.end(), path,
      [](const AssetEntry& entry, std::string_view key) { return entry.path < key; });
  if (it == assets_.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<shell::AssetResponse> EmbeddedAssetProvider::serve(std::string_view path) const {
  path = path.substr(0, path.find_first_of("?#"));
  std::string key;
  if (path == "index.html") {
    key = kIndexPath;
  } else {
    if (!path.starts_with('/')) key = "/";
    key += path;
  }

  // "/" matches none of "/", "/.html" and "//index.html", so the last fallback serves it.
  const AssetEntry* entry = find(key);
  if (entry == nullptr) entry = find(key + ".html");
  if (entry == nullptr) entry = find(key + "/index.html");
  if (entry == nullptr) entry = find(kIndexPath);
  if (entry == nullptr) return std::nullopt;

  std::optional<std::string> bytes = decompress(assets_, *entry);
  if (!bytes) return std::nullopt;

  shell::AssetResponse response;
  response.bytes = std::move(*bytes);
  response.mime_type = mime_type_for(entry->path);
  if (response.mime_type == kHtmlMimeType) {
    // Looked up by the entry's path, not the request's, so "/settings" gets the policy of
    // "/settings.html".
    response.content_security_policy = page_policy(entry->path);
  }
  return response;
}

std::string EmbeddedAssetProvider::page_policy(std::string_view path) const {
  const auto page = page_policies_.find(path);
  return page != page_policies_.end() ? page->second : default_policy_;
}

}  // namespace tessary::config
