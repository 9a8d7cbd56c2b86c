// The one dtype-dispatch helper of the core. A generic lambda receives a value of the element type:
//   dispatch_types<kAll>(dt, "op", [&](auto tag) { using T = decltype(tag); ... });
// Each op names the set of types it supports, so only those get instantiated. bfloat16 is a storage
// type: kernels are instantiated for it only where a set names it explicitly.
#pragma once
#include <string>
#include "core/dtype.h"
#include "core/error.h"

namespace tavlo {

enum TypeSet : unsigned {
  kBool = 1u << 0,
  kUInt8 = 1u << 1,
  kInt8 = 1u << 2,
  kInt16 = 1u << 3,
  kInt32 = 1u << 4,
  kInt64 = 1u << 5,
  kF32 = 1u << 6,
  kF64 = 1u << 7,
  kC64 = 1u << 8,
  kC128 = 1u << 9,
  kBF16 = 1u << 10,
  kInts = kUInt8 | kInt8 | kInt16 | kInt32 | kInt64,
  kFloats = kF32 | kF64,
  kComplex = kC64 | kC128,
  kFloatComplex = kFloats | kComplex,
  kNumeric = kInts | kFloats | kComplex,   // compute types of arithmetic
  kRealNumeric = kInts | kFloats,
  kCompute = kBool | kNumeric,
  kAll = kCompute | kBF16,
};

[[noreturn]] void throw_unsupported_dtype(const char* op, DType dt);

#define TV_DISPATCH_ONE(SET, BIT, CODE, T) \
  if constexpr ((SET) & (BIT)) {           \
    if (dt == DType::CODE) return f(T{});  \
  }

template <unsigned SET, class F>
decltype(auto) dispatch_types(DType dt, const char* op, F&& f) {
  TV_DISPATCH_ONE(SET, kF32, Float32, float)
  TV_DISPATCH_ONE(SET, kF64, Float64, double)
  TV_DISPATCH_ONE(SET, kC64, Complex64, c64)
  TV_DISPATCH_ONE(SET, kC128, Complex128, c128)
  TV_DISPATCH_ONE(SET, kInt64, Int64, int64_t)
  TV_DISPATCH_ONE(SET, kInt32, Int32, int32_t)
  TV_DISPATCH_ONE(SET, kBool, Bool, bool)
  TV_DISPATCH_ONE(SET, kUInt8, UInt8, uint8_t)
  TV_DISPATCH_ONE(SET, kInt8, Int8, int8_t)
  TV_DISPATCH_ONE(SET, kInt16, Int16, int16_t)
  TV_DISPATCH_ONE(SET, kBF16, BFloat16, bfloat16)
  throw_unsupported_dtype(op, dt);
}
#undef TV_DISPATCH_ONE

}  // namespace tavlo
