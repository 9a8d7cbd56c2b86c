// Broadcasting and the strided elementwise loop, written once and used by every elementwise and
// reduction kernel. Operand 0 is the output by convention.
#pragma once
#include <algorithm>
#include <array>
#include "core/parallel.h"
#include "core/tensor.h"

namespace tavlo {

Shape broadcast_shapes(const Shape& a, const Shape& b);
// Strides (elements) of t seen at shape `out` under broadcasting: 0 where t is broadcast.
Shape broadcast_strides(const Tensor& t, const Shape& out);

template <int N>
struct StridedLoop {
  Shape shape;                    // coalesced, outermost first
  std::array<Shape, N> strides;   // bytes, per operand
  std::array<char*, N> base;
  int64_t numel = 0;
};

template <int N>
StridedLoop<N> make_loop(const Shape& shape, const std::array<char*, N>& base, const std::array<Shape, N>& elem_strides,
                         const std::array<size_t, N>& isz) {
  StridedLoop<N> L;
  L.base = base;
  L.numel = shape_numel(shape);
  // drop size-1 dims, convert to bytes
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    L.shape.push_back(shape[d]);
    for (int k = 0; k < N; ++k) L.strides[k].push_back(elem_strides[k][d] * int64_t(isz[k]));
  }
  // merge dim d into d+1 where every operand is contiguous across the pair
  for (int64_t d = int64_t(L.shape.size()) - 2; d >= 0; --d) {
    bool ok = true;
    for (int k = 0; k < N; ++k)
      if (L.strides[k][d] != L.strides[k][d + 1] * L.shape[d + 1]) {
        ok = false;
        break;
      }
    if (!ok) continue;
    L.shape[d] *= L.shape[d + 1];
    L.shape.erase(L.shape.begin() + d + 1);
    for (int k = 0; k < N; ++k) {
      L.strides[k][d] = L.strides[k][d + 1];
      L.strides[k].erase(L.strides[k].begin() + d + 1);
    }
  }
  if (L.shape.empty() && L.numel == 1) {
    L.shape.push_back(1);
    for (int k = 0; k < N; ++k) L.strides[k].push_back(0);
  }
  return L;
}

// inner(char** ptrs, const int64_t* strides, int64_t n) processes n elements of the innermost dim.
template <int N, class Inner>
void run_loop(const StridedLoop<N>& L, Inner&& inner, bool allow_parallel = true) {
  if (L.numel == 0) return;
  const int64_t nd = int64_t(L.shape.size());
  const int64_t n_in = L.shape[nd - 1];
  std::array<int64_t, N> in_str;
  for (int k = 0; k < N; ++k) in_str[k] = L.strides[k][nd - 1];
  const int64_t outer = L.numel / n_in;
  const int64_t grain = allow_parallel ? kParallelGrain : INT64_MAX;

  if (outer == 1) {
    parallel_for(n_in, grain, [&](int64_t b, int64_t e) {
      std::array<char*, N> p;
      for (int k = 0; k < N; ++k) p[k] = L.base[k] + b * in_str[k];
      inner(p.data(), in_str.data(), e - b);
    });
    return;
  }
  int64_t row_grain = grain_for(n_in, grain);
  parallel_for(outer, row_grain, [&](int64_t b, int64_t e) {
    // multi-index of row b over the outer dims
    Shape idx(nd - 1, 0);
    int64_t r = b;
    for (int64_t d = nd - 2; d >= 0; --d) {
      idx[d] = r % L.shape[d];
      r /= L.shape[d];
    }
    std::array<char*, N> p;
    for (int k = 0; k < N; ++k) {
      p[k] = L.base[k];
      for (int64_t d = 0; d < nd - 1; ++d) p[k] += idx[d] * L.strides[k][d];
    }
    for (int64_t row = b; row < e; ++row) {
      inner(p.data(), in_str.data(), n_in);
      for (int64_t d = nd - 2; d >= 0; --d) {  // advance the odometer
        for (int k = 0; k < N; ++k) p[k] += L.strides[k][d];
        if (++idx[d] < L.shape[d]) break;
        for (int k = 0; k < N; ++k) p[k] -= L.strides[k][d] * L.shape[d];
        idx[d] = 0;
      }
    }
  });
}

// out[i] = f(a[i]); a is broadcast to out's shape. Types are the C++ element types of each operand.
template <class To, class Ta, class F>
void unary_kernel(const Tensor& out, const Tensor& a, F&& f) {
  auto L = make_loop<2>(out->shape, {out->raw_ptr(), a->raw_ptr()}, {out->strides, broadcast_strides(a, out->shape)},
                        {sizeof(To), sizeof(Ta)});
  run_loop<2>(L, [&](char** p, const int64_t* s, int64_t n) {
    if (s[0] == int64_t(sizeof(To)) && s[1] == int64_t(sizeof(Ta))) {
      To* o = reinterpret_cast<To*>(p[0]);
      const Ta* x = reinterpret_cast<const Ta*>(p[1]);
#pragma omp simd
      for (int64_t i = 0; i < n; ++i) o[i] = f(x[i]);
    } else if (s[0] == int64_t(sizeof(To)) && s[1] == 0) {  // one value broadcast along the row
      To* o = reinterpret_cast<To*>(p[0]);
      const To v = f(*reinterpret_cast<const Ta*>(p[1]));
#pragma omp simd
      for (int64_t i = 0; i < n; ++i) o[i] = v;
    } else {
      char* o = p[0];
      const char* x = p[1];
      for (int64_t i = 0; i < n; ++i, o += s[0], x += s[1])
        *reinterpret_cast<To*>(o) = f(*reinterpret_cast<const Ta*>(x));
    }
  });
}

// out[i] = f(a[i], b[i]) with a and b broadcast to out's shape.
template <class To, class Ta, class Tb, class F>
void binary_kernel(const Tensor& out, const Tensor& a, const Tensor& b, F&& f) {
  if (a->shape == out->shape && b->shape == out->shape && out->is_contiguous() && a->is_contiguous() &&
      b->is_contiguous()) {  // the common case, without setting up the strided loop
    To* o = out->ptr<To>();
    const Ta* x = a->ptr<Ta>();
    const Tb* y = b->ptr<Tb>();
    parallel_for(out->numel(), kParallelGrain, [&](int64_t lo, int64_t hi) {
#pragma omp simd
      for (int64_t i = lo; i < hi; ++i) o[i] = f(x[i], y[i]);
    });
    return;
  }
  auto L = make_loop<3>(out->shape, {out->raw_ptr(), a->raw_ptr(), b->raw_ptr()},
                        {out->strides, broadcast_strides(a, out->shape), broadcast_strides(b, out->shape)},
                        {sizeof(To), sizeof(Ta), sizeof(Tb)});
  run_loop<3>(L, [&](char** p, const int64_t* s, int64_t n) {
    To* o = reinterpret_cast<To*>(p[0]);
    const Ta* x = reinterpret_cast<const Ta*>(p[1]);
    const Tb* y = reinterpret_cast<const Tb*>(p[2]);
    // contiguous cases: `omp simd` asks for vector code whatever the optimisation level
    if (s[0] == int64_t(sizeof(To)) && s[1] == int64_t(sizeof(Ta)) && s[2] == int64_t(sizeof(Tb))) {
#pragma omp simd
      for (int64_t i = 0; i < n; ++i) o[i] = f(x[i], y[i]);
    } else if (s[0] == int64_t(sizeof(To)) && s[1] == int64_t(sizeof(Ta)) && s[2] == 0) {
      const Tb yv = *y;
#pragma omp simd
      for (int64_t i = 0; i < n; ++i) o[i] = f(x[i], yv);
    } else if (s[0] == int64_t(sizeof(To)) && s[1] == 0 && s[2] == int64_t(sizeof(Tb))) {
      const Ta xv = *x;
#pragma omp simd
      for (int64_t i = 0; i < n; ++i) o[i] = f(xv, y[i]);
    } else {
      char *po = p[0], *pa = p[1], *pb = p[2];
      for (int64_t i = 0; i < n; ++i, po += s[0], pa += s[1], pb += s[2])
        *reinterpret_cast<To*>(po) = f(*reinterpret_cast<const Ta*>(pa), *reinterpret_cast<const Tb*>(pb));
    }
  });
}

}  // namespace tavlo
