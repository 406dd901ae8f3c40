/*
 * Decides whether the listeners a loopback connection could reach belong to an accepted user,
 * working from the text of Linux's TCP socket tables. The port-only check reads the tables and the
 * effective user id, then hands them to the text-based check, which runs without touching the
 * system. That one scans the IPv4 table and, if present, the IPv6 table into one shared list of
 * owner ids and judges the list as a whole. A row that cannot be parsed fails the check, so a
 * listener is not silently overlooked.
 */
#include "uyap/signer_owner.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace tessary::uyap {
namespace {

// The state column is hexadecimal; 0A is 10, the kernel's TCP_LISTEN.
constexpr std::string_view kListen = "0A";
// Local addresses as the tables write them (each 32-bit word in the host's byte order) that a
// connection to 127.0.0.1 can reach: the address itself and the wildcard, for IPv4 sockets and
// for IPv6 sockets that take IPv4 connections.
constexpr std::string_view kIpv4Targets[] = {"0100007F", "00000000"};
constexpr std::string_view kIpv6Targets[] = {"00000000000000000000000000000000",
                                             "0000000000000000FFFF00000100007F",
                                             "0000000000000000FFFF000000000000"};

// The returned views point into the line, so the table text must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

template <typename T>
std::optional<T> number_of(std::string_view text, int base) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text has to be the number: empty text, trailing characters or a value too large for
  // T give nothing. Port "10000" in base 16 does not fit 16 bits and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Adds the owners of the listeners on the port that can take the connection; false when the
// table cannot be read.
bool scan(std::string_view table, bool ipv6, std::uint16_t port,
          std::vector<std::uint32_t>& owners) {
  std::size_t at = table.find('\n');  // the heading
  if (at == std::string_view::npos) return false;
  // Each pass starts with `at` on a newline and steps past it. A last row without a newline ends
  // at the table's size.
  while (++at < table.size()) {
    const std::size_t end = std::min(table.find('\n', at), table.size());
    const auto fields = fields_of(table.substr(at, end - at));
    at = end;
    if (fields.empty()) continue;
    // Rows join the queue sizes, and the timer with its expiry, by colons, so the state is field 3
    // and the uid field 7, although the heading has more names.
    if (fields.size() < 8) return false;
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) return false;
    // Ports are hexadecimal: "1757" is 5975.
    const auto local_port = number_of<std::uint16_t>(local.substr(colon + 1), 16);
    const auto uid = number_of<std::uint32_t>(fields[7], 10);
    if (!local_port || !uid) return false;
    if (*local_port != port || fields[3] != kListen) continue;
    const std::string_view address = local.substr(0, colon);
    bool reaches = false;
    if (ipv6) {
      for (std::string_view target : kIpv6Targets) reaches |= address == target;
    } else {
      for (std::string_view target : kIpv4Targets) reaches |= address == target;
    }
    if (reaches) owners.push_back(*uid);
  }
  return true;
}

std::optional<std::string> read_table(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Streamed to the end because files under /proc report a size of zero.
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::expected<void, std::string> signer_listener_check_tables(std::string_view tcp,
                                                              std::string_view tcp6,
                                                              std::uint16_t port,
                                                              std::uint32_t uid) {
  std::vector<std::uint32_t> owners;
  if (!scan(tcp, false, port, owners) || (!tcp6.empty() && !scan(tcp6, true, port, owners))) {
    return std::unexpected(std::string("the system's socket tables could not be read"));
  }
  // Must come before the loop, which would accept an empty list.
  if (owners.empty()) return std::unexpected(fmt::format("nothing listens on 127.0.0.1:{}", port));
  for (std::uint32_t owner : owners) {
    // One foreign owner is enough to refuse: for user 1000, owners 1000 and 1001 fail.
    if (owner != uid && owner != 0) {
      return std::unexpected(fmt::format(
          "the listener on 127.0.0.1:{} belongs to uid {}, neither this user ({}) nor root", port,
          owner, uid));
    }
  }
  return {};
}

std::expected<void, std::string> signer_listener_check(std::uint16_t port) {
  const auto tcp = read_table("/proc/net/tcp");
  if (!tcp) return std::unexpected(std::string("the system's socket tables could not be read"));
  // A system without IPv6 has no second table.
  const std::string tcp6 = read_table("/proc/net/tcp6").value_or("");
  return signer_listener_check_tables(*tcp, tcp6, port, static_cast<std::uint32_t>(::geteuid()));
}

}  // namespace tessary::uyap
