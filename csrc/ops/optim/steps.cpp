#include "ops/optim/optim_ops.h"
#include <cmath>
#include "core/dispatch.h"
#include "core/parallel.h"
#include "ops/optim/inplace.h"

namespace tavlo {
namespace optim {

namespace {

// Checks the operands of a step and runs f(param*, grad*, states*...) over [0, n) with P the
// parameter's element type and S the state's.
template <class F>
void run_step(const char* op, const Tensor& p, const Tensor& g, std::vector<Tensor> states, F f) {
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
  if (g->device != p->device) throw std::runtime_error(std::string(op) + ": parameter and gradient are on different devices");
  for (auto& s : states) {
    check_defined(s, op);
    if (s->shape != p->shape)
      throw ValueError(std::string(op) + ": state of shape " + shape_str(s->shape) + " for a parameter of shape " +
                       shape_str(p->shape));
    if (s->dtype != sdt)
      throw TypeError(std::string(op) + ": state of dtype " + dtype_name(s->dtype) + " for a parameter of dtype " +
                      dtype_name(p->dtype) + " (expected " + dtype_name(sdt) + ")");
    if (!s->is_contiguous() || s->device != p->device) throw ValueError(std::string(op) + ": state tensors must be contiguous and on the parameter's device");
  }
  Tensor G = contiguous(cast(g, sdt));
  const int64_t n = p->numel();
  dispatch_types<kFloats | kBF16>(p->dtype, op, [&](auto ptag) {
    using P = decltype(ptag);
    dispatch_types<kFloats>(sdt, op, [&](auto stag) {
      using S = decltype(stag);
      P* pp = p->ptr<P>();
      const S* pg = G->ptr<S>();
      std::vector<S*> sp;
      for (auto& s : states) sp.push_back(s->ptr<S>());
      parallel_for(n, kParallelGrain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          S x;
          if constexpr (std::is_same_v<P, bfloat16>) x = S(float(pp[i]));
          else x = S(pp[i]);
          f(x, pg[i], sp.data(), i);
          pp[i] = P(x);
        }
      });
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
  std::vector<Tensor> st{m, v};
  if (amsgrad) st.push_back(vmax);
  run_step(op, p, g, st, [=](auto& x, auto gi, auto** s, int64_t i) {
    using S = std::remove_reference_t<decltype(x)>;
    if (decoupled) x *= S(decay);
    else if (wd != 0) gi += S(wd) * x;
    S& mi = s[0][i];
    S& vi = s[1][i];
    mi += (gi - mi) * S(1 - b1);
    vi = vi * S(b2) + gi * gi * S(1 - b2);
    S vv = vi;
    if (amsgrad) {
      s[2][i] = std::max(s[2][i], vi);
      vv = s[2][i];
    }
    x -= S(step_size) * mi / (std::sqrt(vv) / S(bc2s) + S(eps));
  });
}

void adamax_step(const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, int64_t step,
                 const Tensor& m, const Tensor& u) {
  check_step_number("AdamMaxStep", step);
  const double clr = lr / (1 - std::pow(b1, double(step)));
  run_step("AdamMaxStep", p, g, {m, u}, [=](auto& x, auto gi, auto** s, int64_t i) {
    using S = std::remove_reference_t<decltype(x)>;
    S& mi = s[0][i];
    S& ui = s[1][i];
    mi += (gi - mi) * S(1 - b1);
    ui = std::max(ui * S(b2), std::abs(gi) + S(eps));
    x -= S(clr) * mi / ui;
  });
}

void sgd_step(const Tensor& p, const Tensor& g, double lr, const Tensor& buf, double momentum, bool nesterov) {
  run_step("SGDstep", p, g, {buf}, [=](auto& x, auto gi, auto** s, int64_t i) {
    using S = std::remove_reference_t<decltype(x)>;
    S& bi = s[0][i];
    bi = bi * S(momentum) + gi;
    x -= S(lr) * (nesterov ? gi + S(momentum) * bi : bi);
  });
}

void adagrad_step(const Tensor& p, const Tensor& g, double lr, double eps, const Tensor& sum) {
  run_step("AdamGradStep", p, g, {sum}, [=](auto& x, auto gi, auto** s, int64_t i) {
    using S = std::remove_reference_t<decltype(x)>;
    S& si = s[0][i];
    si += gi * gi;
    x -= S(lr) * gi / (std::sqrt(si) + S(eps));
  });
}

void rmsprop_step(const Tensor& p, const Tensor& g, double lr, double alpha, double eps, const Tensor& sq) {
  run_step("RmsPropStep", p, g, {sq}, [=](auto& x, auto gi, auto** s, int64_t i) {
    using S = std::remove_reference_t<decltype(x)>;
    S& qi = s[0][i];
    qi = qi * S(alpha) + gi * gi * S(1 - alpha);
    x -= S(lr) * gi / (std::sqrt(qi) + S(eps));
  });
}

void adadelta_step(const Tensor& p, const Tensor& g, double lr, double rho, double eps, const Tensor& sq,
                   const Tensor& acc) {
  run_step("AdamDeltaStep", p, g, {sq, acc}, [=](auto& x, auto gi, auto** s, int64_t i) {
    using S = std::remove_reference_t<decltype(x)>;
    S& qi = s[0][i];
    S& ai = s[1][i];
    qi = qi * S(rho) + gi * gi * S(1 - rho);
    S delta = std::sqrt(ai + S(eps)) / std::sqrt(qi + S(eps)) * gi;
    ai = ai * S(rho) + delta * delta * S(1 - rho);
    x -= S(lr) * delta;
  });
}

}  // namespace optim
}  // namespace tavlo
