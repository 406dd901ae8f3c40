/*
 * Encodes and decodes both base64 alphabets through one shared encoder and one shared decoder; the
 * public functions only choose the alphabet or table and whether "=" padding applies. Whole groups
 * of three bytes or four symbols go through a main loop, and what is left over is handled after
 * it. Decode tables are built at compile time from the same alphabets the encoder uses, so the two
 * directions cannot drift apart.
 */
#include "base/text/base64.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tessary::text {

namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values end at 63, so the top bit is set only in this marker. The decoder relies on that
// to test four symbols at once.
constexpr std::uint8_t kNotASymbol = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kNotASymbol);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

// Appends the encoding of `bytes` to `out`.
void encode_append(std::string& out, std::string_view bytes, std::string_view alphabet, bool pad) {
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  // One or two left-over bytes need two or three symbols, filled up to four when padded. Four
  // bytes give 8 characters with padding and 6 without.
  const std::size_t size = full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  const std::size_t before = out.size();
  // Grows the string without first zeroing the new part. Existing content stays in front, and the
  // returned length must cover both.
  out.resize_and_overwrite(before + size, [&](char* o, std::size_t) {
    o += before;
    // Locals, so that the char stores below cannot alias what the loop reads.
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const char* const sym = alphabet.data();
    for (std::size_t g = 0; g < full; ++g, in += 3, o += 4) {
      // Packs three bytes into 24 bits and reads them as four 6-bit indexes: "Man" is 0x4D616E,
      // which gives 19, 22, 5, 46, or "TWFu".
      const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      const char quad[4] = {sym[v >> 18], sym[(v >> 12) & 0x3F], sym[(v >> 6) & 0x3F],
                            sym[v & 0x3F]};
      std::memcpy(o, quad, 4);
    }
    if (rest != 0) {
      // The pointer already stands past the full groups. Absent bytes count as zero bits, which is
      // what the decoder demands of the last symbol: "M" becomes "TQ==".
      const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? in[1] << 8 : 0);
      *o++ = sym[v >> 18];
      *o++ = sym[(v >> 12) & 0x3F];
      if (rest == 2) *o++ = sym[(v >> 6) & 0x3F];
      if (pad) {
        *o++ = '=';
        if (rest == 1) *o++ = '=';
      }
    }
    return before + size;
  });
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  encode_append(out, bytes, alphabet, pad);
  return out;
}

Base64Error invalid_symbol(std::string_view text, std::size_t offset) {
  return {Base64Error::Kind::kInvalidSymbol, offset, static_cast<std::uint8_t>(text[offset])};
}

// Decodes `text`; with `padded` a trailing run of '=' is taken as padding, otherwise '=' is just
// a byte outside the alphabet. The fault checks run in the order the header lists.
std::expected<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text,
                                                             const DecodeTable& table,
                                                             bool padded) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pads = 0;
  if (padded) {
    while (pads < n && s[n - 1 - pads] == '=') ++pads;
  }
  // Only the run at the very end counts as padding. "QQ=A" has none, so its "=" is looked up as a
  // symbol and refused.
  const std::size_t symbols = n - pads;
  const std::size_t full = symbols / 4;
  const std::size_t rest = symbols % 4;

  // Two left-over symbols hold one byte and three hold two. A single one holds none and is refused
  // further down.
  std::vector<std::uint8_t> out(full * 3 + (rest > 1 ? rest - 1 : 0));
  std::uint8_t* o = out.data();
  for (std::size_t g = 0; g < full; ++g, s += 4, o += 3) {
    const std::uint8_t a = table[s[0]];
    const std::uint8_t b = table[s[1]];
    const std::uint8_t c = table[s[2]];
    const std::uint8_t d = table[s[3]];
    // One test covers the whole group; only when it fails does the loop below look for the first
    // bad symbol, which must then exist within the four.
    if (((a | b | c | d) & 0x80) != 0) {
      std::size_t k = 0;
      while (table[s[k]] != kNotASymbol) ++k;
      return std::unexpected(invalid_symbol(text, g * 4 + k));
    }
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  std::uint8_t tail[3] = {};
  // Bad symbols are reported before length or padding faults, so "QUJD!" names the "!" at offset 4
  // and not the odd length.
  for (std::size_t k = 0; k < rest; ++k) {
    tail[k] = table[s[k]];
    if (tail[k] == kNotASymbol) return std::unexpected(invalid_symbol(text, full * 4 + k));
  }

  if (rest == 1) return std::unexpected(Base64Error{Base64Error::Kind::kInvalidLength});
  // The run must fill the last group exactly: "QQ" leaves two symbols and needs two "=", while a
  // full group allows none.
  if (padded && pads != (rest == 0 ? 0 : 4 - rest)) {
    return std::unexpected(Base64Error{Base64Error::Kind::kInvalidPadding});
  }
  if (rest == 0) return out;

  const std::uint8_t last = tail[rest - 1];
  // Two symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
  // leaving 2. "QR==" fails because R is 17, whose low four bits are 1, so each byte string has
  // just one accepted encoding.
  const std::uint8_t unused_mask = rest == 2 ? 0x0F : 0x03;
  if ((last & unused_mask) != 0) {
    const std::size_t offset = symbols - 1;
    return std::unexpected(Base64Error{Base64Error::Kind::kInvalidLastSymbol, offset,
                                       static_cast<std::uint8_t>(text[offset])});
  }
  const std::uint32_t v = (std::uint32_t{tail[0]} << 18) | (std::uint32_t{tail[1]} << 12) |
                          (std::uint32_t{tail[2]} << 6);
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  return out;
}

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::kInvalidSymbol:
      return fmt::format("Invalid symbol {}, offset {}.", unsigned{byte}, offset);
    case Kind::kInvalidLength:
      return "Invalid input length.";
    case Kind::kInvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", unsigned{byte}, offset);
    case Kind::kInvalidPadding:
      return "Invalid padding.";
  }
  return "Invalid base64.";
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

void base64_encode_append(std::string& out, std::string_view bytes) {
  encode_append(out, bytes, kStandardAlphabet, true);
}

// Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8, and 0 bytes give 0.
std::size_t base64_encoded_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  return decode(text, kStandardTable, true);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
  return decode(text, kUrlTable, false);
}

}  // namespace tessary::text
