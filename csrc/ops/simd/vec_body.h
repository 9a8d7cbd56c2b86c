// The body of one instruction-set build of the vector kernels. The including file defines:
//   VF, VD        vector types of float and double (or the scalars themselves)
//   NF, ND        their lane counts
//   LDF/STF, LDD/STD  unaligned load and store;  SETF/SETD  broadcast
//   SQRTF, SQRTD  the square root instructions;  LDFD/STDF  ND floats loaded as / stored from doubles
//   FMAD (and FMAF with TV_HAS_FMA)  fused multiply-add
//   SF(fn, acc), SD(fn, acc)  the math library's function of that name and accuracy for this width
//   TV_TABLE_FN   the name of the function returning the table;  TV_TABLE_NAME  its printed name
// The transcendental functions all come from the math library; this file only loops over arrays,
// handles the tails (through a padded lane buffer) and composes the activation functions.
#include <string.h>
#include <algorithm>
#include "ops/simd/vec_table.h"

namespace tavlo {
namespace simd {
namespace {

constexpr int64_t kFixBlock = 1024;  // elements per block of the kernels that re-check some results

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

// loads and stores as lambda objects, so the loops that take them inline them
const auto ldf = [](const float* p) -> VF { return LDF(p); };
const auto stf = [](float* p, VF v) { STF(p, v); };
const auto ldd = [](const double* p) -> VD { return LDD(p); };
const auto std_ = [](double* p, VD v) { STD(p, v); };

#define TV_F32(NAME, EXPR)                                      \
  void NAME##_f32(const float* x, float* y, int64_t n) {        \
    map1<VF, NF>(x, y, n, ldf, stf, [](VF v) { return EXPR; }); \
  }
#define TV_F64(NAME, EXPR)                                       \
  void NAME##_f64(const double* x, double* y, int64_t n) {       \
    map1<VD, ND>(x, y, n, ldd, std_, [](VD v) { return EXPR; }); \
  }
#define TV_BOTH(NAME, FN, ACC) TV_F32(NAME, SF(FN, ACC)(v)) TV_F64(NAME, SD(FN, ACC)(v))

TV_BOTH(exp, exp, _u10)
TV_BOTH(log, log, _u10)
TV_BOTH(log1p, log1p, _u10)

// Past the vector kernels' range, log1p (near the largest finite numbers) and float64 sinh/cosh
// (between 709.78 and the overflow threshold 710.48) give inf for a finite result: those rare lanes
// are computed again, from log(x) = log1p(x) there and from e^|x| / 2 = e^(|x| - ln 2) taken with
// ln 2 in two parts (|x| - ln2_hi is exact).
// (only +inf for log1p, whose -inf at -1 is right)
// Blocks whose arguments all lie within +-limit (a vector max/min over the block) skip the scan.
float ext_f32(const float* x, int64_t n, int is_max);
double ext_f64(const double* x, int64_t n, int is_max);
inline float ext_of(const float* x, int64_t n, int is_max) { return ext_f32(x, n, is_max); }
inline double ext_of(const double* x, int64_t n, int is_max) { return ext_f64(x, n, is_max); }

template <bool kBothSigns, class T, class K, class F>
inline void with_overflow_fixed(const T* x, T* y, int64_t n, T limit, K kernel, F f) {
  const T inf = T(__builtin_inf());
  for (int64_t b = 0; b < n; b += kFixBlock) {
    const int64_t e = n - b < kFixBlock ? n : b + kFixBlock;
    kernel(x + b, y + b, e - b);
    // (a NaN anywhere makes max/min NaN, which fails the test: such blocks are scanned)
    if (ext_of(x + b, e - b, 1) <= limit && (!kBothSigns || ext_of(x + b, e - b, 0) >= -limit)) continue;
    for (int64_t i = b; i < e; ++i)
      if (y[i] == inf || (kBothSigns && y[i] == -inf))
        if (x[i] - x[i] == T(0)) y[i] = f(x[i]);
  }
}
void log1p_big_f32(const float* x, float* y, int64_t n) {
  with_overflow_fixed<false>(x, y, n, 1e30f, log1p_f32, [](float v) { return Sleef_logf_u10(v); });
}
void log1p_big_f64(const double* x, double* y, int64_t n) {
  with_overflow_fixed<false>(x, y, n, 1e300, log1p_f64, [](double v) { return Sleef_log_u10(v); });
}
inline double half_exp_abs(double v) {
  const double a = v < 0 ? -v : v;
  return Sleef_exp_u10(a - 6.93147180369123816490e-01) * (1.0 - 1.90821492927058770002e-10);
}
TV_BOTH(expm1, expm1, _u10)
TV_BOTH(sin, sin, _u10)
TV_BOTH(cos, cos, _u10)
TV_BOTH(tan, tan, _u10)
TV_BOTH(tanh, tanh, _u10)
TV_F64(sinh_in_range, SD(sinh, _u10)(v))
TV_F64(cosh_in_range, SD(cosh, _u10)(v))
void sinh_f64(const double* x, double* y, int64_t n) {
  with_overflow_fixed<true>(x, y, n, 709.0, sinh_in_range_f64,
                            [](double v) { return v < 0 ? -half_exp_abs(v) : half_exp_abs(v); });
}
void cosh_f64(const double* x, double* y, int64_t n) {
  with_overflow_fixed<true>(x, y, n, 709.0, cosh_in_range_f64, [](double v) { return half_exp_abs(v); });
}
TV_BOTH(asin, asin, _u10)
TV_BOTH(acos, acos, _u10)
TV_BOTH(atan, atan, _u10)
// float32 erf of tiny (and subnormal) arguments, where the kernels round to more than an ulp: there
// erf(x) = 2x/sqrt(pi) to first order, taken in double. Blocks without such arguments (a vector
// mask gathered over the block) skip the scan.
TV_F32(erf_kernel, SF(erf, _u10)(v))
TV_F64(erf, SD(erf, _u10)(v))
void erf_f32(const float* x, float* y, int64_t n) {
  using Mask = decltype(SETF(0.0f) < SETF(0.0f));
  for (int64_t b = 0; b < n; b += kFixBlock) {
    const int64_t e = n - b < kFixBlock ? n : b + kFixBlock;
    erf_kernel_f32(x + b, y + b, e - b);
    Mask tiny = SETF(0.0f) < SETF(0.0f);
    int64_t i = b;
    for (; i + NF <= e; i += NF) {
      const VF v = LDF(x + i);
      tiny = tiny | ((v < SETF(1e-20f)) & (v > SETF(-1e-20f)));
    }
    unsigned char bytes[sizeof(Mask)];
    memcpy(bytes, &tiny, sizeof(Mask));
    bool any = false;
    for (unsigned k = 0; k < sizeof(Mask); ++k) any = any || bytes[k] != 0;
    for (; i < e; ++i) any = any || (x[i] < 1e-20f && x[i] > -1e-20f);
    if (!any) continue;
    for (int64_t j = b; j < e; ++j)
      if (x[j] < 1e-20f && x[j] > -1e-20f) y[j] = float(double(x[j]) * 1.12837916709551257390);
  }
}
TV_F32(sqrt, SQRTF(v))
TV_F64(sqrt, SQRTD(v))

// Activations: 1 / sqrt(x), sigmoid, x * sigmoid(x), and the exact gelu x/2 erfc(-x/sqrt 2).
// 1 / sqrt(x) from r = 1 / s, s = sqrt(x), corrected by the exact residuals of both roundings:
// 1 / sqrt(x) = r (1 + e) (1 - d / 2x) to first order, e = 1 - r s, d = x - s^2 (both exact by FMA).
// Special arguments (0, inf, NaN, negatives) keep r, which is already exact there.
inline VD rsqrt_d(VD v) {
  const VD s = SQRTD(v), r = SETD(1.0) / s;
  const VD e = FMAD(SETD(0.0) - r, s, SETD(1.0)), d = FMAD(SETD(0.0) - s, s, v);
  const VD fixed = FMAD(r, e - SETD(0.5) * d * r * r, r);
  return (fixed == fixed) ? fixed : r;
}
inline VD sigmoid_d(VD v) { return SETD(1.0) / (SETD(1.0) + SD(exp, _u10)(SETD(0.0) - v)); }
// silu and gelu tend to -0 at -inf (where x * sigmoid(x) would be inf * 0)
inline VD minus_inf_to_zero(VD v, VD y) { return (y == y) ? y : ((v < SETD(0.0)) ? SETD(-0.0) : y); }
inline VD silu_d(VD v) { return minus_inf_to_zero(v, v / (SETD(1.0) + SD(exp, _u10)(SETD(0.0) - v))); }
// gelu(x) = x/2 erfc(t), t = -x/sqrt 2. For large t, erfc's relative error grows as 2 t^2 times the
// argument's, so t is carried as t_hi + t_lo (exact to double-double by FMA) and erfc(t_hi) is
// corrected to first order: erfc(t_hi + t_lo) = erfc(t_hi) (1 - 2 t_hi t_lo) for t_hi > 0 (on the
// other side erfc is near 2 and flat: no correction needed). Where erfc has underflowed to 0 (t past
// about 27) y stays the zero it is: for |x| past about 1e162 the factor t_hi t_lo overflows, and
// 0 * inf would make the result NaN.
inline VD gelu_d(VD v) {
  const VD c_hi = SETD(-0.70710678118654757274), c_lo = SETD(4.8336466567264567e-17);  // -1/sqrt 2
  const VD t_hi = v * c_hi;
  const VD t_lo = FMAD(v, c_hi, SETD(0.0) - t_hi) + v * c_lo;
  const VD tp = (t_hi > SETD(0.0)) ? t_hi : SETD(0.0);
  const VD y = SETD(0.5) * v * SD(erfc, _u15)(t_hi);
  const VD fixed = (y == SETD(0.0)) ? y : FMAD(y, SETD(-2.0) * tp * t_lo, y);
  const VD y_or_zero = (v == SETD(0.0)) ? v : fixed;  // gelu(-0) = -0
  return (t_lo == t_lo) ? y_or_zero : ((v > SETD(0.0)) ? v : minus_inf_to_zero(v, fixed));  // t_lo is NaN at +-inf
}
TV_F64(rsqrt, rsqrt_d(v))
TV_F64(sigmoid, sigmoid_d(v))
TV_F64(silu, silu_d(v))
TV_F64(gelu, gelu_d(v))

// float32 activations computed in double lanes, so one rounding to float32 ends them.
const auto ldfd = [](const float* p) -> VD { return LDFD(p); };
const auto stdf = [](float* p, VD v) { STDF(p, v); };
#define TV_F32_VIA_F64(NAME)                                             \
  void NAME##_f32(const float* x, float* y, int64_t n) {                 \
    map1<VD, ND>(x, y, n, ldfd, stdf, [](VD v) { return NAME##_d(v); }); \
  }
// (float32 sinh and cosh in double reach the float32 overflow threshold, past the float kernels' range)
inline VD sinh_d(VD v) { return SD(sinh, _u10)(v); }
inline VD cosh_d(VD v) { return SD(cosh, _u10)(v); }
TV_F32_VIA_F64(sinh)
TV_F32_VIA_F64(cosh)
#ifdef TV_HAS_FMA
// float32 the same way, in float lanes; subnormal x scaled by 2^24 first (and the result by 2^12)
// so that the residuals stay exact
inline VF rsqrt_f(VF x) {
  const VF sub = (x < SETF(1.17549435e-38f)) ? SETF(4096.0f) : SETF(1.0f);
  const VF v = x * sub * sub;
  const VF s = SQRTF(v), r = SETF(1.0f) / s;
  const VF e = FMAF(SETF(0.0f) - r, s, SETF(1.0f)), d = FMAF(SETF(0.0f) - s, s, v);
  const VF fixed = FMAF(r, e - SETF(0.5f) * ((d * r) * r), r);
  return ((fixed == fixed) ? fixed : r) * sub;
}
TV_F32(rsqrt, rsqrt_f(v))
#else
inline VD rsqrt_plain_d(VD v) { return SETD(1.0) / SQRTD(v); }  // in double, exact enough for float32
TV_F32_VIA_F64(rsqrt_plain)
void rsqrt_f32(const float* x, float* y, int64_t n) { rsqrt_plain_f32(x, y, n); }
#endif
#ifdef TV_HAS_FMA
// float32 sigmoid in float lanes, carried to about 2^-27 before its one rounding (within 1 ulp).
// z = -|x| = k ln2 + r1 + p: k an integer, r1 = z - k ln2_hi exact by FMA, p = -k ln2_lo below
// 2^-18. e^z = 2^k (1 + r1 + c) with c = s + p e^r1, s = e^r1 - 1 - r1 = r1^2 P(r1) (P fitted on
// |r1| <= ln2 / 2 to 2^-27.8 in s), summed into two floats, high and low. Then sigmoid(x) is
// 1 / (1 + e^z) for x >= 0 and e^z / (1 + e^z) below, a quotient of such sums (its first quotient
// corrected by the exact residual). Arguments below -80 (where 2^k nears the subnormals) and NaN
// are redone by the caller; z stops at -80, where 1 / (1 + e^z) already rounds to 1.
inline VF sigmoid_f(VF x) {
  const VF zero = SETF(0.0f), one = SETF(1.0f);
  const VF z = MAXF(MINF(x, zero - x), SETF(-80.0f));
  const VF shift = SETF(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
  const VF k = FMAF(z, SETF(1.44269504088896341f), shift) - shift;
  const VF r1 = FMAF(k, SETF(-0.693147182464599609375f), z);
  const VF p = k * SETF(1.90465421e-09f);
  VF q = SETF(0.0013946566032245755f);
  q = FMAF(q, r1, SETF(0.00836922600865364f));
  q = FMAF(q, r1, SETF(0.04166626185178757f));
  q = FMAF(q, r1, SETF(0.16666515171527863f));
  q = FMAF(q, r1, SETF(0.5f));
  const VF s = (r1 * r1) * q;
  const VF c = FMAF(p, (one + r1) + s, s);
  const VF u = one + r1, u_lo = (one - u) + r1;  // both sums exact (the larger term first)
  const VF w = u + c, w_lo = ((u - w) + c) + u_lo;
  const VF e_hi = SCALEF(w, k), e_lo = SCALEF(w_lo, k);
  const VF d_hi = one + e_hi, d_lo = ((one - d_hi) + e_hi) + e_lo;
  const VF n_hi = (x < zero) ? e_hi : one, n_lo = (x < zero) ? e_lo : zero;
  const VF rd = one / d_hi, q0 = n_hi * rd;
  const VF res = FNMAF(q0, d_hi, n_hi) + FNMAF(q0, d_lo, n_lo);
  return FMAF(res, rd, q0);
}
TV_F32(sigmoid_lanes, sigmoid_f(v))
void sigmoid_f32(const float* x, float* y, int64_t n) {
  for (int64_t b = 0; b < n; b += kFixBlock) {
    const int64_t e = n - b < kFixBlock ? n : b + kFixBlock;
    sigmoid_lanes_f32(x + b, y + b, e - b);
    if (ext_f32(x + b, e - b, 0) >= -80.0f) continue;  // (NaN fails it)
    for (int64_t i = b; i < e; ++i)
      if (!(x[i] >= -80.0f)) y[i] = float(1.0 / (1.0 + Sleef_exp_u10(-double(x[i]))));
  }
}
#else
TV_F32_VIA_F64(sigmoid)
#endif
TV_F32_VIA_F64(silu)
TV_F32_VIA_F64(gelu)
#undef TV_F32_VIA_F64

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
double blocked_sum(const T* x, int64_t n, Ld ld, V zero, bool squares = false) {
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
    for (; i < m; ++i) blk += squares ? double(p[i]) * double(p[i]) : double(p[i]);
    total += blk;
  }
  return total;
}

double sum_f32(const float* x, int64_t n) { return blocked_sum<VF, NF>(x, n, ldf, SETF(0.0f)); }
double sum_f64(const double* x, int64_t n) { return blocked_sum<VD, ND>(x, n, ldd, SETD(0.0)); }
const auto ldf_sq = [](const float* p) -> VF {
  VF v = LDF(p);
  return v * v;
};
const auto ldd_sq = [](const double* p) -> VD {
  VD v = LDD(p);
  return v * v;
};
double sumsq_f32(const float* x, int64_t n) { return blocked_sum<VF, NF>(x, n, ldf_sq, SETF(0.0f), true); }
double sumsq_f64(const double* x, int64_t n) { return blocked_sum<VD, ND>(x, n, ldd_sq, SETD(0.0), true); }

// y = a op b with either operand possibly one value (step 0).
template <class V, int N, class T, class Ld, class St, class Op>
inline void arith_map(const T* a, int64_t sa, const T* b, int64_t sb, T* y, int64_t n, Ld ld, St st, V av, V bv, Op f) {
  if (sa && sb) map2<V, N>(a, b, y, n, ld, st, f);
  else if (sb == 0) map1<V, N>(a, y, n, ld, st, [bv, f](V u) { return f(u, bv); });
  else map1<V, N>(b, y, n, ld, st, [av, f](V v) { return f(av, v); });
}
template <class V, int N, class T, class Ld, class St>
inline void arith_any(int op, const T* a, int64_t sa, const T* b, int64_t sb, T* y, int64_t n, Ld ld, St st, V av,
                      V bv) {
  switch (op) {
    case 0: arith_map<V, N>(a, sa, b, sb, y, n, ld, st, av, bv, [](V u, V v) { return u + v; }); break;
    case 1: arith_map<V, N>(a, sa, b, sb, y, n, ld, st, av, bv, [](V u, V v) { return u - v; }); break;
    case 2: arith_map<V, N>(a, sa, b, sb, y, n, ld, st, av, bv, [](V u, V v) { return u * v; }); break;
    default: arith_map<V, N>(a, sa, b, sb, y, n, ld, st, av, bv, [](V u, V v) { return u / v; }); break;
  }
}
void arith_f32(int op, const float* a, int64_t sa, const float* b, int64_t sb, float* y, int64_t n) {
  arith_any<VF, NF>(op, a, sa, b, sb, y, n, ldf, stf, SETF(*a), SETF(*b));
}
void arith_f64(int op, const double* a, int64_t sa, const double* b, int64_t sb, double* y, int64_t n) {
  arith_any<VD, ND>(op, a, sa, b, sb, y, n, ldd, std_, SETD(*a), SETD(*b));
}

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

// acc[j] += x[r * stride + j] for r = 0, 1, ..., rows - 1 in turn: every element adds the rows in row
// order, as `rows` calls of acc_* would, with acc held in registers over several rows (all of them
// when the columns fit in a few vectors), so acc is stored once per 8 rows. A store into acc that a
// load of the next row must wait for (the two addresses alike in their low 12 bits) then costs a
// stall per 8 rows instead of one per row.
template <class V, int N, class T, class Ld, class St>
inline void acc_rows_any(T* acc, const T* x, int64_t stride, int64_t rows, int64_t n, Ld ld, St st) {
  constexpr int64_t kRows = 8;
  const int64_t nv = n / N * N;  // columns in whole vectors; the rest below, one by one
  if (n <= 4 * N) {
    for (int64_t j = 0; j < nv; j += N) {
      V a = ld(acc + j);
      for (int64_t r = 0; r < rows; ++r) a = a + ld(x + r * stride + j);
      st(acc + j, a);
    }
  } else {
    for (int64_t r0 = 0; r0 < rows; r0 += kRows) {
      const int64_t nr = std::min(kRows, rows - r0);
      const T* xr = x + r0 * stride;
      int64_t j = 0;
      for (; j + 4 * N <= nv; j += 4 * N) {  // four vectors at once: four chains of adds in flight
        V a0 = ld(acc + j), a1 = ld(acc + j + N), a2 = ld(acc + j + 2 * N), a3 = ld(acc + j + 3 * N);
        for (int64_t k = 0; k < nr; ++k) {
          const T* p = xr + k * stride + j;
          a0 = a0 + ld(p);
          a1 = a1 + ld(p + N);
          a2 = a2 + ld(p + 2 * N);
          a3 = a3 + ld(p + 3 * N);
        }
        st(acc + j, a0);
        st(acc + j + N, a1);
        st(acc + j + 2 * N, a2);
        st(acc + j + 3 * N, a3);
      }
      for (; j < nv; j += N) {
        V a = ld(acc + j);
        for (int64_t k = 0; k < nr; ++k) a = a + ld(xr + k * stride + j);
        st(acc + j, a);
      }
    }
  }
  for (int64_t j = nv; j < n; ++j) {
    T a = acc[j];
    for (int64_t r = 0; r < rows; ++r) a += x[r * stride + j];
    acc[j] = a;
  }
}
void acc_rows_f32(float* acc, const float* x, int64_t stride, int64_t rows, int64_t n) {
  acc_rows_any<VF, NF>(acc, x, stride, rows, n, ldf, stf);
}
void acc_rows_f64(double* acc, const double* x, int64_t stride, int64_t rows, int64_t n) {
  acc_rows_any<VD, ND>(acc, x, stride, rows, n, ldd, std_);
}

// NaN-propagating max and min: once a lane holds NaN it keeps it.
template <class V> inline V vmax(V best, V v) { return ((v > best) | (v != v)) ? v : best; }
template <class V> inline V vmin(V best, V v) { return ((v < best) | (v != v)) ? v : best; }

template <bool kMax, class V> inline V vext(V best, V v) { return kMax ? vmax(best, v) : vmin(best, v); }

template <bool kMax, class V, int N, class T, class Ld>
T extremum(const T* x, int64_t n, Ld ld) {
  T best = x[0];
  int64_t i = 0;
  if (n >= 4 * N) {
    V a0 = ld(x), a1 = ld(x + N), a2 = ld(x + 2 * N), a3 = ld(x + 3 * N);
    for (i = 4 * N; i + 4 * N <= n; i += 4 * N) {
      a0 = vext<kMax>(a0, ld(x + i));
      a1 = vext<kMax>(a1, ld(x + i + N));
      a2 = vext<kMax>(a2, ld(x + i + 2 * N));
      a3 = vext<kMax>(a3, ld(x + i + 3 * N));
    }
    V s = vext<kMax>(vext<kMax>(a0, a1), vext<kMax>(a2, a3));
    T lanes[N];
    memcpy(lanes, &s, sizeof(lanes));
    best = lanes[0];
    for (int k = 1; k < N; ++k) best = vext<kMax>(best, lanes[k]);
  }
  for (; i < n; ++i) best = vext<kMax>(best, x[i]);
  return best;
}

template <class V, int N, class T, class Ld, class St>
void acc_extremum(T* acc, const T* x, int64_t n, int is_max, Ld ld, St st) {
  int64_t i = 0;
  if (is_max) {
    for (; i + N <= n; i += N) st(acc + i, vmax(ld(acc + i), ld(x + i)));
    for (; i < n; ++i) acc[i] = vmax(acc[i], x[i]);
  } else {
    for (; i + N <= n; i += N) st(acc + i, vmin(ld(acc + i), ld(x + i)));
    for (; i < n; ++i) acc[i] = vmin(acc[i], x[i]);
  }
}

float ext_f32(const float* x, int64_t n, int is_max) {
  return is_max ? extremum<true, VF, NF>(x, n, ldf) : extremum<false, VF, NF>(x, n, ldf);
}
double ext_f64(const double* x, int64_t n, int is_max) {
  return is_max ? extremum<true, VD, ND>(x, n, ldd) : extremum<false, VD, ND>(x, n, ldd);
}
void accext_f32(float* acc, const float* x, int64_t n, int is_max) {
  acc_extremum<VF, NF>(acc, x, n, is_max, ldf, stf);
}
void accext_f64(double* acc, const double* x, int64_t n, int is_max) {
  acc_extremum<VD, ND>(acc, x, n, is_max, ldd, std_);
}

#undef TV_F32
#undef TV_F64
#undef TV_BOTH

}  // namespace

const VecTable* TV_TABLE_FN() {
  static const VecTable t = {
      TV_TABLE_NAME,
      {exp_f32, log_f32, log1p_big_f32, expm1_f32, sin_f32, cos_f32, tan_f32, tanh_f32, sinh_f32, cosh_f32, asin_f32,
       acos_f32, atan_f32, erf_f32, sqrt_f32, rsqrt_f32, sigmoid_f32, silu_f32, gelu_f32},
      {exp_f64, log_f64, log1p_big_f64, expm1_f64, sin_f64, cos_f64, tan_f64, tanh_f64, sinh_f64, cosh_f64, asin_f64,
       acos_f64, atan_f64, erf_f64, sqrt_f64, rsqrt_f64, sigmoid_f64, silu_f64, gelu_f64},
      sincos_f32,
      sincos_f64,
      pow_f32,
      pow_f64,
      pows_f32,
      pows_f64,
      sum_f32,
      sum_f64,
      sumsq_f32,
      sumsq_f64,
      arith_f32,
      arith_f64,
      acc_f32,
      acc_f64,
      acc_rows_f32,
      acc_rows_f64,
      ext_f32,
      ext_f64,
      accext_f32,
      accext_f64,
  };
  return &t;
}

}  // namespace simd
}  // namespace tavlo
