#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Wiping of secrets. Every buffer that has held a secret is overwritten with zeros over its whole
// allocated capacity before its memory goes back to the allocator, on every path.
namespace tessary {

// Overwrites `size` bytes at `data` with zeros in a way the optimiser may not drop.
void secure_zero(void* data, std::size_t size);

// Zeroes a string over its whole capacity (first the spare capacity, then the content), then
// leaves it empty with its memory released.
void zeroize_bytes(std::string& buffer);
void zeroize_bytes(std::vector<std::uint8_t>& buffer);
// An absent buffer is left alone.
void zeroize_bytes(std::string* buffer);

// Zeroes a string over its whole capacity and leaves it empty; it keeps its allocation.
// resize(capacity()) makes the spare capacity part of the string, the defined way to reach it.
void wipe(std::string& text);

// An allocator that zeroes every block before freeing it; containers built on it leave no copy
// of their contents in freed memory when they grow, shrink or die.
template <class T>
struct ZeroizingAllocator {
  using value_type = T;

  ZeroizingAllocator() noexcept = default;
  template <class U>
  ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const ZeroizingAllocator&, const ZeroizingAllocator<U>&) noexcept {
    return true;
  }
};

using ZeroizingString = std::basic_string<char, std::char_traits<char>, ZeroizingAllocator<char>>;

// A text that holds a secret. Its heap blocks are zeroed by the allocator; its inline buffer
// (short texts live inside the string object) is zeroed on destruction and when moved from.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  SecretString(const SecretString&) = default;
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      clear();
      text_ = other.text_;
    }
    return *this;
  }
  SecretString(SecretString&& other) noexcept : text_(other.text_) { other.clear(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      clear();
      text_ = other.text_;
      other.clear();
    }
    return *this;
  }
  ~SecretString() { clear(); }

  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void append(std::string_view more) { text_.append(more); }
  void reserve(std::size_t n) { text_.reserve(n); }
  // Zeroes the whole buffer (inline or heap) and leaves the text empty.
  void clear() noexcept;

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.text_ == b.text_;
  }

 private:
  ZeroizingString text_;
};

// Bytes that hold a secret: a fixed-size-at-construction buffer on the zeroizing allocator.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept = default;
  ~SecretBytes() = default;  // the allocator zeroes the block

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::uint8_t* begin() { return bytes_.data(); }
  std::uint8_t* end() { return bytes_.data() + bytes_.size(); }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  void resize(std::size_t size) { bytes_.resize(size); }
  // Zeroes the bytes and frees them.
  void clear() noexcept {
    secure_zero(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

 private:
  std::vector<std::uint8_t, ZeroizingAllocator<std::uint8_t>> bytes_;
};

}  // namespace tessary
