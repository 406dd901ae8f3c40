/*
 * Parses URLs by the WHATWG URL Standard's state machine and writes the resulting record back as
 * text. WhatwgUrl::parse() walks the input one byte at a time, gathers the current part in one
 * buffer and percent-encodes parts as it stores them, so pathname() and href() only join strings.
 * Host text goes through host_parse(), which picks IPv6, an opaque host, or a domain that may turn
 * out to be IPv4. A failure at any stage ends the parse with one of the fixed messages below. The
 * only state kept between calls is the ICU processor of uts46().
 */
#include "net/url/whatwg.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/text/ascii.hpp"

namespace tessary::net {
namespace {

// These texts reach callers unchanged through Url::parse() and url_read_differently(), and the
// tests compare them word for word.
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIdn = "invalid international domain name";

using Failure = std::unexpected<std::string>;
Failure fail(std::string_view text) { return Failure(std::string(text)); }

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Bytes outside 0x20 to 0x7e belong to every set, so each byte of a UTF-8 character is escaped by
// itself: 0xc3 0xa9 becomes "%C3%A9". '%' belongs to no set, which leaves escapes already in the
// text as they are and keeps a second parse from escaping them again.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      // The query set has '#' but not '`', the reverse of the fragment set; the path set adds '`'
      // again.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // As a signed char a byte of 0x80 or above would be negative and give a wrong index into kHex
    // after the shift.
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set)) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
}

// Decodes once, left to right: "%61pi" gives "api", and "%2561" gives "%61", not "a". A '%'
// without two hex digits after it is copied as it stands, so this cannot fail.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out.push_back(static_cast<char>(text::hex_digit_value(text[i + 1]) * 16 +
                                      text::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the test for opaque hosts, where '%' is allowed because escapes stay in place. A
// domain has already been decoded once, so a '%' left in it is refused.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One IPv4 part: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // "0x7f" gives 127, "010" gives 8 and "08" gives none, since 8 is no octal digit. A lone "0" is
  // too short for the octal branch and is read as decimal.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = -1;
    if (radix == 16 && hex(c)) d = text::hex_digit_value(c);
    if (radix == 10 && digit(c)) d = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    value = value * radix + d;
    // Without the cap a long run of digits could wrap round 64 bits to a small value and pass as
    // an address. The cap is above the largest limit in ipv4_parse(), 2^32, and small enough that
    // the next multiplication by 16 still fits.
    if (value > 0xffffffffffULL) value = 0xffffffffffULL;  // large enough to fail
  }
  return value;
}

// The last dot-separated part (a trailing dot ignored) is a number: the host is IPv4 or bad.
bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && digit(c);
  // Digits alone are enough, even if ipv4_number() would refuse them: "h.09" has to fail as a bad
  // IPv4 address and not pass as a domain.
  if (all_digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> ipv4_parse(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single trailing dot leaves an empty last part, which is dropped. An empty part elsewhere, as
  // in "1..2", stays and makes ipv4_number() fail.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return fail(kBadIpv4);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kBadIpv4);
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Reads the text between the brackets into eight 16-bit pieces, then writes them in the shortest
// form. `piece` is the next slot to fill, and `compress` the slot just after a "::", none until
// one is seen. Pieces read after the "::" sit too far left at first and are moved to the end once
// their count is known.
std::expected<std::string, std::string> ipv6_parse(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Past the end this gives a NUL, which is neither a digit, a colon nor a dot, so the tests below
  // can look ahead without a bounds check.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kBadIpv6);
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    // Also keeps every write to address[piece] within the array.
    if (piece == 8) return fail(kBadIpv6);
    // The first colon of a "::" was taken after the piece before it, so a colon here is the second
    // one. It uses up a slot, left at zero, and may occur only once.
    if (at(p) == ':') {
      if (compress) return fail(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && hex(at(p))) {
      value = value * 16 + text::hex_digit_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kBadIpv6);
      // The digits were read as hex before the dot showed that they are decimal, so they are read
      // again from the start.
      p -= length;
      // An embedded IPv4 address fills two pieces, so at least two slots must be free.
      if (piece > 6) return fail(kBadIpv6);
      int seen = 0;
      while (p < input.size()) {
        std::optional<unsigned> ipv4_piece;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return fail(kBadIpv6);
          }
        }
        if (!digit(at(p))) return fail(kBadIpv6);
        while (digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // The number so far is 0 and another digit follows: leading zeros such as "01" are
            // refused here, unlike in ipv4_parse().
            return fail(kBadIpv6);
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail(kBadIpv6);
          ++p;
        }
        // Two decimal numbers share a piece: 127 and 0 give 127 * 256 + 0 = 0x7f00. `piece` moves
        // on after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail(kBadIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", has no piece after it. "1::" gets past this,
      // because its second colon is still to be read.
      if (p >= input.size()) return fail(kBadIpv6);
    } else if (p < input.size()) {
      return fail(kBadIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    // Moves the pieces after the gap to the end, last one first. "1::2" has 2 in slot 2, with
    // `piece` at 3 and `compress` at 2; that is one swap, of slots 7 and 2, and it leaves zeros
    // between.
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kBadIpv6);
  }
  // Serialise with the longest run of zeros (two or more) compressed.
  int best = -1;
  // Starting at 1 means a lone zero piece is never compressed. The strict comparison below keeps
  // the first of two equally long runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece its own ':' is already written, so one more completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string part;
    unsigned v = address[i];
    // The test comes last so that a zero piece is written as "0" and not as nothing.
    do {
      part.insert(part.begin(), kDigits[v % 16]);
      v /= 16;
    } while (v != 0);
    out += part;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// The one UTS #46 processor, with the Standard's flags: CheckBidi, CheckJoiners and
// nontransitional processing on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off (ICU
// always reports the hyphen and length errors; domain_to_ascii() ignores them).
const UIDNA* uts46() {
  struct Closer {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
  };
  // Opened once, on first use, and shared by all later calls. Should ICU fail to open it, the null
  // stays for the life of the process, and each domain that needs ICU is refused by
  // domain_to_ascii().
  static const std::unique_ptr<UIDNA, Closer> idna([] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                               UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &status);
  }());
  return idna.get();
}

bool ace_prefixed(std::string_view label) {
  return label.size() >= 4 && text::ascii_lower(label[0]) == 'x' &&
         text::ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
}

// Calls `each` with every label of `domain` (split on '.', empty labels included); stops at
// the first call that returns true and tells whether one did.
template <class Each>
bool any_label(std::string_view domain, Each each) {
  for (;;) {
    const std::size_t dot = domain.find('.');
    if (each(domain.substr(0, dot))) return true;
    if (dot == std::string_view::npos) return false;
    domain.remove_prefix(dot + 1);
  }
}

// Runs one of ICU's UTF-8 conversions into a string, growing it once when it is short.
template <class Convert>
std::string icu_convert(std::string_view in, UIDNAInfo& info, UErrorCode& status, Convert convert) {
  // ICU reports the length it needs even when the buffer is too short, so a second pass with that
  // size is enough.
  std::string out(in.size() * 4 + 64, '\0');
  int32_t length = convert(in.data(), static_cast<int32_t>(in.size()), out.data(),
                           static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU functions return at once when the status they are given already holds a failure, so it
    // has to be cleared before the second call. `info` is reset too, so that it describes that
    // call alone.
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(length), '\0');
    length = convert(in.data(), static_cast<int32_t>(in.size()), out.data(),
                     static_cast<int32_t>(out.size()), &info, &status);
  }
  // A failed conversion gives an empty string, never a half-written one.
  out.resize(U_FAILURE(status) ? 0 : static_cast<std::size_t>(length));
  return out;
}

// Domain to ASCII, not strict. An ASCII domain none of whose labels begins with "xn--" (in any
// case) is only lowercased, as UTS #46 would leave it. Every other domain goes through ToASCII,
// which also decodes each "xn--" label and checks what it decodes to: Punycode that does not
// decode, decodes to nothing or to ASCII only, or decodes to a label that is not valid fails.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !any_label(domain, ace_prefixed)) {
    std::string out;
    out.reserve(domain.size());
    for (char c : domain) out.push_back(text::ascii_lower(c));
    if (out.empty()) return fail(kBadIdn);
    return out;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return fail(kBadIdn);
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out = icu_convert(
      domain, info, status, [idna](auto... args) { return uidna_nameToASCII_UTF8(idna, args...); });
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // A name made only of characters that UTS #46 drops, such as the soft hyphen, converts to
  // nothing and is refused as empty.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || out.empty()) return fail(kBadIdn);
  // With CheckHyphens off a label must still not begin with "xn--" once decoded
  // ("xn--xn---3ra" is "xn--\u00fc"). ICU reports that only as a hyphen error, and only such a
  // label can carry one below an "xn--" label of the result.
  if ((info.errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && any_label(out, [idna](std::string_view label) {
        if (!ace_prefixed(label)) return false;
        UErrorCode label_status = U_ZERO_ERROR;
        UIDNAInfo label_info = UIDNA_INFO_INITIALIZER;
        const std::string decoded =
            icu_convert(label, label_info, label_status,
                        [idna](auto... args) { return uidna_labelToUnicodeUTF8(idna, args...); });
        // A label that ICU cannot decode counts as a bad one too, so the whole host fails.
        return U_FAILURE(label_status) || ace_prefixed(decoded);
      })) {
    return fail(kBadIdn);
  }
  return out;
}

// Expects a non-empty host without its port. The order for special schemes matters: escapes are
// decoded first, so that "%61pi" and "api" are one host; forbidden characters are looked for after
// the ICU mapping, which can produce them, as the fullwidth slash becomes '/'; and the IPv4 test
// sees the final ASCII form.
std::expected<std::string, std::string> host_parse(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail(kBadIpv6);
    return ipv6_parse(input.substr(1, input.size() - 2));
  }
  // Hosts of other schemes are opaque: not decoded, lowercased or read as IPv4. Only control and
  // non-ASCII bytes are escaped.
  if (!special) {
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) return fail(kBadDomainChar);
    }
    std::string opaque;
    append_encoded(opaque, input, EncodeSet::kC0Control);
    return opaque;
  }
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return fail(kBadDomainChar);
  }
  if (ends_in_number(*ascii)) return ipv4_parse(*ascii);
  return ascii;
}

bool drive_letter(std::string_view text) {
  return text.size() == 2 && alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool normalized_drive_letter(std::string_view text) { return drive_letter(text) && text[1] == ':'; }
// The letter counts only when it stands alone as a segment: "C:/x" and "C|" do, "C:x" does not.
bool starts_with_drive_letter(std::string_view text) {
  if (text.size() < 2 || !drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char c = text[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool single_dot(std::string_view segment) {
  return segment == "." || text::ascii_iequal(segment, "%2e");
}
// The escaped spellings count as dots, so "/a/%2e%2e/b" shortens to "/b" just as "/a/../b" does.
bool double_dot(std::string_view segment) {
  return segment == ".." || text::ascii_iequal(segment, ".%2e") ||
         text::ascii_iequal(segment, "%2e.") || text::ascii_iequal(segment, "%2e%2e");
}

// Removes the last segment for "..". On an empty path it does nothing, so ".." cannot climb above
// the root, and a file URL keeps its drive: "C:" as the only segment stays.
void shorten(WhatwgUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The part of the URL that WhatwgUrl::parse() expects next. From the path states on it only moves
// forward, to the query and then the fragment, which it does not leave.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

}  // namespace

// In these schemes a backslash counts as a slash while the host and path are read, and the host is
// treated as a domain. All of them but "file" also need a non-empty host.
bool whatwg_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// None for "file" and for unknown schemes. The port state compares this result with the number it
// read, so for such schemes a port that is given is kept.
std::optional<std::uint16_t> whatwg_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// An empty list of segments gives an empty string, while one empty segment gives "/". A trailing
// slash is likewise an empty last segment: "a" and "" give "/a/".
std::string WhatwgUrl::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string WhatwgUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // For the segments "" and "b" the path is "//b". With the prefix the URL reads "a:/.//b", and
    // parsing it drops the "." segment and gives the same two segments again.
    out += "/.";  // keeps "//" at the path's start from reading as a host
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Runs one state per round on the character at `p`. A state that only decides where to go calls
// back(), so that the next state sees the same character. `base` may be null; it is consulted for
// a text without a scheme and for some texts that repeat the base's own special scheme.
std::expected<WhatwgUrl, std::string> WhatwgUrl::parse(std::string_view text,
                                                       const WhatwgUrl* base) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string input;
  // Tabs and line breaks are dropped wherever they stand, even inside the scheme or host. From
  // here on positions refer to `input`, not to `text`.
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  WhatwgUrl url;
  State state = State::kSchemeStart;
  // Holds the raw or partly encoded text of the part being read. A state that passes on empties
  // it, as the next one would take leftovers for its own; the drive letter in the kFileHost state
  // is the one deliberate exception.
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;
  // The pointer is signed: starting over sets it to -1 before the loop's increment.
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  auto remaining_starts = [&](std::ptrdiff_t p, char c) {
    return p + 1 < size && input[static_cast<std::size_t>(p + 1)] == c;
  };
  auto from = [&](std::ptrdiff_t p) {
    return std::string_view(input).substr(static_cast<std::size_t>(p));
  };

  // The loop has no bound of its own: it runs a round past the last character with `end` set, so
  // that each state can finish its part there.
  for (std::ptrdiff_t p = 0;; ++p) {
    const bool end = p >= size;
    // Every state tests `end` before it trusts `c`, so an input NUL is never taken for the end.
    const char c = end ? '\0' : input[static_cast<std::size_t>(p)];
    auto back = [&] { --p; };  // the next round reads the same code point again
    const bool separator = end || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::kSchemeStart:
        if (!end && alpha(c)) {
          buffer.push_back(text::ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          back();
        }
        break;
      case State::kScheme:
        if (!end && (alpha(c) || digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(text::ascii_lower(c));
        } else if (!end && c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = whatwg_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            // No slash after an unknown scheme: the rest is one opaque string, as in "mailto:a@b",
            // with no segments to resolve against.
            url.opaque_path = std::string();
            state = State::kOpaquePath;
          }
        } else {
          // What looked like a scheme had no colon, as in "foo/bar", so the whole text is read
          // again as a relative reference.
          buffer.clear();
          state = State::kNoScheme;
          p = -1;  // start over
        }
        break;
      case State::kNoScheme:
        // A base with an opaque path has no segments to resolve against, so only a reference that
        // starts with '#' can use it.
        if (!base || (base->opaque_path && c != '#') || (base->opaque_path && end)) {
          return fail(kNoBase);
        }
        if (base->opaque_path) {
          url.scheme = base->scheme;
          special = whatwg_special_scheme(url.scheme);
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::kFragment;
        } else {
          state = base->scheme == "file" ? State::kFile : State::kRelative;
          back();
        }
        break;
      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && !end && remaining_starts(p, '/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          back();
        }
        break;
      case State::kPathOrAuthority:
        if (!end && c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          back();
        }
        break;
      // Reached only with a base. An empty reference keeps the base's path and query, but its
      // fragment is not copied.
      case State::kRelative:
        url.scheme = base->scheme;
        special = whatwg_special_scheme(url.scheme);
        if (!end && (c == '/' || (special && c == '\\'))) {
          state = State::kRelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (!end && c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (!end && c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          } else if (!end) {
            url.query.reset();
            // The base's last segment gives way to the reference: "c" against "/a/b" gives "/a/c".
            shorten(url);
            state = State::kPath;
            back();
          }
        }
        break;
      case State::kRelativeSlash:
        if (special && !end && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (!end && c == '/') {
          state = State::kAuthority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          back();
        }
        break;
      // The two slashes are optional here: "https:h" is read as if they were there, and the next
      // state skips any surplus ones.
      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (!end && c == '/' && remaining_starts(p, '/')) {
          ++p;
        } else {
          back();
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (end || (c != '/' && c != '\\')) {
          state = State::kAuthority;
          back();
        }
        break;
      case State::kAuthority:
        if (!end && c == '@') {
          // Only the last '@' ends the user information. An earlier one turns out to be part of it
          // and is put back in escaped form, so "a@b@c" gives the user "a%40b" and the host "c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first colon splits name from password and is not stored; later colons belong to
            // the password and are escaped.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           std::string_view(&b, 1), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (separator) {
          if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::kHost:
        if (!end && c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kEmptyHost);
          auto host = host_parse(buffer, special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (separator) {
          back();
          if (special && buffer.empty()) return fail(kEmptyHost);
          auto host = buffer.empty() ? std::expected<std::string, std::string>(std::string())
                                     : host_parse(buffer, special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          // Colons between the brackets belong to an IPv6 address and must not start the port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::kPort:
        if (!end && digit(c)) {
          buffer.push_back(c);
          // Leading zeros are allowed; the value alone must fit.
          std::uint32_t value = 0;
          for (char d : buffer) {
            value = value * 10 + static_cast<std::uint32_t>(d - '0');
            // Checked after every digit, so the value stays far from overflow however many digits
            // follow, and the sum taken again at the end of the port is in range.
            if (value > 65535) return fail(kBadPort);
          }
        } else if (separator) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char d : buffer) value = value * 10 + static_cast<std::uint32_t>(d - '0');
            if (whatwg_default_port(url.scheme) == value) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(value);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          back();
        } else {
          return fail(kBadPort);
        }
        break;
      case State::kFile:
        // Set here as well because a relative reference against a file base arrives without having
        // read a scheme.
        url.scheme = "file";
        special = true;
        url.host = std::string();
        if (!end && (c == '/' || c == '\\')) {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!end && c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (!end && c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          } else if (!end) {
            url.query.reset();
            // A reference such as "C|/x" names its own drive, so nothing of the base's path is
            // kept.
            if (!starts_with_drive_letter(from(p))) {
              shorten(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            back();
          }
        } else {
          state = State::kPath;
          back();
        }
        break;
      case State::kFileSlash:
        if (!end && (c == '/' || c == '\\')) {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(from(p)) && !base->path.empty() &&
                normalized_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          back();
        }
        break;
      case State::kFileHost:
        if (end || c == '/' || c == '\\' || c == '?' || c == '#') {
          back();
          if (drive_letter(buffer)) {
            state = State::kPath;  // the buffer becomes the path's first segment
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::kPathStart;
          } else {
            auto host = host_parse(buffer, true);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (end || (c != '/' && c != '\\')) back();
        } else if (!end && c == '?') {
          url.query = std::string();
          state = State::kQuery;
        } else if (!end && c == '#') {
          url.fragment = std::string();
          state = State::kFragment;
        } else if (!end) {
          state = State::kPath;
          if (c != '/') back();
        }
        break;
      case State::kPath:
        if (end || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = !end && (c == '/' || (special && c == '\\'));
          if (double_dot(buffer)) {
            shorten(url);
            // With no slash after it, a dot segment still stands for a directory, so an empty
            // segment keeps the trailing slash: "/a/b/.." gives "/a/".
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive, and its "C|" spelling is
            // stored as "C:", the form that shorten() recognises.
            if (url.scheme == "file" && url.path.empty() && drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (!end && c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (!end && c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          }
        } else {
          append_encoded(buffer, std::string_view(&c, 1), EncodeSet::kPath);
        }
        break;
      case State::kOpaquePath:
        if (!end && c == '?') {
          url.query = std::string();
          state = State::kQuery;
        } else if (!end && c == '#') {
          url.fragment = std::string();
          state = State::kFragment;
        } else if (!end && c == ' ' && (remaining_starts(p, '?') || remaining_starts(p, '#'))) {
          // Kept as a space it would end the path when written back without its query.
          url.opaque_path->append("%20");
        } else if (!end) {
          append_encoded(*url.opaque_path, std::string_view(&c, 1), EncodeSet::kC0Control);
        }
        break;
      case State::kQuery:
        if (end || c == '#') {
          // Special schemes also escape the apostrophe, so "it's" is stored as "it%27s"; in other
          // schemes it stays.
          append_encoded(*url.query, buffer,
                         special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (!end) {
            url.fragment = std::string();
            state = State::kFragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::kFragment:
        // Runs to the end of the text. A further '#' is not in the fragment set and is kept as it
        // is.
        if (!end) append_encoded(*url.fragment, std::string_view(&c, 1), EncodeSet::kFragment);
        break;
    }
    // When a state called back() in the end round, `p` is below `size` again and the loop goes on,
    // so the state it switched to also gets to see the end.
    if (end && p >= size) break;
  }
  return url;
}

}  // namespace tessary::net
