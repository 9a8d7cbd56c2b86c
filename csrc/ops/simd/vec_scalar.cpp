// Scalar kernels: the math library's scalar functions, for processors without a vector build.
#include <sleef.h>

#define VF float
#define VD double
#define NF 1
#define ND 1
#define LDF(p) (*(p))
#define STF(p, v) (*(p) = (v))
#define LDD(p) (*(p))
#define STD(p, v) (*(p) = (v))
#define SETF(x) float(x)
// hardware square roots (correctly rounded), and ND floats loaded as / stored from doubles
#define SQRTF(v) __builtin_sqrtf(v)
#define SQRTD(v) __builtin_sqrt(v)
#define LDFD(p) double(*(p))
#define STDF(p, v) (*(p) = float(v))
#define FMAD(a, b, c) __builtin_fma(a, b, c)  // a * b + c, rounded once
#define SETD(x) double(x)
#define SF(fn, acc) Sleef_##fn##f##acc
#define SD(fn, acc) Sleef_##fn##acc
#define TV_TABLE_FN table_scalar
#define TV_TABLE_NAME "scalar"
#include "ops/simd/vec_body.h"
