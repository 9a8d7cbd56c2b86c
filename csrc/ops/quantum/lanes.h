// Vectors of 32 bytes of interleaved complex lanes for the state kernels, which are built once per
// instruction-set level (TV_CLONED, core/isa.h).
#pragma once
#include <cstring>
#include <type_traits>
#include "core/isa.h"

// The vectors never cross a call boundary (every function here is inlined into its kernel), so the
// compiler's note that returning them would change the ABI without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// TV_CLONED with `kWide` (a constant of the body) true in the AVX-512 clone alone: there a vector of
// 64 bytes is one of 32 registers, while the AVX2 clone, with 16 registers of 32 bytes, spills the
// pairs of registers it would take to the stack and runs several times slower than on Lanes.
// clang-format off
#if TV_ISA_DISPATCH
#define TV_CLONED_WIDE(RET, NAME, PARAMS, ...)                                                        \
  TV_TARGET_V4 TV_KERNEL_ALIGN RET NAME##_isa_v4 PARAMS { constexpr bool kWide = true; __VA_ARGS__ }   \
  TV_TARGET_V3 TV_KERNEL_ALIGN RET NAME##_isa_v3 PARAMS { constexpr bool kWide = false; __VA_ARGS__ }  \
  TV_KERNEL_ALIGN RET NAME##_isa_v0 PARAMS { constexpr bool kWide = false; __VA_ARGS__ }               \
  RET (*const NAME) PARAMS = ::tavlo::isa::pick(&NAME##_isa_v4, &NAME##_isa_v3, &NAME##_isa_v0);
#else
#define TV_CLONED_WIDE(RET, NAME, PARAMS, ...) \
  TV_KERNEL_ALIGN RET NAME PARAMS { constexpr bool kWide = false; __VA_ARGS__ }
#endif
// clang-format on

namespace tavlo {
namespace lanes {

// 32 bytes of interleaved complex lanes (re, im, re, im, ...), and the products of a complex
// coefficient with such a vector: (cr + i ci) x = cr x + ci (i x), where i x exchanges the two
// lanes of each amplitude and negates the new real lane. Wide<R> is the same over 64 bytes: one
// register in the AVX-512 clone, two in the AVX2 one.
template <class R>
struct Lanes;
template <class R>
struct Wide;
template <>
struct Lanes<float> {
  typedef float V __attribute__((vector_size(32)));
  static constexpr int kAmps = 4;
  static inline __attribute__((always_inline)) V swap(V x) {
    return __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6);
  }
  static inline __attribute__((always_inline)) V alt(float v) { return V{-v, v, -v, v, -v, v, -v, v}; }
};
template <>
struct Lanes<double> {
  typedef double V __attribute__((vector_size(32)));
  static constexpr int kAmps = 2;
  static inline __attribute__((always_inline)) V swap(V x) { return __builtin_shufflevector(x, x, 1, 0, 3, 2); }
  static inline __attribute__((always_inline)) V alt(double v) { return V{-v, v, -v, v}; }
};
template <>
struct Wide<float> {
  typedef float V __attribute__((vector_size(64)));
  static constexpr int kAmps = 8;
  static inline __attribute__((always_inline)) V swap(V x) {
    return __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  }
  static inline __attribute__((always_inline)) V alt(float v) {
    return V{-v, v, -v, v, -v, v, -v, v, -v, v, -v, v, -v, v, -v, v};
  }
};
template <>
struct Wide<double> {
  typedef double V __attribute__((vector_size(64)));
  static constexpr int kAmps = 4;
  static inline __attribute__((always_inline)) V swap(V x) {
    return __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6);
  }
  static inline __attribute__((always_inline)) V alt(double v) { return V{-v, v, -v, v, -v, v, -v, v}; }
};

// 16 bytes of interleaved complex lanes: the row kernels' vectors for a target bit below the width
// of Lanes, whose pairs then meet within a Lanes vector and would need lanes moved across its halves.
template <class R>
struct Half;
template <>
struct Half<float> {
  typedef float V __attribute__((vector_size(16)));
  static constexpr int kAmps = 2;
  static inline __attribute__((always_inline)) V swap(V x) { return __builtin_shufflevector(x, x, 1, 0, 3, 2); }
  static inline __attribute__((always_inline)) V alt(float v) { return V{-v, v, -v, v}; }
};
template <>
struct Half<double> {
  typedef double V __attribute__((vector_size(16)));
  static constexpr int kAmps = 1;
  static inline __attribute__((always_inline)) V swap(V x) { return __builtin_shufflevector(x, x, 1, 0); }
  static inline __attribute__((always_inline)) V alt(double v) { return V{-v, v}; }
};

// The sum in double of the lanes of a vector of partial sums, in lane order, its imaginary (odd)
// lanes negated when `im`. The lanes are read from a copy: indexing the vector itself keeps it in
// memory for the whole loop that accumulates it (a store and a load at every step).
template <class V>
inline __attribute__((always_inline)) double total(V acc, bool im = false) {
  using R = std::remove_reference_t<decltype(acc[0])>;
  constexpr int n = int(sizeof(V) / sizeof(R));
  R a[n];
  std::memcpy(a, &acc, sizeof(V));
  double part = 0;
  for (int j = 0; j < n; ++j) part += im && (j & 1) ? -double(a[j]) : double(a[j]);
  return part;
}

}  // namespace lanes
}  // namespace tavlo
