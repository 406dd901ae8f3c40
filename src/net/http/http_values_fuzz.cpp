// libFuzzer target for the HTTP values the program reads. The first byte chooses the reader; the
// rest is its input:
//   0  a response head, line by line: names without a colon, values without white space around
//      them, a status line starting afresh, and every fold reading as its line joined to the one
//      it continues with one space;
//   1  Content-Range: what reads is ordered, written back reads the same, and was written so;
//   2  a part's etag answer: an etag is the body's own string, a refusal the reader's own error;
//   3  Content-Type and the multipart head built with it: the check passes only what can go on
//      the wire, and a file name never adds a line or breaks the quotes of Content-Disposition;
//   4  Retry-After as the uploads wait it: the number written, at most 300 s;
//   5  the service's error bodies: the code and message are the body's own strings, and the
//      error as the page gets it reads back to the body (made valid UTF-8).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "doc_cache/range_request.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_error_body_read.hpp"
#include "net/http/head_line.hpp"
#include "net/http/header.hpp"
#include "net/http/multipart.hpp"
#include "sse/retry_after.hpp"
#include "support/fuzz_check.hpp"
#include "uploads/send_parts.hpp"

namespace {

using namespace tessary;
using net::http::Header;
using net::http::HeadLine;

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The head as curl hands it over, a line at a time; the headers once it ended (or at its end).
std::vector<Header> read_head(const std::vector<std::string_view>& lines, std::string_view input) {
  std::vector<Header> headers;
  for (const std::string_view line : lines) {
    const HeadLine kind = net::http::head_line_read(line, headers);
    if ((kind == HeadLine::kEnd) != without_line_end(line).empty()) {
      test::fuzz_fail("a head ended on a line with text, or not on an empty one", input);
    }
    if (kind == HeadLine::kStatus && !headers.empty()) {
      test::fuzz_fail("a status line kept the headers before it", input);
    }
    if (kind == HeadLine::kEnd) break;
  }
  return headers;
}

void check_head(std::string_view input) {
  const std::vector<std::string_view> lines = test::fuzz_lines(input);
  const std::vector<Header> headers = read_head(lines, input);
  for (const Header& header : headers) {
    if (header.name.find(':') != std::string::npos) test::fuzz_fail("a name holds ':'", input);
    if (!header.value.empty() && (is_ows(header.value.front()) || is_ows(header.value.back()))) {
      test::fuzz_fail("a value keeps white space around it", input);
    }
  }
  // The same head with every fold joined to the field line it continues, after one space.
  std::vector<std::string> joined;
  bool field_before = false;  // whether the last field line had a colon
  for (const std::string_view raw : lines) {
    const std::string_view line = without_line_end(raw);
    if (line.empty()) break;
    if (is_ows(line.front())) {
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) continue;
      if (!field_before) continue;
      // The fold continues the last field line that had a colon, as read.
      for (auto it = joined.rbegin(); it != joined.rend(); ++it) {
        if (it->find(':') != std::string::npos && !it->starts_with("HTTP/")) {
          // The fold is the white space around the line break: one space in all.
          while (is_ows(it->back())) it->pop_back();
          it->append(" ").append(line.substr(start));
          break;
        }
      }
      continue;
    }
    if (line.starts_with("HTTP/")) field_before = false;
    if (!line.starts_with("HTTP/") && line.find(':') != std::string_view::npos) field_before = true;
    joined.emplace_back(line);
  }
  std::vector<Header> unfolded;
  for (const std::string& line : joined) net::http::head_line_read(line, unfolded);
  if (unfolded.size() != headers.size()) test::fuzz_fail("folding changed the headers", input);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].name != unfolded[i].name || headers[i].value != unfolded[i].value) {
      test::fuzz_fail("a folded value reads otherwise than its joined line", input);
    }
  }
}

void check_content_range(std::string_view input) {
  const auto range = doc_cache::parse_content_range(input);
  if (!range) return;
  if (range->first > range->last || range->last >= range->total) {
    test::fuzz_fail("a Content-Range out of order", input);
  }
  const std::string written = "bytes " + std::to_string(range->first) + "-" +
                              std::to_string(range->last) + "/" + std::to_string(range->total);
  if (doc_cache::parse_content_range(written) != range) {
    test::fuzz_fail("a written Content-Range reads otherwise", input);
  }
  // Without white space and leading zeros, the value is the one written.
  std::string bare;
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return;  // white space beyond ASCII: compared as a whole above
    if (c != ' ' && (byte < 0x09 || byte > 0x0D)) bare.push_back(c);
  }
  std::string want;
  std::size_t at = 0;
  const auto number = [&](char stop) {
    const std::size_t from = at;
    while (at < bare.size() && bare[at] == '0') ++at;
    if (at == bare.size() || bare[at] < '1' || bare[at] > '9') {
      if (at == from) test::fuzz_fail("a Content-Range number without digits", input);
      want.push_back('0');  // all zeros
    }
    while (at < bare.size() && bare[at] >= '0' && bare[at] <= '9') want.push_back(bare[at++]);
    if (stop != 0) {
      if (at == bare.size() || bare[at] != stop) test::fuzz_fail("a Content-Range misread", input);
      want.push_back(bare[at++]);
    }
  };
  if (!bare.starts_with("bytes")) test::fuzz_fail("a Content-Range without its unit", input);
  want = "bytes ";
  at = 5;
  number('-');
  number('/');
  number(0);
  if (at != bare.size() || want != written) {
    test::fuzz_fail("a Content-Range read numbers not written", input);
  }
}

void check_etag(std::string_view body) {
  const auto etag = uploads::part_etag(body);
  const auto value = json::parse(body);
  if (!etag) {
    if (etag.error().kind != gateway::GatewayError::Kind::kSerialization ||
        etag.error().message != "a part answered no etag") {
      test::fuzz_fail("an etag refusal that is not the reader's own", body);
    }
    if (value && value->is_object()) {
      const json::Value* holder = &*value;
      if (auto data = value->find("data"); data != value->end() && data->is_object()) {
        holder = &*data;
      }
      if (auto it = holder->find("etag"); it != holder->end() && it->is_string()) {
        test::fuzz_fail("an etag string was refused", body);
      }
    }
    return;
  }
  if (!value) test::fuzz_fail("an etag from a body that does not read", body);
  if (!text::utf8_validate(*etag)) test::fuzz_fail("an etag that is not UTF-8", body);
  const json::Value* data = nullptr;
  if (auto it = value->find("data"); it != value->end() && it->is_object()) data = &*it;
  const json::Value& holder = data != nullptr ? *data : *value;
  if (holder.value("etag", json::Value()) != *etag) test::fuzz_fail("an etag not the body's", body);
}

void check_content_type(std::string_view input) {
  // The type up to the first NUL; what follows is a form name and a file name.
  const std::size_t cut = input.find('\0');
  const std::string_view type = input.substr(0, cut);
  const std::string_view rest = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  const std::size_t cut2 = rest.find('\0');
  const std::string_view name = rest.substr(0, cut2);
  const std::string_view filename = cut2 == std::string_view::npos ? "" : rest.substr(cut2 + 1);

  const bool valid = !net::http::media_type_problem(type).has_value();
  if (valid && !net::http::is_valid_header_value(type)) {
    test::fuzz_fail("a media type that cannot go on the wire passed", input);
  }
  if (valid && type.find('/') == std::string_view::npos) test::fuzz_fail("a type without /", input);
  const std::string_view content_type = valid ? type : "application/octet-stream";
  const std::string bytes(filename);
  int draws = 0;
  const auto body = net::http::multipart_form_file(name, filename, content_type, bytes,
                                                   [&] { return std::to_string(draws++); });
  if (body.body.find("--" + body.content_type.substr(body.content_type.find('=') + 1)) != 0) {
    test::fuzz_fail("the body does not start with its boundary", input);
  }
  const std::size_t head_end = body.body.find("\r\n\r\n");
  if (head_end == std::string::npos) test::fuzz_fail("no end of the part's head", input);
  const std::string_view head = std::string_view(body.body).substr(0, head_end + 2);
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  if (lines.size() != 3) test::fuzz_fail("a part head of other than three lines", input);
  for (const std::string_view line : lines) {
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      test::fuzz_fail("a bare CR or LF in the part's head", input);
    }
  }
  const std::string_view disposition = lines[1];
  if (!disposition.starts_with("Content-Disposition: form-data; name=\"")) {
    test::fuzz_fail("the disposition line moved", input);
  }
  std::size_t quotes = 0;
  for (const char c : disposition) quotes += c == '"' ? 1 : 0;
  if (quotes != 4 || !disposition.ends_with('"')) {
    test::fuzz_fail("a name or file name broke the disposition's quotes", input);
  }
  if (lines[2] != "Content-Type: " + std::string(content_type)) {
    test::fuzz_fail("the content type line is not the type", input);
  }
}

void check_retry_after(std::string_view value) {
  const std::vector<std::pair<std::string_view, std::string_view>> headers = {
      {"retry-after", value}};
  const auto secs = sse::retry_after_secs(headers);
  uploads::send::StallPolicy policy;
  const auto delay =
      uploads::upload_retry_delay(7, secs, policy, [](std::uint64_t max) { return max; });
  if (secs) {
    if (delay != std::chrono::seconds(std::min<std::uint64_t>(*secs, 300))) {
      test::fuzz_fail("an upload waits other than the Retry-After", value);
    }
  } else if (delay > policy.backoff_cap) {
    test::fuzz_fail("an upload waits past its cap", value);
  }
}

void check_error_body(std::string_view input) {
  if (input.size() < 2) return;
  const auto status = static_cast<std::uint16_t>(
      400 +
      (static_cast<unsigned char>(input[0]) << 8 | static_cast<unsigned char>(input[1])) % 200);
  const std::string_view body = input.substr(2);
  const gateway::GatewayApiError error = gateway::gateway_api_error_read(status, body);
  if (error.kind != gateway::GatewayApiError::Kind::kApi || error.status != status) {
    test::fuzz_fail("an error body changed the kind or status", input);
  }
  const auto value = json::parse(body);
  std::optional<std::string> code;
  std::string message = "request failed with http " + std::to_string(status);
  if (value && value->is_object()) {
    const json::Value* holder = &*value;
    if (auto it = value->find("error"); it != value->end()) holder = &*it;
    if (holder->is_object()) {
      if (auto it = holder->find("code"); it != holder->end() && it->is_string()) code = *it;
      if (auto it = holder->find("message"); it != holder->end() && it->is_string()) {
        message = *it;
      }
    }
  }
  if (error.code != code || error.message != message) {
    test::fuzz_fail("an error's code or message is not the body's", input);
  }
  const std::string display = gateway::gateway_api_error_display(error);
  if (!display.starts_with(message)) test::fuzz_fail("the display lost the message", input);

  const std::string serialized =
      gateway::gateway_error_serialize(gateway::GatewayError::http(status, std::string(body)));
  const auto read = json::parse(serialized);
  if (!read || !read->is_object()) test::fuzz_fail("a serialized error does not read", input);
  const std::string want = text::utf8_validate(body) ? std::string(body) : text::utf8_lossy(body);
  if (read->value("kind", "") != "http" || read->value("status", 0u) != status ||
      read->value("body", std::string()) != want) {
    test::fuzz_fail("a serialized error reads back otherwise", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes + 1), size - 1);
  return test::fuzz_run([&] {
    switch (bytes[0] % 6) {
      case 0:
        check_head(input);
        break;
      case 1:
        check_content_range(input);
        break;
      case 2:
        check_etag(input);
        break;
      case 3:
        check_content_type(input);
        break;
      case 4:
        check_retry_after(input);
        break;
      default:
        check_error_body(input);
        break;
    }
  });
}
