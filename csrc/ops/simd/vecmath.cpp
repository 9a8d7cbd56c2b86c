// Picks the kernel table for this processor and splits calls over threads.
#include "ops/simd/vecmath.h"
#include <algorithm>
#include <atomic>
#include "core/isa.h"
#include "core/parallel.h"

namespace tavlo {
namespace simd {

namespace {

// The processor has the set, and PYTAVLO_ISA (core/isa.h) does not hold the core below it.
bool cpu_has(const std::string& isa) {
#if defined(__x86_64__) && defined(TAVLO_SIMD_X86)
  __builtin_cpu_init();
  const ::tavlo::isa::Level top = ::tavlo::isa::ceiling();
  if (isa == "avx512") return top >= ::tavlo::isa::kV4 && __builtin_cpu_supports("avx512f");
  if (isa == "avx2") return top >= ::tavlo::isa::kV3 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (isa == "sse2") return true;
#endif
  return isa == "scalar";
}

const VecTable* table_for(const std::string& isa) {
#if defined(__x86_64__) && defined(TAVLO_SIMD_X86)
  if (isa == "avx512") return table_avx512();
  if (isa == "avx2") return table_avx2();
  if (isa == "sse2") return table_sse2();
#endif
  (void)isa;
  return table_scalar();
}

const VecTable* pick() {
  for (const char* isa : {"avx512", "avx2", "sse2"})
    if (cpu_has(isa)) return table_for(isa);
  return table_scalar();
}

std::atomic<const VecTable*> g_table{pick()};

// Transcendental kernels cost tens of cycles an element: split them over threads sooner than memory-bound loops.
constexpr int64_t kMathGrain = grain_for(4);

template <class F>
void chunked(int64_t n, F&& f) {
  parallel_for(n, kMathGrain, f);
}

}  // namespace

const VecTable& table() { return *g_table.load(std::memory_order_relaxed); }
std::string isa_name() { return table().name; }

bool select_isa(const std::string& name) {
  if (!cpu_has(name)) return false;
  g_table.store(table_for(name));
  return true;
}

void unary(VecFn f, const float* x, float* y, int64_t n) {
  auto k = table().f32[f];
  chunked(n, [&](int64_t b, int64_t e) { k(x + b, y + b, e - b); });
}
void unary(VecFn f, const double* x, double* y, int64_t n) {
  auto k = table().f64[f];
  chunked(n, [&](int64_t b, int64_t e) { k(x + b, y + b, e - b); });
}
void pow(const float* a, const float* b, float* y, int64_t n) {
  auto k = table().pow_f32;
  chunked(n, [&](int64_t lo, int64_t hi) { k(a + lo, b + lo, y + lo, hi - lo); });
}
void pow(const double* a, const double* b, double* y, int64_t n) {
  auto k = table().pow_f64;
  chunked(n, [&](int64_t lo, int64_t hi) { k(a + lo, b + lo, y + lo, hi - lo); });
}
void pow(const float* a, float e, float* y, int64_t n) {
  auto k = table().pows_f32;
  chunked(n, [&](int64_t lo, int64_t hi) { k(a + lo, e, y + lo, hi - lo); });
}
void pow(const double* a, double e, double* y, int64_t n) {
  auto k = table().pows_f64;
  chunked(n, [&](int64_t lo, int64_t hi) { k(a + lo, e, y + lo, hi - lo); });
}

// memory-bound: the core's usual threshold
void arith(int op, const float* a, int64_t sa, const float* b, int64_t sb, float* y, int64_t n) {
  auto k = table().arith_f32;
  parallel_for(n, kParallelGrain,
               [&](int64_t lo, int64_t hi) { k(op, a + lo * sa, sa, b + lo * sb, sb, y + lo, hi - lo); });
}
void arith(int op, const double* a, int64_t sa, const double* b, int64_t sb, double* y, int64_t n) {
  auto k = table().arith_f64;
  parallel_for(n, kParallelGrain,
               [&](int64_t lo, int64_t hi) { k(op, a + lo * sa, sa, b + lo * sb, sb, y + lo, hi - lo); });
}

namespace {

template <class R> void real_fn(VecFn f, const R* x, R* y, int64_t n);
template <> void real_fn<float>(VecFn f, const float* x, float* y, int64_t n) { table().f32[f](x, y, n); }
template <> void real_fn<double>(VecFn f, const double* x, double* y, int64_t n) { table().f64[f](x, y, n); }
inline void sincos_of(const float* x, float* s, float* c, int64_t n) { table().sincos_f32(x, s, c, n); }
inline void sincos_of(const double* x, double* s, double* c, int64_t n) { table().sincos_f64(x, s, c, n); }

// Blocks of the interleaved input split into real and imaginary parts, through the real kernels:
//   exp(a+ib) = e^a (cos b + i sin b)
//   sin(a+ib) = sin a cosh b + i cos a sinh b,  cos(a+ib) = cos a cosh b - i sin a sinh b
// exp keeps a zero imaginary part exactly (exp(inf + 0i) is inf + 0i, not a NaN from inf * 0).
template <class R>
void complex_block(CFn f, const std::complex<R>* x, std::complex<R>* y, int64_t n) {
  constexpr int64_t kB = 256;
  R re[kB], im[kB], s[kB], c[kB], u[kB], v[kB];
  for (int64_t b = 0; b < n; b += kB) {
    const int64_t m = std::min(kB, n - b);
    for (int64_t i = 0; i < m; ++i) {
      re[i] = x[b + i].real();
      im[i] = x[b + i].imag();
    }
    if (f == CFn::Exp) {
      real_fn<R>(kExp, re, u, m);
      sincos_of(im, s, c, m);
      for (int64_t i = 0; i < m; ++i)
        y[b + i] = std::complex<R>(im[i] == R(0) ? u[i] : u[i] * c[i], im[i] == R(0) ? im[i] : u[i] * s[i]);
    } else {
      sincos_of(re, s, c, m);
      real_fn<R>(kCosh, im, u, m);
      real_fn<R>(kSinh, im, v, m);
      if (f == CFn::Sin) {
        for (int64_t i = 0; i < m; ++i) y[b + i] = std::complex<R>(s[i] * u[i], c[i] * v[i]);
      } else {
        for (int64_t i = 0; i < m; ++i) y[b + i] = std::complex<R>(c[i] * u[i], -(s[i] * v[i]));
      }
    }
  }
}

}  // namespace

void complex_unary(CFn f, const c64* x, c64* y, int64_t n) {
  chunked(n, [&](int64_t b, int64_t e) { complex_block<float>(f, x + b, y + b, e - b); });
}
void complex_unary(CFn f, const c128* x, c128* y, int64_t n) {
  chunked(n, [&](int64_t b, int64_t e) { complex_block<double>(f, x + b, y + b, e - b); });
}

double sum(const float* x, int64_t n) { return table().sum_f32(x, n); }
double sum(const double* x, int64_t n) { return table().sum_f64(x, n); }

}  // namespace simd
}  // namespace tavlo
