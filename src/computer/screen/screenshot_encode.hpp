#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "computer/screen/picture.hpp"

namespace tessary::computer {

// The most base64 characters of a picture sent to an agent.
inline constexpr std::size_t kPictureBase64Limit = 3'500'000;
// The long edge of a whole-display picture starts at most here and never shrinks below the floor.
inline constexpr std::uint32_t kScreenEdgeMax = 1366;
inline constexpr std::uint32_t kScreenEdgeFloor = 800;

enum class ScreenshotEncodeError : std::uint8_t { kUnreadable, kUnencodable, kTooLarge };
// "unreadable", "unencodable", "too large".
std::string_view screenshot_encode_error_name(ScreenshotEncodeError error);

struct EncodedPicture {
  std::string base64;  // a PNG
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Encodes one try and measures it: the base64 text of the picture's PNG, or none when it cannot
// be encoded.
using PictureTryEncoder = std::function<std::optional<std::string>(const RgbaPicture&)>;

// The base64 of `picture` as a PNG.
std::optional<std::string> picture_png_base64(const RgbaPicture& picture);

// Blocking. Decodes a base64 capture and sends it back as a base64 PNG whose long edge is at
// most 1366 pixels, shrinking the edge by a fifth per try (never below 800) until the text has
// at most kPictureBase64Limit characters. Every try scales the decoded capture.
std::expected<EncodedPicture, ScreenshotEncodeError> screenshot_encode(std::string_view base64);
// The same with the encoder of each try given.
std::expected<EncodedPicture, ScreenshotEncodeError> screenshot_encode_with(
    std::string_view base64, const PictureTryEncoder& encode);

enum class ScreenshotCropError : std::uint8_t { kOutside, kUnreadable };
// "outside", "unreadable".
std::string_view screenshot_crop_error_name(ScreenshotCropError error);

// Blocking. The rectangle from (x0, y0) to (min(x1, w), min(y1, h)), exclusive, of a base64
// picture, as a base64 PNG; outside when x0 ≥ w or y0 ≥ h. The caller ensures x0 < x1, y0 < y1.
std::expected<std::string, ScreenshotCropError> screenshot_crop(std::string_view picture,
                                                                std::uint64_t x0, std::uint64_t y0,
                                                                std::uint64_t x1, std::uint64_t y1);

}  // namespace tessary::computer
