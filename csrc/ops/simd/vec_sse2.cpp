// Vector kernels for SSE2, the x86-64 baseline.
#include <emmintrin.h>
#include <sleef.h>

#define VF __m128
#define VD __m128d
#define NF 4
#define ND 2
#define LDF(p) _mm_loadu_ps(p)
#define STF(p, v) _mm_storeu_ps(p, v)
#define LDD(p) _mm_loadu_pd(p)
#define STD(p, v) _mm_storeu_pd(p, v)
#define SETF(x) _mm_set1_ps(x)
#define SETD(x) _mm_set1_pd(x)
#define SF(fn, acc) Sleef_##fn##f4##acc##sse2
#define SD(fn, acc) Sleef_##fn##d2##acc##sse2
#define TV_TABLE_FN table_sse2
#define TV_TABLE_NAME "sse2"
#include "ops/simd/vec_body.h"
