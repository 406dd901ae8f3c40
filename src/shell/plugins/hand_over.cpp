/*
 * Packs a launch into one length-prefixed byte string and unpacks it through a reader the caller
 * supplies. The two sides are not mirror images: the writer emits the leading 'H', while the
 * reader starts after it, since its caller has already consumed that byte to tell the request's
 * kind.
 */
#include "shell/plugins/hand_over.hpp"

namespace tessary::shell::plugins {
namespace {

void write_text(std::string& out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

bool read_text(const ExactRead& read, std::string& out) {
  std::uint32_t size = 0;
  if (!read(&size, sizeof size) || size > kMaxHandOverArgBytes) return false;
  out.resize(size);
  // An empty text ends with its size, so no zero-byte read is made.
  return size == 0 || read(out.data(), size);
}

}  // namespace

std::string hand_over_write(std::string_view working_dir, const std::vector<std::string>& args) {
  std::string request(1, kHandOverRequest);
  // The working folder counts as a text: two arguments give 3.
  const auto count = static_cast<std::uint32_t>(args.size() + 1);
  request.append(reinterpret_cast<const char*>(&count), sizeof count);
  write_text(request, working_dir);
  for (const std::string& arg : args) write_text(request, arg);
  return request;
}

std::optional<HandOver> hand_over_read(const ExactRead& read) {
  std::uint32_t count = 0;
  if (!read(&count, sizeof count) || count == 0 || count > kMaxHandOverArgs) return std::nullopt;
  HandOver out;
  out.args.resize(count - 1);
  if (!read_text(read, out.working_dir)) return std::nullopt;
  for (std::string& arg : out.args) {
    if (!read_text(read, arg)) return std::nullopt;
  }
  return out;
}

}  // namespace tessary::shell::plugins
