// Reductions (mean, min/max, var/std, L2 norm, median, argmin/argmax), cumsum and sorting, with
// gradients. Every kernel works on a "row block": the input permuted so that the kept dims come
// first and the reduced dims last, made contiguous, so each output element reduces one row.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>
#include "core/dispatch.h"
#include "core/iter.h"
#include "ops/elementwise/convert.h"
#include "ops/elementwise/fn_node.h"
#include "ops/elementwise/math_ops.h"
#include "ops/ops.h"
#include "ops/reduce/reduce_ops.h"
#include "ops/simd/vecmath.h"

namespace tavlo {

namespace {

// Turns a reduction request into a row problem that the kernels below share: `red` tells to_rows
// which dims to move last, a kernel then fills `outer` results from rows of `inner` elements, and
// `kept` or `out` gives the result its shape. Backward functions use `kept` again, because a
// result with its reduced dims held at 1 broadcasts against the input. cumsum and sort skip the
// plan and mark their single dim in a `red` vector of their own.
struct Plan {
  std::vector<bool> red;  // per input dim
  Shape kept;             // result shape with reduced dims kept as 1
  Shape out;              // result shape without them
  // Number of rows and length of each row. For shape [2, 3, 4] reduced over dim 1: kept = [2, 1,
  // 4], out = [2, 4], outer = 8, inner = 3.
  int64_t outer = 1, inner = 1;
};

// An empty `dims` reduces every dim. The order of `dims` is lost, since only flags are stored, so
// reduced dims are always laid out in the input's own order. `nm` is used only in the error
// message.
Plan make_plan(const Tensor& t, std::vector<int64_t> dims, const char* nm) {
  const int64_t nd = t->dim();
  Plan p;
  p.red.assign(size_t(nd), false);
  if (dims.empty()) {
    p.red.assign(size_t(nd), true);
  } else {
    for (auto d : dims) {
      int64_t w = wrap_dim(d, nd);
      // A 0-d tensor has an empty `red`, so there is nothing to index; the skip comes after
      // wrap_dim so that the dim still passes through it.
      if (nd == 0) continue;
      if (p.red[w]) throw ValueError(std::string(nm) + ": dimension " + std::to_string(w) + " appears more than once");
      p.red[w] = true;
    }
  }
  Shape reduced;
  for (int64_t d = 0; d < nd; ++d) {
    if (p.red[d]) {
      p.kept.push_back(1);
      reduced.push_back(t->shape[d]);
    } else {
      p.kept.push_back(t->shape[d]);
      p.out.push_back(t->shape[d]);
    }
  }
  p.inner = shape_numel(reduced);  // an empty input: the kept or the reduced part is empty
  p.outer = shape_numel(p.out);
  return p;
}

// The contiguous [outer, inner] block of t (already of the compute type).
Tensor to_rows(const Tensor& t, const std::vector<bool>& red) {
  // Pass 0 collects the kept dims and pass 1 the reduced ones, each in input order. A contiguous
  // [2, 3, 4] with dim 1 reduced becomes shape [2, 4, 3] with strides [12, 1, 4]. The tensor keeps
  // one entry per dim; kernels address it flat as r * inner + i.
  Shape sh, st;
  for (int pass = 0; pass < 2; ++pass)
    for (int64_t d = 0; d < t->dim(); ++d)
      if (bool(red[d]) == bool(pass)) {
        sh.push_back(t->shape[d]);
        st.push_back(t->strides[d]);
      }
  return contiguous(make_view(t, sh, st, t->offset));
}

// Inverse of to_rows: a contiguous block laid out as to_rows would give, back to `shape`.
Tensor from_rows(const Tensor& block, const Shape& shape, const std::vector<bool>& red) {
  // Only the block's data and offset are used, not its shape, so a 2-d [outer, inner] block such
  // as the one from scatter_rows works too. `shape` and `red` must be the ones the rows were made
  // with.
  const int64_t nd = int64_t(shape.size());
  Shape psh;
  std::vector<int64_t> pos(nd);
  for (int pass = 0; pass < 2; ++pass)
    for (int64_t d = 0; d < nd; ++d)
      if (bool(red[d]) == bool(pass)) {
        // Records where dim d went in the permuted layout, so that its stride can be looked up
        // there afterwards.
        pos[d] = int64_t(psh.size());
        psh.push_back(shape[d]);
      }
  Shape pst = contiguous_strides(psh), st(nd);
  // Reads the permuted strides back in the original dim order. For shape [2, 3, 4] with dim 1
  // reduced: psh = [2, 4, 3], pst = [12, 3, 1], pos = [0, 2, 1], so st = [12, 1, 3].
  for (int64_t d = 0; d < nd; ++d) st[d] = pst[pos[d]];
  return contiguous(make_view(block, shape, st, block->offset));
}

// Calls f(r) once per row, with ranges of rows spread over threads, so f may write only what
// belongs to its own row. Work is split between rows and never inside one. A `return` in f ends
// that row alone.
template <class F>
void for_rows(int64_t outer, int64_t inner, F&& f) {
  parallel_for(outer, grain_for(inner), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) f(r);
  });
}

// Constant false for non-floating types, which lets the same kernel loops serve integers and
// bools.
template <class T> bool is_nan_v(T v) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
  else return false;
}

// True when t is contiguous and every reduced dim (of size > 1) comes before every kept one, so the
// data is [reduced..., kept...] in memory.
bool reduced_dims_lead(const Tensor& t, const std::vector<bool>& red) {
  if (!t->is_contiguous()) return false;
  bool seen_kept = false;
  for (int64_t d = 0; d < t->dim(); ++d) {
    // A dim of size 1 does not affect the order of elements in memory, so its position is ignored.
    if (t->shape[d] == 1) continue;
    if (!red[d]) seen_kept = true;
    else if (seen_kept) return false;
  }
  return true;
}

// Incoming gradients may be broadcast views (the backward of sum_dims hands such views on), so
// they are made contiguous before being given a new shape.
Tensor reshape_to(const Tensor& t, const Shape& s) { return reshape_view(contiguous(t), s); }

// For reductions that have no value to return for zero elements. mean and var do not call it; they
// end in 0 / 0 there.
[[noreturn]] void empty_reduction(const char* nm) {
  throw ValueError(std::string(nm) + "(): cannot reduce over an empty dimension");
}

}  // namespace

// ---- mean / var / std (composed of recorded ops) ---------------------------------------------

static std::vector<int64_t> all_dims_if_empty(const Tensor& t, std::vector<int64_t> dims) {
  // sum_dims takes an empty list literally and would reduce nothing, so "every dim" has to be
  // spelled out before calling it.
  if (dims.empty()) {
    dims.resize(size_t(t->dim()));
    std::iota(dims.begin(), dims.end(), 0);
  }
  return dims;
}

// Needs no gradient code of its own, since the sum and the division record themselves.
// Non-floating input is averaged in Float32: [1, 2, 4] gives 7 / 3, about 2.333.
Tensor mean(const Tensor& t, std::vector<int64_t> dims, bool keepdim) {
  check_defined(t, "mean");
  Tensor x = is_float_or_complex(t->dtype) ? t : astype(t, DType::Float32);
  // The plan is needed only for `inner`, the divisor; building it also reports a repeated dim
  // under the name "mean" before sum_dims sees it.
  Plan p = make_plan(x, dims, "mean");
  Tensor s = sum_dims(x, all_dims_if_empty(x, dims), keepdim);
  return binary_scalar(BinOp::Div, s, Scalar::from_int(p.inner), false);
}

// Mean of squared deviations, composed of recorded ops as in mean. For [1, 2, 3, 4] the mean is
// 2.5 and the squares add up to 5, so the result is 5 / 3 when unbiased and 5 / 4 otherwise.
Tensor var(const Tensor& t, std::vector<int64_t> dims, bool unbiased, bool keepdim) {
  check_defined(t, "var");
  Tensor x = is_float_or_complex(t->dtype) ? t : astype(t, DType::Float32);
  Plan p = make_plan(x, dims, "var");
  auto d = all_dims_if_empty(x, dims);
  // keepdim must be true here whatever the caller asked for, so that the mean broadcasts against
  // x.
  Tensor dev = sub(x, mean(x, d, true));
  // For complex input this is dev times its conjugate, the squared magnitude, so the variance is
  // real.
  Tensor sq = is_complex(x->dtype) ? real_part(mul(dev, conj(dev))) : mul(dev, dev);
  // no fewer than zero degrees of freedom: too few elements give NaN, as 0 / 0
  const int64_t dof = std::max<int64_t>(p.inner - (unbiased ? 1 : 0), 0);
  // With one element and `unbiased`, dof is 0 and the result is 0 / 0. With no elements the clamp
  // matters: dof would be -1 and the result a zero instead of NaN.
  return binary_scalar(BinOp::Div, sum_dims(sq, d, keepdim), Scalar::from_int(dof), false);
}

Tensor std_dev(const Tensor& t, std::vector<int64_t> dims, bool unbiased, bool keepdim) {
  Tensor v = var(t, std::move(dims), unbiased, keepdim);
  Tensor out;
  {
    // The root is taken unrecorded because the "std" node below supplies its gradient. `v` was
    // computed outside this scope, so the gradient still flows on through the ops that var
    // recorded.
    GradModeGuard off(false);
    out = unary_math(UOp::Sqrt, v);
  }
  // The square root's own gradient is infinite where the deviation is 0 (a constant slice), and the
  // variance's gradient there is 0, so their product would be NaN and spread to every parameter
  // before it: the gradient is taken as 0 there, as the L2 norm's is at a zero norm.
  Tensor os = alias(out);
  record_fn("std", {v}, {out}, {os}, [os](std::vector<Tensor>& grads) -> std::vector<Tensor> {
    Tensor zero = zeros({}, os->dtype, os->device);
    // The derivative of sqrt(v) is 1 / (2 * sqrt(v)), and os + os is that denominator. With a
    // deviation of 2 and an incoming gradient of 1 this gives 0.25.
    Tensor half = div(grads[0], add(os, os));
    // The division has already run for zero deviations too; `where` drops whatever it produced
    // there.
    return {where(compare(Cmp::Eq, os, zero), zero, half)};
  });
  return out;
}

// ---- L2 norm -----------------------------------------------------------------------------------

Tensor l2_norm(const Tensor& t, std::vector<int64_t> dims, bool keepdim) {
  check_defined(t, "l2_norm");
  Tensor x = is_float_or_complex(t->dtype) ? t : cast(t, DType::Float32);
  Plan p = make_plan(x, dims, "l2_norm");
  auto d = all_dims_if_empty(x, dims);
  Tensor out;
  // Both other layouts go to sum_dims: leading reduced dims because it can add those column-wise
  // without a transpose, and a single row because for_rows would leave it all to one thread.
  if ((x->dtype == DType::Float32 || x->dtype == DType::Float64) && p.outer > 1 && !reduced_dims_lead(x, p.red)) {
    // rows of the reduced dims: one pass of blocked sums of squares per row
    Tensor block = to_rows(x, p.red);
    out = empty(keepdim ? p.kept : p.out, x->dtype, x->device);
    dispatch_types<kFloats>(x->dtype, "l2_norm", [&](auto tag) {
      using T = decltype(tag);
      const T* src = block->ptr<T>();
      T* o = out->ptr<T>();
      const int64_t n = p.inner;
      for_rows(p.outer, n, [&](int64_t r) { o[r] = T(std::sqrt(simd::sum_squares(src + r * n, n))); });
    });
  } else {
    // Nothing is recorded here, since the one "l2_norm" node below covers both paths.
    GradModeGuard off(false);
    Tensor sq = is_complex(x->dtype) ? real_part(mul(x, conj(x))) : mul(x, x);
    out = unary_math(UOp::Sqrt, sum_dims(sq, d, keepdim));
  }
  // Tests the dtype of t, not of x: an integer input was cast to Float32 and gets no gradient.
  if (is_float_or_complex(t->dtype)) {
    Tensor xs = alias(x), ns = alias(out);
    Shape kept = p.kept;
    record_fn("l2_norm", {t}, {out}, {xs, ns}, [xs, ns, kept](std::vector<Tensor>& grads) -> std::vector<Tensor> {
      // Both are brought to the keepdim shape so that they broadcast against xs, whichever shape
      // the caller received.
      Tensor nk = reshape_to(ns, kept), gk = reshape_to(grads[0], kept);
      Tensor zero = zeros({}, nk->dtype, nk->device);
      Tensor scale = where(compare(Cmp::Eq, nk, zero), zero, div(gk, nk));  // 0 at a zero norm
      // The gradient is x * g / norm. For x = [3, 4] the norm is 5, and g = 1 gives [0.6, 0.8].
      return {mul(xs, scale)};
    });
  }
  return out;
}

// ---- min / max ---------------------------------------------------------------------------------

static Tensor extremum_reduce(bool is_max, const Tensor& t, std::vector<int64_t> dims, bool keepdim) {
  const char* nm = is_max ? "max" : "min";
  check_defined(t, nm);
  if (is_complex(t->dtype)) throw TypeError(std::string(nm) + ": complex tensors are not supported");
  Plan p = make_plan(t, dims, nm);
  // Shape [0, 3] over dim 0 has three results and nothing to fill them from, so it throws. Over
  // dim 1 there are no rows at all, and the result is simply empty.
  if (p.inner == 0 && p.outer > 0) empty_reduction(nm);
  if (t->numel() == 0 && p.outer == 0 && p.inner == 0) empty_reduction(nm);
  // BFloat16 is computed in Float32 and cast back at the end; the backward compares the Float32
  // copies.
  DType kt = t->dtype == DType::BFloat16 ? DType::Float32 : t->dtype;
  Tensor x = cast(t, kt);
  Tensor out = empty(keepdim ? p.kept : p.out, kt, t->device);
  if ((kt == DType::Float32 || kt == DType::Float64) && reduced_dims_lead(x, p.red) && p.outer > 1) {
    // reduced dims ahead of the kept ones in a contiguous tensor: fold the rows elementwise into
    // the result (columns split over threads), without transposing the input
    dispatch_types<kFloats>(kt, nm, [&](auto tag) {
      using T = decltype(tag);
      const T* src = x->ptr<T>();
      T* o = out->ptr<T>();
      const int64_t rows = p.inner, cols = p.outer;
      parallel_for(cols, std::max<int64_t>(64, grain_for(rows)), [&](int64_t b, int64_t e) {
        // The first row seeds the result, so the fold starts at row 1. This needs at least one
        // row, which the empty checks above ensure. Each thread runs through all rows for its own
        // columns [b, e), so no two threads write the same output.
        std::copy(src + b, src + e, o + b);
        for (int64_t r = 1; r < rows; ++r) simd::accumulate_extremum(o + b, src + r * cols + b, e - b, is_max);
      });
    });
  } else {
    Tensor block = to_rows(x, p.red);
    dispatch_types<kRealNumeric | kBool>(kt, nm, [&](auto tag) {
      using T = decltype(tag);
      const T* src = block->ptr<T>();
      T* o = out->ptr<T>();
      const int64_t n = p.inner;
      // Floating types finish here; the scalar loop below does the work for integers and bools.
      if constexpr (std::is_floating_point_v<T>) {
        for_rows(p.outer, n, [&](int64_t r) { o[r] = simd::extremum(src + r * n, n, is_max); });
        return;
      }
      for_rows(p.outer, n, [&](int64_t r) {
        const T* row = src + r * n;
        T best = row[0];
        for (int64_t i = 1; i < n; ++i) {
          T v = row[i];
          if (is_nan_v(best)) break;
          if (is_nan_v(v) || (is_max ? v > best : v < best)) best = v;
        }
        o[r] = best;
      });
    });
  }
  Tensor res = kt == t->dtype ? out : cast(out, t->dtype);
  if (is_floating(t->dtype)) {
    Tensor xs = alias(x), os = alias(out);
    Shape kept = p.kept;
    // Expanded now because the backward passes it to sum_dims, where an empty list would count
    // nothing.
    std::vector<int64_t> d = all_dims_if_empty(t, dims);
    record_fn(nm, {t}, {res}, {xs, os}, [xs, os, kept, d](std::vector<Tensor>& grads) -> std::vector<Tensor> {
      // the gradient is shared equally among the elements that attain the extremum
      Tensor mask = compare(Cmp::Eq, xs, reshape_to(os, kept));
      // Counts the ties per row. For the row [2, 5, 5] under max the count is 2, so a gradient of
      // 1 becomes [0, 0.5, 0.5]. If the extremum is NaN, no element equals it and the whole row
      // gets 0.
      Tensor count = sum_dims(mask, d, true);
      Tensor share = div(reshape_to(cast(grads[0], xs->dtype), kept), count);
      return {where(mask, share, zeros({}, xs->dtype, xs->device))};
    });
  }
  return res;
}

Tensor amax(const Tensor& t, std::vector<int64_t> dims, bool keepdim) {
  return extremum_reduce(true, t, dims, keepdim);
}
Tensor amin(const Tensor& t, std::vector<int64_t> dims, bool keepdim) {
  return extremum_reduce(false, t, dims, keepdim);
}

// ---- argmin / argmax ---------------------------------------------------------------------------

static Tensor arg_extremum(bool is_max, const Tensor& t, std::vector<int64_t> dims, bool keepdim) {
  const char* nm = is_max ? "argmax" : "argmin";
  check_defined(t, nm);
  if (is_complex(t->dtype)) throw TypeError(std::string(nm) + ": complex tensors are not supported");
  Plan p = make_plan(t, dims, nm);
  if (p.inner == 0) empty_reduction(nm);
  DType kt = t->dtype == DType::BFloat16 ? DType::Float32 : t->dtype;
  Tensor block = to_rows(cast(t, kt), p.red);
  Tensor out = empty(keepdim ? p.kept : p.out, DType::Int64, t->device);
  dispatch_types<kRealNumeric | kBool>(kt, nm, [&](auto tag) {
    using T = decltype(tag);
    const T* src = block->ptr<T>();
    int64_t* o = out->ptr<int64_t>();
    const int64_t n = p.inner;
    for_rows(p.outer, n, [&](int64_t r) {
      const T* row = src + r * n;
      int64_t bi = 0;
      for (int64_t i = 1; i < n; ++i) {  // first occurrence wins; NaN counts as the extremum
        // Once the best is NaN nothing can replace it, so the first NaN wins: [3, NaN, NaN] gives
        // 1. The strict comparisons do the same for equal values: [1, 7, 7] gives 1 for argmax.
        if (is_nan_v(row[bi])) break;
        if (is_nan_v(row[i]) || (is_max ? row[i] > row[bi] : row[i] < row[bi])) bi = i;
      }
      o[r] = bi;
    });
  });
  return out;
}

Tensor argmax(const Tensor& t, std::vector<int64_t> dims, bool keepdim) { return arg_extremum(true, t, dims, keepdim); }
Tensor argmin(const Tensor& t, std::vector<int64_t> dims, bool keepdim) {
  return arg_extremum(false, t, dims, keepdim);
}

// ---- scatter of row gradients (median, sort) ---------------------------------------------------

// gi[r, idx[r, j]] = g[r, j] on blocks of [outer, m] (g, idx) into [outer, inner].
static Tensor scatter_rows(const Tensor& g, const Tensor& idx, int64_t outer, int64_t m, int64_t inner) {
  // Positions that no index names keep a gradient of 0. For median (m = 1) that is all but one
  // element of the row; for sort (m = inner) the indices are a permutation, so every element is
  // written once.
  Tensor gi = zeros({outer, inner}, g->dtype, g->device);
  // The loop reads through raw pointers in row order, so a pending conjugation has to be applied
  // and the data packed first.
  Tensor gc = contiguous(resolve_conj(g));
  Tensor ic = contiguous(idx);
  dispatch_types<kFloatComplex>(g->dtype, "scatter_rows", [&](auto tag) {
    using T = decltype(tag);
    const T* gp = gc->ptr<T>();
    const int64_t* ip = ic->ptr<int64_t>();
    T* o = gi->ptr<T>();
    for (int64_t r = 0; r < outer; ++r)
      for (int64_t j = 0; j < m; ++j) o[r * inner + ip[r * m + j]] += gp[r * m + j];
  });
  return gi;
}

// ---- median ------------------------------------------------------------------------------------

Tensor median(const Tensor& t, std::vector<int64_t> dims, bool keepdim) {
  check_defined(t, "median");
  if (is_complex(t->dtype)) throw TypeError("median: complex tensors are not supported");
  Plan p = make_plan(t, dims, "median");
  if (p.inner == 0) empty_reduction("median");
  DType kt = t->dtype == DType::BFloat16 ? DType::Float32 : t->dtype;
  Tensor block = to_rows(cast(t, kt), p.red);
  Tensor out = empty(keepdim ? p.kept : p.out, kt, t->device);
  // Position of the chosen element in each row, kept flat whatever `keepdim` says, because only
  // the backward reads it.
  Tensor idx = empty({p.outer}, DType::Int64, t->device);
  dispatch_types<kRealNumeric | kBool>(kt, "median", [&](auto tag) {
    using T = decltype(tag);
    const T* src = block->ptr<T>();
    T* o = out->ptr<T>();
    int64_t* ix = idx->ptr<int64_t>();
    const int64_t n = p.inner;
    for_rows(p.outer, n, [&](int64_t r) {
      const T* row = src + r * n;
      // Positions are partitioned rather than values, so that the source of the median is known
      // for the gradient.
      std::vector<int64_t> order(n);
      std::iota(order.begin(), order.end(), 0);
      // Must run before nth_element: comparisons with NaN are all false, which would break the
      // ordering that the algorithm requires. The first NaN becomes both the value and the index.
      for (int64_t i = 0; i < n; ++i)
        if (is_nan_v(row[i])) {
          o[r] = row[i];
          ix[r] = i;
          return;
        }  // NaN propagates
      // For n = 4 this is position 1: [7, 1, 5, 3] gives the value 3 and the index 3.
      auto mid = order.begin() + (n - 1) / 2;  // lower median
      // Ties are ordered by position, so the chosen index depends on the data alone: [2, 2, 2]
      // gives index 1.
      std::nth_element(order.begin(), mid, order.end(),
                       [row](int64_t a, int64_t b) { return row[a] < row[b] || (row[a] == row[b] && a < b); });
      o[r] = row[*mid];
      ix[r] = *mid;
    });
  });
  Tensor res = kt == t->dtype ? out : cast(out, t->dtype);
  if (is_floating(t->dtype)) {
    Shape in_shape = t->shape;
    std::vector<bool> red = p.red;
    int64_t outer = p.outer, inner = p.inner;
    DType xt = kt;
    record_fn("median", {t}, {res},
              [idx, in_shape, red, outer, inner, xt](std::vector<Tensor>& grads) -> std::vector<Tensor> {
                Tensor g = reshape_to(cast(grads[0], xt), {outer, 1});
                // The whole gradient goes to the one chosen element, even among equal values,
                // unlike min and max, which share it.
                Tensor gi = scatter_rows(g, reshape_to(idx, {outer, 1}), outer, 1, inner);
                return {from_rows(gi, in_shape, red)};
              });
  }
  return res;
}

// ---- cumsum ------------------------------------------------------------------------------------

static Tensor cumsum_block(const Tensor& block, int64_t outer, int64_t n, bool reverse) {
  // Running sums along each row; with `reverse` they start from the row's end. The reverse form is
  // the gradient of the forward one, so cumsum uses this function in both directions.
  Tensor out = empty(block->shape, block->dtype, block->device);
  dispatch_types<kNumeric>(block->dtype, "cumsum", [&](auto tag) {
    using T = decltype(tag);
    // the running sum of single-precision elements in double precision, each entry rounded once:
    // kept in single precision, a long row drifts (from 2^24 on, every added 1 is lost), where the
    // torch backend keeps its sum wider too
    using A = std::conditional_t<std::is_same_v<T, float>, double, std::conditional_t<std::is_same_v<T, c64>, c128, T>>;
    const T* src = block->ptr<T>();
    T* o = out->ptr<T>();
    for_rows(outer, n, [&](int64_t r) {
      A acc(0);
      if (reverse) {
        for (int64_t i = n - 1; i >= 0; --i) {
          acc += A(src[r * n + i]);
          o[r * n + i] = T(acc);
        }
      } else {
        for (int64_t i = 0; i < n; ++i) {
          acc += A(src[r * n + i]);
          o[r * n + i] = T(acc);
        }
      }
    });
  });
  return out;
}

Tensor cumsum(const Tensor& t, int64_t dim) {
  check_defined(t, "cumsum");
  // A scalar is handled as a row of one element and gets its 0-d shape back at the end.
  Tensor x0 = t->dim() == 0 ? reshape_view(t, {1}) : t;
  int64_t d = wrap_dim(dim, t->dim());
  // Integers and bools are summed in Int64, so the result may have another dtype than the input;
  // only float and complex results record a gradient.
  DType rt = is_integral(t->dtype, true) ? DType::Int64 : t->dtype;
  DType kt = rt == DType::BFloat16 ? DType::Float32 : rt;
  std::vector<bool> red(size_t(x0->dim()), false);
  red[d] = true;
  // An empty dim would make this a division by zero; the tensor then has no elements, and 0 rows
  // is right.
  const int64_t n = x0->shape[d], outer = n == 0 ? 0 : x0->numel() / n;
  Tensor block = to_rows(cast(x0, kt), red);
  Tensor out = from_rows(cumsum_block(block, outer, n, false), x0->shape, red);
  if (t->dim() == 0) out = reshape_view(out, {});
  Tensor res = kt == rt ? out : cast(out, rt);
  if (is_float_or_complex(rt)) {
    Shape shape = x0->shape, in_shape = t->shape;
    record_fn("cumsum", {t}, {res},
              [red, shape, in_shape, outer, n, kt](std::vector<Tensor>& grads) -> std::vector<Tensor> {
                Tensor g = reshape_to(cast(grads[0], kt), shape);
                // Input i is part of every output from i on, so its gradient is the sum of the
                // incoming ones from i to the end: [1, 10, 100] becomes [111, 110, 100]. No values
                // of the input are needed, only shapes.
                Tensor gi = from_rows(cumsum_block(to_rows(g, red), outer, n, true), shape, red);
                return {reshape_to(gi, in_shape)};
              });
  }
  return res;
}

// ---- sort / argsort ----------------------------------------------------------------------------

std::pair<Tensor, Tensor> sort(const Tensor& t, int64_t dim, bool descending, bool stable) {
  check_defined(t, "sort");
  (void)stable;  // the sort is always stable
  if (is_complex(t->dtype)) throw TypeError("sort: complex tensors are not supported");
  Tensor x0 = t->dim() == 0 ? reshape_view(t, {1}) : t;
  int64_t d = wrap_dim(dim, t->dim());
  DType kt = t->dtype == DType::BFloat16 ? DType::Float32 : t->dtype;
  std::vector<bool> red(size_t(x0->dim()), false);
  red[d] = true;
  const int64_t n = x0->shape[d], outer = n == 0 ? 0 : x0->numel() / n;
  Tensor block = to_rows(cast(x0, kt), red);
  // Both are filled in row layout. `idx` stays in that layout for the backward, while the caller
  // gets a copy of the order in the input's layout.
  Tensor vals = empty(block->shape, kt, t->device), idx = empty(block->shape, DType::Int64, t->device);
  dispatch_types<kRealNumeric | kBool>(kt, "sort", [&](auto tag) {
    using T = decltype(tag);
    const T* src = block->ptr<T>();
    T* vo = vals->ptr<T>();
    int64_t* io = idx->ptr<int64_t>();
    for_rows(outer, n, [&](int64_t r) {
      const T* row = src + r * n;
      int64_t* ir = io + r * n;
      // Positions are sorted by the values they point to, which yields the indices directly. Equal
      // values keep their input order in both directions, so descending is not the ascending
      // result reversed.
      std::iota(ir, ir + n, int64_t(0));
      // NaN sorts as the largest value
      if (descending)
        std::stable_sort(ir, ir + n, [row](int64_t a, int64_t b) {
          // The explicit NaN test is needed because row[a] > row[b] is false for NaN; two NaNs
          // count as equal. [2, NaN, 1, 2] gives the indices [1, 0, 3, 2] here and [2, 0, 3, 1] in
          // ascending order.
          return (is_nan_v(row[a]) && !is_nan_v(row[b])) || row[a] > row[b];
        });
      else
        std::stable_sort(ir, ir + n, [row](int64_t a, int64_t b) {
          return (!is_nan_v(row[a]) && is_nan_v(row[b])) || row[a] < row[b];
        });
      for (int64_t j = 0; j < n; ++j) vo[r * n + j] = row[ir[j]];
    });
  });
  Tensor v = from_rows(vals, x0->shape, red), i = from_rows(idx, x0->shape, red);
  if (t->dim() == 0) {
    v = reshape_view(v, {});
    i = reshape_view(i, {});
  }
  Tensor res = kt == t->dtype ? v : cast(v, t->dtype);
  if (is_floating(t->dtype)) {
    Shape shape = x0->shape, in_shape = t->shape;
    record_fn("sort", {t}, {res}, {idx},
              [idx, red, shape, in_shape, outer, n, kt](std::vector<Tensor>& grads) -> std::vector<Tensor> {
                Tensor g = to_rows(reshape_to(cast(grads[0], kt), shape), red);
                // Output j came from input idx[j], so its gradient goes back there. For the row
                // [3, 1, 2] the ascending indices are [1, 2, 0], and gradients [10, 20, 30] return
                // as [30, 10, 20].
                Tensor gi = from_rows(scatter_rows(g, idx, outer, n, n), shape, red);
                return {reshape_to(gi, in_shape)};
              });
  }
  return {res, i};
}

}  // namespace tavlo
