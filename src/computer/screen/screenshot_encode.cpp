/*
 * Turns a base64 PNG or JPEG into a base64 PNG, either scaled down until its text fits a size
 * limit or cut to a rectangle. Both paths decode to RGBA first, so the input format is not kept.
 * The scaling path is a loop of tries that hands each candidate to an encoder passed in as a
 * function, which lets a caller replace the real PNG encoder. No state is kept between calls;
 * failures come back as enum values that the name functions turn into text.
 */
#include "computer/screen/screenshot_encode.hpp"

#include <algorithm>
#include <cmath>

#include "base/text/base64.hpp"

namespace tessary::computer {
namespace {

std::optional<RgbaPicture> base64_picture_decode(std::string_view base64) {
  auto bytes = text::base64_decode(base64);
  if (!bytes) return std::nullopt;
  return picture_decode(*bytes);
}

// round(s × side) with halves away from zero, at least 1, at most `edge`.
std::uint32_t scaled_side(double s, std::uint32_t side, std::uint32_t edge) {
  double v = std::round(s * static_cast<double>(side));
  // A 3000 × 1 picture at edge 1366 gives 0.455, which rounds to 0; picture_resize needs at least
  // 1.
  v = std::max(v, 1.0);
  return static_cast<std::uint32_t>(std::min(v, static_cast<double>(edge)));
}

}  // namespace

std::string_view screenshot_encode_error_name(ScreenshotEncodeError error) {
  switch (error) {
    case ScreenshotEncodeError::kUnreadable:
      return "unreadable";
    case ScreenshotEncodeError::kUnencodable:
      return "unencodable";
    case ScreenshotEncodeError::kTooLarge:
      return "too large";
  }
  return "unreadable";
}

std::string_view screenshot_crop_error_name(ScreenshotCropError error) {
  return error == ScreenshotCropError::kOutside ? "outside" : "unreadable";
}

std::optional<std::string> picture_png_base64(const RgbaPicture& picture) {
  auto png = picture_png_encode(picture);
  if (!png) return std::nullopt;
  return text::base64_encode(*png);
}

std::expected<EncodedPicture, ScreenshotEncodeError> screenshot_encode(std::string_view base64) {
  return screenshot_encode_with(base64, picture_png_base64);
}

std::expected<EncodedPicture, ScreenshotEncodeError> screenshot_encode_with(
    std::string_view base64, const PictureTryEncoder& encode) {
  auto capture = base64_picture_decode(base64);
  if (!capture) return std::unexpected(ScreenshotEncodeError::kUnreadable);
  const std::uint32_t w = capture->width;
  const std::uint32_t h = capture->height;
  const std::uint32_t m = std::max(w, h);
  // A picture smaller than the maximum starts at its own long edge, so it is never enlarged.
  std::uint32_t edge = std::min(m, kScreenEdgeMax);
  while (true) {
    std::uint32_t width = w;
    std::uint32_t height = h;
    if (edge < m) {
      double s = static_cast<double>(edge) / static_cast<double>(m);
      width = scaled_side(s, w, edge);
      height = scaled_side(s, h, edge);
    }
    std::optional<std::string> text;
    // At full size the capture is encoded as it is, with no resized copy.
    if (width == w && height == h) {
      text = encode(*capture);
    } else {
      text = encode(picture_resize(*capture, width, height));
    }
    if (!text) return std::unexpected(ScreenshotEncodeError::kUnencodable);
    if (text->size() <= kPictureBase64Limit) {
      return EncodedPicture{std::move(*text), width, height};
    }
    // An edge at or under the floor has had its last try. A 600-pixel picture therefore gets one
    // try, as the next line would lift its edge to 800.
    if (edge < kScreenEdgeFloor + 1) return std::unexpected(ScreenshotEncodeError::kTooLarge);
    // Integer division rounds down: 1366, 1092, 873, then 698 is lifted to 800.
    edge = std::max(edge * 4 / 5, kScreenEdgeFloor);
  }
}

std::expected<std::string, ScreenshotCropError> screenshot_crop(std::string_view picture,
                                                                std::uint64_t x0, std::uint64_t y0,
                                                                std::uint64_t x1,
                                                                std::uint64_t y1) {
  auto image = base64_picture_decode(picture);
  if (!image) return std::unexpected(ScreenshotCropError::kUnreadable);
  // Compared in 64 bits, before the narrowing casts below could wrap a huge coordinate into range.
  if (x0 >= image->width || y0 >= image->height) {
    return std::unexpected(ScreenshotCropError::kOutside);
  }
  std::uint64_t right = std::min<std::uint64_t>(x1, image->width);
  std::uint64_t bottom = std::min<std::uint64_t>(y1, image->height);
  // Reached with a start inside the picture, so this catches an empty or reversed rectangle.
  if (right <= x0 || bottom <= y0) return std::unexpected(ScreenshotCropError::kOutside);
  RgbaPicture cut =
      picture_cut(*image, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                  static_cast<std::uint32_t>(right), static_cast<std::uint32_t>(bottom));
  auto text = picture_png_base64(cut);
  // A failed PNG encoding shares the value of a failed decoding.
  if (!text) return std::unexpected(ScreenshotCropError::kUnreadable);
  return std::move(*text);
}

}  // namespace tessary::computer
