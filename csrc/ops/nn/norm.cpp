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

void check_param(const Tensor& p, int64_t n, const char* op, const char* what) {
  if (!defined(p)) return;
  if (p->numel() != n)
    throw ValueError(std::string(op) + ": the " + what + " must have " + std::to_string(n) + " elements, got shape " +
                     shape_str(p->shape));
}

// Rows of length n normalised each on its own; the affine entry of element j of row r is chan(r, j).
struct RowNorm {
  int64_t R, n;
  bool center;   // false: RMS norm (no mean subtraction)
};

template <class T, class Chan>
void rownorm_forward(const RowNorm& P, const T* x, const T* w, const T* b, double eps, T* y, double* mean,
                     double* rstd, Chan chan) {
  const int64_t grain = std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(P.n, 1));
  parallel_for(P.R, grain, [&](int64_t lo, int64_t hi) {
    for (int64_t r = lo; r < hi; ++r) {
      const T* xr = x + r * P.n;
      double m = 0;
      if (P.center) {
        for (int64_t j = 0; j < P.n; ++j) m += double(xr[j]);
        m /= double(std::max<int64_t>(P.n, 1));
      }
      double v = 0;
      for (int64_t j = 0; j < P.n; ++j) {
        double d = double(xr[j]) - m;
        v += d * d;
      }
      v /= double(std::max<int64_t>(P.n, 1));
      double rs = 1.0 / std::sqrt(v + eps);
      mean[r] = m;
      rstd[r] = rs;
      const T tm = T(m), trs = T(rs);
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

template <class T, class Chan>
void rownorm_backward(const RowNorm& P, const T* x, const T* w, const T* g, const double* mean, const double* rstd,
                      T* gx, T* gw, T* gb, Chan chan) {
  if (gx) {
    const int64_t grain = std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(P.n, 1));
    parallel_for(P.R, grain, [&](int64_t lo, int64_t hi) {
      for (int64_t r = lo; r < hi; ++r) {
        const T* xr = x + r * P.n;
        const T* gr = g + r * P.n;
        const T m = T(mean[r]), rs = T(rstd[r]);
        double s1 = 0, s2 = 0;
        for (int64_t j = 0; j < P.n; ++j) {
          T gh = w ? gr[j] * w[chan(r, j)] : gr[j];
          s1 += double(gh);
          s2 += double(gh) * double((xr[j] - m) * rs);
        }
        const T a = P.center ? T(s1 / double(P.n)) : T(0), c = T(s2 / double(P.n));
        T* o = gx + r * P.n;
        for (int64_t j = 0; j < P.n; ++j) {
          T gh = w ? gr[j] * w[chan(r, j)] : gr[j];
          o[j] = rs * (gh - a - (xr[j] - m) * rs * c);
        }
      }
    });
  }
  if (gw || gb) {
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
  DType ct = compute_type(x, op);
  check_same_device({x, w, b}, op);
  check_param(w, nparam, op, "weight");
  check_param(b, nparam, op, "bias");
  const bool hw = defined(w), hb = defined(b);
  Tensor X = compute_input(x, ct);
  Tensor W = hw ? compute_input(w, ct) : Tensor(), B = hb ? compute_input(b, ct) : Tensor();
  Tensor Y = empty(x->shape, ct, x->device);
  auto stats = std::make_shared<std::vector<double>>(size_t(2 * P.R));
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    rownorm_forward<T>(P, X->ptr<T>(), hw ? W->ptr<T>() : nullptr, hb ? B->ptr<T>() : nullptr, eps, Y->ptr<T>(),
                       stats->data(), stats->data() + P.R, chan);
  });
  Tensor res = to_dtype_of(Y, x);
  std::vector<Tensor> inputs{x, w, b};
  const bool nx = needs(x), nw = hw && needs(w), nb = hb && needs(b);
  record_fn(op, inputs, {res}, [=](std::vector<Tensor>& grads) {
    Tensor G = compute_input(grads[0], ct);
    Tensor gx = nx ? empty(X->shape, ct, X->device) : Tensor();
    Tensor gw = nw ? zeros(w->shape, ct, X->device) : Tensor();
    Tensor gb = nb ? zeros(b->shape, ct, X->device) : Tensor();
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      rownorm_backward<T>(P, X->ptr<T>(), hw ? W->ptr<T>() : nullptr, G->ptr<T>(), stats->data(),
                          stats->data() + P.R, nx ? gx->ptr<T>() : nullptr, nw ? gw->ptr<T>() : nullptr,
                          nb ? gb->ptr<T>() : nullptr, chan);
    });
    return std::vector<Tensor>{gx, gw, gb};
  });
  return res;
}

}  // namespace

Tensor layer_norm(const Tensor& x, const Tensor& w, const Tensor& b, const Shape& ns, double eps) {
  const char* op = "layer_norm";
  check_defined(x, op);
  const int64_t k = int64_t(ns.size());
  bool ok = k <= x->dim();
  for (int64_t i = 0; ok && i < k; ++i) ok = x->shape[size_t(x->dim() - k + i)] == ns[size_t(i)];
  if (!ok)
    throw ValueError("layer_norm: normalized_shape " + shape_str(ns) + " does not match the trailing dims of an input of shape " +
                     shape_str(x->shape));
  const int64_t n = shape_numel(ns);
  RowNorm P{n == 0 ? 0 : x->numel() / n, n, true};
  return rownorm(op, x, w, b, eps, P, n, [](int64_t, int64_t j) { return j; });
}

Tensor rms_norm(const Tensor& x, const Tensor& w, double eps) {
  const char* op = "rms_norm";
  check_defined(x, op);
  if (x->dim() != 2) throw ValueError("rms_norm: expected a 2-D input, got shape " + shape_str(x->shape));
  const int64_t n = x->shape[1];
  RowNorm P{x->shape[0], n, false};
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
  const int64_t S = C == 0 ? 0 : x->numel() / (N * C == 0 ? 1 : N * C);
  const int64_t cg = C / G;
  RowNorm P{N * G, cg * S, true};
  return rownorm(op, x, w, b, eps, P, C, [G, cg, S](int64_t r, int64_t j) { return (r % G) * cg + j / S; });
}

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
  const bool have_running = defined(rm) && defined(rv);
  const bool use_batch = training || !have_running;
  const int64_t M = N * S;
  if (use_batch && M <= 1 && training)
    throw ValueError("batch_norm: expected more than 1 value per channel when training, got input of shape " +
                     shape_str(x->shape));
  const bool hw = defined(w), hb = defined(b);
  Tensor X = compute_input(x, ct);
  Tensor W = hw ? compute_input(w, ct) : Tensor(), B = hb ? compute_input(b, ct) : Tensor();
  auto mean = std::make_shared<std::vector<double>>(size_t(C)), rstd = std::make_shared<std::vector<double>>(size_t(C));
  Tensor Y = empty(x->shape, ct, x->device);
  std::vector<double> var = std::vector<double>(size_t(C));
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using T = decltype(tag);
    const T* px = X->ptr<T>();
    if (use_batch) {
      parallel_for(C, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(M, 1)), [&](int64_t lo, int64_t hi) {
        for (int64_t c = lo; c < hi; ++c) {
          double s = 0;
          for (int64_t n = 0; n < N; ++n)
            for (int64_t i = 0; i < S; ++i) s += double(px[(n * C + c) * S + i]);
          double m = s / double(std::max<int64_t>(M, 1)), v = 0;
          for (int64_t n = 0; n < N; ++n)
            for (int64_t i = 0; i < S; ++i) {
              double d = double(px[(n * C + c) * S + i]) - m;
              v += d * d;
            }
          (*mean)[size_t(c)] = m;
          var[size_t(c)] = v / double(std::max<int64_t>(M, 1));
        }
      });
    } else {
      Tensor m64 = contiguous(cast(rm, DType::Float64)), v64 = contiguous(cast(rv, DType::Float64));
      for (int64_t c = 0; c < C; ++c) {
        (*mean)[size_t(c)] = m64->ptr<double>()[c];
        var[size_t(c)] = v64->ptr<double>()[c];
      }
    }
    for (int64_t c = 0; c < C; ++c) (*rstd)[size_t(c)] = 1.0 / std::sqrt(var[size_t(c)] + eps);
    const T* pw = hw ? W->ptr<T>() : nullptr;
    const T* pb = hb ? B->ptr<T>() : nullptr;
    T* py = Y->ptr<T>();
    parallel_for(N * C, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(S, 1)), [&](int64_t lo, int64_t hi) {
      for (int64_t nc = lo; nc < hi; ++nc) {
        const int64_t c = nc % C;
        const T sc = T((*rstd)[size_t(c)] * (pw ? double(pw[c]) : 1.0));
        const T sh = T((pb ? double(pb[c]) : 0.0) - (*mean)[size_t(c)] * double(sc));
        for (int64_t i = 0; i < S; ++i) py[nc * S + i] = px[nc * S + i] * sc + sh;
      }
    });
  });
  if (training && have_running) {
    Tensor m64 = contiguous(cast(rm, DType::Float64)), v64 = contiguous(cast(rv, DType::Float64));
    Tensor newm = empty({C}, DType::Float64), newv = empty({C}, DType::Float64);
    const double unb = M > 1 ? double(M) / double(M - 1) : 1.0;
    for (int64_t c = 0; c < C; ++c) {
      newm->ptr<double>()[c] = (1 - momentum) * m64->ptr<double>()[c] + momentum * (*mean)[size_t(c)];
      newv->ptr<double>()[c] = (1 - momentum) * v64->ptr<double>()[c] + momentum * var[size_t(c)] * unb;
    }
    copy_(rm, reshape_view(newm, rm->shape));
    copy_(rv, reshape_view(newv, rv->shape));
    note_inplace_write(rm);
    note_inplace_write(rv);
  }
  Tensor res = to_dtype_of(Y, x);
  const bool nx = needs(x), nw = hw && needs(w), nb = hb && needs(b);
  record_fn(op, {x, w, b}, {res}, [=](std::vector<Tensor>& grads) {
    Tensor G = compute_input(grads[0], ct);
    Tensor gx = nx ? empty(X->shape, ct, X->device) : Tensor();
    Tensor gw = nw ? zeros(w->shape, ct, X->device) : Tensor();
    Tensor gb = nb ? zeros(b->shape, ct, X->device) : Tensor();
    dispatch_types<kFloats>(ct, op, [&](auto tag) {
      using T = decltype(tag);
      const T* px = X->ptr<T>();
      const T* pg = G->ptr<T>();
      const T* pw = hw ? W->ptr<T>() : nullptr;
      std::vector<double> s1(size_t(C), 0.0), s2(size_t(C), 0.0);
      parallel_for(C, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(M, 1)), [&](int64_t lo, int64_t hi) {
        for (int64_t c = lo; c < hi; ++c) {
          const double m = (*mean)[size_t(c)], rs = (*rstd)[size_t(c)];
          double a = 0, q = 0;
          for (int64_t n = 0; n < N; ++n)
            for (int64_t i = 0; i < S; ++i) {
              const int64_t k = (n * C + c) * S + i;
              a += double(pg[k]);
              q += double(pg[k]) * (double(px[k]) - m) * rs;
            }
          s1[size_t(c)] = a;
          s2[size_t(c)] = q;
        }
      });
      if (nw) for (int64_t c = 0; c < C; ++c) gw->ptr<T>()[c] = T(s2[size_t(c)]);
      if (nb) for (int64_t c = 0; c < C; ++c) gb->ptr<T>()[c] = T(s1[size_t(c)]);
      if (nx) {
        T* po = gx->ptr<T>();
        parallel_for(N * C, std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(S, 1)), [&](int64_t lo, int64_t hi) {
          for (int64_t nc = lo; nc < hi; ++nc) {
            const int64_t c = nc % C;
            const double wc = pw ? double(pw[c]) : 1.0, rs = (*rstd)[size_t(c)], m = (*mean)[size_t(c)];
            if (use_batch) {
              const double a = wc * s1[size_t(c)] / double(M), q = wc * s2[size_t(c)] / double(M);
              for (int64_t i = 0; i < S; ++i) {
                const int64_t k = nc * S + i;
                const double xh = (double(px[k]) - m) * rs;
                po[k] = T(rs * (wc * double(pg[k]) - a - xh * q));
              }
            } else {
              const T f = T(wc * rs);
              for (int64_t i = 0; i < S; ++i) po[nc * S + i] = pg[nc * S + i] * f;
            }
          }
        });
      }
    });
    return std::vector<Tensor>{gx, gw, gb};
  });
  return res;
}

}  // namespace nn
}  // namespace tavlo
