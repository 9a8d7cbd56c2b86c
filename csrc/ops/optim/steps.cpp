#include <cmath>
#include "core/dispatch.h"
#include "core/parallel.h"
#include "ops/optim/inplace.h"
#include "ops/optim/optim_ops.h"

namespace tavlo {
namespace optim {

namespace {

// Element conversions between the parameter's type P and the state's type S.
template <class S, class P> inline S ld(P v) {
  if constexpr (std::is_same_v<P, bfloat16>) return S(float(v));
  else return S(v);
}
template <class P, class S> inline P st(S v) {
  if constexpr (std::is_same_v<P, bfloat16>) return P(float(v));
  else return P(v);
}

// Checks the operands of a step and runs kernel(param*, grad*, states*, begin, end) over chunks
// of [0, n), P being the parameter's element type and S the state's.
template <class K>
void run_step(const char* op, const Tensor& p, const Tensor& g, std::vector<Tensor> states, K kernel) {
  check_defined(p, op);
  check_defined(g, op);
  check_device_available(p->device);
  if (!is_floating(p->dtype))
    throw TypeError(std::string(op) + ": the parameter must be a floating-point tensor, got " + dtype_name(p->dtype));
  const DType sdt = p->dtype == DType::BFloat16 ? DType::Float32 : p->dtype;
  if (!p->is_contiguous() || p->conj) throw ValueError(std::string(op) + ": the parameter must be contiguous");
  if (g->shape != p->shape)
    throw ValueError(std::string(op) + ": gradient of shape " + shape_str(g->shape) + " for a parameter of shape " +
                     shape_str(p->shape));
  if (g->device != p->device)
    throw std::runtime_error(std::string(op) + ": parameter and gradient are on different devices");
  for (auto& s : states) {
    check_defined(s, op);
    if (s->shape != p->shape)
      throw ValueError(std::string(op) + ": state of shape " + shape_str(s->shape) + " for a parameter of shape " +
                       shape_str(p->shape));
    if (s->dtype != sdt)
      throw TypeError(std::string(op) + ": state of dtype " + dtype_name(s->dtype) + " for a parameter of dtype " +
                      dtype_name(p->dtype) + " (expected " + dtype_name(sdt) + ")");
    if (!s->is_contiguous() || s->device != p->device)
      throw ValueError(std::string(op) + ": state tensors must be contiguous and on the parameter's device");
  }
  Tensor G = contiguous(cast(g, sdt));
  const int64_t n = p->numel();
  dispatch_types<kFloats | kBF16>(p->dtype, op, [&](auto ptag) {
    using P = decltype(ptag);
    dispatch_types<kFloats>(sdt, op, [&](auto stag) {
      using S = decltype(stag);
      std::vector<S*> sp;
      for (auto& s : states) sp.push_back(s->ptr<S>());
      sp.resize(3, nullptr);
      P* pp = p->ptr<P>();
      const S* pg = G->ptr<S>();
      parallel_for(n, kParallelGrain, [&](int64_t b, int64_t e) { kernel(pp, pg, sp[0], sp[1], sp[2], b, e); });
    });
  });
  note_inplace_write(p);
  for (auto& s : states) note_inplace_write(s);
}

void check_step_number(const char* op, int64_t step) {
  if (step < 1) throw ValueError(std::string(op) + ": the step number must be at least 1, got " + std::to_string(step));
}

}  // namespace

void adam_step(const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, double wd, bool decoupled,
               int64_t step, const Tensor& m, const Tensor& v, const Tensor& vmax, bool amsgrad) {
  const char* op = decoupled ? "AdamWstep" : "Adamstep";
  check_step_number(op, step);
  const double bc1 = 1 - std::pow(b1, double(step)), bc2s = std::sqrt(1 - std::pow(b2, double(step)));
  const double step_size = lr / bc1, decay = decoupled ? 1 - lr * wd : 1.0;
  std::vector<Tensor> states{m, v};
  if (amsgrad) states.push_back(vmax);
  run_step(op, p, g, states,
           [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict m, auto* __restrict v,
               auto* __restrict vmax_, int64_t b, int64_t e) {
             using S = std::decay_t<decltype(pg[0])>;
             using P = std::decay_t<decltype(pp[0])>;
             const S c1 = S(1 - b1), cb2 = S(b2), c2 = S(1 - b2), ss = S(step_size), ib = S(1 / bc2s), ep = S(eps);
             const S dec = S(decay), w = S(wd);
#pragma omp simd
             for (int64_t i = b; i < e; ++i) {
               S x = ld<S>(pp[i]), gi = pg[i];
               if (decoupled) x *= dec;
               else gi += w * x;
               const S mi = m[i] + (gi - m[i]) * c1;
               const S vi = v[i] * cb2 + gi * gi * c2;
               m[i] = mi;
               v[i] = vi;
               S vv = vi;
               if (amsgrad) {
                 vv = vmax_[i] < vi ? vi : vmax_[i];
                 vmax_[i] = vv;
               }
               pp[i] = st<P>(x - ss * mi / (std::sqrt(vv) * ib + ep));
             }
           });
}

void adamax_step(const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, int64_t step,
                 const Tensor& m, const Tensor& u) {
  check_step_number("AdamMaxStep", step);
  const double clr = lr / (1 - std::pow(b1, double(step)));
  run_step("AdamMaxStep", p, g, {m, u},
           [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict ms, auto* __restrict us, auto*,
               int64_t b, int64_t e) {
             using S = std::decay_t<decltype(pg[0])>;
             using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
             for (int64_t i = b; i < e; ++i) {
               const S gi = pg[i];
               ms[i] += (gi - ms[i]) * S(1 - b1);
               us[i] = std::max(us[i] * S(b2), std::abs(gi) + S(eps));
               pp[i] = st<P>(ld<S>(pp[i]) - S(clr) * ms[i] / us[i]);
             }
           });
}

void sgd_step(const Tensor& p, const Tensor& g, double lr, const Tensor& buf, double momentum, bool nesterov) {
  if (momentum == 0) {
    // no velocity: p <- p - lr g, and the buffer is left as it is (checked, never read or written), so
    // the step streams two arrays instead of three, and an infinite gradient of one step does not make
    // every later step NaN through 0 * inf
    run_step("SGDstep", p, g, {buf},
             [=](auto* __restrict pp, const auto* __restrict pg, auto*, auto*, auto*, int64_t b, int64_t e) {
               using S = std::decay_t<decltype(pg[0])>;
               using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
               for (int64_t i = b; i < e; ++i) pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * pg[i]);
             });
    return;
  }
  run_step(
      "SGDstep", p, g, {buf},
      [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict bs, auto*, auto*, int64_t b, int64_t e) {
        using S = std::decay_t<decltype(pg[0])>;
        using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
        for (int64_t i = b; i < e; ++i) {
          const S gi = pg[i];
          const S bi = bs[i] * S(momentum) + gi;
          bs[i] = bi;
          pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * (nesterov ? gi + S(momentum) * bi : bi));
        }
      });
}

void adagrad_step(const Tensor& p, const Tensor& g, double lr, double eps, const Tensor& sum) {
  run_step(
      "AdamGradStep", p, g, {sum},
      [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict ss, auto*, auto*, int64_t b, int64_t e) {
        using S = std::decay_t<decltype(pg[0])>;
        using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
        for (int64_t i = b; i < e; ++i) {
          const S gi = pg[i];
          ss[i] += gi * gi;
          pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * gi / (std::sqrt(ss[i]) + S(eps)));
        }
      });
}

void rmsprop_step(const Tensor& p, const Tensor& g, double lr, double alpha, double eps, const Tensor& sq) {
  run_step(
      "RmsPropStep", p, g, {sq},
      [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict qs, auto*, auto*, int64_t b, int64_t e) {
        using S = std::decay_t<decltype(pg[0])>;
        using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
        for (int64_t i = b; i < e; ++i) {
          const S gi = pg[i];
          qs[i] = qs[i] * S(alpha) + gi * gi * S(1 - alpha);
          pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * gi / (std::sqrt(qs[i]) + S(eps)));
        }
      });
}

void adadelta_step(const Tensor& p, const Tensor& g, double lr, double rho, double eps, const Tensor& sq,
                   const Tensor& acc) {
  run_step("AdamDeltaStep", p, g, {sq, acc},
           [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict qs, auto* __restrict as, auto*,
               int64_t b, int64_t e) {
             using S = std::decay_t<decltype(pg[0])>;
             using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
             for (int64_t i = b; i < e; ++i) {
               const S gi = pg[i];
               qs[i] = qs[i] * S(rho) + gi * gi * S(1 - rho);
               const S delta = std::sqrt(as[i] + S(eps)) / std::sqrt(qs[i] + S(eps)) * gi;
               as[i] = as[i] * S(rho) + delta * delta * S(1 - rho);
               pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * delta);
             }
           });
}

}  // namespace optim
}  // namespace tavlo
