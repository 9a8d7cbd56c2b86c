// Normalisations: batch norm (running statistics updated in place, the blending convention of
// the common frameworks: new = (1 - momentum) old + momentum batch, with the unbiased batch
// variance kept), layer norm over trailing dims, group norm over channel groups, and RMS norm.
// Statistics accumulate in double precision. Backward of a normalised row with
// xhat = (x - mean) rstd and gh = g w: grad_x = rstd (gh - mean(gh) - xhat mean(gh xhat)).
#include "ops/nn/nn_common.h"
#include "ops/optim/inplace.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

// An undefined parameter passes, since the operand is optional. Otherwise the element count is
// compared and the shape is not, so a weight of shape [1, C, 1, 1] is accepted where C entries are
// needed. Code further down must therefore take the shape from the parameter itself when it writes
// back to it or allocates its gradient.
void check_param(const Tensor& p, int64_t n, const char* op, const char* what) {
  if (!defined(p)) return;
  if (p->numel() != n)
    throw ValueError(std::string(op) + ": the " + what + " must have " + std::to_string(n) + " elements, got shape " +
                     shape_str(p->shape));
}

// The running statistics blended in place with a batch's per-channel mean and biased variance over
// `count` values (the variance kept unbiased).
void update_running_stats(const Tensor& rm, const Tensor& rv, const double* mean, const double* var, int64_t C,
                          double count, double momentum) {
  // The blend is worked out in double on contiguous copies, so the buffers may have another dtype
  // or layout; nothing is written to them until both new vectors are complete.
  Tensor m64 = contiguous(cast(rm, DType::Float64)), v64 = contiguous(cast(rv, DType::Float64));
  Tensor newm = empty({C}, DType::Float64), newv = empty({C}, DType::Float64);
  // Turns the biased variance into the unbiased one: a variance of 3 over 4 values becomes 3 * 4 /
  // 3 = 4. A count of 1 or less keeps the factor 1, which avoids dividing by zero.
  const double unb = count > 1.0 ? count / (count - 1.0) : 1.0;
  for (int64_t c = 0; c < C; ++c) {
    // With momentum 0.1, an old mean of 2 and a batch mean of 4 give 0.9 * 2 + 0.1 * 4 = 2.2, so a
    // larger momentum follows the batch more closely.
    newm->ptr<double>()[c] = (1 - momentum) * m64->ptr<double>()[c] + momentum * mean[c];
    newv->ptr<double>()[c] = (1 - momentum) * v64->ptr<double>()[c] + momentum * var[c] * unb;
  }
  // The buffers may hold their C entries in a shape other than [C], so the flat result is viewed
  // in the buffer's own shape before the copy.
  copy_(rm, reshape_view(newm, rm->shape));
  copy_(rv, reshape_view(newv, rv->shape));
  note_inplace_write(rm);
  note_inplace_write(rv);
}

// Rows of length n normalised each on its own; the affine entry of element j of row r is chan(r, j).
struct RowNorm {
  // The input is read as R consecutive rows of n elements, with element j of row r at offset r * n
  // + j. Layer norm of a [2, 3, 4] input over its last dim gives R = 6 and n = 4.
  int64_t R, n;
  bool center;              // false: RMS norm (no mean subtraction)
  bool elementwise_affine;  // the affine entry of element j of every row is j
};

// Mean (0 without centring) and 1 / sqrt(variance + eps) of one row, accumulated in double.
template <class T>
TV_AI void row_stats(const T* xr, int64_t n, bool center, double eps, double& mean, double& rstd) {
  // Without centring m stays 0, so the second loop yields the mean square instead of the variance.
  // The row [1, 3] gives mean 2 and variance 1 when centred, and mean 0 and mean square 5 when
  // not.
  double m = 0;
  if (center) {
#pragma omp simd reduction(+ : m)
    for (int64_t j = 0; j < n; ++j) m += double(xr[j]);
    // The lower bound of 1 on the divisor keeps an empty row from computing 0 / 0: its mean
    // becomes 0 and its variance 0, so rstd is 1 / sqrt(eps).
    m /= double(std::max<int64_t>(n, 1));
  }
  double v = 0;
#pragma omp simd reduction(+ : v)
  for (int64_t j = 0; j < n; ++j) {
    double d = double(xr[j]) - m;
    v += d * d;
  }
  v /= double(std::max<int64_t>(n, 1));
  mean = m;
  rstd = 1.0 / std::sqrt(v + eps);
}

// o = grad_x of one row, from o holding the weighted gradient gh on entry.
template <class T>
TV_AI void row_input_grad(const T* xr, T* o, int64_t n, bool center, T m, T rs) {
  // Both sums need the whole row of gh, so they are finished before the last loop overwrites o in
  // place. Merging the loops would feed finished gradients into the sums. The normalised value is
  // recomputed from xr, hence o must not overlap the input.
  double s1 = 0, s2 = 0;
#pragma omp simd reduction(+ : s1, s2)
  for (int64_t j = 0; j < n; ++j) {
    s1 += double(o[j]);
    s2 += double(o[j]) * double((xr[j] - m) * rs);
  }
  const T a = center ? T(s1 / double(n)) : T(0), c = T(s2 / double(n));
#pragma omp simd
  // For x = [1, 3] with m = 2, rs = 1 and gh = [1, 0], the sums are s1 = 1 and s2 = -1, so a = 0.5
  // and c = -0.5. Both results are then 0, as expected: ignoring eps, two distinct centred values
  // normalise to -1 and 1 whatever they are.
  for (int64_t j = 0; j < n; ++j) o[j] = rs * (o[j] - a - (xr[j] - m) * rs * c);
}

// Rows [lo, hi) of a layer or RMS norm, whose affine entry of element j is j (w, b may be null).
template <class T>
TV_AI void norm_rows(const T* x, const T* w, const T* b, int64_t n, bool center, double eps, T* y, double* mean,
                     double* rstd, int64_t lo, int64_t hi) {
  for (int64_t r = lo; r < hi; ++r) {
    const T* xr = x + r * n;
    row_stats(xr, n, center, eps, mean[r], rstd[r]);
    // The statistics are narrowed to T once per row, so the element loops run in a single type.
    // The doubles stay in mean and rstd, and the backward narrows them the same way, so that both
    // directions use the same values.
    const T tm = T(mean[r]), trs = T(rstd[r]);
    T* yr = y + r * n;
    // The choice between the four affine forms is made per row, outside the element loops, which
    // leaves each loop free of null tests.
    if (w && b) {
#pragma omp simd
      for (int64_t j = 0; j < n; ++j) yr[j] = (xr[j] - tm) * trs * w[j] + b[j];
    } else if (w) {
#pragma omp simd
      for (int64_t j = 0; j < n; ++j) yr[j] = (xr[j] - tm) * trs * w[j];
    } else if (b) {
#pragma omp simd
      for (int64_t j = 0; j < n; ++j) yr[j] = (xr[j] - tm) * trs + b[j];
    } else {
#pragma omp simd
      for (int64_t j = 0; j < n; ++j) yr[j] = (xr[j] - tm) * trs;
    }
  }
}

// Input gradient of rows [lo, hi) of the same norms (see the top of the file); o first holds gh.
template <class T>
TV_AI void norm_rows_backward(const T* x, const T* w, const T* g, int64_t n, bool center, const double* mean,
                              const double* rstd, T* gx, int64_t lo, int64_t hi) {
  for (int64_t r = lo; r < hi; ++r) {
    const T* xr = x + r * n;
    const T* gr = g + r * n;
    const T m = T(mean[r]), rs = T(rstd[r]);
    T* o = gx + r * n;
    if (w) {
#pragma omp simd
      for (int64_t j = 0; j < n; ++j) o[j] = gr[j] * w[j];
    } else {
#pragma omp simd
      for (int64_t j = 0; j < n; ++j) o[j] = gr[j];
    }
    row_input_grad(xr, o, n, center, m, rs);
  }
}

// Weight and bias gradients of columns [j0, j1), summed over all R rows.
template <class T>
TV_AI void norm_affine_grads(const T* x, const T* g, int64_t R, int64_t n, const double* mean, const double* rstd,
                             T* gw, T* gb, int64_t j0, int64_t j1) {
  // Since y = xhat w + b, the weight gradient sums g xhat and the bias gradient sums g. The
  // results are added to gw and gb, so the caller must pass them zeroed. Calls with disjoint
  // column ranges touch disjoint entries and can run at the same time, although each one walks
  // through all R rows.
  for (int64_t r = 0; r < R; ++r) {
    const T* xr = x + r * n;
    const T* gr = g + r * n;
    const T m = T(mean[r]), rs = T(rstd[r]);
    if (gw) {
#pragma omp simd
      for (int64_t j = j0; j < j1; ++j) gw[j] += gr[j] * (xr[j] - m) * rs;
    }
    if (gb) {
#pragma omp simd
      for (int64_t j = j0; j < j1; ++j) gb[j] += gr[j];
    }
  }
}

// For each element type this defines kernels under suffixed names through TV_CLONED, then wraps
// them in _isa overloads that share one name. A template can thus call norm_rows_isa with T
// pointers and overload resolution picks the f32 or f64 kernel.
#define TV_NORM_ROW_KERNELS(T, SFX)                                                                                    \
  TV_CLONED(void, norm_rows_##SFX,                                                                                     \
            (const T* x, const T* w, const T* b, int64_t n, bool center, double eps, T* y, double* mean, double* rstd, \
             int64_t lo, int64_t hi),                                                                                  \
            { norm_rows(x, w, b, n, center, eps, y, mean, rstd, lo, hi); })                                            \
  TV_CLONED(void, norm_rows_backward_##SFX,                                                                            \
            (const T* x, const T* w, const T* g, int64_t n, bool center, const double* mean, const double* rstd,       \
             T* gx, int64_t lo, int64_t hi),                                                                           \
            { norm_rows_backward(x, w, g, n, center, mean, rstd, gx, lo, hi); })                                       \
  TV_CLONED(void, norm_affine_grads_##SFX,                                                                             \
            (const T* x, const T* g, int64_t R, int64_t n, const double* mean, const double* rstd, T* gw, T* gb,       \
             int64_t j0, int64_t j1),                                                                                  \
            { norm_affine_grads(x, g, R, n, mean, rstd, gw, gb, j0, j1); })                                            \
  inline void norm_rows_isa(const T* x, const T* w, const T* b, int64_t n, bool center, double eps, T* y,              \
                            double* mean, double* rstd, int64_t lo, int64_t hi) {                                      \
    norm_rows_##SFX(x, w, b, n, center, eps, y, mean, rstd, lo, hi);                                                   \
  }                                                                                                                    \
  inline void norm_rows_backward_isa(const T* x, const T* w, const T* g, int64_t n, bool center, const double* mean,   \
                                     const double* rstd, T* gx, int64_t lo, int64_t hi) {                              \
    norm_rows_backward_##SFX(x, w, g, n, center, mean, rstd, gx, lo, hi);                                              \
  }                                                                                                                    \
  inline void norm_affine_grads_isa(const T* x, const T* g, int64_t R, int64_t n, const double* mean,                  \
                                    const double* rstd, T* gw, T* gb, int64_t j0, int64_t j1) {                        \
    norm_affine_grads_##SFX(x, g, R, n, mean, rstd, gw, gb, j0, j1);                                                   \
  }
// The expansions have to stand before rownorm_forward and rownorm_backward. Pointers to float or
// double bring no namespace for argument-dependent lookup, so a template finds only the overloads
// already declared at its definition.
TV_NORM_ROW_KERNELS(float, f32)
TV_NORM_ROW_KERNELS(double, f64)
#undef TV_NORM_ROW_KERNELS

template <class T, class Chan>
void rownorm_forward(const RowNorm& P, const T* x, const T* w, const T* b, double eps, T* y, double* mean, double* rstd,
                     Chan chan) {
  const int64_t grain = grain_for(P.n);
  // When element j uses affine entry j, the vectorised kernels can index w and b directly and chan
  // is never called. The general path below asks chan for the entry of each element.
  if (P.elementwise_affine) {
    parallel_for(P.R, grain,
                 [&](int64_t lo, int64_t hi) { norm_rows_isa(x, w, b, P.n, P.center, eps, y, mean, rstd, lo, hi); });
    return;
  }
  // Each row writes its own slice of y and its own slot in mean and rstd, so the chunks need no
  // locking.
  parallel_for(P.R, grain, [&](int64_t lo, int64_t hi) {
    for (int64_t r = lo; r < hi; ++r) {
      const T* xr = x + r * P.n;
      row_stats(xr, P.n, P.center, eps, mean[r], rstd[r]);
      const T tm = T(mean[r]), trs = T(rstd[r]);
      T* yr = y + r * P.n;
      for (int64_t j = 0; j < P.n; ++j) {
        T h = (xr[j] - tm) * trs;
        if (w) h *= w[chan(r, j)];
        if (b) h += b[chan(r, j)];
        yr[j] = h;
      }
    }
  });
}

// A null gx, gw or gb means that this gradient is not wanted. gx may arrive uninitialised because
// every element is assigned before it is read, whereas gw and gb are accumulated into and must
// arrive zeroed. mean and rstd must be those stored by rownorm_forward for the same x.
template <class T, class Chan>
void rownorm_backward(const RowNorm& P, const T* x, const T* w, const T* g, const double* mean, const double* rstd,
                      T* gx, T* gw, T* gb, Chan chan) {
  if (gx && P.elementwise_affine) {
    const int64_t grain = grain_for(P.n);
    parallel_for(P.R, grain, [&](int64_t lo, int64_t hi) {
      norm_rows_backward_isa(x, w, g, P.n, P.center, mean, rstd, gx, lo, hi);
    });
  } else if (gx) {
    const int64_t grain = grain_for(P.n);
    parallel_for(P.R, grain, [&](int64_t lo, int64_t hi) {
      for (int64_t r = lo; r < hi; ++r) {
        const T* xr = x + r * P.n;
        const T* gr = g + r * P.n;
        const T m = T(mean[r]), rs = T(rstd[r]);
        T* o = gx + r * P.n;
        // o first holds the weighted gradient gh
        if (w)
          for (int64_t j = 0; j < P.n; ++j) o[j] = gr[j] * w[chan(r, j)];
        else
          for (int64_t j = 0; j < P.n; ++j) o[j] = gr[j];
        row_input_grad(xr, o, P.n, P.center, m, rs);
      }
    });
  }
  if ((gw || gb) && P.elementwise_affine) {
    // column sums over the rows, in parallel over blocks of columns
    const int64_t blk = 256;
    // Splitting by rows would make several threads add to the same gw entries, so the split is by
    // columns. With n = 600 there are (600 + 255) / 256 = 3 blocks: [0, 256), [256, 512) and [512,
    // 600), the last one cut off by the min.
    parallel_for((P.n + blk - 1) / blk, grain_for(P.R * blk), [&](int64_t lo, int64_t hi) {
      for (int64_t bi = lo; bi < hi; ++bi)
        norm_affine_grads_isa(x, g, P.R, P.n, mean, rstd, gw, gb, bi * blk, std::min(P.n, bi * blk + blk));
    });
  } else if (gw || gb) {
    // This loop stays on one thread because different rows share entries: in group norm, rows r
    // and r + G belong to the same channels of two samples and add to the same gw[k] and gb[k].
    for (int64_t r = 0; r < P.R; ++r) {
      const T* xr = x + r * P.n;
      const T* gr = g + r * P.n;
      const T m = T(mean[r]), rs = T(rstd[r]);
      for (int64_t j = 0; j < P.n; ++j) {
        const int64_t k = chan(r, j);
        if (gw) gw[k] += gr[j] * (xr[j] - m) * rs;
        if (gb) gb[k] += gr[j];
      }
    }
  }
}

// Shared driver of the three row normalisations.
template <class ChanFactory>
Tensor rownorm(const char* op, const Tensor& x, const Tensor& w, const Tensor& b, double eps, const RowNorm& P,
               int64_t nparam, ChanFactory chan) {
  // Validates and converts the operands, runs the forward in the compute type, and records a
  // backward that reuses the saved statistics. nparam is the number of entries expected in w and
  // in b, and chan(r, j) must return an index below it.
  DType ct = compute_type(x, op);
  check_same_device({x, w, b}, op);
  check_param(w, nparam, op, "weight");
  check_param(b, nparam, op, "bias");
  const bool hw = defined(w), hb = defined(b);
  // aliases: the backward reads them and checks they were not written in place since
  Tensor X = alias(compute_input(x, ct));
  // B gets no alias because the backward never reads it: the bias gradient is the sum of the
  // output gradient alone.
  Tensor W = hw ? alias(compute_input(w, ct)) : Tensor(), B = hb ? compute_input(b, ct) : Tensor();
  Tensor Y = empty(x->shape, ct, x->device);
  // One buffer holds the R means followed by the R inverse deviations. The recorded closure copies
  // the shared pointer, so the statistics outlive this call without being duplicated.
  auto stats = std::make_shared<std::vector<double>>(size_t(2 * P.R));
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    rownorm_forward<T>(P, X->ptr<T>(), hw ? W->ptr<T>() : nullptr, hb ? B->ptr<T>() : nullptr, eps, Y->ptr<T>(),
                       stats->data(), stats->data() + P.R, chan);
  });
  Tensor res = to_dtype_of(Y, x);
  std::vector<Tensor> inputs{x, w, b};
  const bool nx = needs(x), nw = hw && needs(w), nb = hb && needs(b);
  // X is needed for the input gradient and the weight gradient, W just for the input gradient,
  // where it scales g. A tensor that the requested gradients don't need is replaced by an empty
  // one in the saved list.
  record_fn(op, inputs, {res}, {nx || nw ? X : Tensor(), nx ? W : Tensor()}, [=](std::vector<Tensor>& grads) {
    Tensor G = compute_input(grads[0], ct);
    // The input gradient is fully overwritten and can start uninitialised, while the affine
    // gradients are sums and start at zero. They take the shapes of w and b, which may differ from
    // a flat [nparam].
    Tensor gx = nx ? empty(X->shape, ct, X->device) : Tensor();
    Tensor gw = nw ? zeros(w->shape, ct, X->device) : Tensor();
    Tensor gb = nb ? zeros(b->shape, ct, X->device) : Tensor();
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      rownorm_backward<T>(P, X->ptr<T>(), hw ? W->ptr<T>() : nullptr, G->ptr<T>(), stats->data(), stats->data() + P.R,
                          nx ? gx->ptr<T>() : nullptr, nw ? gw->ptr<T>() : nullptr, nb ? gb->ptr<T>() : nullptr, chan);
    });
    // The order must match the inputs list {x, w, b}. A gradient that was not needed stays an
    // undefined tensor in its slot.
    return std::vector<Tensor>{gx, gw, gb};
  });
  return res;
}

}  // namespace

Tensor layer_norm(const Tensor& x, const Tensor& w, const Tensor& b, const Shape& ns, double eps) {
  const char* op = "layer_norm";
  check_defined(x, op);
  const int64_t k = int64_t(ns.size());
  // The trailing dims are compared one by one. Too long a normalized_shape makes ok false at once,
  // and the loop condition then prevents a negative index into the input's shape.
  bool ok = k <= x->dim();
  for (int64_t i = 0; ok && i < k; ++i) ok = x->shape[size_t(x->dim() - k + i)] == ns[size_t(i)];
  if (!ok)
    throw ValueError("layer_norm: normalized_shape " + shape_str(ns) +
                     " does not match the trailing dims of an input of shape " + shape_str(x->shape));
  const int64_t n = shape_numel(ns);
  // For an input [2, 3, 4] and normalized_shape [3, 4], n is 12 and there are 24 / 12 = 2 rows. An
  // n of 0 gives no rows at all instead of a division by zero.
  RowNorm P{n == 0 ? 0 : x->numel() / n, n, true, true};
  return rownorm(op, x, w, b, eps, P, n, [](int64_t, int64_t j) { return j; });
}

Tensor rms_norm(const Tensor& x, const Tensor& w, double eps) {
  const char* op = "rms_norm";
  check_defined(x, op);
  if (x->dim() != 2) throw ValueError("rms_norm: expected a 2-D input, got shape " + shape_str(x->shape));
  const int64_t n = x->shape[1];
  // Each row of the 2-D input is scaled by its root mean square without subtracting a mean. The
  // missing bias is passed as an undefined tensor, so the shared driver skips it in both
  // directions.
  RowNorm P{x->shape[0], n, false, true};
  return rownorm(op, x, w, Tensor(), eps, P, n, [](int64_t, int64_t j) { return j; });
}

Tensor group_norm(const Tensor& x, const Tensor& w, const Tensor& b, int64_t G, double eps) {
  const char* op = "group_norm";
  check_defined(x, op);
  if (x->dim() < 2) throw ValueError("group_norm: expected an input [N, C, ...], got shape " + shape_str(x->shape));
  const int64_t N = x->shape[0], C = x->shape[1];
  if (G <= 0 || C % G != 0)
    throw ValueError("group_norm: the number of channels " + std::to_string(C) + " must be divisible by num_groups " +
                     std::to_string(G));
  // S is the number of elements per channel of one sample, the product of the dims after C. An
  // empty batch or zero channels give S = 0, and rows of length 0 never reach the j / S in the
  // lambda below.
  const int64_t S = C == 0 ? 0 : x->numel() / (N * C == 0 ? 1 : N * C);
  const int64_t cg = C / G;
  // The channels of a group are adjacent in memory, so one group of one sample is a contiguous run
  // of cg * S elements and can serve as a row. Each sample contributes G such rows.
  RowNorm P{N * G, cg * S, true, false};
  // r % G is the group within the sample and j / S the channel within the group. With C = 6, G = 2
  // and S = 4, cg is 3, and element j = 9 of row r = 3 uses entry 1 * 3 + 2 = 5.
  return rownorm(op, x, w, b, eps, P, C, [G, cg, S](int64_t r, int64_t j) { return (r % G) * cg + j / S; });
}

// Per-channel sums over an [N, C, S] tensor, in double: without a gradient, d = x - shift[c] and
// s1 += d, s2 += d^2 (the statistics about a reference value); with one, s1 += g and
// s2 += g (x - shift[c]). Channels c0..c1-1; with S == 1 the channel loop is innermost and
// contiguous, otherwise each (n, c) run of S is.
template <bool GRAD, class T>
TV_AI void channel_sums_body(const T* g, const T* x, const double* shift, int64_t N, int64_t C, int64_t S, int64_t c0,
                             int64_t c1, double* s1, double* s2) {
  if (S == 1) {
    constexpr int64_t blk = 64;
    for (int64_t cb = c0; cb < c1; cb += blk) {
      // The last block may be narrower than 64: 150 channels split into 64, 64 and 22. The sums
      // gather in the local arrays and reach s1 and s2 after all N samples have been read.
      const int64_t w = std::min(blk, c1 - cb);
      double a[blk] = {0}, q[blk] = {0};
      const double* sh = shift + cb;
      for (int64_t n = 0; n < N; ++n) {
        const T* xr = x + n * C + cb;
        const T* gr = GRAD ? g + n * C + cb : nullptr;
        for (int64_t j = 0; j < w; ++j) {
          const double d = double(xr[j]) - sh[j];
          if constexpr (GRAD) {
            a[j] += double(gr[j]);
            q[j] += double(gr[j]) * d;
          } else {
            a[j] += d;
            q[j] += d * d;
          }
        }
      }
      for (int64_t j = 0; j < w; ++j) {
        // The totals are assigned, not added, so each channel must be handled completely by a
        // single call. Splitting the samples of a channel between calls would lose all but the
        // last part.
        s1[cb + j] = a[j];
        s2[cb + j] = q[j];
      }
    }
    return;
  }
  for (int64_t c = c0; c < c1; ++c) {
    double a = 0, q = 0;
    const double sh = shift[c];
    for (int64_t n = 0; n < N; ++n) {
      const T* xr = x + (n * C + c) * S;
      const T* gr = GRAD ? g + (n * C + c) * S : nullptr;
      for (int64_t i = 0; i < S; ++i) {
        const double d = double(xr[i]) - sh;
        if constexpr (GRAD) {
          a += double(gr[i]);
          q += double(gr[i]) * d;
        } else {
          a += d;
          q += d * d;
        }
      }
    }
    s1[c] = a;
    s2[c] = q;
  }
}

// y[k] = p[c] g[k] + q[c] x[k] + r[c] (no g: q[c] x[k] + r[c]) over units u0..u1-1: rows of C
// when S == 1, (n, c) runs of S otherwise.
template <class T>
TV_AI void channel_affine_body(const T* g, const T* x, T* y, const T* p, const T* q, const T* r, int64_t C, int64_t S,
                               int64_t u0, int64_t u1) {
  if (S == 1) {
    for (int64_t n = u0; n < u1; ++n) {
      const T* xr = x + n * C;
      T* yr = y + n * C;
      // p is read just in the branches with a gradient, so callers that pass a null g may pass a
      // null p too.
      if (g) {
        const T* gr = g + n * C;
        for (int64_t c = 0; c < C; ++c) yr[c] = p[c] * gr[c] + q[c] * xr[c] + r[c];
      } else {
        for (int64_t c = 0; c < C; ++c) yr[c] = xr[c] * q[c] + r[c];
      }
    }
    return;
  }
  for (int64_t nc = u0; nc < u1; ++nc) {
    // A unit numbers the runs sample by sample, so the remainder by C gives the channel. With C =
    // 3, unit 7 is channel 1 of sample 2.
    const int64_t c = nc % C;
    const T* xr = x + nc * S;
    T* yr = y + nc * S;
    const T qc = q[c], rc = r[c];
    if (g) {
      const T* gr = g + nc * S;
      const T pc = p[c];
      for (int64_t i = 0; i < S; ++i) yr[i] = pc * gr[i] + qc * xr[i] + rc;
    } else {
      for (int64_t i = 0; i < S; ++i) yr[i] = xr[i] * qc + rc;
    }
  }
}

// Same scheme as the row kernels: suffixed functions per element type behind shared _isa
// overloads. GRAD is fixed at compile time in the two sum kernels, and the statistics one passes a
// null g that its body never touches.
#define TV_CHANNEL_KERNELS(T, SFX)                                                                                 \
  TV_CLONED(void, channel_stats_##SFX,                                                                             \
            (const T* x, const double* shift, int64_t N, int64_t C, int64_t S, int64_t c0, int64_t c1, double* s1, \
             double* s2),                                                                                          \
            { channel_sums_body<false, T>(nullptr, x, shift, N, C, S, c0, c1, s1, s2); })                          \
  TV_CLONED(void, channel_grad_sums_##SFX,                                                                         \
            (const T* g, const T* x, const double* shift, int64_t N, int64_t C, int64_t S, int64_t c0, int64_t c1, \
             double* s1, double* s2),                                                                              \
            { channel_sums_body<true, T>(g, x, shift, N, C, S, c0, c1, s1, s2); })                                 \
  TV_CLONED(void, channel_affine_##SFX,                                                                            \
            (const T* g, const T* x, T* y, const T* p, const T* q, const T* r, int64_t C, int64_t S, int64_t u0,   \
             int64_t u1),                                                                                          \
            { channel_affine_body<T>(g, x, y, p, q, r, C, S, u0, u1); })                                           \
  inline void channel_stats_isa(const T* x, const double* shift, int64_t N, int64_t C, int64_t S, int64_t c0,      \
                                int64_t c1, double* s1, double* s2) {                                              \
    channel_stats_##SFX(x, shift, N, C, S, c0, c1, s1, s2);                                                        \
  }                                                                                                                \
  inline void channel_grad_sums_isa(const T* g, const T* x, const double* shift, int64_t N, int64_t C, int64_t S,  \
                                    int64_t c0, int64_t c1, double* s1, double* s2) {                              \
    channel_grad_sums_##SFX(g, x, shift, N, C, S, c0, c1, s1, s2);                                                 \
  }                                                                                                                \
  inline void channel_affine_isa(const T* g, const T* x, T* y, const T* p, const T* q, const T* r, int64_t C,      \
                                 int64_t S, int64_t u0, int64_t u1) {                                              \
    channel_affine_##SFX(g, x, y, p, q, r, C, S, u0, u1);                                                          \
  }
TV_CHANNEL_KERNELS(float, f32)
TV_CHANNEL_KERNELS(double, f64)
#undef TV_CHANNEL_KERNELS

// The per-channel sums of channel_sums_body over all channels, split over the threads: with a
// gradient `g` the gradient sums, without it the statistics.
template <class T>
void channel_sums(const T* g, const T* x, const double* shift, int64_t N, int64_t C, int64_t S, std::vector<double>& s1,
                  std::vector<double>& s2) {
  s1.assign(size_t(C), 0.0);
  s2.assign(size_t(C), 0.0);
  // With S == 1 a unit is 64 channels, the block width used inside channel_sums_body, so each
  // thread starts on a block boundary. 150 channels make 3 units, and the min brings the end of
  // the last one from 192 down to 150. Otherwise a unit is one channel.
  const int64_t M = N * S, blk = S == 1 ? 64 : 1;
  const int64_t units = (C + blk - 1) / blk;
  parallel_for(units, grain_for(M * blk), [&](int64_t lo, int64_t hi) {
    const int64_t c0 = lo * blk, c1 = std::min(C, hi * blk);
    if (g) channel_grad_sums_isa(g, x, shift, N, C, S, c0, c1, s1.data(), s2.data());
    else channel_stats_isa(x, shift, N, C, S, c0, c1, s1.data(), s2.data());
  });
}

// y = p[c] g + q[c] x + r[c] (g null: q[c] x + r[c]) over [N, C, S], split over the threads.
template <class T>
void channel_affine(const T* g, const T* x, T* y, const T* p, const T* q, const T* r, int64_t N, int64_t C, int64_t S) {
  // The unit must mean the same here as in channel_affine_body: a whole sample when S == 1, one
  // (n, c) run otherwise. Changing one side alone would cover the wrong elements.
  const int64_t units = S == 1 ? N : N * C, per = S == 1 ? C : S;
  parallel_for(units, grain_for(per),
               [&](int64_t lo, int64_t hi) { channel_affine_isa(g, x, y, p, q, r, C, S, lo, hi); });
}

// Gets a mean and inverse deviation per channel, from the batch or from the running buffers, then
// folds normalisation and affine step into one scale and one shift per channel. The backward has
// the same form, so channel_affine serves both directions.
Tensor batch_norm(const Tensor& x, const Tensor& w, const Tensor& b, const Tensor& rm, const Tensor& rv, bool training,
                  double momentum, double eps) {
  const char* op = "batch_norm";
  DType ct = compute_type(x, op);
  check_same_device({x, w, b, rm, rv}, op);
  if (x->dim() < 2) throw ValueError("batch_norm: expected an input [N, C, ...], got shape " + shape_str(x->shape));
  const int64_t N = x->shape[0], C = x->shape[1];
  const int64_t S = N * C == 0 ? 0 : x->numel() / (N * C);
  check_param(w, C, op, "weight");
  check_param(b, C, op, "bias");
  check_param(rm, C, op, "running mean");
  check_param(rv, C, op, "running variance");
  // The running statistics count as present when both buffers are given. With one or both missing,
  // batch statistics are used outside training as well.
  const bool have_running = defined(rm) && defined(rv);
  const bool use_batch = training || !have_running;
  const int64_t M = N * S;
  // A single value per channel has variance 0 and normalises to 0 whatever it was, so training on
  // it is refused.
  if (use_batch && M <= 1 && training)
    throw ValueError("batch_norm: expected more than 1 value per channel when training, got input of shape " +
                     shape_str(x->shape));
  const bool hw = defined(w), hb = defined(b);
  // aliases: the backward reads them and checks they were not written in place since
  Tensor X = alias(compute_input(x, ct));
  Tensor W = hw ? alias(compute_input(w, ct)) : Tensor(), B = hb ? compute_input(b, ct) : Tensor();
  // The backward needs the mean and inverse deviation, so these are shared with its closure. The
  // variance below serves this call alone, for the inverse deviation and the running update.
  auto mean = std::make_shared<std::vector<double>>(size_t(C)), rstd = std::make_shared<std::vector<double>>(size_t(C));
  Tensor Y = empty(x->shape, ct, x->device);
  std::vector<double> var = std::vector<double>(size_t(C));
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T* px = X->ptr<T>();
    if (use_batch) {
      // shifted sums about a per-channel reference value keep the variance accurate
      std::vector<double> ref(static_cast<size_t>(C));
      // The reference is the first sample's first element of each channel. For the values 1000001
      // and 1000003 the shifts are 0 and 2, so s1 = 2, s2 = 4 and dm = 1, giving mean 1000002 and
      // variance 4 / 2 - 1 = 1. Sums of the raw squares would be near 1e12 and lose digits in the
      // subtraction.
      for (int64_t c = 0; c < C; ++c) ref[size_t(c)] = M ? double(px[c * S]) : 0.0;
      std::vector<double> s1, s2;
      channel_sums<T>(nullptr, px, ref.data(), N, C, S, s1, s2);
      for (int64_t c = 0; c < C; ++c) {
        const double dm = s1[size_t(c)] / double(M);
        (*mean)[size_t(c)] = ref[size_t(c)] + dm;
        // Rounding can leave the difference slightly below zero, and the clamp keeps that out of
        // the square root.
        var[size_t(c)] = std::max(s2[size_t(c)] / double(M) - dm * dm, 0.0);
      }
    } else {
      Tensor m64 = contiguous(cast(rm, DType::Float64)), v64 = contiguous(cast(rv, DType::Float64));
      for (int64_t c = 0; c < C; ++c) {
        (*mean)[size_t(c)] = m64->ptr<double>()[c];
        var[size_t(c)] = v64->ptr<double>()[c];
      }
    }
    for (int64_t c = 0; c < C; ++c) (*rstd)[size_t(c)] = 1.0 / std::sqrt(var[size_t(c)] + eps);
    std::vector<T> sc(static_cast<size_t>(C)), sh(static_cast<size_t>(C));
    for (int64_t c = 0; c < C; ++c) {
      // Expands (x - mean) rstd w + b into a x + (b - mean a), in double before narrowing. With
      // mean 2, rstd 0.5, w 4 and b 1, a is 2 and the shift is -3, so x = 3 gives 3, the same as
      // (3 - 2) * 0.5 * 4 + 1.
      const double a = (*rstd)[size_t(c)] * (hw ? double(W->ptr<T>()[c]) : 1.0);
      sc[size_t(c)] = T(a);
      sh[size_t(c)] = T((hb ? double(B->ptr<T>()[c]) : 0.0) - (*mean)[size_t(c)] * a);
    }
    channel_affine<T>(nullptr, px, Y->ptr<T>(), nullptr, sc.data(), sh.data(), N, C, S);
  });
  // Training implies that mean and var hold batch values here. The backward is unaffected by this
  // write, or by later ones to the buffers, because it reads its own copies of the statistics.
  if (training && have_running) update_running_stats(rm, rv, mean->data(), var.data(), C, double(M), momentum);
  Tensor res = to_dtype_of(Y, x);
  const bool nx = needs(x), nw = hw && needs(w), nb = hb && needs(b);
  // The running buffers are not among the recorded inputs, so they receive no gradient.
  record_fn(op, {x, w, b}, {res}, {nx || nw ? X : Tensor(), nx ? W : Tensor()}, [=](std::vector<Tensor>& grads) {
    Tensor G = compute_input(grads[0], ct);
    Tensor gx = nx ? empty(X->shape, ct, X->device) : Tensor();
    Tensor gw = nw ? zeros(w->shape, ct, X->device) : Tensor();
    Tensor gb = nb ? zeros(b->shape, ct, X->device) : Tensor();
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      const T* px = X->ptr<T>();
      const T* pg = G->ptr<T>();
      const T* pw = hw ? W->ptr<T>() : nullptr;
      std::vector<double> s1, s2;
      // Shifting by the mean makes s1 the sum of g and s2 the sum of g (x - mean).
      channel_sums<T>(pg, px, mean->data(), N, C, S, s1, s2);
      // This scaling must come before the weight and input gradients, which both read s2 as the
      // sum over xhat.
      for (int64_t c = 0; c < C; ++c) s2[size_t(c)] *= (*rstd)[size_t(c)];  // sum g xhat
      if (nw)
        for (int64_t c = 0; c < C; ++c) gw->ptr<T>()[c] = T(s2[size_t(c)]);
      if (nb)
        for (int64_t c = 0; c < C; ++c) gb->ptr<T>()[c] = T(s1[size_t(c)]);
      if (nx) {
        // grad_x = a_c g + b_c x + d_c per channel
        std::vector<T> ga(static_cast<size_t>(C)), gbx(static_cast<size_t>(C)), gd(static_cast<size_t>(C));
        for (int64_t c = 0; c < C; ++c) {
          const double wc = pw ? double(pw[c]) : 1.0, rs = (*rstd)[size_t(c)], m = (*mean)[size_t(c)];
          if (use_batch) {
            // Putting gh = g wc and xhat = (x - m) rs into the row formula and collecting terms
            // gives the three coefficients. For x = [1, 3], g = [1, 0], wc = 1, rs = 1 and m = 2,
            // a is 0.5 and q is -0.5, so the coefficients are 1, 0.5 and -1.5 and both gradients
            // come out as 0.
            const double a = wc * s1[size_t(c)] / double(M), q = wc * s2[size_t(c)] / double(M);
            ga[size_t(c)] = T(rs * wc);
            gbx[size_t(c)] = T(-rs * rs * q);
            gd[size_t(c)] = T(-rs * a + rs * rs * q * m);
          } else {
            // Running statistics are constants with respect to x, so the mean and variance terms
            // drop out and the gradient is just g scaled.
            ga[size_t(c)] = T(wc * rs);
            gbx[size_t(c)] = T(0);
            gd[size_t(c)] = T(0);
          }
        }
        channel_affine<T>(pg, px, gx->ptr<T>(), ga.data(), gbx.data(), gd.data(), N, C, S);
      }
    });
    return std::vector<Tensor>{gx, gw, gb};
  });
  return res;
}

std::pair<Tensor, Tensor> batch_norm_gather_stats_with_counts(const Tensor& x, const Tensor& mean_all,
                                                              const Tensor& invstd_all, const Tensor& rm,
                                                              const Tensor& rv, double momentum, double eps,
                                                              const Tensor& counts) {
  const char* op = "batch_norm_gather_stats_with_counts";
  DType ct = compute_type(mean_all, op);
  check_defined(invstd_all, op);
  check_defined(counts, op);
  check_same_device({x, mean_all, invstd_all, rm, rv, counts}, op);
  if (mean_all->dim() != 2 || invstd_all->shape != mean_all->shape)
    throw ValueError(std::string(op) + ": the gathered means and inverse deviations must both be [P, C], got " +
                     shape_str(mean_all->shape) + " and " + shape_str(invstd_all->shape));
  const int64_t P = mean_all->shape[0], C = mean_all->shape[1];
  if (counts->numel() != P)
    throw ValueError(std::string(op) + ": one count per gathered row is needed: " + std::to_string(P) + " rows, " +
                     std::to_string(counts->numel()) + " counts");
  check_param(rm, C, op, "running mean");
  check_param(rv, C, op, "running variance");
  Tensor M = contiguous(cast(mean_all, DType::Float64)), I = contiguous(cast(invstd_all, DType::Float64));
  Tensor N = contiguous(cast(counts, DType::Float64));
  const double* pm = M->ptr<double>();
  const double* pi = I->ptr<double>();
  const double* pn = N->ptr<double>();
  double total = 0.0;
  for (int64_t p = 0; p < P; ++p) {
    // Written as a negated comparison so that a NaN count is rejected too; a plain test for less
    // than zero would let it through.
    if (!(pn[p] >= 0.0)) throw ValueError(std::string(op) + ": counts must not be negative");
    total += pn[p];
  }
  Tensor mean = zeros({C}, DType::Float64, mean_all->device), invstd = zeros({C}, DType::Float64, mean_all->device);
  // No process held data: there are no statistics to combine, and the running ones stay as they are.
  if (total > 0.0) {
    double* om = mean->ptr<double>();
    double* oi = invstd->ptr<double>();
    std::vector<double> var(size_t(C), 0.0);
    for (int64_t c = 0; c < C; ++c) {
      double m = 0.0;
      for (int64_t p = 0; p < P; ++p) m += pn[p] * pm[p * C + c];
      m /= total;
      // each row's biased variance back from its inverse deviation, then the spread of the row means
      double v = 0.0;
      for (int64_t p = 0; p < P; ++p) {
        // A part without elements adds nothing to the variance, and its inverse deviation may be
        // 0, as in the zeros this function itself returns, so the division below is skipped for
        // it.
        if (pn[p] == 0.0) continue;
        const double is = pi[p * C + c];
        // Undoes is = 1 / sqrt(variance + eps). The clamp catches a variance near 0 that rounding
        // pushes below it.
        const double vp = std::max(1.0 / (is * is) - eps, 0.0);
        const double d = pm[p * C + c] - m;
        // Parts {1, 3} and {5, 7} have means 2 and 6 and variance 1 each, and the whole mean is 4.
        // The sum is 2 * (1 + 4) + 2 * (1 + 4) = 20, and 20 / 4 = 5 is the variance of all four
        // values. Averaging the part variances alone would give 1.
        v += pn[p] * (vp + d * d);
      }
      v /= total;
      om[c] = m;
      oi[c] = 1.0 / std::sqrt(v + eps);
      var[size_t(c)] = v;
    }
    // The count passed is the total over all parts, so the unbiased correction is that of the
    // whole batch and not of one part.
    if (defined(rm) && defined(rv)) update_running_stats(rm, rv, om, var.data(), C, total, momentum);
  }
  return {cast(mean, mean_all->dtype), cast(invstd, mean_all->dtype)};
}

}  // namespace nn
}  // namespace tavlo
