/*
 * Builds ZIP bytes for tests by letting libzip write a temporary file, then reading that file back
 * and removing it.
 */
#pragma once

#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessary::pdf::test {

// A ZIP archive's bytes holding `entries` (name, content) in that order, stored uncompressed.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  char path[] = "/tmp/tessary-zip-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  int error = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  // The sources only borrow the contents; libzip reads them and writes the file here, so this must
  // come before the read below.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  ::unlink(path);
  return buffer.str();
}

}  // namespace tessary::pdf::test
