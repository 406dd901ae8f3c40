#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace tessary::pdf {

// A ZIP archive read from memory that borrows its bytes.
class ZipArchive {
 public:
  // Opens `bytes`; the error is "not a readable {label}: {reason}".
  static std::expected<ZipArchive, std::string> open(std::string_view bytes,
                                                     std::string_view label);

  // Every entry name in index order, or the reader's error text.
  std::expected<std::vector<std::string>, std::string> names() const;

  // At most `limit` bytes of the entry named exactly `name`: none when there is no such entry,
  // the error "could not read {name}: {reason}" when reading fails (or, with `check_utf8`, when
  // the bytes are not UTF-8).
  std::expected<std::optional<std::string>, std::string> read(std::string_view name,
                                                              std::size_t limit,
                                                              bool check_utf8 = true) const;

 private:
  struct Close {
    void operator()(zip* z) const;
  };
  explicit ZipArchive(zip* z) : zip_(z) {}
  std::unique_ptr<zip, Close> zip_;
};

}  // namespace tessary::pdf
