#include "ops/random/random.h"
#include <atomic>
#include <cmath>
#include <mutex>
#include "core/dispatch.h"
#include "core/parallel.h"
#include "ops/elementwise/convert.h"

namespace tavlo {

namespace {
std::mutex g_mu;
uint64_t g_seed = 0;
uint64_t g_counter = 0;

// Fills t (any layout) with values produced per element index by gen(seed, first + i): the values
// are generated contiguously and copied in when t is strided.
template <class Gen>
void generate(const Tensor& t, const char* op, bool allow_int, Gen gen) {
  check_defined(t, op);
  if (!allow_int && !is_float_or_complex(t->dtype))
    throw TypeError(std::string(op) + ": expected a float or complex tensor, got " + dtype_name(t->dtype));
  const int64_t n = t->numel();
  const bool cplx = is_complex(t->dtype);
  const uint64_t draws_per = cplx ? 2 : 1;
  const uint64_t first = reserve_draws(uint64_t(n) * draws_per * 2);  // two uniforms per value at most
  const uint64_t seed = get_random_seed();
  Tensor dst = t->is_contiguous() && !t->conj ? t : empty(t->shape, t->dtype, t->device);
  dispatch_types<kAll>(t->dtype, op, [&](auto tag) {
    using T = decltype(tag);
    T* p = dst->ptr<T>();
    parallel_for(n, kParallelGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        if constexpr (is_complex_v<T>) {
          double re = gen(seed, first + uint64_t(i) * 4, true);
          double im = gen(seed, first + uint64_t(i) * 4 + 2, true);
          p[i] = T(real_t<T>(re), real_t<T>(im));
        } else {
          p[i] = convert<T>(gen(seed, first + uint64_t(i) * 2, false));
        }
      }
    });
  });
  if (dst != t) copy_(t, dst);  // copy_ bumps the version
  else bump_version(t);
}
}  // namespace

uint64_t get_random_seed() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_seed;
}

void set_random_seed(uint64_t seed) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_seed = seed;
  g_counter = 0;
}

uint64_t reserve_draws(uint64_t n) {
  std::lock_guard<std::mutex> lk(g_mu);
  uint64_t c = g_counter;
  g_counter += n;
  return c;
}

void fill_uniform_(const Tensor& t, double low, double high) {
  if (!(low <= high)) throw ValueError("uniform fill: the lower bound must not exceed the upper bound");
  generate(t, "uniform fill", false, [low, high](uint64_t s, uint64_t c, bool) {
    return low + (high - low) * draw_unit(s, c);
  });
}

void fill_normal_(const Tensor& t, double mean, double std) {
  if (!(std >= 0)) throw ValueError("normal fill: the standard deviation must be non-negative");
  generate(t, "normal fill", false, [mean, std](uint64_t s, uint64_t c, bool part) {
    // Box-Muller; a complex value gets variance std^2 split evenly over its two parts
    double u1 = 1.0 - draw_unit(s, c), u2 = draw_unit(s, c + 1);
    double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    return part ? mean * 0.7071067811865476 + std * 0.7071067811865476 * z : mean + std * z;
  });
}

void fill_binary_(const Tensor& t, double p) {
  if (!(p >= 0.0 && p <= 1.0)) throw ValueError("binary fill: the probability must lie in [0, 1]");
  generate(t, "binary fill", true, [p](uint64_t s, uint64_t c, bool) { return draw_unit(s, c) < p ? 1.0 : 0.0; });
}

Tensor binomial(const Tensor& counts, const Tensor& probs) {
  check_defined(counts, "binomial");
  check_defined(probs, "binomial");
  if (counts->shape != probs->shape) throw ValueError("binomial: counts and probabilities must have one shape");
  if (!is_floating(probs->dtype)) throw TypeError("binomial: probabilities must be a float tensor");
  Tensor c = contiguous(cast(counts, DType::Float64));
  Tensor pr = contiguous(cast(probs, DType::Float64));
  const int64_t n = c->numel();
  const double* cp = c->ptr<double>();
  const double* pp = pr->ptr<double>();
  for (int64_t i = 0; i < n; ++i) {
    if (!(cp[i] >= 0) || cp[i] != std::floor(cp[i])) throw ValueError("binomial: counts must be non-negative integers");
    if (!(pp[i] >= 0 && pp[i] <= 1)) throw ValueError("binomial: probabilities must lie in [0, 1]");
  }
  int64_t total = 0;
  for (int64_t i = 0; i < n; ++i) total += int64_t(cp[i]);
  const uint64_t first = reserve_draws(uint64_t(total));
  const uint64_t seed = get_random_seed();
  Tensor out = empty(probs->shape, probs->dtype, probs->device);
  Tensor tmp = empty(probs->shape, DType::Float64, probs->device);
  double* op = tmp->ptr<double>();
  uint64_t k = first;
  for (int64_t i = 0; i < n; ++i) {
    int64_t m = int64_t(cp[i]), hits = 0;
    for (int64_t j = 0; j < m; ++j) hits += draw_unit(seed, k++) < pp[i];
    op[i] = double(hits);
  }
  copy_(out, tmp);
  return out;
}

}  // namespace tavlo
