// libFuzzer target: the input is taken both as bytes and as encoded text. Decoding what an
// encoder wrote gives the bytes back; a text a decoder accepts is canonical, so encoding what it
// decoded writes the same text; a refusal points inside the text. Likewise for the percent
// encoders and the decoder, and for the UTF-8 checks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/text/base64.hpp"
#include "base/text/percent.hpp"
#include "base/text/utf8.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;

// The view borrows the vector's storage, so the vector must outlive it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using Encode = std::string (*)(std::string_view);
using Decode = std::expected<std::vector<std::uint8_t>, text::Base64Error> (*)(std::string_view);

void check_base64(std::string_view input, Encode encode, Decode decode) {
  const std::string encoded = encode(input);
  const auto decoded = decode(encoded);
  // The next check dereferences decoded, so this relies on fuzz_fail not returning.
  if (!decoded) test::fuzz_fail("an encoder's output does not decode", encoded);
  if (as_text(*decoded) != input)
    test::fuzz_fail("decoding an encoding gives other bytes", encoded);

  const auto read = decode(input);
  if (read) {
    // Were "QR==" accepted, it would decode to "A" and encode back as "QQ==", which this
    // comparison catches.
    if (encode(as_text(*read)) != input)
      test::fuzz_fail("a decoder accepted a text that is not canonical", input);
    return;
  }
  const auto& error = read.error();
  using Kind = text::Base64Error::Kind;
  // Only these two kinds are checked for a position. The range test comes first so that the index
  // stays inside the input, and the cast keeps a byte such as 0xC3 from comparing as a negative
  // char.
  if ((error.kind == Kind::kInvalidSymbol || error.kind == Kind::kInvalidLastSymbol) &&
      (error.offset >= input.size() ||
       static_cast<std::uint8_t>(input[error.offset]) != error.byte)) {
    test::fuzz_fail("a refusal names a byte that is not at its offset", input);
  }
}

void check_percent(std::string_view input) {
  // The two dot segments do not round-trip: "." is written "%252E", which decodes to "%2E".
  if (input != "." && input != "..") {
    const auto segment = text::percent_decode(text::url_path_segment_encode(input));
    if (!segment || *segment != input)
      test::fuzz_fail("a path segment decodes to other bytes", input);
  }
  std::string form = text::form_urlencode(input);
  // percent_decode leaves '+' alone, so spaces are restored here. This must come before decoding:
  // " +" is written "+%2B", and afterwards the real plus could not be told from the space.
  for (char& c : form) {
    if (c == '+') c = ' ';
  }
  const auto value = text::percent_decode(form);
  if (!value || *value != input) test::fuzz_fail("a form value decodes to other bytes", input);
  if (const auto decoded = text::percent_decode(input)) {
    // An escape shrinks three bytes to one and other bytes are copied, so the result cannot grow.
    if (decoded->size() > input.size()) test::fuzz_fail("decoding made a text longer", input);
  }
}

void check_utf8(std::string_view input) {
  const std::string lossy = text::utf8_lossy(input);
  if (!text::utf8_validate(lossy)) test::fuzz_fail("the lossy form is not UTF-8", input);
  const auto valid = text::utf8_validate(input);
  if (valid && lossy != input) test::fuzz_fail("the lossy form changed valid UTF-8", input);
  if (!valid) {
    const auto& error = valid.error();
    // The range needs its own test because substr would quietly clamp a length past the end.
    if (error.valid_up_to > input.size() ||
        !text::utf8_validate(input.substr(0, error.valid_up_to))) {
      test::fuzz_fail("the valid prefix of a refusal is not valid", input);
    }
    // Replacement may start only after the valid prefix, which has to survive byte for byte.
    if (lossy.compare(0, error.valid_up_to, input.substr(0, error.valid_up_to)) != 0) {
      test::fuzz_fail("the lossy form changed the valid prefix", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // The input has no terminating NUL, so the view takes its length from size.
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  return test::fuzz_run([&] {
    check_base64(input, text::base64_encode, text::base64_decode);
    check_base64(input, text::base64url_encode, text::base64url_decode);
    check_percent(input);
    check_utf8(input);
  });
}
