// The table of vectorised kernels that each instruction-set build fills in. Plain C types only: the
// per-instruction-set sources include this and nothing from the standard library, so no inline
// function compiled for a wider instruction set can leak into code that runs everywhere.
#pragma once
#include <stdint.h>

namespace tavlo {
namespace simd {

// Real unary functions with a vector kernel, in this order in every table.
enum VecFn : int {
  kExp,
  kLog,
  kLog1p,
  kExpm1,
  kSin,
  kCos,
  kTan,
  kTanh,
  kSinh,
  kCosh,
  kAsin,
  kAcos,
  kAtan,
  kErf,
  kSqrt,
  kRsqrt,
  kSigmoid,
  kSilu,
  kGelu,
  kVecFnCount
};

struct VecTable {
  const char* name;
  void (*f32[kVecFnCount])(const float*, float*, int64_t);
  void (*f64[kVecFnCount])(const double*, double*, int64_t);
  void (*sincos_f32)(const float*, float*, float*, int64_t);
  void (*sincos_f64)(const double*, double*, double*, int64_t);
  // y = a^b elementwise, and y = a^e for one exponent
  void (*pow_f32)(const float*, const float*, float*, int64_t);
  void (*pow_f64)(const double*, const double*, double*, int64_t);
  void (*pows_f32)(const float*, float, float*, int64_t);
  void (*pows_f64)(const double*, double, double*, int64_t);
  // blocked sums (float32 in float vector lanes over short blocks, the blocks added in double)
  double (*sum_f32)(const float*, int64_t);
  double (*sum_f64)(const double*, int64_t);
  double (*sumsq_f32)(const float*, int64_t);  // sums of squares, blocked the same way
  double (*sumsq_f64)(const double*, int64_t);
  // y = a op b elementwise, op 0..3 = + - * /; an operand with step 0 is one value for every element
  void (*arith_f32)(int op, const float* a, int64_t sa, const float* b, int64_t sb, float* y, int64_t n);
  void (*arith_f64)(int op, const double* a, int64_t sa, const double* b, int64_t sb, double* y, int64_t n);
  // acc[i] += x[i]
  void (*acc_f32)(float*, const float*, int64_t);
  void (*acc_f64)(double*, const double*, int64_t);
  // acc[i] += x[r * stride + i] for rows r = 0, 1, ... in turn (each element adds the rows in order)
  void (*acc_rows_f32)(float*, const float*, int64_t stride, int64_t rows, int64_t n);
  void (*acc_rows_f64)(double*, const double*, int64_t stride, int64_t rows, int64_t n);
  // the largest (is_max) or smallest of n >= 1 elements, NaN when any is NaN; and the same
  // elementwise into acc: acc[i] = extremum(acc[i], x[i])
  float (*ext_f32)(const float*, int64_t, int is_max);
  double (*ext_f64)(const double*, int64_t, int is_max);
  void (*accext_f32)(float*, const float*, int64_t, int is_max);
  void (*accext_f64)(double*, const double*, int64_t, int is_max);
};

const VecTable* table_avx512();
const VecTable* table_avx2();
const VecTable* table_sse2();
const VecTable* table_scalar();

}  // namespace simd
}  // namespace tavlo
