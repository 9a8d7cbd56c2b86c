// The core's one random generator. It is counter based: draw k of the stream is a hash of
// (seed, k), so results do not depend on the number of threads, and the same seed gives the same
// numbers on every run. set_random_seed restarts the stream.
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
