#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// Replaces the program's global operator new and delete with ones that count allocations while
// `counting` is set. Include it in one file of a benchmark only: the replacements are
// definitions.
namespace tessary::bench {

inline std::size_t allocations = 0;
inline bool counting = false;

}  // namespace tessary::bench

[[gnu::noinline]] void* operator new(std::size_t size) {
  if (tessary::bench::counting) ++tessary::bench::allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
