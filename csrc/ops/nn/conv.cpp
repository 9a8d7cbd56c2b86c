// Convolutions through im2col / col2im and GEMM (batched matmul over groups), pooling, and
// adaptive average pooling. im2col and col2im are each other's backward.
#include <cmath>
#include "core/block_cache.h"
#include "ops/elementwise/math_ops.h"
#include "ops/linalg/linalg_ops.h"
#include "ops/nn/nn_common.h"
#include "ops/reduce/reduce_ops.h"
#include "ops/shape/shape.h"
#include "ops/simd/vecmath.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

int64_t out_extent(int64_t in, int64_t k, int64_t s, int64_t p0, int64_t p1, int64_t d, const char* op) {
  const int64_t span = d * (k - 1) + 1, padded = in + p0 + p1;
  if (padded < span)
    throw ValueError(std::string(op) + ": the kernel of extent " + std::to_string(span) +
                     " is larger than the padded input of size " + std::to_string(padded));
  return (padded - span) / s + 1;
}

// The output positions o in [lo, hi) whose input index o * s - p + k * d falls inside [0, n).
inline void valid_range(int64_t n, int64_t out, int64_t s, int64_t p, int64_t k, int64_t d, int64_t& lo, int64_t& hi) {
  const int64_t off = k * d - p;  // input index of output 0
  lo = off >= 0 ? 0 : std::min(out, (-off + s - 1) / s);
  hi = n - off <= 0 ? 0 : std::min(out, (n - off - 1) / s + 1);
  if (hi < lo) hi = lo;
}

// Column row (c, ki, kj) of sample n starts at col + row * row_stride + n * n_stride: the layout
// [N, C*K, L] has row_stride L, n_stride C*K*L; the GEMM layout [C*K, N*L] has N*L and L. Each
// output row copies its one run of valid inputs (zeros around it); backward (col2im) adds the run
// back into x instead (overwriting the columns' padding entries with zeros when `scratch`).
template <class T>
void im2col_kernel(const T* x, T* col, int64_t N, int64_t C, int64_t H, int64_t W, int64_t OH, int64_t OW,
                   const Conv2dGeom& g, bool backward, int64_t row_stride = -1, int64_t n_stride = -1,
                   bool scratch = false) {
  const int64_t K = g.kh * g.kw, L = OH * OW;
  if (row_stride < 0) {
    row_stride = L;
    n_stride = C * K * L;
  }
  // backward accumulates into x: parallel over (n, c) planes only, which never collide
  parallel_for(N * C, grain_for(K * L), [&](int64_t lo, int64_t hi) {
    for (int64_t nc = lo; nc < hi; ++nc) {
      const int64_t n = nc / C, c = nc % C;
      T* xp = const_cast<T*>(x) + nc * H * W;
      for (int64_t ki = 0; ki < g.kh; ++ki) {
        int64_t oh0, oh1;
        valid_range(H, OH, g.sh, g.pt, ki, g.dh, oh0, oh1);
        for (int64_t kj = 0; kj < g.kw; ++kj) {
          int64_t ow0, ow1;
          valid_range(W, OW, g.sw, g.pl, kj, g.dw, ow0, ow1);
          T* cp = col + (c * K + ki * g.kw + kj) * row_stride + n * n_stride;
          if (g.sh == 1 && g.sw == 1 && OW == W && (!backward || scratch)) {
            // unit strides and rows as wide as the input's: the valid rows are the input plane
            // shifted by delta, one block (clipped to the plane) whose columns outside [ow0, ow1)
            // (the padding, there meeting a neighbouring row) are zero. Forward copies the block
            // and then zeroes those columns; backward zeroes them in the scratch columns first
            // and adds the block, the zeros changing no sum (which never holds -0: it starts at +0)
            const int64_t delta = (ki * g.dh - g.pt) * W + (kj * g.dw - g.pl);
            const int64_t j0 = std::max(oh0 * OW, -delta), j1 = std::min(oh1 * OW, H * W - delta);
            if (!backward) {
              std::fill(cp, cp + oh0 * OW, T(0));
              std::fill(cp + oh1 * OW, cp + OH * OW, T(0));
              if (j0 < j1) std::copy(xp + j0 + delta, xp + j1 + delta, cp + j0);
            }
            for (int64_t oh = oh0; oh < oh1; ++oh) {
              T* row = cp + oh * OW;
              for (int64_t ow = 0; ow < ow0; ++ow) row[ow] = T(0);
              for (int64_t ow = ow1; ow < OW; ++ow) row[ow] = T(0);
            }
            if (backward && j0 < j1) simd::accumulate(xp + delta + j0, cp + j0, j1 - j0);
            continue;
          }
          const int64_t iw0 = ow0 * g.sw - g.pl + kj * g.dw;
          if (!backward) {
            std::fill(cp, cp + oh0 * OW, T(0));
            std::fill(cp + oh1 * OW, cp + OH * OW, T(0));
          }
          for (int64_t oh = oh0; oh < oh1; ++oh) {
            T* row = cp + oh * OW;
            T* xr = xp + (oh * g.sh - g.pt + ki * g.dh) * W + iw0;
            if (backward) {
              if (g.sw == 1) {
#pragma omp simd
                for (int64_t ow = ow0; ow < ow1; ++ow) xr[ow - ow0] += row[ow];
              } else {
                for (int64_t ow = ow0; ow < ow1; ++ow) xr[(ow - ow0) * g.sw] += row[ow];
              }
              continue;
            }
            std::fill(row, row + ow0, T(0));
            std::fill(row + ow1, row + OW, T(0));
            if (g.sw == 1) std::copy(xr, xr + (ow1 - ow0), row + ow0);
            else
              for (int64_t ow = ow0; ow < ow1; ++ow) row[ow] = xr[(ow - ow0) * g.sw];
          }
        }
      }
    }
  });
}

// The samples of a fixed piece of conv's backward, whose weight and bias gradients sum into a
// partial of their own: N / 32 samples rounded up (at least one), more samples in fewer pieces when
// 32 partials of `per` values would pass 4M values (32 MiB of float64). Counted from the shape
// alone, never from the team.
inline int64_t samples_per_piece(int64_t N, int64_t per) {
  const int64_t most = std::clamp<int64_t>((int64_t(1) << 22) / std::max<int64_t>(per, 1), 1, 32);
  return std::max<int64_t>(1, (N + most - 1) / most);
}

// body(piece, n, cols) for every sample n, the samples in pieces of `per_piece` (piece p holds
// samples [p per_piece, (p + 1) per_piece)), with a column workspace of ws elements per thread.
// Each piece runs its samples in order on one thread. When by_sample, threads take the pieces one
// at a time, so that a thread the system holds up delays no other.
template <class T, class F>
void for_each_sample(int64_t N, int64_t ws, bool by_sample, int64_t per_piece, F&& body) {
  const int64_t pieces = pieces_of(N, per_piece);
  // from the core's block cache, uninitialised (every use writes it before reading)
  auto run = [&](bool shared) {
    size_t capacity = 0;
    T* cols = static_cast<T*>(block_alloc(static_cast<size_t>(ws) * sizeof(T), &capacity));
    auto piece = [&](int64_t p) {
      for (int64_t n = p * per_piece, e = std::min(N, n + per_piece); n < e; ++n) body(p, n, cols);
    };
    if (shared) {
#pragma omp for schedule(dynamic, 1) nowait
      for (int64_t p = 0; p < pieces; ++p) piece(p);
    } else {
      for (int64_t p = 0; p < pieces; ++p) piece(p);
    }
    block_free(cols, capacity);
  };
#ifdef _OPENMP
  if (by_sample && worth_region(pieces, 1)) {
    Region region;
    if (region.team() > 1) {
#pragma omp parallel num_threads(region.team())
      {
        region.arrive();
        // the pieces, taken one at a time, keep pieces / ceil(pieces / members) threads' worth busy
        if (omp_get_thread_num() == 0)
          region.shares(pieces, (pieces + omp_get_num_threads() - 1) / omp_get_num_threads());
        run(true);
        region.leave();
      }
    } else {
      run(false);
    }
    return;
  }
#endif
  (void)by_sample;
  run(false);
}

Tensor im2col_raw(const Tensor& X, const Conv2dGeom& g, int64_t OH, int64_t OW) {
  const int64_t N = X->shape[0], C = X->shape[1], H = X->shape[2], W = X->shape[3];
  Tensor col = empty({N, C * g.kh * g.kw, OH * OW}, X->dtype, X->device);
  dispatch_types<kFloats>(X->dtype, "im2col", [&](auto tag) {
    using T = decltype(tag);
    im2col_kernel<T>(X->ptr<T>(), col->ptr<T>(), N, C, H, W, OH, OW, g, false);
  });
  return col;
}

Tensor col2im_raw(const Tensor& Col, int64_t N, int64_t C, int64_t H, int64_t W, const Conv2dGeom& g, int64_t OH,
                  int64_t OW) {
  Tensor x = zeros({N, C, H, W}, Col->dtype, Col->device);
  dispatch_types<kFloats>(Col->dtype, "col2im", [&](auto tag) {
    using T = decltype(tag);
    im2col_kernel<T>(x->ptr<T>(), const_cast<T*>(Col->ptr<T>()), N, C, H, W, OH, OW, g, true);
  });
  return x;
}

void check_nd(const Tensor& x, int64_t nd, const char* op, const char* layout) {
  check_defined(x, op);
  if (x->dim() != nd)
    throw ValueError(std::string(op) + ": expected a " + std::to_string(nd) + "-D input " + layout + ", got shape " +
                     shape_str(x->shape));
}

// bfloat16 operands run the float32 road and come back as bfloat16.
bool is_bf16(const Tensor& t) { return t && !t->undefined && t->dtype == DType::BFloat16; }
Tensor f32(const Tensor& t) { return is_bf16(t) ? astype(t, DType::Float32) : t; }

}  // namespace

Tensor im2col(const Tensor& x, const Conv2dGeom& g) {
  check_nd(x, 4, "im2col", "[N, C, H, W]");
  DType ct = compute_type(x, "im2col");
  if (ct != x->dtype) return astype(im2col(astype(x, ct), g), x->dtype);
  const int64_t N = x->shape[0], C = x->shape[1], H = x->shape[2], W = x->shape[3];
  const int64_t OH = out_extent(H, g.kh, g.sh, g.pt, g.pb, g.dh, "conv"),
                OW = out_extent(W, g.kw, g.sw, g.pl, g.pr, g.dw, "conv");
  Tensor col = im2col_raw(contiguous(x), g, OH, OW);
  record_fn("im2col", {x}, {col}, [=](std::vector<Tensor>& grads) {
    return std::vector<Tensor>{col2im_raw(contiguous(cast(grads[0], ct)), N, C, H, W, g, OH, OW)};
  });
  return col;
}

Tensor col2im(const Tensor& cols, int64_t C, int64_t H, int64_t W, const Conv2dGeom& g) {
  check_nd(cols, 3, "col2im", "[N, C*kh*kw, L]");
  DType ct = compute_type(cols, "col2im");
  if (ct != cols->dtype) return astype(col2im(astype(cols, ct), C, H, W, g), cols->dtype);
  const int64_t OH = out_extent(H, g.kh, g.sh, g.pt, g.pb, g.dh, "conv"),
                OW = out_extent(W, g.kw, g.sw, g.pl, g.pr, g.dw, "conv");
  const int64_t N = cols->shape[0];
  if (cols->shape[1] != C * g.kh * g.kw || cols->shape[2] != OH * OW)
    throw ValueError("col2im: columns of shape " + shape_str(cols->shape) + " do not fit the output geometry");
  Tensor x = col2im_raw(contiguous(cols), N, C, H, W, g, OH, OW);
  record_fn("col2im", {cols}, {x}, [=](std::vector<Tensor>& grads) {
    return std::vector<Tensor>{im2col_raw(contiguous(cast(grads[0], ct)), g, OH, OW)};
  });
  return x;
}

Tensor conv2d(const Tensor& x_in, const Tensor& w_in, const Tensor& b_in, int64_t out_channels, const Conv2dGeom& g,
              int64_t groups) {
  const char* op = "conv2d";
  check_nd(x_in, 4, op, "[N, C, H, W]");
  check_nd(w_in, 4, op, "weight [out_channels, in_channels / groups, kh, kw]");
  check_same_device({x_in, w_in, b_in}, op);
  if (is_bf16(x_in)) return astype(conv2d(f32(x_in), f32(w_in), f32(b_in), out_channels, g, groups), DType::BFloat16);
  const Tensor &x = x_in, &w = w_in, &b = b_in;
  DType ct = compute_type(x, op);
  const int64_t N = x->shape[0], C = x->shape[1], H = x->shape[2], Wd = x->shape[3], OC = w->shape[0];
  if (groups <= 0 || C % groups || OC % groups)
    throw ValueError("conv2d: " + std::to_string(C) + " input and " + std::to_string(OC) +
                     " output channels must both be divisible by groups " + std::to_string(groups));
  if (OC != out_channels)
    throw ValueError("conv2d: the weight has " + std::to_string(OC) + " output channels, expected " +
                     std::to_string(out_channels));
  if (w->shape[1] != C / groups || w->shape[2] != g.kh || w->shape[3] != g.kw)
    throw ValueError("conv2d: a weight of shape " + shape_str(w->shape) + " does not fit " + std::to_string(C) +
                     " input channels, groups " + std::to_string(groups) + " and kernel " + std::to_string(g.kh) + "x" +
                     std::to_string(g.kw));
  const bool hb = defined(b);
  if (hb && !(b->dim() == 1 && b->shape[0] == OC))
    throw ValueError("conv2d: the bias must have shape [" + std::to_string(OC) + "], got " + shape_str(b->shape));
  if (w->dtype != x->dtype || (hb && b->dtype != x->dtype))
    throw TypeError("conv2d: input, weight and bias must have the same dtype");
  const int64_t OH = out_extent(H, g.kh, g.sh, g.pt, g.pb, g.dh, op),
                OW = out_extent(Wd, g.kw, g.sw, g.pl, g.pr, g.dw, op);
  const int64_t L = OH * OW, CK = C * g.kh * g.kw, Kg = CK / groups, OCg = OC / groups;
  // aliases: the backward reads them and checks they were not written in place since
  Tensor X = alias(compute_input(x, ct)), Wt = alias(compute_input(w, ct)), B = hb ? compute_input(b, ct) : Tensor();
  Tensor out = empty({N, OC, OH, OW}, ct, x->device);
  // One sample at a time: its columns [C*K, L] in a workspace that each thread reuses, then one
  // product per group straight into the output. Samples go to threads when there are enough of
  // them; otherwise the products themselves are split.
  const bool by_sample = N > 1 && N * OC * CK * L >= kParallelGrain * 8;
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T* px = X->ptr<T>();
    const T* pw = Wt->ptr<T>();
    const T* pb = hb ? B->ptr<T>() : nullptr;
    T* po = out->ptr<T>();
    for_each_sample<T>(N, CK * L, by_sample, 1, [&](int64_t, int64_t n, T* cols) {
      im2col_kernel<T>(px + n * C * H * Wd, cols, 1, C, H, Wd, OH, OW, g, false, L, 0);
      T* on = po + n * OC * L;
      for (int64_t gi = 0; gi < groups; ++gi)
        gemm<T>(false, false, OCg, L, Kg, pw + gi * OCg * Kg, Kg, cols + gi * Kg * L, L, T(0), on + gi * OCg * L, L);
      if (pb)
        for (int64_t o = 0; o < OC; ++o) {
          T* r = on + o * L;
          const T bias = pb[o];
#pragma omp simd
          for (int64_t l = 0; l < L; ++l) r[l] += bias;
        }
    });
  });
  const bool nx = needs(x), nw = needs(w), nb = hb && needs(b);
  // the input's gradient reads the weight, the weight's the input
  record_fn(op, {x, w, b}, {out}, {nw ? X : Tensor(), nx ? Wt : Tensor()}, [=](std::vector<Tensor>& grads) {
    Tensor G = compute_input(grads[0], ct);
    Tensor gx = nx ? zeros({N, C, H, Wd}, ct, G->device) : Tensor();
    Tensor gw = nw ? zeros(w->shape, ct, G->device) : Tensor();
    Tensor gb = nb ? zeros({OC}, ct, G->device) : Tensor();
    dispatch_types<kFloats>(ct, "conv2d_backward", [&](auto tag) {
      using T = decltype(tag);
      const T* px = X->ptr<T>();
      const T* pw = Wt->ptr<T>();
      const T* pg = G->ptr<T>();
      // weight and bias gradients summed over the samples of each fixed piece, then over the pieces
      // in order; the weight's per group as its transpose [Kg, OCg] = columns . G^T, a product the
      // BLAS runs faster than G . columns^T (the long side of its result across the rows)
      const int64_t per_piece = by_sample ? samples_per_piece(N, OC * Kg + OC) : N, slots = pieces_of(N, per_piece);
      std::vector<T> part_w(nw ? size_t(slots * OC * Kg) : 0), part_b(nb ? size_t(slots * OC) : 0);
      for_each_sample<T>(N, CK * L, by_sample, per_piece, [&](int64_t slot, int64_t n, T* cols) {
        T* tw = nw ? part_w.data() + slot * OC * Kg : nullptr;
        T* tb = nb ? part_b.data() + slot * OC : nullptr;
        const T* gn = pg + n * OC * L;
        if (tb)
          for (int64_t o = 0; o < OC; ++o) tb[o] += T(simd::sum(gn + o * L, L));
        if (tw) {
          im2col_kernel<T>(px + n * C * H * Wd, cols, 1, C, H, Wd, OH, OW, g, false, L, 0);
          for (int64_t gi = 0; gi < groups; ++gi)
            gemm<T>(false, true, Kg, OCg, L, cols + gi * Kg * L, L, gn + gi * OCg * L, L, T(1), tw + gi * Kg * OCg,
                    OCg);
        }
        if (nx) {
          for (int64_t gi = 0; gi < groups; ++gi)
            gemm<T>(true, false, Kg, L, OCg, pw + gi * OCg * Kg, Kg, gn + gi * OCg * L, L, T(0), cols + gi * Kg * L, L);
          im2col_kernel<T>(gx->ptr<T>() + n * C * H * Wd, cols, 1, C, H, Wd, OH, OW, g, true, L, 0, true);
        }
      });
      for (int64_t s = 0; s < slots; ++s) {
        if (nw) {
          T* pgw = gw->ptr<T>();
          const T* part = part_w.data() + s * OC * Kg;
          for (int64_t gi = 0; gi < groups; ++gi)
            for (int64_t o = 0; o < OCg; ++o)
              for (int64_t k = 0; k < Kg; ++k) pgw[(gi * OCg + o) * Kg + k] += part[(gi * Kg + k) * OCg + o];
        }
        if (nb) simd::accumulate(gb->ptr<T>(), part_b.data() + s * OC, OC);
      }
    });
    return std::vector<Tensor>{gx, gw, gb};
  });
  return out;
}

Tensor conv1d(const Tensor& x, const Tensor& w, const Tensor& b, int64_t out_channels, const Conv2dGeom& g,
              int64_t groups) {
  check_nd(x, 3, "conv1d", "[N, C, L]");
  check_nd(w, 3, "conv1d", "weight [out_channels, in_channels / groups, k]");
  return squeeze(conv2d(unsqueeze(x, 2), unsqueeze(w, 2), b, out_channels, g, groups), {2});
}

Tensor conv_transpose2d(const Tensor& x_in, const Tensor& w_in, const Tensor& b_in, int64_t out_channels,
                        const Conv2dGeom& g, int64_t groups, int64_t oph, int64_t opw) {
  const char* op = "conv_transpose2d";
  check_nd(x_in, 4, op, "[N, C, H, W]");
  check_nd(w_in, 4, op, "weight [in_channels, out_channels / groups, kh, kw]");
  check_same_device({x_in, w_in, b_in}, op);
  if (is_bf16(x_in))
    return astype(conv_transpose2d(f32(x_in), f32(w_in), f32(b_in), out_channels, g, groups, oph, opw),
                  DType::BFloat16);
  const Tensor &x = x_in, &w = w_in, &b = b_in;
  const int64_t N = x->shape[0], C = x->shape[1], H = x->shape[2], W = x->shape[3];
  if (groups <= 0 || C % groups) throw ValueError("conv_transpose2d: input channels must be divisible by groups");
  const int64_t OCg = w->shape[1], OC = OCg * groups;
  if (w->shape[0] != C || w->shape[2] != g.kh || w->shape[3] != g.kw || OC != out_channels)
    throw ValueError("conv_transpose2d: a weight of shape " + shape_str(w->shape) + " does not fit " +
                     std::to_string(C) + " input and " + std::to_string(out_channels) +
                     " output channels with groups " + std::to_string(groups));
  if (oph < 0 || opw < 0 || oph >= std::max(g.sh, g.dh) || opw >= std::max(g.sw, g.dw))
    throw ValueError("conv_transpose2d: the output padding must be smaller than the stride or the dilation");
  if (defined(b) && !(b->dim() == 1 && b->shape[0] == OC))
    throw ValueError("conv_transpose2d: the bias must have shape [" + std::to_string(OC) + "], got " +
                     shape_str(b->shape));
  if (w->dtype != x->dtype) throw TypeError("conv_transpose2d: input and weight must have the same dtype");
  const int64_t OH = (H - 1) * g.sh - g.pt - g.pb + g.dh * (g.kh - 1) + oph + 1;
  const int64_t OW = (W - 1) * g.sw - g.pl - g.pr + g.dw * (g.kw - 1) + opw + 1;
  if (OH <= 0 || OW <= 0) throw ValueError("conv_transpose2d: the output would be empty");
  const int64_t K = g.kh * g.kw, Cg = C / groups;
  Tensor wt = transpose_last2(reshape_view(w, {groups, Cg, OCg * K}));          // [g, OCg*K, Cg]
  Tensor cols = matmul(wt, reshape_view(x, {N, groups, Cg, H * W}));            // [N, g, OCg*K, HW]
  Conv2dGeom gg = g;
  // the transposed op's output must map back onto H x W under the forward geometry
  const int64_t back_h = (OH + g.pt + g.pb - g.dh * (g.kh - 1) - 1) / g.sh + 1;
  const int64_t back_w = (OW + g.pl + g.pr - g.dw * (g.kw - 1) - 1) / g.sw + 1;
  if (back_h != H || back_w != W) throw ValueError("conv_transpose2d: inconsistent geometry");
  Tensor out = col2im(reshape_view(cols, {N, OC * K, H * W}), OC, OH, OW, gg);
  if (defined(b)) out = add(out, reshape_view(b, {1, OC, 1, 1}));
  return out;
}

Tensor avg_pool2d(const Tensor& x, const Conv2dGeom& g) {
  check_defined(x, "avg_pool2d");
  if (x->dim() == 3) return squeeze(avg_pool2d(unsqueeze(x, 0), g), {0});
  check_nd(x, 4, "avg_pool2d", "[N, C, H, W]");
  // a wider padding gives windows that hold padding only, whose averages are zeros made from nothing
  if (g.pt > g.kh / 2 || g.pb > g.kh / 2 || g.pl > g.kw / 2 || g.pr > g.kw / 2)
    throw ValueError("avg_pool2d: padding must be at most half the kernel size");
  const int64_t N = x->shape[0], C = x->shape[1];
  const int64_t OH = out_extent(x->shape[2], g.kh, g.sh, g.pt, g.pb, g.dh, "avg_pool2d");
  const int64_t OW = out_extent(x->shape[3], g.kw, g.sw, g.pl, g.pr, g.dw, "avg_pool2d");
  Tensor col = reshape_view(im2col(x, g), {N, C, g.kh * g.kw, OH * OW});
  return reshape_view(mean(col, {2}, false), {N, C, OH, OW});
}

Tensor max_pool2d(const Tensor& x_in, const Conv2dGeom& g) {
  const char* op = "max_pool2d";
  check_defined(x_in, op);
  if (x_in->dim() == 3) return squeeze(max_pool2d(unsqueeze(x_in, 0), g), {0});
  check_nd(x_in, 4, op, "[N, C, H, W]");
  DType ct = compute_type(x_in, op);
  if (g.pt > g.kh / 2 || g.pb > g.kh / 2 || g.pl > g.kw / 2 || g.pr > g.kw / 2)
    throw ValueError("max_pool2d: padding must be at most half the kernel size");
  Tensor X = compute_input(x_in, ct);
  const int64_t N = X->shape[0], C = X->shape[1], H = X->shape[2], W = X->shape[3];
  const int64_t OH = out_extent(H, g.kh, g.sh, g.pt, g.pb, g.dh, op),
                OW = out_extent(W, g.kw, g.sw, g.pl, g.pr, g.dw, op);
  Tensor Y = empty({N, C, OH, OW}, ct, X->device);
  auto arg = std::make_shared<std::vector<int64_t>>(size_t(N * C * OH * OW));
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T* px = X->ptr<T>();
    T* py = Y->ptr<T>();
    parallel_for(N * C, grain_for(OH * OW * g.kh * g.kw), [&](int64_t lo, int64_t hi) {
      for (int64_t nc = lo; nc < hi; ++nc)
        for (int64_t oh = 0; oh < OH; ++oh)
          for (int64_t ow = 0; ow < OW; ++ow) {
            T best = -std::numeric_limits<T>::infinity();
            int64_t bi = -1;
            for (int64_t ki = 0; ki < g.kh; ++ki) {
              const int64_t ih = oh * g.sh - g.pt + ki * g.dh;
              if (ih < 0 || ih >= H) continue;
              for (int64_t kj = 0; kj < g.kw; ++kj) {
                const int64_t iw = ow * g.sw - g.pl + kj * g.dw;
                if (iw < 0 || iw >= W) continue;
                const T v = px[nc * H * W + ih * W + iw];
                if (v > best || bi < 0 || std::isnan(v)) {
                  if (!(bi >= 0 && std::isnan(best))) {
                    best = v;
                    bi = ih * W + iw;
                  }
                }
              }
            }
            const int64_t o = (nc * OH + oh) * OW + ow;
            py[o] = best;
            (*arg)[size_t(o)] = bi;
          }
    });
  });
  Tensor res = to_dtype_of(Y, x_in);
  record_fn(op, {x_in}, {res}, [=](std::vector<Tensor>& grads) {
    Tensor G = compute_input(grads[0], ct);
    Tensor gx = zeros({N, C, H, W}, ct, G->device);
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      const T* pg = G->ptr<T>();
      T* po = gx->ptr<T>();
      for (int64_t nc = 0; nc < N * C; ++nc)
        for (int64_t j = 0; j < OH * OW; ++j) {
          const int64_t a = (*arg)[size_t(nc * OH * OW + j)];
          if (a >= 0) po[nc * H * W + a] += pg[nc * OH * OW + j];
        }
    });
    return std::vector<Tensor>{gx};
  });
  return res;
}

Tensor adaptive_avg_pool2d(const Tensor& x_in, int64_t oh, int64_t ow) {
  const char* op = "adaptive_avg_pool2d";
  check_defined(x_in, op);
  if (x_in->dim() == 3) return squeeze(adaptive_avg_pool2d(unsqueeze(x_in, 0), oh, ow), {0});
  check_nd(x_in, 4, op, "[N, C, H, W]");
  if (oh <= 0 || ow <= 0) throw ValueError("adaptive_avg_pool2d: the output size must be positive");
  DType ct = compute_type(x_in, op);
  Tensor X = compute_input(x_in, ct);
  const int64_t NC = X->shape[0] * X->shape[1], H = X->shape[2], W = X->shape[3];
  if (H == 0 || W == 0) throw ValueError("adaptive_avg_pool2d: the input has an empty spatial dimension");
  auto lo = [](int64_t i, int64_t in, int64_t out) { return (i * in) / out; };
  auto hi = [](int64_t i, int64_t in, int64_t out) { return ((i + 1) * in + out - 1) / out; };
  Tensor Y = empty({X->shape[0], X->shape[1], oh, ow}, ct, X->device);
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T* px = X->ptr<T>();
    T* py = Y->ptr<T>();
    for (int64_t nc = 0; nc < NC; ++nc)
      for (int64_t i = 0; i < oh; ++i)
        for (int64_t j = 0; j < ow; ++j) {
          const int64_t h0 = lo(i, H, oh), h1 = hi(i, H, oh), w0 = lo(j, W, ow), w1 = hi(j, W, ow);
          double s = 0;
          for (int64_t h = h0; h < h1; ++h)
            for (int64_t w = w0; w < w1; ++w) s += double(px[nc * H * W + h * W + w]);
          py[(nc * oh + i) * ow + j] = T(s / double((h1 - h0) * (w1 - w0)));
        }
  });
  Tensor res = to_dtype_of(Y, x_in);
  record_fn(op, {x_in}, {res}, [=](std::vector<Tensor>& grads) {
    Tensor G = compute_input(grads[0], ct);
    Tensor gx = zeros(X->shape, ct, G->device);
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      const T* pg = G->ptr<T>();
      T* po = gx->ptr<T>();
      for (int64_t nc = 0; nc < NC; ++nc)
        for (int64_t i = 0; i < oh; ++i)
          for (int64_t j = 0; j < ow; ++j) {
            const int64_t h0 = lo(i, H, oh), h1 = hi(i, H, oh), w0 = lo(j, W, ow), w1 = hi(j, W, ow);
            const T v = pg[(nc * oh + i) * ow + j] / T((h1 - h0) * (w1 - w0));
            for (int64_t h = h0; h < h1; ++h)
              for (int64_t w = w0; w < w1; ++w) po[nc * H * W + h * W + w] += v;
          }
    });
    return std::vector<Tensor>{gx};
  });
  return res;
}

}  // namespace nn
}  // namespace tavlo
