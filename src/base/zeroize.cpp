#include "base/zeroize.hpp"

#include <string.h>

namespace tessary {

void secure_zero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void wipe(std::string& text) {
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  text.clear();
}

void zeroize_bytes(std::string& buffer) {
  wipe(buffer);
  std::string().swap(buffer);
}

void zeroize_bytes(std::vector<std::uint8_t>& buffer) {
  // Spare capacity first, then the content.
  const std::size_t size = buffer.size();
  secure_zero(buffer.data() + size, buffer.capacity() - size);
  secure_zero(buffer.data(), size);
  std::vector<std::uint8_t>().swap(buffer);
}

void zeroize_bytes(std::string* buffer) {
  if (buffer != nullptr) zeroize_bytes(*buffer);
}

void SecretString::clear() noexcept {
  // The inline buffer of a short text is part of the object; heap blocks are zeroed by the
  // allocator as well, but zeroing here covers both without relying on when they are freed.
  text_.resize(text_.capacity());
  secure_zero(text_.data(), text_.size());
  text_.clear();
}

}  // namespace tessary
