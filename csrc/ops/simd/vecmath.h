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
// returns false when the processor lacks it (for tests and benchmarks).
std::string isa_name();
bool select_isa(const std::string& name);

void unary(VecFn f, const float* x, float* y, int64_t n);
void unary(VecFn f, const double* x, double* y, int64_t n);
void pow(const float* a, const float* b, float* y, int64_t n);
void pow(const double* a, const double* b, double* y, int64_t n);
void pow(const float* a, float e, float* y, int64_t n);
void pow(const double* a, double e, double* y, int64_t n);

// Complex exp, sin and cos (the rotations of gate matrices), from the real kernels.
enum class CFn { Exp, Sin, Cos };
void complex_unary(CFn f, const c64* x, c64* y, int64_t n);
void complex_unary(CFn f, const c128* x, c128* y, int64_t n);

// Sums of contiguous spans, float32 blocked in vector lanes and the blocks added in double.
double sum(const float* x, int64_t n);
double sum(const double* x, int64_t n);
inline void accumulate(float* acc, const float* x, int64_t n) { table().acc_f32(acc, x, n); }
inline void accumulate(double* acc, const double* x, int64_t n) { table().acc_f64(acc, x, n); }

}  // namespace simd
}  // namespace tavlo
