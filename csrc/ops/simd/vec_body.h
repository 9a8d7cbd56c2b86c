// The body of one instruction-set build of the vector kernels. The including file defines:
//   VF, VD        vector types of float and double (or the scalars themselves)
//   NF, ND        their lane counts
//   LDF/STF, LDD/STD  unaligned load and store;  SETF/SETD  broadcast
//   SF(fn, acc), SD(fn, acc)  the math library's function of that name and accuracy for this width
//   TV_TABLE_FN   the name of the function returning the table;  TV_TABLE_NAME  its printed name
// The transcendental functions all come from the math library; this file only loops over arrays,
// handles the tails (through a padded lane buffer) and composes the activation functions.
#include <string.h>
#include "ops/simd/vec_table.h"

namespace tavlo {
namespace simd {
namespace {

constexpr int64_t kBlk = 256;  // elements per block of the float32 activations computed in double

// y = op(x) over n elements; a short tail goes through one padded vector.
template <class V, int N, class T, class Ld, class St, class Op>
inline void map1(const T* x, T* y, int64_t n, Ld ld, St st, Op op) {
  int64_t i = 0;
  for (; i + 2 * N <= n; i += 2 * N) {
    V a = op(ld(x + i)), b = op(ld(x + i + N));
    st(y + i, a);
    st(y + i + N, b);
  }
  for (; i + N <= n; i += N) st(y + i, op(ld(x + i)));
  if (i < n) {
    T buf[N];
    for (int k = 0; k < N; ++k) buf[k] = T(1);
    memcpy(buf, x + i, size_t(n - i) * sizeof(T));
    st(buf, op(ld(buf)));
    memcpy(y + i, buf, size_t(n - i) * sizeof(T));
  }
}

template <class V, int N, class T, class Ld, class St, class Op>
inline void map2(const T* a, const T* b, T* y, int64_t n, Ld ld, St st, Op op) {
  int64_t i = 0;
  for (; i + N <= n; i += N) st(y + i, op(ld(a + i), ld(b + i)));
  if (i < n) {
    T ba[N], bb[N];
    for (int k = 0; k < N; ++k) ba[k] = bb[k] = T(1);
    memcpy(ba, a + i, size_t(n - i) * sizeof(T));
    memcpy(bb, b + i, size_t(n - i) * sizeof(T));
    st(ba, op(ld(ba), ld(bb)));
    memcpy(y + i, ba, size_t(n - i) * sizeof(T));
  }
}

inline VF ldf(const float* p) { return LDF(p); }
inline void stf(float* p, VF v) { STF(p, v); }
inline VD ldd(const double* p) { return LDD(p); }
inline void std_(double* p, VD v) { STD(p, v); }

#define TV_F32(NAME, EXPR) \
  void NAME##_f32(const float* x, float* y, int64_t n) { map1<VF, NF>(x, y, n, ldf, stf, [](VF v) { return EXPR; }); }
#define TV_F64(NAME, EXPR) \
  void NAME##_f64(const double* x, double* y, int64_t n) { map1<VD, ND>(x, y, n, ldd, std_, [](VD v) { return EXPR; }); }
#define TV_BOTH(NAME, FN, ACC) TV_F32(NAME, SF(FN, ACC)(v)) TV_F64(NAME, SD(FN, ACC)(v))

TV_BOTH(exp, exp, _u10)
TV_BOTH(log, log, _u10)
TV_BOTH(log1p, log1p, _u10)
TV_BOTH(expm1, expm1, _u10)
TV_BOTH(sin, sin, _u10)
TV_BOTH(cos, cos, _u10)
TV_BOTH(tan, tan, _u10)
TV_BOTH(tanh, tanh, _u10)
TV_BOTH(sinh, sinh, _u10)
TV_BOTH(cosh, cosh, _u10)
TV_BOTH(asin, asin, _u10)
TV_BOTH(acos, acos, _u10)
TV_BOTH(atan, atan, _u10)
TV_BOTH(erf, erf, _u10)
TV_BOTH(sqrt, sqrt, _u05)

// Activations in double: 1 / sqrt(x), sigmoid, x * sigmoid(x), and the exact gelu x/2 erfc(-x/sqrt 2).
TV_F64(rsqrt, SETD(1.0) / SD(sqrt, _u05)(v))
TV_F64(sigmoid, SETD(1.0) / (SETD(1.0) + SD(exp, _u10)(SETD(0.0) - v)))
TV_F64(silu, v / (SETD(1.0) + SD(exp, _u10)(SETD(0.0) - v)))
TV_F64(gelu, SETD(0.5) * v * SD(erfc, _u15)(v * SETD(-0.70710678118654752440)))

// float32 activations go through the double kernels, so one rounding to float32 ends them.
template <void (*F64)(const double*, double*, int64_t)>
void via_f64(const float* x, float* y, int64_t n) {
  double buf[kBlk];
  for (int64_t b = 0; b < n; b += kBlk) {
    const int64_t m = n - b < kBlk ? n - b : kBlk;
    for (int64_t i = 0; i < m; ++i) buf[i] = double(x[b + i]);
    F64(buf, buf, m);
    for (int64_t i = 0; i < m; ++i) y[b + i] = float(buf[i]);
  }
}

void sincos_f32(const float* x, float* s, float* c, int64_t n) {
  int64_t i = 0;
  for (; i + NF <= n; i += NF) {
    auto r = SF(sincos, _u10)(LDF(x + i));
    STF(s + i, r.x);
    STF(c + i, r.y);
  }
  if (i < n) {
    float b[NF], bs[NF], bc[NF];
    for (int k = 0; k < NF; ++k) b[k] = 0.0f;
    memcpy(b, x + i, size_t(n - i) * sizeof(float));
    auto r = SF(sincos, _u10)(LDF(b));
    STF(bs, r.x);
    STF(bc, r.y);
    memcpy(s + i, bs, size_t(n - i) * sizeof(float));
    memcpy(c + i, bc, size_t(n - i) * sizeof(float));
  }
}

void sincos_f64(const double* x, double* s, double* c, int64_t n) {
  int64_t i = 0;
  for (; i + ND <= n; i += ND) {
    auto r = SD(sincos, _u10)(LDD(x + i));
    STD(s + i, r.x);
    STD(c + i, r.y);
  }
  if (i < n) {
    double b[ND], bs[ND], bc[ND];
    for (int k = 0; k < ND; ++k) b[k] = 0.0;
    memcpy(b, x + i, size_t(n - i) * sizeof(double));
    auto r = SD(sincos, _u10)(LDD(b));
    STD(bs, r.x);
    STD(bc, r.y);
    memcpy(s + i, bs, size_t(n - i) * sizeof(double));
    memcpy(c + i, bc, size_t(n - i) * sizeof(double));
  }
}

void pow_f32(const float* a, const float* b, float* y, int64_t n) {
  map2<VF, NF>(a, b, y, n, ldf, stf, [](VF u, VF v) { return SF(pow, _u10)(u, v); });
}
void pow_f64(const double* a, const double* b, double* y, int64_t n) {
  map2<VD, ND>(a, b, y, n, ldd, std_, [](VD u, VD v) { return SD(pow, _u10)(u, v); });
}
void pows_f32(const float* a, float e, float* y, int64_t n) {
  const VF ev = SETF(e);
  map1<VF, NF>(a, y, n, ldf, stf, [ev](VF u) { return SF(pow, _u10)(u, ev); });
}
void pows_f64(const double* a, double e, double* y, int64_t n) {
  const VD ev = SETD(e);
  map1<VD, ND>(a, y, n, ldd, std_, [ev](VD u) { return SD(pow, _u10)(u, ev); });
}

// Sum in four vector accumulators over blocks short enough that float32 lanes stay accurate; the
// block totals are added in double.
template <class V, int N, class T, class Ld>
double blocked_sum(const T* x, int64_t n, Ld ld, V zero) {
  constexpr int64_t kBlock = 2048;
  double total = 0.0;
  for (int64_t b = 0; b < n; b += kBlock) {
    const int64_t m = n - b < kBlock ? n - b : kBlock;
    const T* p = x + b;
    V a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    int64_t i = 0;
    for (; i + 4 * N <= m; i += 4 * N) {
      a0 = a0 + ld(p + i);
      a1 = a1 + ld(p + i + N);
      a2 = a2 + ld(p + i + 2 * N);
      a3 = a3 + ld(p + i + 3 * N);
    }
    for (; i + N <= m; i += N) a0 = a0 + ld(p + i);
    T lanes[N];
    V s = (a0 + a1) + (a2 + a3);
    memcpy(lanes, &s, sizeof(lanes));
    double blk = 0.0;
    for (int k = 0; k < N; ++k) blk += double(lanes[k]);
    for (; i < m; ++i) blk += double(p[i]);
    total += blk;
  }
  return total;
}

double sum_f32(const float* x, int64_t n) { return blocked_sum<VF, NF>(x, n, ldf, SETF(0.0f)); }
double sum_f64(const double* x, int64_t n) { return blocked_sum<VD, ND>(x, n, ldd, SETD(0.0)); }

void acc_f32(float* acc, const float* x, int64_t n) {
  int64_t i = 0;
  for (; i + NF <= n; i += NF) STF(acc + i, LDF(acc + i) + LDF(x + i));
  for (; i < n; ++i) acc[i] += x[i];
}
void acc_f64(double* acc, const double* x, int64_t n) {
  int64_t i = 0;
  for (; i + ND <= n; i += ND) STD(acc + i, LDD(acc + i) + LDD(x + i));
  for (; i < n; ++i) acc[i] += x[i];
}

#undef TV_F32
#undef TV_F64
#undef TV_BOTH

}  // namespace

const VecTable* TV_TABLE_FN() {
  static const VecTable t = {
      TV_TABLE_NAME,
      {exp_f32, log_f32, log1p_f32, expm1_f32, sin_f32, cos_f32, tan_f32, tanh_f32, sinh_f32, cosh_f32, asin_f32,
       acos_f32, atan_f32, erf_f32, sqrt_f32, via_f64<rsqrt_f64>, via_f64<sigmoid_f64>, via_f64<silu_f64>,
       via_f64<gelu_f64>},
      {exp_f64, log_f64, log1p_f64, expm1_f64, sin_f64, cos_f64, tan_f64, tanh_f64, sinh_f64, cosh_f64, asin_f64,
       acos_f64, atan_f64, erf_f64, sqrt_f64, rsqrt_f64, sigmoid_f64, silu_f64, gelu_f64},
      sincos_f32, sincos_f64, pow_f32, pow_f64, pows_f32, pows_f64, sum_f32, sum_f64, acc_f32, acc_f64,
  };
  return &t;
}

}  // namespace simd
}  // namespace tavlo
