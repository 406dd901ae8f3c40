// libFuzzer target: the input is a viewer pack's manifest.json, pinned by its own digest (and
// once by another). A manifest that reads holds the program's version and only paths the safe
// check accepts; a refusal is the reader's own corrupt error. Every path the check accepts, the
// input itself read as one path included, stays inside the pack's folder: relative, no "." or
// ".." segment, no empty one, no backslash, drive colon or NUL, never manifest.json itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cad_pack/manifest.hpp"
#include "crypto/hash.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;

void check_confined(std::string_view path, std::string_view input) {
  if (!cad_pack::pack_path_is_safe(path)) return;
  if (path.empty() || path.front() == '/' || path == "manifest.json") {
    test::fuzz_fail("a safe path that is empty, absolute or the manifest", input);
  }
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
    test::fuzz_fail("a safe path with a backslash, colon or NUL", input);
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") {
      test::fuzz_fail("a safe path with an empty, '.' or '..' segment", input);
    }
    if (end == path.size()) break;
    at = end + 1;
  }
  const std::filesystem::path folder = "/packs/viewer";
  const std::filesystem::path joined = (folder / std::filesystem::path(path)).lexically_normal();
  const auto relative = joined.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == ".." || relative == "." ||
      relative.generic_string() != path) {
    test::fuzz_fail("a safe path leaves the pack's folder", input);
  }
}

void check_refusal(const cad_pack::PackError& error, std::string_view input) {
  if (error.kind != cad_pack::PackError::Kind::kCorrupt || !error.message.starts_with("manifest")) {
    test::fuzz_fail("a manifest refusal that is not the reader's own", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  return test::fuzz_run([&] {
    check_confined(input, input);
    const std::string pinned = crypto::sha256_hex(crypto::as_bytes(input));
    const auto manifest = cad_pack::pack_manifest_check(input, pinned, cad_pack::kPackApi);
    if (!manifest) {
      check_refusal(manifest.error(), input);
    } else {
      if (manifest->api != cad_pack::kPackApi) test::fuzz_fail("another version read", input);
      for (const cad_pack::ManifestFile& file : manifest->files) {
        if (!cad_pack::pack_path_is_safe(file.path)) test::fuzz_fail("an unsafe path read", input);
        check_confined(file.path, input);
      }
    }
    std::string other = pinned;
    other[0] = other[0] == '0' ? '1' : '0';
    const auto mispinned = cad_pack::pack_manifest_check(input, other, cad_pack::kPackApi);
    if (mispinned) test::fuzz_fail("a manifest of another digest read", input);
    check_refusal(mispinned.error(), input);
  });
}
