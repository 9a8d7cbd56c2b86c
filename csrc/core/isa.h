// Instruction-set levels of the kernels built once per level, and the one way to build such a
// kernel (TV_CLONED).
//
// A cloned kernel is compiled for the x86-64 levels 4 (AVX-512) and 3 (AVX2 with FMA) and for the
// baseline; the level in use is chosen once when the module loads: the best one the processor
// runs, or a lower one named by the environment variable PYTAVLO_ISA ("x86-64-v3", "baseline",
// ...), for tests and for telling whether a fault belongs to one clone. An empty value counts as
// unset. A value the processor cannot run, or that names no level, is refused when the module is
// imported, the value shown quoted. Builds without the dispatch (clang, another architecture) have
// only the baseline.
#pragma once
#include <string>
#include <type_traits>
#include <vector>

// The levels as targets of a function: by name from GCC 12 on, before that by the features that
// set the levels apart in these kernels (AVX2, FMA, BMI and AVX-512's F, BW, CD, DQ and VL).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TV_ISA_DISPATCH 1
#if __GNUC__ >= 12
#define TV_TARGET_V4 __attribute__((target("arch=x86-64-v4")))
#define TV_TARGET_V3 __attribute__((target("arch=x86-64-v3")))
#else
#define TV_TARGET_V4 __attribute__((target("avx512f,avx512bw,avx512cd,avx512dq,avx512vl,avx2,fma,bmi,bmi2")))
#define TV_TARGET_V3 __attribute__((target("avx2,fma,bmi,bmi2")))
#endif
#else
#define TV_ISA_DISPATCH 0
#endif

// A cloned kernel (TV_CLONED, TV_CLONED_WIDE of ops/quantum/lanes.h, isa::run) starts on a line of 64
// bytes: its loops then sit at the same offsets in the lines of the instruction cache in every build,
// whatever code the link places before it. With the compiler's own alignment of functions (16 bytes)
// a kernel's offset followed the sizes of the unrelated functions placed before it, so that the same
// loops could run at another speed after a change elsewhere in the core.
#define TV_KERNEL_ALIGN __attribute__((aligned(64)))

namespace tavlo {
namespace isa {

enum Level : int { kBaseline = 0, kV3 = 1, kV4 = 2 };

// The level of the cloned kernels in use (read once, at the first call).
Level level();
// The highest level PYTAVLO_ISA lets any code of the core use (kV4 when it is not set): the vector
// math tables (ops/simd) stay at or below it too.
Level ceiling();
// "x86-64-v4", "x86-64-v3", "baseline".
const char* name(Level l);
// The levels this build can run on this processor, best first: the values PYTAVLO_ISA accepts.
std::vector<Level> levels();
// Why PYTAVLO_ISA was refused, or empty when it was accepted (or not set).
const std::string& refusal();

template <class F>
F pick(F v4, F v3, F v0) {
  const Level l = level();
  return l == kV4 ? v4 : l == kV3 ? v3 : v0;
}

// A family of kernels made from templates, built once per level: run<Lv, K>(args...) calls
// K::run(args...) compiled for level Lv, one function for each K and level, into which K::run and
// what it calls are inlined (mark them always_inline). The choices around these calls (the
// switches over forms and loops that lead to them) stay outside the clones: a function template on
// Lv holds them, one instance per level (TV_PICK_LEVEL). Many functions of one loop each compile
// far faster than one function holding them all. The arguments go by value (pointers, numbers).
template <class K, class... A>
TV_KERNEL_ALIGN __attribute__((noinline)) auto run_v0(A... a) {
  return K::run(a...);
}
#if TV_ISA_DISPATCH
template <class K, class... A>
TV_TARGET_V4 TV_KERNEL_ALIGN __attribute__((noinline)) auto run_v4(A... a) {
  return K::run(a...);
}
template <class K, class... A>
TV_TARGET_V3 TV_KERNEL_ALIGN __attribute__((noinline)) auto run_v3(A... a) {
  return K::run(a...);
}
#endif
template <int Lv, class K, class... A>
inline __attribute__((always_inline)) auto run(A... a) {
  static_assert((std::is_trivially_copyable_v<A> && ...), "a cloned kernel takes its arguments by value");
#if TV_ISA_DISPATCH
  if constexpr (Lv == kV4) return run_v4<K>(a...);
  else if constexpr (Lv == kV3) return run_v3<K>(a...);
  else return run_v0<K>(a...);
#else
  return run_v0<K>(a...);
#endif
}

}  // namespace isa
}  // namespace tavlo

// TV_CLONED(RET, NAME, (PARAMS), { BODY }) defines the kernel `RET NAME(PARAMS)`: the body compiled
// once per level, NAME the constant pointer to the one of the level in use (set when the module
// loads). The functions a body calls are compiled into each copy when they are inlined into it
// (mark them always_inline, lambdas too).
// clang-format off
#if TV_ISA_DISPATCH
#define TV_CLONED(RET, NAME, PARAMS, ...)                                     \
  TV_TARGET_V4 TV_KERNEL_ALIGN RET NAME##_isa_v4 PARAMS __VA_ARGS__           \
  TV_TARGET_V3 TV_KERNEL_ALIGN RET NAME##_isa_v3 PARAMS __VA_ARGS__           \
  TV_KERNEL_ALIGN RET NAME##_isa_v0 PARAMS __VA_ARGS__                        \
  RET (*const NAME) PARAMS = ::tavlo::isa::pick(&NAME##_isa_v4, &NAME##_isa_v3, &NAME##_isa_v0);
#else
#define TV_CLONED(RET, NAME, PARAMS, ...) TV_KERNEL_ALIGN RET NAME PARAMS __VA_ARGS__
#endif
// TV_PICK_LEVEL(NAME, TEMPLATE): NAME, the constant pointer to TEMPLATE<level in use>, for a function
// template on the level whose kernels go through isa::run.
#if TV_ISA_DISPATCH
#define TV_PICK_LEVEL(NAME, TEMPLATE)                                                              \
  const auto NAME = ::tavlo::isa::pick(&TEMPLATE<::tavlo::isa::kV4>, &TEMPLATE<::tavlo::isa::kV3>, \
                                       &TEMPLATE<::tavlo::isa::kBaseline>);
#else
#define TV_PICK_LEVEL(NAME, TEMPLATE) const auto NAME = &TEMPLATE<::tavlo::isa::kBaseline>;
#endif
// clang-format on
