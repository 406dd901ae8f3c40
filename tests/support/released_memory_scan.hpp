#pragma once

// Test-only. Replaces the global operator new and delete of the test program that includes this
// header (include it in exactly one of its files): every block released while the scan is armed
// is searched for the test's secrets, and a block that still holds one was released without
// being wiped. Threads marked exempt (a fake service's own copies) are not searched.

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace tessary::test::released_memory {

inline constexpr std::size_t kMaxSecrets = 4;

// Set before arming; empty entries are not searched. Long enough to live on the heap in every
// string type.
inline std::array<std::string_view, kMaxSecrets> g_secrets{};
inline std::atomic<bool> g_armed{false};
inline std::array<std::atomic<int>, kMaxSecrets> g_unwiped{};
inline thread_local bool t_exempt = false;

inline void reset_counts() {
  for (auto& count : g_unwiped) count = 0;
}

inline void inspect(void* block) {
  if (block == nullptr || !g_armed.load(std::memory_order_relaxed) || t_exempt) return;
  const std::size_t size = malloc_usable_size(block);
  for (std::size_t i = 0; i < kMaxSecrets; ++i) {
    const std::string_view secret = g_secrets[i];
    if (!secret.empty() && memmem(block, size, secret.data(), secret.size()) != nullptr) {
      ++g_unwiped[i];
    }
  }
}

inline void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

inline void* allocate_aligned(std::size_t size, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (void* block = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded)) return block;
  throw std::bad_alloc();
}

inline void* allocate_nothrow(std::size_t size) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

inline void* allocate_aligned_nothrow(std::size_t size, std::align_val_t align) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

inline void release(void* block) noexcept {
  inspect(block);
  std::free(block);
}

}  // namespace tessary::test::released_memory

void* operator new(std::size_t size) { return tessary::test::released_memory::allocate(size); }
void* operator new[](std::size_t size) { return tessary::test::released_memory::allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return tessary::test::released_memory::allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return tessary::test::released_memory::allocate_aligned(size, align);
}
// The nothrow forms too: the sanitizers' runtimes bring their own, whose blocks our delete's
// free() would otherwise release.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tessary::test::released_memory::allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tessary::test::released_memory::allocate_nothrow(size);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return tessary::test::released_memory::allocate_aligned_nothrow(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return tessary::test::released_memory::allocate_aligned_nothrow(size, align);
}
void operator delete(void* block) noexcept { tessary::test::released_memory::release(block); }
void operator delete[](void* block) noexcept { tessary::test::released_memory::release(block); }
void operator delete(void* block, std::size_t) noexcept {
  tessary::test::released_memory::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  tessary::test::released_memory::release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  tessary::test::released_memory::release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  tessary::test::released_memory::release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  tessary::test::released_memory::release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  tessary::test::released_memory::release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  tessary::test::released_memory::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  tessary::test::released_memory::release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  tessary::test::released_memory::release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  tessary::test::released_memory::release(block);
}
