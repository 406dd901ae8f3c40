// Packs a front-end folder for embedding: every file Brotli-compressed into one blob, a C++ index
// table with the script digests of the page policy, and an assembler file that embeds the blob.
//
//   pack_frontend --input DIR --output PREFIX --function NS::NAME [--quality Q]
//
// writes PREFIX.bin, PREFIX.cpp (defines `const EmbeddedAssets& NS::NAME()`) and PREFIX.S.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace tessary::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexKey = "/index.html";

struct Options {
  fs::path input;
  std::string output;
  std::string function;
  int quality = 9;
};

struct PackedFile {
  std::string key;  // "/" + path relative to the input folder
  fs::path source;
  std::string bytes;
  std::string compressed;
};

void fail(std::string_view message) {
  std::fprintf(stderr, "pack_frontend: %.*s\n", static_cast<int>(message.size()), message.data());
}

std::optional<Options> parse_options(std::span<char*> args) {
  Options options;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string_view name = args[i];
    const std::string_view value = args[i + 1];
    if (name == "--input") {
      options.input = value;
    } else if (name == "--output") {
      options.output = value;
    } else if (name == "--function") {
      options.function = value;
    } else if (name == "--quality") {
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), options.quality);
      if (error != std::errc() || end != value.data() + value.size() ||
          options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY) {
        fail("--quality must be 0..11");
        return std::nullopt;
      }
    } else {
      fail("unknown option " + std::string(name));
      return std::nullopt;
    }
  }
  if (args.size() % 2 != 1 || options.input.empty() || options.output.empty() ||
      options.function.empty()) {
    fail("usage: pack_frontend --input DIR --output PREFIX --function NS::NAME [--quality Q]");
    return std::nullopt;
  }
  return options;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in || in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;  // changed
  return bytes;
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// Every regular file below `root`, sorted by key bytes.
std::optional<std::vector<PackedFile>> list_files(const fs::path& root) {
  std::vector<PackedFile> files;
  std::error_code error;
  fs::recursive_directory_iterator it(root, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    PackedFile file;
    file.key = "/" + it->path().lexically_relative(root).generic_string();
    file.source = it->path();
    files.push_back(std::move(file));
  }
  if (error) {
    fail("cannot list " + root.string() + ": " + error.message());
    return std::nullopt;
  }
  std::sort(files.begin(), files.end(),
            [](const PackedFile& a, const PackedFile& b) { return a.key < b.key; });
  return files;
}

// The smallest window that holds the whole file: a larger one gains nothing, and the encoder's
// match tables grow with the window (tens of MiB per call at lgwin 22), which would dominate the
// time on a front end of many small files.
int window_bits_for(std::size_t size) {
  int bits = BROTLI_MIN_WINDOW_BITS;
  while (bits < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << bits) - 16 < size) ++bits;
  return bits;
}

bool compress(PackedFile& file, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(file.bytes.size());
  if (size == 0) size = file.bytes.size() + 1024;  // beyond the library's estimate
  file.compressed.resize(size);
  const bool ok = BrotliEncoderCompress(
      quality, window_bits_for(file.bytes.size()), BROTLI_MODE_GENERIC, file.bytes.size(),
      reinterpret_cast<const std::uint8_t*>(file.bytes.data()), &size,
      reinterpret_cast<std::uint8_t*>(file.compressed.data()));
  file.compressed.resize(ok ? size : 0);
  return ok;
}

// Reads and compresses every file, spread over the machine's cores.
bool load_and_compress(std::vector<PackedFile>& files, int quality) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
        std::optional<std::string> bytes = read_file(files[i].source);
        if (!bytes) {
          fail("cannot read " + files[i].source.string());
          failed = true;
          return;
        }
        files[i].bytes = std::move(*bytes);
        if (!compress(files[i], quality)) {
          fail("cannot compress " + files[i].source.string());
          failed = true;
        }
      }
    } catch (const std::exception& e) {
      fail(e.what());
      failed = true;
    }
  };
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < std::min(workers, files.size()); ++i) threads.emplace_back(work);
  work();
  threads.clear();
  return !failed;
}

// 'sha256-<base64>' of `bytes`, a policy source.
std::string script_digest(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_size = 0;
  EVP_Digest(bytes.data(), bytes.size(), hash, &hash_size, EVP_sha256(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int encoded_size = EVP_EncodeBlock(encoded, hash, static_cast<int>(hash_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), encoded_size) + "'";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (starts_with_ci(text, at, needle)) return at;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The text of every script element without a src attribute, in document order. Comments are
// skipped; a script's text runs to the next "</script" whatever it holds.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos).starts_with("<!--")) {
      const std::size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    std::size_t i = pos + 7;
    if (!starts_with_ci(html, pos, "<script") ||
        (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '/')) {
      ++pos;
      continue;
    }
    bool has_src = false;
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      const std::size_t name_start = i;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
             html[i] != '/') {
        ++i;
      }
      if (i - name_start == 3 && starts_with_ci(html, name_start, "src")) has_src = true;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i >= html.size() || html[i] != '=') continue;
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const std::size_t close = html.find(html[i], i + 1);
        i = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
    if (i >= html.size()) break;
    const std::size_t body = i + 1;
    std::size_t end = find_ci(html, body, "</script");
    if (end == std::string_view::npos) end = html.size();
    if (!has_src) scripts.push_back(html.substr(body, end - body));
    pos = end;
  }
  return scripts;
}

// A C++ string literal of `text`; everything outside printable ASCII as octal escapes.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f && c != '?') {
      out += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    }
  }
  return out + "\"";
}

std::string string_array(std::string_view name, const std::vector<std::string>& values) {
  if (values.empty())
    return "constexpr std::span<const std::string_view> " + std::string(name) + ";\n";
  std::string out = "constexpr std::string_view " + std::string(name) + "[] = {\n";
  for (const std::string& value : values) out += "    " + cpp_literal(value) + ",\n";
  return out + "};\n";
}

std::string generate_source(const std::vector<PackedFile>& files, std::string_view function,
                            std::string_view symbol, const std::vector<std::string>& global,
                            const std::vector<std::string>& index_page) {
  const std::size_t split = function.rfind("::");
  const std::string_view ns = split == std::string_view::npos ? "" : function.substr(0, split);
  const std::string_view name =
      split == std::string_view::npos ? function : function.substr(split + 2);

  std::string out =
      "// Generated by pack_frontend; do not edit.\n"
      "// clang-format off\n"
      "#include <cstdint>\n"
      "#include <span>\n"
      "#include <string_view>\n\n"
      "#include \"config/embedded_assets.hpp\"\n\n";
  out += "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " +
         std::string(symbol) + "[];\n\n";
  out +=
      "namespace {\n\nusing tessary::config::AssetEntry;\nusing "
      "tessary::config::PageScriptDigests;\n\n";

  std::uint64_t offset = 0;
  if (files.empty()) {
    out += "constexpr std::span<const AssetEntry> kEntries;\n";
  } else {
    out += "constexpr AssetEntry kEntries[] = {\n";
    for (const PackedFile& file : files) {
      out += "    {" + cpp_literal(file.key) + ", " + std::to_string(offset) + "u, " +
             std::to_string(file.compressed.size()) + "u, " + std::to_string(file.bytes.size()) +
             "u},\n";
      offset += file.compressed.size();
    }
    out += "};\n";
  }
  out += "constexpr std::size_t kBlobSize = " + std::to_string(offset) + "u;\n\n";
  out += string_array("kScriptDigests", global);
  if (index_page.empty()) {
    out += "constexpr std::span<const PageScriptDigests> kPageDigests;\n";
  } else {
    out += string_array("kIndexDigests", index_page);
    out += "constexpr PageScriptDigests kPageDigests[] = {{" + cpp_literal(kIndexKey) +
           ", kIndexDigests}};\n";
  }
  out += "\n}  // namespace\n\n";
  if (!ns.empty()) out += "namespace " + std::string(ns) + " {\n\n";
  out += "const tessary::config::EmbeddedAssets& " + std::string(name) + "() {\n";
  out += "  static constexpr tessary::config::EmbeddedAssets kAssets{\n";
  out += "      kEntries, std::span<const std::uint8_t>(" + std::string(symbol) +
         ", kBlobSize), kScriptDigests, kPageDigests};\n";
  out += "  return kAssets;\n}\n";
  if (!ns.empty()) out += "\n}  // namespace " + std::string(ns) + "\n";
  return out;
}

std::string generate_assembly(std::string_view symbol, const fs::path& blob) {
  std::string path;
  for (const char c : fs::absolute(blob).string()) {
    if (c == '"' || c == '\\') path += '\\';
    path += c;
  }
  const std::string sym(symbol);
  return "/* Generated by pack_frontend; do not edit. */\n"
         "\t.section .rodata." +
         sym +
         ",\"a\"\n"
         "\t.balign 16\n"
         "\t.globl " +
         sym +
         "\n"
         "\t.hidden " +
         sym +
         "\n"
         "\t.type " +
         sym + ", %object\n" + sym +
         ":\n"
         "\t.incbin \"" +
         path +
         "\"\n"
         "\t.size " +
         sym + ", . - " + sym +
         "\n"
         "\t.section .note.GNU-stack,\"\",%progbits\n";
}

int run(std::span<char*> args) {
  const std::optional<Options> options = parse_options(args);
  if (!options) return 2;

  std::optional<std::vector<PackedFile>> files = list_files(options->input);
  if (!files || !load_and_compress(*files, options->quality)) return 1;

  std::vector<std::string> global;
  std::vector<std::string> index_page;
  std::string blob;
  for (const PackedFile& file : *files) {
    if (file.key.ends_with(".js")) global.push_back(script_digest(file.bytes));
    if (file.key == kIndexKey) {
      for (std::string_view script : inline_scripts(file.bytes)) {
        index_page.push_back(script_digest(script));
      }
    }
    blob += file.compressed;
  }

  // "ns::name" -> "ns_name_blob": one '_' per run of other characters.
  std::string symbol;
  for (const char c : options->function) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (word) {
      symbol += c;
    } else if (!symbol.empty() && !symbol.ends_with('_')) {
      symbol += '_';
    }
  }
  if (!symbol.ends_with('_')) symbol += '_';
  symbol += "blob";

  const fs::path blob_path = options->output + ".bin";
  if (!write_file(blob_path, blob) ||
      !write_file(options->output + ".cpp",
                  generate_source(*files, options->function, symbol, global, index_page)) ||
      !write_file(options->output + ".S", generate_assembly(symbol, blob_path))) {
    fail("cannot write " + options->output + ".{bin,cpp,S}");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tessary::tools

int main(int argc, char** argv) {
  try {
    return tessary::tools::run(std::span<char*>(argv, static_cast<std::size_t>(argc)));
  } catch (const std::exception& e) {
    tessary::tools::fail(e.what());
    return 1;
  }
}
