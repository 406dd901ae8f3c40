#include "crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tessary::crypto {

std::expected<void, CryptoFailure> random_bytes(MutableBytes out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CryptoFailure{"the system random generator failed"});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string random_hex_token_16() {
  Bytes<16> bytes{};
  if (!random_bytes(bytes)) return {};
  return hex_encode(bytes);
}

}  // namespace tessary::crypto
