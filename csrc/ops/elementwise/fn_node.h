// Small pieces shared by the math kernels: a three-operand elementwise loop on the shared strided
// iterator and the element conjugate. Their backward nodes are `FnBackward` (autograd/node.h).
#pragma once
#include "autograd/node.h"
#include "core/iter.h"

namespace tavlo {

// out[i] = f(a[i], b[i], c[i]) with a, b, c broadcast to out's shape.
template <class To, class Ta, class Tb, class Tc, class F>
void ternary_kernel(const Tensor& out, const Tensor& a, const Tensor& b, const Tensor& c, F&& f) {
  auto L = make_loop<4>(out->shape, {out->raw_ptr(), a->raw_ptr(), b->raw_ptr(), c->raw_ptr()},
                        {out->strides, broadcast_strides(a, out->shape), broadcast_strides(b, out->shape),
                         broadcast_strides(c, out->shape)},
                        {sizeof(To), sizeof(Ta), sizeof(Tb), sizeof(Tc)});
  run_loop<4>(L, [&](char** p, const int64_t* s, int64_t n) {
    if (s[0] == int64_t(sizeof(To)) && s[1] == int64_t(sizeof(Ta)) && s[2] == int64_t(sizeof(Tb)) &&
        s[3] == int64_t(sizeof(Tc))) {
      To* o = reinterpret_cast<To*>(p[0]);
      const Ta* x = reinterpret_cast<const Ta*>(p[1]);
      const Tb* y = reinterpret_cast<const Tb*>(p[2]);
      const Tc* z = reinterpret_cast<const Tc*>(p[3]);
#pragma omp simd
      for (int64_t i = 0; i < n; ++i) o[i] = f(x[i], y[i], z[i]);
      return;
    }
    char *po = p[0], *pa = p[1], *pb = p[2], *pc = p[3];
    for (int64_t i = 0; i < n; ++i, po += s[0], pa += s[1], pb += s[2], pc += s[3])
      *reinterpret_cast<To*>(po) = f(*reinterpret_cast<const Ta*>(pa), *reinterpret_cast<const Tb*>(pb),
                                     *reinterpret_cast<const Tc*>(pc));
  });
}

// Complex conjugate of an element; identity for real types.
template <class T> inline T cj(const T& v) {
  if constexpr (is_complex_v<T>) return std::conj(v);
  else return v;
}

// Compute type of a floating function: integers and bool go to float32, bfloat16 computes in float32.
inline DType float_compute_type(DType d) {
  if (is_complex(d) || d == DType::Float64) return d;
  return DType::Float32;
}

}  // namespace tavlo
