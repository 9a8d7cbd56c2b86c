// Vectorised math over contiguous arrays: the math library's kernels for the widest instruction set
// the processor has (chosen once at load), with a scalar fallback. Calls split large arrays over
// threads above the core's size threshold.
#pragma once
#include <cstdint>
#include <string>
#include "core/dtype.h"
#include "ops/simd/vec_table.h"

namespace tavlo {
namespace simd {

const VecTable& table();
// The instruction set in use; `select_isa` switches it ("avx512", "avx2", "sse2", "scalar") and
// returns false when the processor lacks it or PYTAVLO_ISA holds the core below it (for tests and
// benchmarks).
std::string isa_name();
bool select_isa(const std::string& name);

void unary(VecFn f, const float* x, float* y, int64_t n);
void unary(VecFn f, const double* x, double* y, int64_t n);
void pow(const float* a, const float* b, float* y, int64_t n);
void pow(const double* a, const double* b, double* y, int64_t n);
void pow(const float* a, float e, float* y, int64_t n);
void pow(const double* a, double e, double* y, int64_t n);

// y = a op b (op 0..3 = + - * /) over n elements; an operand with step 0 is one value for all.
void arith(int op, const float* a, int64_t sa, const float* b, int64_t sb, float* y, int64_t n);
void arith(int op, const double* a, int64_t sa, const double* b, int64_t sb, double* y, int64_t n);

// Complex exp, sin and cos (the rotations of gate matrices), from the real kernels.
enum class CFn { Exp, Sin, Cos };
void complex_unary(CFn f, const c64* x, c64* y, int64_t n);
void complex_unary(CFn f, const c128* x, c128* y, int64_t n);

// Sums of contiguous spans, float32 blocked in vector lanes and the blocks added in double.
double sum(const float* x, int64_t n);
double sum(const double* x, int64_t n);
inline double sum_squares(const float* x, int64_t n) { return table().sumsq_f32(x, n); }
inline double sum_squares(const double* x, int64_t n) { return table().sumsq_f64(x, n); }
inline void accumulate(float* acc, const float* x, int64_t n) { table().acc_f32(acc, x, n); }
inline void accumulate(double* acc, const double* x, int64_t n) { table().acc_f64(acc, x, n); }
// acc[i] += x[r * stride + i] for rows r = 0 .. rows - 1 in turn: the bits of `rows` accumulate calls.
inline void accumulate_rows(float* acc, const float* x, int64_t stride, int64_t rows, int64_t n) {
  table().acc_rows_f32(acc, x, stride, rows, n);
}
inline void accumulate_rows(double* acc, const double* x, int64_t stride, int64_t rows, int64_t n) {
  table().acc_rows_f64(acc, x, stride, rows, n);
}

// max (is_max) or min of n >= 1 contiguous elements, NaN when any is; acc[i] = max/min(acc[i], x[i]).
inline float extremum(const float* x, int64_t n, bool is_max) { return table().ext_f32(x, n, is_max); }
inline double extremum(const double* x, int64_t n, bool is_max) { return table().ext_f64(x, n, is_max); }
inline void accumulate_extremum(float* acc, const float* x, int64_t n, bool is_max) {
  table().accext_f32(acc, x, n, is_max);
}
inline void accumulate_extremum(double* acc, const double* x, int64_t n, bool is_max) {
  table().accext_f64(acc, x, n, is_max);
}

}  // namespace simd
}  // namespace tavlo
