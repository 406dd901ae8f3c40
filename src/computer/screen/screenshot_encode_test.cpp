/*
 * Checks scaling, decoding and cropping of captures against a Python script that acts as an
 * independent second implementation. A test has the script make a source picture, sends its base64
 * through the code, saves the result and asks the script to compare the two files. The script
 * answers with one line, which is parsed into a header text and a largest channel difference. The
 * retry loop is tested without real size pressure, by passing an encoder that returns text of a
 * chosen length.
 */
#include "computer/screen/screenshot_encode.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/base64.hpp"
#include "support/read_file.hpp"
#include "support/source_paths.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace tessary::computer {
namespace {

const std::string kPeer = test::source_dir() + "/src/computer/screen/testdata/picture_peer.py";

// Runs the script with the given arguments and returns what it printed. A failed run is recorded
// but does not stop the test, because gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::string peer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PYTHON3, kPeer};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = test::run_process(PYTHON3, argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A bad base64 text fails the test and yields an empty string, so the caller carries on with an
// empty file instead of reading an empty optional.
std::string decoded(std::string_view base64) {
  auto bytes = text::base64_decode(base64);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The peer's verdict on our PNG: "PNG RGBA <w> <h>" and the largest channel difference.
struct PeerView {
  std::string head;
  // Stays at -1 when the output ends before a number is reached, which peer_view reports as a
  // failure.
  int diff = -1;
};

// Splits the line at white space: four words are joined again into the header, and the fifth is
// the difference.
PeerView peer_view(const std::vector<std::string>& args) {
  std::istringstream in(peer(args));
  std::string format, mode, w, h;
  PeerView view;
  in >> format >> mode >> w >> h >> view.diff;
  EXPECT_GE(view.diff, 0) << "the peer gave no difference";
  view.head = format + " " + mode + " " + w + " " + h;
  return view;
}

class PictureTest : public ::testing::Test {
 protected:
  std::filesystem::path made(const std::string& kind, int width, int height,
                             const std::string& name) {
    auto path = dir_.path() / name;
    peer({"make", kind, std::to_string(width), std::to_string(height), path.string()});
    return path;
  }
  std::string base64_of(const std::filesystem::path& path) {
    auto bytes = test::read_file(path);
    EXPECT_TRUE(bytes.has_value());
    return text::base64_encode(bytes.value_or(""));
  }
  // Opening the file for writing truncates it, so a loop can reuse one name for each of its
  // results.
  std::filesystem::path saved(std::string_view base64, const std::string& name) {
    auto path = dir_.path() / name;
    write_file(path, decoded(base64));
    return path;
  }

  // gtest builds a new fixture for each test, so file names need to be distinct only within one
  // test.
  test::TempDir dir_;
};

struct ScaleCase {
  int width, height;
  std::uint32_t sent_width, sent_height;
};

TEST_F(PictureTest, WholeDisplayCapturesAreSentAsRgbaPngsAtMost1366ASide) {
  // The first case halves exactly. In the second the short side is 5 × 0.5 = 2.5, which rounds up
  // to 3. The third is under the limit and keeps its size.
  const ScaleCase cases[] = {{2732, 1536, 1366, 768}, {2732, 5, 1366, 3}, {1000, 600, 1000, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto source = made("photo", c.width, c.height, "capture.png");
    auto sent = screenshot_encode(base64_of(source));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->width, c.sent_width);
    EXPECT_EQ(sent->height, c.sent_height);
    auto ours = saved(sent->base64, "sent.png");
    auto view = peer_view({"compare", ours.string(), source.string()});
    EXPECT_EQ(view.head,
              "PNG RGBA " + std::to_string(c.sent_width) + " " + std::to_string(c.sent_height));
    // Unscaled captures keep every pixel; scaled ones follow PIL's bicubic filter closely.
    EXPECT_LE(view.diff, c.sent_width == static_cast<std::uint32_t>(c.width) ? 0 : 3);
    // Two outside tools read the file as well, so a PNG that only the script tolerates would not
    // pass: pngcheck tests its structure, and identify reports the size and the bit depth, here 8.
    auto check = test::run_process("/usr/bin/pngcheck", {"pngcheck", "-q", ours.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    auto identify =
        test::run_process("/usr/bin/identify", {"identify", "-format", "%w %h %z", ours.string()});
    EXPECT_EQ(identify.out,
              std::to_string(c.sent_width) + " " + std::to_string(c.sent_height) + " 8");
  }
}

TEST_F(PictureTest, EveryDecodedFormatBecomesTheSameRgbaPixels) {
  const char* kinds[] = {"grey_jpeg", "rgb_jpeg", "cmyk_jpeg", "palette_trns", "rgb16"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    // The name has no picture extension; decoding goes by the bytes alone.
    auto source = made(kind, 64, 40, std::string("capture-") + kind);
    auto sent = screenshot_encode(base64_of(source));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->width, 64u);
    EXPECT_EQ(sent->height, 40u);
    auto view = peer_view({"compare", saved(sent->base64, "sent.png").string(), source.string()});
    EXPECT_EQ(view.head, "PNG RGBA 64 40");
    // JPEG decoders may round their colour conversion differently by a step.
    EXPECT_LE(view.diff, std::string(kind).ends_with("jpeg") ? 2 : 0);
  }
}

TEST_F(PictureTest, UndecodableCapturesAreUnreadable) {
  auto huge = dir_.path() / "huge.png";
  peer({"header", "30000", "30000", huge.string()});
  // Keeps the PNG signature and drops the second half, so the input is recognised as a PNG and
  // fails only later, during decoding.
  auto truncated = test::read_file(made("photo", 20, 20, "small.png")).value_or("");
  truncated.resize(truncated.size() / 2);
  const std::string inputs[] = {
      base64_of(huge),                  // 3.6 GB of pixels by its header
      "not base64!",                    // not base64
      text::base64_encode("GIF89a.."),  // neither PNG nor JPEG
      text::base64_encode(truncated),
  };
  // The causes differ, from bad base64 to a header whose size exceeds the 536,870,912-byte limit,
  // yet the caller sees one error for them all.
  for (const auto& input : inputs) {
    auto sent = screenshot_encode(input);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(screenshot_encode_error_name(sent.error()), "unreadable");
  }
}

TEST_F(PictureTest, TheMemoryLimitIsJudgedFromTheHeader) {
  auto bytes = test::read_file(made("photo", 100, 50, "p.png")).value_or("");
  std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
  // The picture needs exactly 100 × 50 × 4 = 20,000 bytes. A limit of that size is accepted and
  // 19,999 is refused, so the limit is inclusive.
  EXPECT_TRUE(picture_decode(span, 100 * 50 * 4).has_value());
  EXPECT_FALSE(picture_decode(span, 100 * 50 * 4 - 1).has_value());
}

TEST_F(PictureTest, OversizedTriesShrinkTheEdgeByAFifthFromTheOriginalDownTo800) {
  auto source = base64_of(made("photo", 2732, 1536, "capture.png"));
  auto raw = text::base64_decode(source);
  ASSERT_TRUE(raw.has_value());
  // Decoded separately from the call under test, to have a reference that each try can be scaled
  // from again.
  auto original = picture_decode(*raw);
  ASSERT_TRUE(original.has_value());

  struct Try {
    std::uint32_t width, height;
    bool from_original;
  };
  // Each try is too large until `fits_at` tries have been made (0: never).
  for (int fits_at : {0, 3}) {
    SCOPED_TRACE(fits_at);
    std::vector<Try> tries;
    auto measure = [&](const RgbaPicture& picture) -> std::optional<std::string> {
      // Scaling the original straight to the size of the try must give identical pixels. A picture
      // scaled from the previous, already smaller try would be filtered twice and differ.
      RgbaPicture direct = picture_resize(*original, picture.width, picture.height);
      tries.push_back({picture.width, picture.height, direct == picture});
      bool fits = fits_at != 0 && static_cast<int>(tries.size()) == fits_at;
      // Only the length of the text is looked at, so a run of one letter will do. The two lengths
      // lie on either side of the limit: exactly at it is accepted, one character more is not.
      return std::string(fits ? kPictureBase64Limit : kPictureBase64Limit + 1, 'A');
    };
    auto sent = screenshot_encode_with(source, measure);
    std::vector<std::uint32_t> widths;
    for (const auto& t : tries) {
      widths.push_back(t.width);
      EXPECT_TRUE(t.from_original) << t.width;
    }
    if (fits_at == 0) {
      // The step after 873 would be 698, which the floor lifts to 800; a try at 800 that is still
      // too large ends the loop. The last height is 1536 × 800 / 2732 = 449.8, rounded to 450.
      EXPECT_EQ(widths, (std::vector<std::uint32_t>{1366, 1092, 873, 800}));
      EXPECT_EQ(tries.back().height, 450u);
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(screenshot_encode_error_name(sent.error()), "too large");
    } else {
      ASSERT_TRUE(sent.has_value());
      // The third try is the one that fits, and the reported size must be that of this try and not
      // of the capture: 1536 × 873 / 2732 = 490.8, rounded to 491.
      EXPECT_EQ(sent->width, 873u);
      EXPECT_EQ(sent->height, 491u);
    }
  }
}

TEST_F(PictureTest, AnEncoderFailureIsUnencodable) {
  auto source = base64_of(made("photo", 20, 10, "p.png"));
  // An encoder that gives no text ends the call at once; a smaller size is not tried.
  auto sent = screenshot_encode_with(source, [](const RgbaPicture&) { return std::nullopt; });
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(screenshot_encode_error_name(sent.error()), "unencodable");
}

TEST_F(PictureTest, CropsCutThePictureWithoutScaling) {
  auto source = made("photo", 300, 200, "shot.png");
  auto base64 = base64_of(source);
  struct Case {
    std::uint64_t x0, y0, x1, y1;
    std::string head;
    std::string box;  // the crop as PIL should see it
  };
  // The first case clamps a far corner to the whole picture. The last starts on the bottom right
  // pixel, and clamping 400 to 300 and 200 leaves just that pixel.
  const Case cases[] = {
      {0, 0, 5000, 5000, "PNG RGBA 300 200", "0 0 300 200"},
      {10, 20, 110, 70, "PNG RGBA 100 50", "10 20 110 70"},
      {299, 199, 400, 400, "PNG RGBA 1 1", "299 199 300 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    auto cut = screenshot_crop(base64, c.x0, c.y0, c.x1, c.y1);
    ASSERT_TRUE(cut.has_value());
    std::vector<std::string> args = {"crop", saved(*cut, "cut.png").string(), source.string()};
    std::istringstream box(c.box);
    // The script takes the box as four separate arguments.
    for (std::string v; box >> v;) args.push_back(v);
    auto view = peer_view(args);
    EXPECT_EQ(view.head, c.head);
    EXPECT_EQ(view.diff, 0);
  }
  // Columns run from 0 to 299 and rows from 0 to 199, so 300 and 200 are the first starts outside.
  const struct { std::uint64_t x0, y0; } outside[] = {{300, 0}, {0, 200}, {5000, 5000}};
  for (const auto& o : outside) {
    // The rectangle itself is 10 × 10 and not empty, so only its start can cause the error.
    auto cut = screenshot_crop(base64, o.x0, o.y0, o.x0 + 10, o.y0 + 10);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(screenshot_crop_error_name(cut.error()), "outside");
  }
  // Two letters need two padding signs. The decoding fails before the rectangle is looked at.
  auto bad = screenshot_crop("QQ=", 0, 0, 1, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(screenshot_crop_error_name(bad.error()), "unreadable");
}

TEST_F(PictureTest, CropReadsOnlyCanonicallyPaddedBase64) {
  // The picture's bytes with a trailing byte or two (past the PNG's end) so that its base64
  // needs padding.
  std::string bytes = test::read_file(made("photo", 30, 20, "pad.png")).value_or("");
  while (bytes.size() % 3 == 0) bytes.push_back('\0');
  // Base64 turns three bytes into four characters, so a length that is no multiple of three ends
  // in one or two padding signs.
  const std::string padded = text::base64_encode(bytes);
  ASSERT_TRUE(padded.ends_with('='));
  // Also shows that the decoder accepts bytes after the end of the PNG.
  EXPECT_TRUE(screenshot_crop(padded, 0, 0, 10, 10).has_value());
  // Cuts at the first padding sign, which removes them all and leaves the data characters
  // untouched.
  const std::string unpadded = padded.substr(0, padded.find('='));
  auto cut = screenshot_crop(unpadded, 0, 0, 10, 10);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(screenshot_crop_error_name(cut.error()), "unreadable");
}

}  // namespace
}  // namespace tessary::computer
