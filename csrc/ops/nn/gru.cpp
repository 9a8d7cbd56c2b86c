// One direction of one gated recurrent layer over a whole sequence as a single recorded op.
// Per time step, with the weights stored [inputs, outputs] and applied from the right:
//   r = sigmoid(x W_ir + b_ir + h W_hr + b_hr), z = sigmoid(x W_iz + b_iz + h W_hz + b_hz),
//   n = tanh(x W_in + b_in + r * (h W_hn + b_hn)), h' = n + z * (h - n).
// The three gates' weights are packed side by side ([D, 3H] and [H, 3H]), so that the input side
// of the whole sequence is one product before the time loop and the hidden side one product per
// step. The backward runs the steps in reverse, keeping the hidden side's per-step product, and
// forms the weight gradients as one product each over all steps.
#include <algorithm>
#include "ops/nn/nn_common.h"
#include "ops/simd/vecmath.h"

namespace tavlo {
namespace nn {

using namespace detail;

namespace {

// [rows, 3 * H] from three [rows, H] blocks side by side.
template <class T>
void pack3(const Tensor (&w)[3], int64_t rows, int64_t H, T* out) {
  for (int g = 0; g < 3; ++g) {
    const T* src = w[g]->ptr<T>();
    for (int64_t i = 0; i < rows; ++i) std::copy(src + i * H, src + (i + 1) * H, out + i * 3 * H + g * H);
  }
}

// Block g of a [rows, 3 * H] array as a new [rows, H] tensor (or [H] when rows is 0: a bias).
template <class T>
Tensor unpack(const T* src, int64_t rows, int64_t H, int g, DType ct, int64_t device) {
  if (rows == 0) {
    Tensor r = empty({H}, ct, device);
    std::copy(src + g * H, src + (g + 1) * H, r->ptr<T>());
    return r;
  }
  Tensor r = empty({rows, H}, ct, device);
  T* o = r->ptr<T>();
  for (int64_t i = 0; i < rows; ++i) std::copy(src + i * 3 * H + g * H, src + i * 3 * H + (g + 1) * H, o + i * H);
  return r;
}

void vsigmoid(float* x, int64_t n) { simd::table().f32[simd::kSigmoid](x, x, n); }
void vsigmoid(double* x, int64_t n) { simd::table().f64[simd::kSigmoid](x, x, n); }
void vtanh(float* x, int64_t n) { simd::table().f32[simd::kTanh](x, x, n); }
void vtanh(double* x, int64_t n) { simd::table().f64[simd::kTanh](x, x, n); }

void check_shape(const Tensor& t, const Shape& s, const char* what) {
  if (t->shape != s)
    throw ValueError(std::string("gru_sequence: ") + what + " must have shape " + shape_str(s) + ", got " +
                     shape_str(t->shape));
}

}  // namespace

Tensor gru_sequence(const Tensor& x, const Tensor& h0, const std::vector<Tensor>& weights, bool reverse) {
  const char* op = "gru_sequence";
  DType ct = compute_type(x, op);
  if (weights.size() != 6 && weights.size() != 12)
    throw ValueError("gru_sequence: expected 6 weights, or 6 weights and 6 biases, got " +
                     std::to_string(weights.size()));
  check_defined(h0, op);
  for (auto& w : weights) check_defined(w, op);
  std::vector<Tensor> all{x, h0};
  all.insert(all.end(), weights.begin(), weights.end());
  check_same_device(all, op);
  for (auto& t : all)
    if (t->dtype != x->dtype)
      throw TypeError(std::string("gru_sequence: the input, state and parameters must have one dtype, got ") +
                      dtype_name(x->dtype) + " and " + dtype_name(t->dtype));
  if (x->dim() != 3)
    throw ValueError("gru_sequence: the input must be [seq, batch, feature], got " + shape_str(x->shape));
  const int64_t T = x->shape[0], B = x->shape[1], D = x->shape[2];
  if (h0->dim() != 2) throw ValueError("gru_sequence: the state must be [batch, hidden], got " + shape_str(h0->shape));
  const int64_t H = h0->shape[1];
  check_shape(h0, {B, H}, "the initial state");
  for (int g = 0; g < 3; ++g) {
    check_shape(weights[size_t(g)], {D, H}, "an input-side weight");
    check_shape(weights[size_t(3 + g)], {H, H}, "a hidden-side weight");
  }
  const bool has_b = weights.size() == 12;
  if (has_b)
    for (size_t g = 6; g < 12; ++g) check_shape(weights[g], {H}, "a bias");
  const int64_t G3 = 3 * H, BH = B * H, device = x->device;

  Tensor X = compute_input(x, ct), H0 = compute_input(h0, ct);
  Tensor Wi = empty({D, G3}, ct, device), Wh = empty({H, G3}, ct, device);
  Tensor Bi = zeros({G3}, ct, device), Bh = zeros({G3}, ct, device);
  Tensor out = empty({T, B, H}, ct, device);
  const bool rec = should_record(all);
  // saved for the backward, in time order: the gates r, z, n, the hidden side of n (h W_hn + b_hn)
  // and the state each step started from
  Tensor R, Z, N, HN, HP;
  if (rec) {
    R = empty({T, B, H}, ct, device);
    Z = empty({T, B, H}, ct, device);
    N = empty({T, B, H}, ct, device);
    HN = empty({T, B, H}, ct, device);
    HP = empty({T, B, H}, ct, device);
  }
  dispatch_types<kFloats>(ct, op, [&](auto tag) {
    using V = decltype(tag);
    std::vector<Tensor> wc(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) wc[i] = compute_input(weights[i], ct);
    pack3<V>({wc[0], wc[1], wc[2]}, D, H, Wi->ptr<V>());
    pack3<V>({wc[3], wc[4], wc[5]}, H, H, Wh->ptr<V>());
    if (has_b) {
      pack3<V>({wc[6], wc[7], wc[8]}, 1, H, Bi->ptr<V>());
      pack3<V>({wc[9], wc[10], wc[11]}, 1, H, Bh->ptr<V>());
    }
    const V* bi = Bi->ptr<V>();
    const V* bh = Bh->ptr<V>();
    // the input side of every step, biases included: [T * B, 3H]
    std::vector<V> gx(size_t(T * B * G3)), gh(size_t(B * G3));
    // the gates of a step: into the saved arrays when recording, else into one scratch set
    std::vector<V> scratch(rec ? 0 : static_cast<size_t>(3 * BH));
    for (int64_t i = 0; i < T * B; ++i) std::copy(bi, bi + G3, gx.data() + i * G3);
    gemm<V>(false, false, T * B, G3, D, X->ptr<V>(), D, Wi->ptr<V>(), G3, V(1), gx.data(), G3);
    V* y = out->ptr<V>();
    const V* h = H0->ptr<V>();
    // rows of the batch per chunk: the elementwise passes go parallel only for large states
    const int64_t grain = grain_for(H);
    for (int64_t s = 0; s < T; ++s) {
      const int64_t t = reverse ? T - 1 - s : s;
      gemm<V>(false, false, B, G3, H, h, H, Wh->ptr<V>(), G3, V(0), gh.data(), G3);
      const V* gxt = gx.data() + t * B * G3;
      V* yt = y + t * BH;
      V* r = rec ? R->ptr<V>() + t * BH : scratch.data();
      V* z = rec ? Z->ptr<V>() + t * BH : scratch.data() + BH;
      V* n = rec ? N->ptr<V>() + t * BH : scratch.data() + 2 * BH;
      V* hn = rec ? HN->ptr<V>() + t * BH : nullptr;
      V* hp = rec ? HP->ptr<V>() + t * BH : nullptr;
      parallel_for(B, grain, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
          const V* a = gxt + b * G3;
          const V* c = gh.data() + b * G3;
          for (int64_t j = 0; j < H; ++j) {
            r[b * H + j] = a[j] + (c[j] + bh[j]);
            z[b * H + j] = a[H + j] + (c[H + j] + bh[H + j]);
          }
        }
        const int64_t lo = b0 * H, len = (b1 - b0) * H;
        vsigmoid(r + lo, len);
        vsigmoid(z + lo, len);
        for (int64_t b = b0; b < b1; ++b) {
          const V* a = gxt + b * G3 + 2 * H;
          const V* c = gh.data() + b * G3 + 2 * H;
          for (int64_t j = 0; j < H; ++j) {
            const V hv = c[j] + bh[2 * H + j];
            if (hn) hn[b * H + j] = hv;
            n[b * H + j] = a[j] + r[b * H + j] * hv;
          }
        }
        vtanh(n + lo, len);
        if (hp) std::copy(h + lo, h + lo + len, hp + lo);
        for (int64_t i = lo; i < lo + len; ++i) yt[i] = n[i] + z[i] * (h[i] - n[i]);
      });
      h = yt;
    }
  });
  Tensor res = to_dtype_of(out, x);
  if (!rec) return res;
  std::vector<bool> need(all.size());
  for (size_t i = 0; i < all.size(); ++i) need[i] = needs(all[i]);
  record_fn(op, all, {res}, {X},
            [X, Wi, Wh, R, Z, N, HN, HP, need, has_b, reverse, T, B, D, H, ct](std::vector<Tensor>& grads) {
              const int64_t G3 = 3 * H, BH = B * H, device = X->device;
              Tensor G = compute_input(grads[0], ct);
              std::vector<Tensor> r(need.size());
              dispatch_types<kFloats>(ct, "gru_sequence_backward", [&](auto tag) {
                using V = decltype(tag);
                const V* g = G->ptr<V>();
                const V *pr = R->ptr<V>(), *pz = Z->ptr<V>(), *pn = N->ptr<V>(), *phn = HN->ptr<V>();
                const V* php = HP->ptr<V>();
                // the gradients of the pre-activations: input side [T * B, 3H], hidden side likewise
                Tensor dGX = empty({T * B, G3}, ct, device), dGH = empty({T * B, G3}, ct, device);
                Tensor dh = zeros({B, H}, ct, device);
                V* dgx = dGX->ptr<V>();
                V* dgh = dGH->ptr<V>();
                V* carry = dh->ptr<V>();
                const int64_t grain = grain_for(H);
                for (int64_t s = T - 1; s >= 0; --s) {
                  const int64_t t = reverse ? T - 1 - s : s;
                  const int64_t o = t * BH;
                  parallel_for(B, grain, [&](int64_t b0, int64_t b1) {
                    for (int64_t b = b0; b < b1; ++b) {
                      V* ax = dgx + (t * B + b) * G3;
                      V* ah = dgh + (t * B + b) * G3;
                      V* cb = carry + b * H;
                      for (int64_t j = 0; j < H; ++j) {
                        const int64_t i = o + b * H + j;
                        const V gy = g[i] + cb[j];
                        const V rr = pr[i], zz = pz[i], n = pn[i];
                        const V dan = gy * (V(1) - zz) * (V(1) - n * n);
                        const V dar = dan * phn[i] * rr * (V(1) - rr);
                        const V daz = gy * (php[i] - n) * zz * (V(1) - zz);
                        cb[j] = gy * zz;  // the part of the previous state's gradient through z
                        ax[j] = dar;
                        ax[H + j] = daz;
                        ax[2 * H + j] = dan;
                        ah[j] = dar;
                        ah[H + j] = daz;
                        ah[2 * H + j] = dan * rr;
                      }
                    }
                  });
                  // and the part through the hidden side
                  gemm<V>(false, true, B, H, G3, dgh + t * B * G3, G3, Wh->ptr<V>(), G3, V(1), carry, H);
                }
                const size_t nin = 2;
                if (need[0]) {
                  Tensor dx = empty({T, B, D}, ct, device);
                  gemm<V>(false, true, T * B, D, G3, dgx, G3, Wi->ptr<V>(), G3, V(0), dx->ptr<V>(), D);
                  r[0] = dx;
                }
                if (need[1]) r[1] = dh;
                bool wi = false, whh = false;
                for (int g3 = 0; g3 < 3; ++g3) {
                  wi = wi || need[nin + size_t(g3)];
                  whh = whh || need[nin + 3 + size_t(g3)];
                }
                if (wi) {
                  std::vector<V> dw(size_t(D * G3));
                  gemm<V>(true, false, D, G3, T * B, X->ptr<V>(), D, dgx, G3, V(0), dw.data(), G3);
                  for (int g3 = 0; g3 < 3; ++g3)
                    if (need[nin + size_t(g3)]) r[nin + size_t(g3)] = unpack<V>(dw.data(), D, H, g3, ct, device);
                }
                if (whh) {
                  std::vector<V> dw(size_t(H * G3));
                  gemm<V>(true, false, H, G3, T * B, php, H, dgh, G3, V(0), dw.data(), G3);
                  for (int g3 = 0; g3 < 3; ++g3)
                    if (need[nin + 3 + size_t(g3)])
                      r[nin + 3 + size_t(g3)] = unpack<V>(dw.data(), H, H, g3, ct, device);
                }
                if (has_b) {
                  for (int side = 0; side < 2; ++side) {
                    const V* src = side == 0 ? dgx : dgh;
                    bool any = false;
                    for (int g3 = 0; g3 < 3; ++g3) any = any || need[nin + 6 + size_t(3 * side + g3)];
                    if (!any) continue;
                    std::vector<V> db(size_t(G3), V(0));
                    for (int64_t i = 0; i < T * B; ++i)
                      for (int64_t j = 0; j < G3; ++j) db[size_t(j)] += src[i * G3 + j];
                    for (int g3 = 0; g3 < 3; ++g3)
                      if (need[nin + 6 + size_t(3 * side + g3)])
                        r[nin + 6 + size_t(3 * side + g3)] = unpack<V>(db.data(), 0, H, g3, ct, device);
                  }
                }
              });
              return r;
            });
  return res;
}

}  // namespace nn
}  // namespace tavlo
