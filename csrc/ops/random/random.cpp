#include "ops/random/random.h"
#include <pthread.h>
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
// held across a fork, so that no thread the child does not have holds it there
const int g_fork_handlers = pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); }, [] { g_mu.unlock(); });

// The part of an element a draw is for.
enum class Part { Real, RealOfComplex, ImagOfComplex };

// Fills t (any layout) with values produced per element index by gen(seed, first + i, part): the
// values are generated contiguously and copied in when t is strided. `fix(v, seed, counter)` may replace a
// value v already rounded to the element's (real) type.
template <class Gen, class Fix>
void generate(const Tensor& t, const char* op, bool allow_int, Gen gen, Fix fix) {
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
          using R = real_t<T>;
          const uint64_t c = first + uint64_t(i) * 4;
          p[i] = T(fix(R(gen(seed, c, Part::RealOfComplex)), seed, c),
                   fix(R(gen(seed, c + 2, Part::ImagOfComplex)), seed, c + 2));
        } else {
          const uint64_t c = first + uint64_t(i) * 2;
          p[i] = fix(convert<T>(gen(seed, c, Part::Real)), seed, c);
        }
      }
    });
  });
  if (dst != t) copy_(t, dst);  // copy_ bumps the version
  else bump_version(t);
}

// keeps every value as it was drawn
struct Keep {
  template <class R>
  R operator()(R v, uint64_t, uint64_t) const {
    return v;
  }
};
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
  auto value = [low, high](uint64_t s, uint64_t c) { return low + (high - low) * draw_unit(s, c); };
  // Rounded to the element type, a value close to `high` becomes `high` itself: one draw in 512 of
  // bfloat16 on [0, 1), one in 32 of float32 on [1e6, 1e6 + 1). Such a draw is taken again from a
  // stream of its own, keyed by the draw's spare counter (each value reserves two and uses one), so
  // the result stays a function of the seed and the element's place, and every other value keeps
  // its bits. An interval that holds no value of the type below `high` keeps the rounded draws.
  auto below_high = [low, high, value](auto v, uint64_t s, uint64_t c) {
    using R = decltype(v);
    const double top = convert<double>(convert<R>(high));
    if (convert<double>(v) < top || !(convert<double>(convert<R>(low)) < top)) return v;
    const uint64_t key = draw_u64(s, c + 1);
    for (uint64_t j = 0; j < 64; ++j) {
      const R w = convert<R>(value(key, j));
      if (convert<double>(w) < top) return w;
    }
    return convert<R>(low);  // an interval about one spacing of the type wide: its value below `high`
  };
  generate(t, "uniform fill", false, [value](uint64_t s, uint64_t c, Part) { return value(s, c); }, below_high);
}

void fill_normal_(const Tensor& t, double mean, double std) {
  if (!(std >= 0)) throw ValueError("normal fill: the standard deviation must be non-negative");
  // Box-Muller; a complex value has the real mean `mean` and the variance std^2 split evenly over
  // its two parts
  auto normal = [mean, std](uint64_t s, uint64_t c, Part part) {
    double u1 = 1.0 - draw_unit(s, c), u2 = draw_unit(s, c + 1);
    double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    if (part == Part::Real) return mean + std * z;
    return (part == Part::RealOfComplex ? mean : 0.0) + std * 0.7071067811865476 * z;
  };
  generate(t, "normal fill", false, normal, Keep{});
}

void fill_binary_(const Tensor& t, double p) {
  if (!(p >= 0.0 && p <= 1.0)) throw ValueError("binary fill: the probability must lie in [0, 1]");
  auto binary = [p](uint64_t s, uint64_t c, Part) { return draw_unit(s, c) < p ? 1.0 : 0.0; };
  generate(t, "binary fill", true, binary, Keep{});
}

namespace {

// log(Gamma(x + 1)) - ((x + 0.5) log x - x + log sqrt(2 pi)), the error of Stirling's formula
double stirling_err(double x) {
  if (x <= 15.0) return std::lgamma(x + 1.0) - (x + 0.5) * std::log(x) + x - 0.918938533204672742;
  const double x2 = x * x;
  return (1.0 / 12.0 - (1.0 / 360.0 - (1.0 / 1260.0 - 1.0 / (1680.0 * x2)) / x2) / x2) / x;
}

// x log(x / m) + m - x, accurate when x is close to m (the deviance term of the binomial density)
double deviance(double x, double m) {
  if (std::fabs(x - m) < 0.1 * (x + m)) {
    double v = (x - m) / (x + m), s = (x - m) * v, ej = 2.0 * x * v;
    v *= v;
    for (int j = 1; j < 1000; ++j) {
      ej *= v;
      const double s1 = s + ej / double(2 * j + 1);
      if (s1 == s) return s1;
      s = s1;
    }
    return s;
  }
  return x * std::log(x / m) + m - x;
}

// log P(K = k) for K ~ Binomial(n, p), 0 <= k <= n, without the cancellation of lgamma
// differences (so it stays accurate for counts far beyond 2**53)
double binomial_log_pmf(double k, double n, double p) {
  const double q = 1.0 - p;
  if (k == 0) return n * std::log1p(-p);
  if (k == n) return n * std::log(p);
  return stirling_err(n) - stirling_err(k) - stirling_err(n - k) - deviance(k, n * p) - deviance(n - k, n * q) -
         0.5 * (1.8378770664093454836 + std::log(k) + std::log1p(-k / n));
}

// One draw of Binomial(n, p) for 0 < p <= 1/2, from the uniforms u(0), u(1), ... Its expected cost is
// bounded whatever n is: inversion while the mean is below 10, else transformed rejection with
// squeeze (Hormann 1993), which accepts about nine proposals in ten.
template <class U>
double binomial_draw(double n, double p, U&& u) {
  const double q = 1.0 - p;
  if (n * p < 10.0) {
    const double s = p / q, a = (n + 1.0) * s, start = std::exp(n * std::log1p(-p));
    const double limit = std::min(n, n * p + 10.0 * std::sqrt(n * p * q + 1.0));
    for (;;) {
      double r = start, v = u(), x = 0.0;
      while (v > r) {
        v -= r;
        x += 1.0;
        if (x > limit) break;  // lost in the far tail through rounding: start again
        r *= a / x - s;
      }
      if (x <= limit) return x;
    }
  }
  const double spq = std::sqrt(n * p * q), b = 1.15 + 2.53 * spq, a = -0.0873 + 0.0248 * b + 0.01 * p;
  const double c = n * p + 0.5, vr = 0.92 - 4.2 / b, alpha = (2.83 + 5.1 / b) * spq;
  const double m = std::floor((n + 1.0) * p), log_pm = binomial_log_pmf(m, n, p);
  for (;;) {
    const double us = u() - 0.5, v = u(), au = 0.5 - std::fabs(us);
    const double k = std::floor((2.0 * a / au + b) * us + c);
    if (k < 0.0 || k > n) continue;
    if (au >= 0.07 && v <= vr) return k;
    if (std::log(v * alpha / (a / (au * au) + b)) <= binomial_log_pmf(k, n, p) - log_pm) return k;
  }
}

}  // namespace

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
    if (!(cp[i] >= 0) || !std::isfinite(cp[i]) || cp[i] != std::floor(cp[i]))
      throw ValueError("binomial: counts must be finite non-negative integers");
    if (!(pp[i] >= 0 && pp[i] <= 1)) throw ValueError("binomial: probabilities must lie in [0, 1]");
  }
  // element i draws its uniforms from its own stream, keyed by the counter value reserved for it,
  // so the result does not depend on how many uniforms the other elements needed
  const uint64_t first = reserve_draws(uint64_t(n));
  const uint64_t seed = get_random_seed();
  Tensor out = empty(probs->shape, probs->dtype, probs->device);
  Tensor tmp = empty(probs->shape, DType::Float64, probs->device);
  double* op = tmp->ptr<double>();
  parallel_for(n, grain_for(64), [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const double trials = cp[i], p = pp[i];
      if (trials == 0 || p == 0) {
        op[i] = 0;
        continue;
      }
      if (p == 1) {
        op[i] = trials;
        continue;
      }
      const uint64_t key = draw_u64(seed, first + uint64_t(i));
      uint64_t j = 0;
      auto u = [&]() { return draw_unit(key, j++); };
      op[i] = p <= 0.5 ? binomial_draw(trials, p, u) : trials - binomial_draw(trials, 1.0 - p, u);
    }
  });
  copy_(out, tmp);
  return out;
}

}  // namespace tavlo
