#pragma once

// TESSARY_VECTOR_CLONES marks a hot function of plain, vectorisable loops for a second build for
// x86-64-v3 CPUs (AVX2, BMI1/2), chosen once at load time; the first build keeps the baseline
// ISA. Helpers it calls must be inline (always_inline where they are large) so that they are
// compiled into each build. Not under ThreadSanitizer: the load-time chooser would run,
// instrumented, before the sanitizer's runtime is up. Not under clang, whose clones differ.
//
// vector_clones_run_wide() tells, inside such a function, whether the x86-64-v3 build is the one
// running: for steps whose fast form (lane shuffles across 32-byte vectors, say) only pays there
// and would be scalarised in the baseline build, which takes a plain form instead.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TESSARY_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
namespace tessary::crypto {
inline bool vector_clones_run_wide() {
  static const bool wide = __builtin_cpu_supports("x86-64-v3");
  return wide;
}
}  // namespace tessary::crypto
#else
#define TESSARY_VECTOR_CLONES
namespace tessary::crypto {
inline bool vector_clones_run_wide() { return false; }
}  // namespace tessary::crypto
#endif
