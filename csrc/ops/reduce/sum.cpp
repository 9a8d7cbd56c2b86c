// Sums over all elements or over a set of dims, with gradients.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/iter.h"
#include "ops/elementwise/convert.h"
#include "ops/ops.h"
#include "ops/simd/vecmath.h"

namespace tavlo {

namespace {

// accumulation type: wide for floats, int64 for integers and bools
template <class T> struct acc_of {
  using type = int64_t;
};
template <> struct acc_of<float> {
  using type = double;
};
template <> struct acc_of<double> {
  using type = double;
};
template <> struct acc_of<c64> {
  using type = c128;
};
template <> struct acc_of<c128> {
  using type = c128;
};

DType sum_result_dtype(DType d) { return is_integral(d, true) ? DType::Int64 : d; }

struct SumBackward : Node {
  Shape in_shape;
  Shape kept_shape;  // the result's shape with reduced dims kept as 1
  std::string name() const override { return "sum_backward"; }
  std::vector<Tensor> apply(std::vector<Tensor>& grads) override {
    // the incoming gradient broadcast over the summed dims, handed on as a broadcast view: the next
    // formula reads it in place, and a leaf's accumulation copies it
    Tensor g = reshape_view(contiguous(grads[0]), kept_shape);
    return {make_view(g, in_shape, broadcast_strides(g, in_shape), g->offset)};
  }
};

// Sum of n contiguous elements in the accumulation type; real types are vectorised (the simd
// reduction lets the compiler keep several partial sums).
template <class T>
typename acc_of<T>::type sum_span(const T* x, int64_t n) {
  using A = typename acc_of<T>::type;
  A acc(0);
  if constexpr (std::is_floating_point_v<T>) {
    acc = simd::sum(x, n);  // blocked in vector lanes of the widest instruction set
  } else if constexpr (std::is_arithmetic_v<A>) {
#pragma omp simd reduction(+ : acc)
    for (int64_t i = 0; i < n; ++i) acc += A(x[i]);
  } else {
    for (int64_t i = 0; i < n; ++i) acc += A(x[i]);
  }
  return acc;
}

// Sums a contiguous [outer, inner] block row-wise into out (outer elements).
template <class T>
void sum_rows(const T* x, T* out, int64_t outer, int64_t inner) {
  using A = typename acc_of<T>::type;
  if (outer == 1) {
    out[0] = T(ordered_sum<A>(inner, kParallelGrain, [&](int64_t b, int64_t e) { return sum_span<T>(x + b, e - b); }));
    return;
  }
  parallel_for(outer, grain_for(inner), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) { out[r] = T(sum_span<T>(x + r * inner, inner)); }
  });
}

// p rounded up to a cache-line boundary (the buffer holds 64 bytes more than it is used for).
template <class A>
A* line_aligned(A* p) {
  return reinterpret_cast<A*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63));
}

// Sums a contiguous [rows, cols] block over its rows into out (cols elements): the layout of a
// reduction over leading dims, done without transposing the input. The rows are cut into fixed
// pieces counted from the shape alone; each piece sums its rows in order into a partial of its own
// (contiguous reads), and the partials are added in piece order, so a result has the same bits
// whatever the team or the thread count. Threads take pieces, and blocks of columns of a piece when
// the columns are many (which columns a thread adds changes no sum).
template <class T>
void sum_cols(const T* x, T* out, int64_t rows, int64_t cols) {
  using A = typename acc_of<T>::type;
  constexpr int64_t kColBlock = 4096;
  const int64_t col_blocks = pieces_of(cols, kColBlock);
  // rows per piece: a multiple of 32 rows holding a grain of elements at least (the partials add
  // 1/32 of the reads at most), at most 64 pieces; many column blocks need no cut of the rows
  const int64_t rp = col_blocks >= 16
                         ? rows
                         : (std::max<int64_t>({(kParallelGrain + cols - 1) / cols, 32, (rows + 63) / 64}) + 31) / 32 *
                               32;
  const int64_t pieces = pieces_of(rows, rp);
  // the partials, the first from a cache-line boundary
  std::vector<A> buf(size_t(pieces * cols) + 64 / sizeof(A), A(0));
  A* const part = line_aligned(buf.data());
  // rows of piece p, columns [c0, c1), into the piece's partial
  auto add_rows = [&](int64_t p, int64_t c0, int64_t c1, float* blk) {
    const int64_t w = c1 - c0, r0 = p * rp, r1 = std::min(rows, r0 + rp);
    A* acc = part + p * cols + c0;
    if constexpr (std::is_same_v<T, float>) {
      // float32 adds (twice the vector width) over blocks of 32 rows, then into the double sums
      for (int64_t r = r0; r < r1; r += 32) {
        std::fill(blk, blk + w, 0.0f);
        simd::accumulate_rows(blk, x + r * cols + c0, cols, std::min(r + 32, r1) - r, w);
#pragma omp simd
        for (int64_t j = 0; j < w; ++j) acc[j] += double(blk[j]);
      }
    } else if constexpr (std::is_same_v<T, double>) {
      (void)blk;
      simd::accumulate_rows(acc, x + r0 * cols + c0, cols, r1 - r0, w);
    } else {
      (void)blk;
      for (int64_t r = r0; r < r1; ++r) {
        const T* row = x + r * cols + c0;
#pragma omp simd
        for (int64_t j = 0; j < w; ++j) acc[j] += A(row[j]);
      }
    }
  };
  const bool is_f32 = std::is_same_v<T, float>;
  const int64_t units = pieces * col_blocks, grain = grain_for(std::min(rp, rows) * std::min(cols, kColBlock));
  parallel_for(units, grain, [&](int64_t b, int64_t e) {
    std::vector<float> blk(is_f32 ? size_t(std::min(cols, kColBlock) + 16) : 0);
    for (int64_t u = b; u < e; ++u) {
      const int64_t c0 = (u % col_blocks) * kColBlock;
      add_rows(u / col_blocks, c0, std::min(cols, c0 + kColBlock), line_aligned(blk.data()));
    }
  });
  // the partials in piece order
  A* total = part;
  if constexpr (std::is_same_v<A, double>) {
    if (pieces > 1) simd::accumulate_rows(total, part + cols, cols, pieces - 1, cols);
  } else {
    for (int64_t p = 1; p < pieces; ++p) {
      const A* q = part + p * cols;
#pragma omp simd
      for (int64_t j = 0; j < cols; ++j) total[j] += q[j];
    }
  }
  for (int64_t j = 0; j < cols; ++j) out[j] = T(total[j]);
}

}  // namespace

Tensor sum_dims(const Tensor& t, std::vector<int64_t> dims, bool keepdim) {
  check_defined(t, "sum");
  const int64_t nd = t->dim();
  for (auto& d : dims) d = wrap_dim(d, nd);
  std::sort(dims.begin(), dims.end());
  if (std::adjacent_find(dims.begin(), dims.end()) != dims.end())
    throw ValueError("sum: a dimension appears more than once in the list of dims");
  std::vector<bool> red(std::max<int64_t>(nd, 0), false);
  for (auto d : dims)
    if (d < nd) red[d] = true;

  Shape kept, out_shape, perm_shape, perm_strides;
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < nd; ++d) {
    kept.push_back(red[d] ? 1 : t->shape[d]);
    if (!red[d]) {
      out_shape.push_back(t->shape[d]);
      perm_shape.push_back(t->shape[d]);
      perm_strides.push_back(t->strides[d]);
      outer *= t->shape[d];
    }
  }
  for (int64_t d = 0; d < nd; ++d)
    if (red[d]) {
      perm_shape.push_back(t->shape[d]);
      perm_strides.push_back(t->strides[d]);
      inner *= t->shape[d];
    }

  DType rt = sum_result_dtype(t->dtype);
  DType kt = rt == DType::BFloat16 ? DType::Float32 : rt;
  Tensor src = cast(t, kt);
  if (src != t) {  // cast made a contiguous copy: recompute the permuted strides
    perm_strides.clear();
    for (int64_t d = 0; d < nd; ++d)
      if (!red[d]) perm_strides.push_back(src->strides[d]);
    for (int64_t d = 0; d < nd; ++d)
      if (red[d]) perm_strides.push_back(src->strides[d]);
  }
  Tensor out = empty(keepdim ? kept : out_shape, kt, t->device);
  bool reduced_lead = true, seen_kept = false;  // every reduced dim before every kept one
  for (int64_t d = 0; d < nd; ++d) {
    if (!red[d]) seen_kept = seen_kept || t->shape[d] != 1;
    else if (seen_kept && t->shape[d] != 1) reduced_lead = false;
  }
  if (reduced_lead && src->is_contiguous() && outer > 1 && inner > 1) {
    dispatch_types<kNumeric>(kt, "sum", [&](auto tag) {
      using T = decltype(tag);
      sum_cols<T>(src->ptr<T>(), out->ptr<T>(), inner, outer);
    });
  } else {
    Tensor block = contiguous(make_view(src, perm_shape, perm_strides, src->offset));
    dispatch_types<kNumeric>(kt, "sum", [&](auto tag) {
      using T = decltype(tag);
      if (outer * inner == 0) {
        for (int64_t i = 0; i < outer; ++i) out->ptr<T>()[i] = T(0);
        return;
      }
      sum_rows<T>(block->ptr<T>(), out->ptr<T>(), outer, inner);
    });
  }
  if (kt != rt) out = cast(out, rt);
  if (should_record({t}) && is_float_or_complex(t->dtype)) {
    auto n = std::make_shared<SumBackward>();
    n->in_shape = t->shape;
    n->kept_shape = kept;
    record(n, {t}, {out});
  }
  return out;
}

Tensor sum_all(const Tensor& t) {
  std::vector<int64_t> dims(t->dim());
  std::iota(dims.begin(), dims.end(), 0);
  return sum_dims(t, dims, false);
}

}  // namespace tavlo
