#include "core/dtype.h"
#include "core/error.h"

namespace tavlo {

size_t itemsize(DType dt) {
  static const size_t sizes[kNumDTypes] = {1, 1, 1, 2, 4, 8, 4, 8, 8, 16, 2};
  return sizes[int(dt)];
}

const char* dtype_name(DType dt) {
  static const char* names[kNumDTypes] = {"kbool",    "kuint8",   "kint8",      "kint16",      "kint32",   "kint64",
                                          "kfloat32", "kfloat64", "kcomplex64", "kcomplex128", "kbfloat16"};
  return names[int(dt)];
}

DType dtype_from_code(int64_t code) {
  if (code < 0 || code >= kNumDTypes)
    throw ValueError("invalid data type code " + std::to_string(code) + ", expected 0 to 10");
  return DType(code);
}

// Promotion follows the usual lattice: bool < integers < floating < complex. Within integers the
// result holds both ranges (uint8 with int8 gives int16); bfloat16 with any wider float gives the
// wider one; complex takes the precision of its widest operand.
DType promote(DType a, DType b) {
  if (a == b) return a;
  using D = DType;
  auto cat = [](D d) { return d == D::Bool ? 0 : is_integral(d, false) ? 1 : is_floating(d) ? 2 : 3; };
  int ca = cat(a), cb = cat(b);
  if (ca != cb) {
    D hi = ca > cb ? a : b, lo = ca > cb ? b : a;
    if (cat(hi) == 3 && lo == D::Float64) return D::Complex128;
    return hi;
  }
  switch (ca) {
    case 1: {
      if (a == D::UInt8 || b == D::UInt8) {
        D other = a == D::UInt8 ? b : a;
        return other == D::Int8 ? D::Int16 : other;
      }
      return a > b ? a : b;
    }
    case 2: {
      if (a == D::Float64 || b == D::Float64) return D::Float64;
      return D::Float32;  // float32 with bfloat16
    }
    default: return D::Complex128;
  }
}

DType to_complex(DType d) {
  switch (d) {
    case DType::Float64: return DType::Complex128;
    case DType::Complex128: return DType::Complex128;
    default: return DType::Complex64;
  }
}

DType to_real(DType d) {
  switch (d) {
    case DType::Complex64: return DType::Float32;
    case DType::Complex128: return DType::Float64;
    default: return d;
  }
}

}  // namespace tavlo
