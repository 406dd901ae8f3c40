/*
 * Reads ZIP entries through libzip from bytes already in memory. open wraps the caller's buffer in
 * a libzip source and hands that source to a read-only archive handle, which the object owns and
 * its deleter discards. The buffer is borrowed, so it must stay alive and unchanged as long as the
 * archive. Failures come back as text in the unexpected value.
 */
#include "pdf/zip_archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include "base/text/utf8.hpp"

namespace tessary::pdf {

void ZipArchive::Close::operator()(zip* z) const { zip_discard(z); }

std::expected<ZipArchive, std::string> ZipArchive::open(std::string_view bytes,
                                                        std::string_view label) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which still belongs to the caller.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(fmt::format("not a readable {}: {}", label, reason));
  }
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (z == nullptr) {
    // A failed open leaves the source with the caller, while a successful one passes it to the
    // archive, so it is freed only on this path.
    zip_source_free(source);
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(fmt::format("not a readable {}: {}", label, reason));
  }
  zip_error_fini(&error);
  return ZipArchive(z);
}

std::expected<std::vector<std::string>, std::string> ZipArchive::names() const {
  const zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
  std::vector<std::string> out;
  out.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) return std::unexpected(std::string(zip_strerror(zip_.get())));
    out.emplace_back(name);
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> ZipArchive::read(std::string_view name,
                                                                        std::size_t limit,
                                                                        bool check_utf8) const {
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(zip_.get(), key.c_str(), 0);
  if (index < 0) return std::optional<std::string>();
  zip_file_t* file = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) {
    return std::unexpected(fmt::format("could not read {}: {}", name, zip_strerror(zip_.get())));
  }
  std::string data;
  char buffer[65536];
  // Each pass asks for no more than what is left of the limit: with 100000, at most 65536 bytes
  // first and 34464 after a full first read. A limit of 0 gives an empty string.
  while (data.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - data.size());
    const zip_int64_t got = zip_fread(file, buffer, want);
    if (got < 0) {
      std::string reason = zip_error_strerror(zip_file_get_error(file));
      zip_fclose(file);
      return std::unexpected(fmt::format("could not read {}: {}", name, reason));
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  zip_fclose(file);
  if (check_utf8 && !text::utf8_validate(data)) {
    return std::unexpected(
        fmt::format("could not read {}: stream did not contain valid UTF-8", name));
  }
  return std::optional<std::string>(std::move(data));
}

}  // namespace tessary::pdf
