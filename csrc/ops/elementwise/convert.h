// Element conversion between any two element types (complex to real keeps the real part).
#pragma once
#include "core/dtype.h"

namespace tavlo {

// Cases are tested in order and may recurse: complex to bfloat16 first drops to its real part,
// then takes the plain real path through float.
template <class To, class From>
inline To convert(const From& x) {
  if constexpr (std::is_same_v<To, From>) {
    return x;
  } else if constexpr (is_complex_v<From>) {
    // Bool is tested before the real part is taken, because 0+2i is nonzero and must give true.
    if constexpr (is_complex_v<To>) return To(real_t<To>(x.real()), real_t<To>(x.imag()));
    else if constexpr (std::is_same_v<To, bool>) return x != From(0);
    else return convert<To>(x.real());
  } else if constexpr (std::is_same_v<From, bfloat16>) {
    return convert<To>(float(x));
  } else if constexpr (is_complex_v<To>) {
    return To(real_t<To>(x), real_t<To>(0));
  } else if constexpr (std::is_same_v<To, bfloat16>) {
    return bfloat16(float(x));
  } else if constexpr (std::is_same_v<To, bool>) {
    return x != From(0);
  } else {
    return static_cast<To>(x);
  }
}

template <class T>
inline T maybe_conj(const T& x, bool c) {
  if constexpr (is_complex_v<T>) return c ? std::conj(x) : x;
  else return x;
}

}  // namespace tavlo
