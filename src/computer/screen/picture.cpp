/*
 * Decodes PNG and JPEG bytes into RGBA pictures of four bytes a pixel, resizes and cuts such
 * pictures, and encodes them as PNG. picture_decode picks the decoder from the leading bytes, and
 * both decoders check the size in the header against the caller's limit before they allocate
 * pixels. Errors inside libpng and libjpeg come back by longjmp to a setjmp in the *_into
 * functions, while their callers own the buffers and library objects and release them on both
 * paths. Resizing runs one pass per axis, on colours multiplied by alpha when the picture is not
 * fully opaque.
 */
#include "computer/screen/picture.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace tessary::computer {
namespace {

constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The zlib level of every PNG this program writes.
constexpr int kPngZlibLevel = 6;

// Each side is held to 32 bits first, so the 64-bit product cannot wrap. Dividing the limit by 4
// instead of multiplying the pixel count avoids a second overflow: a limit of 64 bytes allows 16
// pixels.
bool fits_limit(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
  return width > 0 && height > 0 && width <= 0xFFFFFFFFull && height <= 0xFFFFFFFFull &&
         width * height <= limit / 4;
}

// --- PNG ---------------------------------------------------------------------------------

struct PngSource {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

// libpng's error handler must not return to libpng, so this jumps to the setjmp of the running
// *_into function, which then returns false.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // `pos` never passes `size`, so the subtraction cannot wrap; adding `count` to `pos` could.
  if (source->size - source->pos < count) png_error(png, "truncated");
  std::memcpy(out, source->data + source->pos, count);
  source->pos += count;
}

// Fills `out`; false on any fault. Keeps no object with a destructor of its own between the
// jump point and libpng's calls: `rows` and `out` belong to the caller.
bool png_decode_into(png_structp png, png_infop info, std::uint64_t limit, RgbaPicture& out,
                     std::vector<png_bytep>& rows) {
  // A jump from png_fail lands here with a non-zero value. No local is read after it, since one
  // changed after setjmp could hold an indeterminate value.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colour = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
  if (!fits_limit(width, height, limit)) return false;
  // These steps bring every PNG colour type to 8-bit RGBA: 16-bit samples are cut to 8, palettes
  // and small grey depths are expanded, a tRNS chunk becomes alpha, and grey becomes RGB. A 1-bit
  // grey image without tRNS, for example, goes to 8-bit grey, then RGB, then gains the filler
  // byte.
  if (depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  // The filler gives alpha 255 to images with neither an alpha channel nor a tRNS chunk; with
  // tRNS, alpha has already been made above.
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  // The transformations take effect in `info` only with this call, so it must follow them and come
  // before the row size is read.
  png_read_update_info(png, info);
  // The row pointers below are spaced at four bytes a pixel, so any other row size would make
  // libpng write across rows.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 4) return false;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    rows[y] = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
  }
  png_read_image(png, rows.data());
  // This reads the chunks after the pixels, so a file that ends before its end chunk is refused
  // even when all rows were read.
  png_read_end(png, nullptr);
  return true;
}

std::optional<RgbaPicture> png_decode(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  PngSource source{bytes.data(), bytes.size(), 0};
  png_set_read_fn(png, &source, png_read_bytes);
  RgbaPicture out;
  std::vector<png_bytep> rows;
  // `out` and `rows` live in this frame, so a longjmp skips no destructor and the read struct is
  // freed on success and failure alike.
  bool ok = png_decode_into(png, info, limit, out, rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

void png_write_bytes(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), count);
}
void png_flush_none(png_structp) {}

bool png_encode_into(png_structp png, png_infop info, const RgbaPicture& picture,
                     std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kPngZlibLevel);
  png_write_info(png, info);
  rows.resize(picture.height);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    // libpng's row type is not const, but writing only reads the pixels.
    rows[y] = const_cast<png_bytep>(picture.pixels.data() +
                                    static_cast<std::size_t>(y) * picture.width * 4);
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

// --- JPEG --------------------------------------------------------------------------------

struct JpegErrors {
  // It has to stay the first member: jpeg_fail casts the library's pointer to it back to
  // JpegErrors.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// The library's default handler ends the process; this one returns control to jpeg_decode_into.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  std::longjmp(errors->jump, 1);
}
// Warnings are dropped, so damage that libjpeg can recover from does not fail the decode.
void jpeg_quiet(j_common_ptr, int) {}

std::uint8_t muldiv255(unsigned a, unsigned b) {
  // Divides by 255 with rounding, using shifts alone. For 200 and 100, t is 20128, t >> 8 is 78,
  // and 20206 >> 8 gives 78, where 20000 / 255 is 78.4.
  unsigned t = a * b + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

bool jpeg_decode_into(jpeg_decompress_struct& info, JpegErrors& errors,
                      std::span<const std::uint8_t> bytes, std::uint64_t limit, RgbaPicture& out,
                      std::vector<std::uint8_t>& row) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
  if (!fits_limit(info.image_width, info.image_height, limit)) return false;
  info.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(limit, 0x7FFFFFFF));
  bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // Must be set after the header is read, which fills in the defaults, and before decompression
  // starts. libjpeg does not convert CMYK or YCCK to RGB, so those come out as CMYK and are
  // converted below.
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  if (info.output_components != 4) return false;
  out.width = info.output_width;
  out.height = info.output_height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  // Adobe writes CMYK inverted; without its marker the samples are plain ink amounts.
  bool inverted = info.saw_Adobe_marker;
  row.resize(static_cast<std::size_t>(out.width) * 4);
  while (info.output_scanline < info.output_height) {
    // Computed before the read, because jpeg_read_scanlines advances output_scanline.
    std::uint8_t* dest =
        out.pixels.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 4;
    JSAMPROW rows[1] = {cmyk ? row.data() : dest};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) return false;
    if (!cmyk) continue;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint8_t* ink = row.data() + static_cast<std::size_t>(x) * 4;
      // Both forms are turned into "255 means no ink", so colour times black over 255 gives the
      // RGB value. Plain samples of 0 ink and 0 black become 255 and 255, which gives 255, white.
      unsigned k = inverted ? ink[3] : 255u - ink[3];
      for (int c = 0; c < 3; ++c) {
        unsigned v = inverted ? ink[c] : 255u - ink[c];
        dest[x * 4 + c] = muldiv255(v, k);
      }
      dest[x * 4 + 3] = 255;
    }
  }
  jpeg_finish_decompress(&info);
  return true;
}

std::optional<RgbaPicture> jpeg_decode(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  // jpeg_std_error fills in the whole manager, so the replacements have to come after it.
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_quiet;
  jpeg_create_decompress(&info);
  RgbaPicture out;
  std::vector<std::uint8_t> row;
  bool ok = jpeg_decode_into(info, errors, bytes, limit, out, row);
  jpeg_destroy_decompress(&info);
  if (!ok) return std::nullopt;
  return out;
}

// --- Resampling --------------------------------------------------------------------------

double catmull_rom(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  // The curve is 1 at 0 and 0 at 1 and 2, so unscaled pixels keep their value. At 0.5 it gives
  // 0.5625, and at 1.5 it gives -0.0625; these negative weights are why results need clamping.
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// The taps of each output sample: the first input index and normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output sample
  std::size_t stride = 0;
};

Taps taps_make(std::uint32_t in_size, std::uint32_t out_size) {
  double scale = static_cast<double>(in_size) / out_size;
  // When shrinking, the filter widens with the scale so every input sample contributes; when
  // enlarging it stays at two samples each side. From 4 to 2 the scale is 2, the support 4 and the
  // stride 9; output 0 is centred at 1.0, and its range of -2 to 5 is clipped to inputs 0 to 3.
  double filter_scale = std::max(scale, 1.0);
  double support = 2.0 * filter_scale;
  Taps taps;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(taps.stride * out_size, 0.0f);
  std::vector<double> w(taps.stride);
  for (std::uint32_t i = 0; i < out_size; ++i) {
    double centre = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(centre - support + 0.5);
    auto hi = static_cast<std::int64_t>(centre + support + 0.5);
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in_size);
    std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 0));
    n = std::min(n, taps.stride);
    double total = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      w[k] = catmull_rom((static_cast<double>(lo + static_cast<std::int64_t>(k)) - centre + 0.5) /
                         filter_scale);
      total += w[k];
    }
    // Dividing by the total makes the weights sum to 1, up to rounding, even where the picture's
    // edge cut taps off, so flat colour stays flat there.
    for (std::size_t k = 0; k < n; ++k) {
      taps.weights[i * taps.stride + k] = static_cast<float>(total != 0.0 ? w[k] / total : 0.0);
    }
    taps.first[i] = static_cast<std::uint32_t>(lo);
    taps.count[i] = static_cast<std::uint32_t>(n);
  }
  return taps;
}

std::uint8_t clamp_byte(float v) {
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

RgbaPicture resample_horizontal(const RgbaPicture& in, std::uint32_t width) {
  Taps taps = taps_make(in.width, width);
  RgbaPicture out{width, in.height, std::vector<std::uint8_t>(std::size_t{width} * in.height * 4)};
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::uint8_t* src = in.pixels.data() + std::size_t{y} * in.width * 4;
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = taps.weights.data() + x * taps.stride;
      const std::uint8_t* p = src + std::size_t{taps.first[x]} * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = 0; k < taps.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      dst[x * 4] = clamp_byte(r);
      dst[x * 4 + 1] = clamp_byte(g);
      dst[x * 4 + 2] = clamp_byte(b);
      dst[x * 4 + 3] = clamp_byte(a);
    }
  }
  return out;
}

RgbaPicture resample_vertical(const RgbaPicture& in, std::uint32_t height) {
  Taps taps = taps_make(in.height, height);
  std::size_t row = std::size_t{in.width} * 4;
  RgbaPicture out{in.width, height, std::vector<std::uint8_t>(row * height)};
  std::vector<float> acc(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = taps.weights.data() + y * taps.stride;
    // Whole source rows are added into `acc`, so the input is read in memory order instead of
    // column by column.
    for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
      const std::uint8_t* src = in.pixels.data() + (taps.first[y] + std::size_t{k}) * row;
      float wk = w[k];
      for (std::size_t i = 0; i < row; ++i) acc[i] += wk * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + y * row;
    for (std::size_t i = 0; i < row; ++i) dst[i] = clamp_byte(acc[i]);
  }
  return out;
}

bool fully_opaque(const RgbaPicture& picture) {
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) {
    if (picture.pixels[i] != 255) return false;
  }
  return true;
}

void premultiply(RgbaPicture& picture) {
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
    unsigned a = picture.pixels[i + 3];
    for (int c = 0; c < 3; ++c) picture.pixels[i + c] = muldiv255(picture.pixels[i + c], a);
  }
}

void unpremultiply(RgbaPicture& picture) {
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
    unsigned a = picture.pixels[i + 3];
    for (int c = 0; c < 3; ++c) {
      // Rounds to nearest, with alpha 0 giving black. Rounding and the filter's overshoot can
      // leave a colour above its alpha, hence the cap at 255. Colour 200 at alpha 100 was stored
      // as 78 and comes back as 199.
      unsigned v = a == 0 ? 0 : (picture.pixels[i + c] * 255u + a / 2) / a;
      picture.pixels[i + c] = static_cast<std::uint8_t>(std::min(v, 255u));
    }
  }
}

}  // namespace

std::optional<RgbaPicture> picture_decode(std::span<const std::uint8_t> bytes,
                                          std::uint64_t memory_limit) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngMagic, 8) == 0) {
    return png_decode(bytes, memory_limit);
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return jpeg_decode(bytes, memory_limit);
  }
  return std::nullopt;
}

RgbaPicture picture_resize(const RgbaPicture& picture, std::uint32_t width, std::uint32_t height) {
  if (width == picture.width && height == picture.height) return picture;
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  bool opaque = fully_opaque(picture);
  RgbaPicture work = picture;
  // Without this, the colour stored under transparent pixels would bleed into visible neighbours.
  // Opaque pictures skip both conversions, which would change nothing.
  if (!opaque) premultiply(work);
  if (width != work.width) work = resample_horizontal(work, width);
  if (height != work.height) work = resample_vertical(work, height);
  if (!opaque) unpremultiply(work);
  return work;
}

RgbaPicture picture_cut(const RgbaPicture& picture, std::uint32_t x0, std::uint32_t y0,
                        std::uint32_t x1, std::uint32_t y1) {
  // The right and bottom edges are exclusive. The caller must keep x0 <= x1 <= width and y0 <= y1
  // <= height; nothing here checks it, and the subtractions are unsigned.
  RgbaPicture out{x1 - x0, y1 - y0, {}};
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* src =
        picture.pixels.data() + (std::size_t{y0 + y} * picture.width + x0) * 4;
    std::memcpy(out.pixels.data() + std::size_t{y} * out.width * 4, src,
                std::size_t{out.width} * 4);
  }
  return out;
}

std::optional<std::string> picture_png_encode(const RgbaPicture& picture) {
  // png_encode_into derives its row pointers from width and height alone, so a buffer of another
  // size has to be refused here.
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() != std::size_t{picture.width} * picture.height * 4) {
    return std::nullopt;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::string out;
  png_set_write_fn(png, &out, png_write_bytes, png_flush_none);
  std::vector<png_bytep> rows;
  bool ok = png_encode_into(png, info, picture, rows);
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tessary::computer
