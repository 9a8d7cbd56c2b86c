// Element types of the core: codes, sizes, names, promotion and the bfloat16 / complex element types.
#pragma once
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>

namespace tavlo {

enum class DType : int8_t {
  Bool = 0,
  UInt8 = 1,
  Int8 = 2,
  Int16 = 3,
  Int32 = 4,
  Int64 = 5,
  Float32 = 6,
  Float64 = 7,
  Complex64 = 8,
  Complex128 = 9,
  BFloat16 = 10
};
constexpr int kNumDTypes = 11;

using c64 = std::complex<float>;
using c128 = std::complex<double>;

// 16-bit brain float: the top half of an IEEE float32; conversions round to nearest even.
struct bfloat16 {
  uint16_t bits = 0;
  bfloat16() = default;
  bfloat16(float f) { bits = from_float(f); }
  operator float() const {
    uint32_t u = uint32_t(bits) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  static uint16_t from_float(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7fffffffu) > 0x7f800000u) return uint16_t((u >> 16) | 0x40);  // quiet NaN
    uint32_t rounding = 0x7fffu + ((u >> 16) & 1u);
    return uint16_t((u + rounding) >> 16);
  }
};

size_t itemsize(DType dt);
const char* dtype_name(DType dt);  // "kfloat32" ...
DType dtype_from_code(int64_t code);  // throws ValueError for codes outside 0..10

inline bool is_complex(DType d) { return d == DType::Complex64 || d == DType::Complex128; }
inline bool is_floating(DType d) { return d == DType::Float32 || d == DType::Float64 || d == DType::BFloat16; }
inline bool is_integral(DType d, bool include_bool) {
  return (d >= DType::UInt8 && d <= DType::Int64) || (include_bool && d == DType::Bool);
}
inline bool is_float_or_complex(DType d) { return is_floating(d) || is_complex(d); }

// Common type of two operands (the table lives in dtype.cpp).
DType promote(DType a, DType b);
// float32 <-> complex64, float64 <-> complex128 (bfloat16 pairs with complex64 one way).
DType to_complex(DType d);
DType to_real(DType d);

template <class T> struct dtype_of;
template <> struct dtype_of<bool> {
  static constexpr DType value = DType::Bool;
};
template <> struct dtype_of<uint8_t> {
  static constexpr DType value = DType::UInt8;
};
template <> struct dtype_of<int8_t> {
  static constexpr DType value = DType::Int8;
};
template <> struct dtype_of<int16_t> {
  static constexpr DType value = DType::Int16;
};
template <> struct dtype_of<int32_t> {
  static constexpr DType value = DType::Int32;
};
template <> struct dtype_of<int64_t> {
  static constexpr DType value = DType::Int64;
};
template <> struct dtype_of<float> {
  static constexpr DType value = DType::Float32;
};
template <> struct dtype_of<double> {
  static constexpr DType value = DType::Float64;
};
template <> struct dtype_of<c64> {
  static constexpr DType value = DType::Complex64;
};
template <> struct dtype_of<c128> {
  static constexpr DType value = DType::Complex128;
};
template <> struct dtype_of<bfloat16> {
  static constexpr DType value = DType::BFloat16;
};

template <class T> struct is_complex_t : std::false_type {};
template <class T> struct is_complex_t<std::complex<T>> : std::true_type {};
template <class T> constexpr bool is_complex_v = is_complex_t<T>::value;

template <class T> struct real_of {
  using type = T;
};
template <class T> struct real_of<std::complex<T>> {
  using type = T;
};
template <class T> using real_t = typename real_of<T>::type;

}  // namespace tavlo
