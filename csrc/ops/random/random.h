// The core's one random generator; every random draw of the core (randn, randu, the in-place
// fills, binomial) comes from it.
//
// It is counter based: the global state is a 64-bit seed and a 64-bit counter. An operation
// reserves a block of counter values for all its draws up front, and draw k is a pure function of
// (seed, k) (a SplitMix64-style finaliser), so results do not depend on the number of threads or
// on how the work is split, and the same seed gives the same numbers on every run and machine.
// set_random_seed(s) sets the seed and restarts the counter at 0; the seed at start-up is 0.
// get_random_seed returns the seed last set (not the position in the stream).
#pragma once
#include <cstdint>
#include "core/tensor.h"

namespace tavlo {

uint64_t get_random_seed();
void set_random_seed(uint64_t seed);
// Reserves n draws of the stream and returns the first counter.
uint64_t reserve_draws(uint64_t n);

inline uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
inline uint64_t draw_u64(uint64_t seed, uint64_t counter) {
  return mix64(seed + (counter + 1) * 0x9e3779b97f4a7c15ull);
}
// uniform in [0, 1)
inline double draw_unit(uint64_t seed, uint64_t counter) {
  return double(draw_u64(seed, counter) >> 11) * (1.0 / 9007199254740992.0);
}

void fill_uniform_(const Tensor& t, double low, double high);
void fill_normal_(const Tensor& t, double mean, double std);
void fill_binary_(const Tensor& t, double p);
Tensor binomial(const Tensor& counts, const Tensor& probs);

}  // namespace tavlo
