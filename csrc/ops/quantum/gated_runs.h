// Walks over the amplitude pairs a one-target gate under controls acts on, within one row of 2^n
// amplitudes (the row kernels of the gate segment and of the adjoint sweep).
#pragma once
#include <algorithm>
#include <cstdint>

#define TV_SEG_INLINE inline __attribute__((always_inline))

namespace tavlo {
namespace gated {

// Calls f(base) for the blocks of 2^low amplitudes (low: the lowest of the target and control
// bits) whose control bits are set and target bit clear; the block's partners start at base + 2^q.
template <class F>
TV_SEG_INLINE void for_gated_blocks(int64_t n_amps, int q, int64_t cmask, int low, F&& f) {
  const int64_t fixed = cmask | (int64_t(1) << q);
  const int64_t free = (n_amps - 1) & ~fixed & ~((int64_t(1) << low) - 1);
  int64_t i = 0;
  while (true) {
    f(i | cmask);
    if (i == free) break;
    i = ((i | ~free) + 1) & free;
  }
}

// The forms of a 2x2 (entries e[0..3], row-major) whose products with zero entries are skipped.
enum : int { kNone = -1, kGeneral = 0, kReal = 1, kRealImag = 2, kDiag = 3, kSwap = 4 };

template <class C>
int form_of_2x2(const C* e) {
  const C zero(0), one(1);
  if (e[0] == zero && e[3] == zero && e[1] == one && e[2] == one) return kSwap;
  if (e[1] == zero && e[2] == zero) return kDiag;
  if (e[0].imag() == 0 && e[1].imag() == 0 && e[2].imag() == 0 && e[3].imag() == 0) return kReal;
  if (e[0].imag() == 0 && e[3].imag() == 0 && e[1].real() == 0 && e[2].real() == 0) return kRealImag;
  return kGeneral;
}

inline int lowest_bit(int q, int64_t cmask) { return cmask ? std::min(q, __builtin_ctzll(uint64_t(cmask))) : q; }

// Calls f(i0, len) for runs of `len` pairs (i0 + t, i0 + t + 2^q), t < len, covering the gated
// pairs of a row: whole blocks of 2^low amplitudes (low: the lowest of the target and control bits)
// when they hold at least `min_run` amplitudes, else every pair by itself.
template <class F>
TV_SEG_INLINE void for_gated_runs(int64_t n_amps, int q, int64_t cmask, int64_t min_run, F&& f) {
  const int low = lowest_bit(q, cmask);
  const int64_t B = int64_t(1) << low;
  if (B >= min_run) {
    for_gated_blocks(n_amps, q, cmask, low, [&](int64_t base) __attribute__((always_inline)) { f(base, B); });
    return;
  }
  const int64_t s = int64_t(1) << q, pairs = n_amps / 2;
  for (int64_t p = 0; p < pairs; ++p) {
    const int64_t i0 = ((p >> q) << (q + 1)) | (p & (s - 1));
    if ((i0 & cmask) == cmask) f(i0, 1);
  }
}

}  // namespace gated
}  // namespace tavlo
