#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessary::computer {

// An 8-bit RGBA picture, rows top to bottom without padding.
struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  friend bool operator==(const RgbaPicture&, const RgbaPicture&) = default;
};

// The most bytes a decoded picture (width × height × 4) may take.
inline constexpr std::uint64_t kPictureMemoryLimit = 512ull * 1024 * 1024;

// Decodes a PNG or a JPEG, told apart by their first bytes, to 8-bit RGBA: palettes, tRNS,
// grey, 16-bit samples and CMYK are converted. The size is checked against `memory_limit` from
// the header, before any row is read. None for any other input or a damaged picture.
std::optional<RgbaPicture> picture_decode(std::span<const std::uint8_t> bytes,
                                          std::uint64_t memory_limit = kPictureMemoryLimit);

// The picture scaled to width × height (each at least 1) with a separable Catmull-Rom filter,
// widened by the scale when shrinking; colours are filtered premultiplied by their alpha. A
// picture of the same size comes back unchanged.
RgbaPicture picture_resize(const RgbaPicture& picture, std::uint32_t width, std::uint32_t height);

// The rectangle [x0, x1) × [y0, y1) of the picture; the caller keeps it inside.
RgbaPicture picture_cut(const RgbaPicture& picture, std::uint32_t x0, std::uint32_t y0,
                        std::uint32_t x1, std::uint32_t y1);

// The PNG file (8-bit RGBA, one fixed zlib level) of a picture; none when encoding fails.
std::optional<std::string> picture_png_encode(const RgbaPicture& picture);

}  // namespace tessary::computer
