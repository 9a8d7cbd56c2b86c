/*
 * Applies optimizer updates in place, with each rule written once as an elementwise kernel inside
 * a *_pass function. A pass hands its kernel to run_step, which checks the operands, runs the
 * kernel in parallel chunks, or does both, depending on the StepPass it is given. The
 * single-tensor functions ask for both at once. The group functions first compare list lengths,
 * then go through checked_then_run, which checks every position before it updates the first.
 * Running without a check relies on an earlier Check call with the same operands, because the
 * kernels index raw pointers.
 */
#include <cmath>
#include "core/dispatch.h"
#include "core/parallel.h"
#include "ops/optim/inplace.h"
#include "ops/optim/optim_ops.h"

namespace tavlo {
namespace optim {

namespace {

// What a call of a step does: check its operands only (writing nothing), update only (operands
// checked by an earlier call), or both.
enum class StepPass { Check, Run, Both };

// Element conversions between the parameter's type P and the state's type S.
template <class S, class P> inline S ld(P v) {
  // bfloat16 is converted by way of float, so the arithmetic runs in S and only the load and the
  // store touch the narrow type.
  if constexpr (std::is_same_v<P, bfloat16>) return S(float(v));
  else return S(v);
}
// Counterpart of ld: the result is narrowed to P once, after the whole update of an element has
// been computed in S.
template <class P, class S> inline P st(S v) {
  if constexpr (std::is_same_v<P, bfloat16>) return P(float(v));
  else return P(v);
}

// Refuses operands of a step that the kernel could not take; writes nothing.
void check_step(const char* op, const Tensor& p, const Tensor& g, const std::vector<Tensor>& states) {
  // These two come first because everything below dereferences p and g.
  check_defined(p, op);
  check_defined(g, op);
  check_device_available(p->device);
  if (!is_floating(p->dtype))
    throw TypeError(std::string(op) + ": the parameter must be a floating-point tensor, got " + dtype_name(p->dtype));
  // bfloat16 parameters keep float32 state; run_checked_step derives the same type again to choose
  // its pointer type, so the two lines must agree.
  const DType sdt = p->dtype == DType::BFloat16 ? DType::Float32 : p->dtype;
  // The kernels address elements as a flat array pp[i], which a strided or lazily conjugated
  // parameter would not match. The gradient is not held to this, since run_checked_step casts it
  // and makes it contiguous.
  if (!p->is_contiguous() || p->conj) throw ValueError(std::string(op) + ": the parameter must be contiguous");
  if (g->shape != p->shape)
    throw ValueError(std::string(op) + ": gradient of shape " + shape_str(g->shape) + " for a parameter of shape " +
                     shape_str(p->shape));
  if (g->device != p->device)
    throw std::runtime_error(std::string(op) + ": parameter and gradient are on different devices");
  // States are written through raw S pointers, so their shape, dtype, layout and device must match
  // exactly; nothing is converted for them.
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
}

// Runs kernel(param*, grad*, states*, begin, end) over chunks of [0, n) on operands that passed
// check_step, P being the parameter's element type and S the state's.
template <class K>
void run_checked_step(const char* op, const Tensor& p, const Tensor& g, const std::vector<Tensor>& states, K kernel) {
  // Must give the dtype that check_step demanded of the states, as their memory is read as S
  // below.
  const DType sdt = p->dtype == DType::BFloat16 ? DType::Float32 : p->dtype;
  // The gradient may come in another dtype or layout; the kernels see it as contiguous values of
  // the state's type S.
  Tensor G = contiguous(cast(g, sdt));
  const int64_t n = p->numel();
  dispatch_types<kFloats | kBF16>(p->dtype, op, [&](auto ptag) {
    using P = decltype(ptag);
    // The second dispatch turns sdt into S, so a bfloat16 parameter runs with P = bfloat16 and S =
    // float, while other parameters run with S equal to P.
    dispatch_types<kFloats>(sdt, op, [&](auto stag) {
      using S = decltype(stag);
      std::vector<S*> sp;
      for (auto& s : states) sp.push_back(s->ptr<S>());
      // Every kernel takes three state pointers; slots without a state are null and the kernel
      // must not touch them. Adam without amsgrad, for example, gets null in the third slot.
      sp.resize(3, nullptr);
      P* pp = p->ptr<P>();
      const S* pg = G->ptr<S>();
      // Each element's update depends only on index i, so chunks can run in any order and in
      // parallel.
      parallel_for(n, kParallelGrain, [&](int64_t b, int64_t e) { kernel(pp, pg, sp[0], sp[1], sp[2], b, e); });
    });
  });
  // Every tensor the kernel may write is announced here, so a new kernel that writes elsewhere
  // would need its own call.
  note_inplace_write(p);
  for (auto& s : states) note_inplace_write(s);
}

// The part of a step that `pass` asks for: the checks of its operands (check_step), the update
// (run_checked_step), or both in that order.
template <class K>
void run_step(const char* op, StepPass pass, const Tensor& p, const Tensor& g, const std::vector<Tensor>& states,
              K kernel) {
  // With Both, a failed check throws before the kernel runs, so the parameter and its states stay
  // unwritten.
  if (pass != StepPass::Run) check_step(op, p, g, states);
  if (pass != StepPass::Check) run_checked_step(op, p, g, states, kernel);
}

// Step numbers count from 1: at step 0 the bias correction 1 - b^0 would be 0 and the step size a
// division by zero. Skipped in the Run pass, where the Check pass has already tested the number.
void check_step_number(const char* op, StepPass pass, int64_t step) {
  if (pass != StepPass::Run && step < 1)
    throw ValueError(std::string(op) + ": the step number must be at least 1, got " + std::to_string(step));
}

// Refuses lists of a group step that do not belong together position by position.
void check_lengths(const char* op, size_t n, std::initializer_list<std::pair<const char*, size_t>> lists) {
  // All counts are compared before anything is thrown, so the message can list every list's length
  // and not just the first that differs.
  bool same = true;
  for (auto& l : lists) same = same && l.second == n;
  if (same) return;
  std::string text = std::string(op) +
                     ": the parameter and state lists must have the same length, got params=" + std::to_string(n);
  for (auto& l : lists) text += std::string(", ") + l.first + "=" + std::to_string(l.second);
  throw ValueError(text);
}

// step(i, pass) over [0, n): every position checked first, then every position updated in order, so
// a group whose operands are refused is left unwritten.
template <class F> void checked_then_run(size_t n, F step) {
  // The two loops must stay separate: checking and updating in one loop would leave earlier
  // positions written when a later one is refused. An empty group does nothing.
  for (size_t i = 0; i < n; ++i) step(i, StepPass::Check);
  // A tensor listed twice is updated twice, the second time from the result of the first.
  for (size_t i = 0; i < n; ++i) step(i, StepPass::Run);
}

}  // namespace

// One Adam step, with weight decay either applied to the parameter directly (decoupled) or added
// to the gradient. vmax is looked at only with amsgrad, so it may be an undefined tensor
// otherwise.
static void adam_pass(const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, double wd,
                      bool decoupled, int64_t step, const Tensor& m, const Tensor& v, const Tensor& vmax, bool amsgrad,
                      StepPass pass) {
  const char* op = decoupled ? "AdamWstep" : "Adamstep";
  check_step_number(op, pass, step);
  // Bias corrections for moments that start at zero. With b1 = 0.9 and b2 = 0.999, step 1 gives
  // bc1 = 0.1 and bc2s = sqrt(0.001), about 0.0316. A first gradient of 0.5 then yields m = 0.05
  // and v = 0.00025, which correct back to 0.5 and 0.5, so the parameter moves by about lr.
  const double bc1 = 1 - std::pow(b1, double(step)), bc2s = std::sqrt(1 - std::pow(b2, double(step)));
  // The decoupled decay is a plain factor on the parameter: lr = 0.1 and wd = 0.01 give 0.999.
  const double step_size = lr / bc1, decay = decoupled ? 1 - lr * wd : 1.0;
  // The order fixes which kernel argument each state arrives in: m, v, then vmax.
  std::vector<Tensor> states{m, v};
  if (amsgrad) states.push_back(vmax);
  // The kernel's m and v are raw pointers that hide the tensors of the same name. The __restrict
  // qualifiers require that parameter, gradient and states do not overlap in memory.
  run_step(op, pass, p, g, states,
           [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict m, auto* __restrict v,
               auto* __restrict vmax_, int64_t b, int64_t e) {
             using S = std::decay_t<decltype(pg[0])>;
             using P = std::decay_t<decltype(pp[0])>;
             // The factors are worked out in double and narrowed to S once per chunk, which keeps
             // conversions and the division by bc2s out of the loop.
             const S c1 = S(1 - b1), cb2 = S(b2), c2 = S(1 - b2), ss = S(step_size), ib = S(1 / bc2s), ep = S(eps);
             const S dec = S(decay), w = S(wd);
#pragma omp simd
             for (int64_t i = b; i < e; ++i) {
               S x = ld<S>(pp[i]), gi = pg[i];
               // Decoupled decay shrinks the parameter and leaves the moments alone; otherwise the
               // decay term joins the gradient and so enters both moments.
               if (decoupled) x *= dec;
               else gi += w * x;
               // Same as b1 * m + (1 - b1) * g, written as a move from m towards the gradient.
               const S mi = m[i] + (gi - m[i]) * c1;
               const S vi = v[i] * cb2 + gi * gi * c2;
               m[i] = mi;
               v[i] = vi;
               S vv = vi;
               if (amsgrad) {
                 // vmax keeps the largest second moment before bias correction; the correction of
                 // the current step is applied to it below through ib.
                 vv = vmax_[i] < vi ? vi : vmax_[i];
                 vmax_[i] = vv;
               }
               // eps is added after the root has been corrected, so its weight against the root
               // does not change with the step number.
               pp[i] = st<P>(x - ss * mi / (std::sqrt(vv) * ib + ep));
             }
           });
}

// Adam variant that divides by a decaying maximum of gradient magnitudes instead of a root of
// averaged squares.
static void adamax_pass(const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, int64_t step,
                        const Tensor& m, const Tensor& u, StepPass pass) {
  check_step_number("AdamMaxStep", pass, step);
  // Only the first moment is bias-corrected, and the correction is folded into the learning rate:
  // b1 = 0.9 at step 1 gives 10 * lr.
  const double clr = lr / (1 - std::pow(b1, double(step)));
  run_step("AdamMaxStep", pass, p, g, {m, u},
           [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict ms, auto* __restrict us, auto*,
               int64_t b, int64_t e) {
             using S = std::decay_t<decltype(pg[0])>;
             using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
             for (int64_t i = b; i < e; ++i) {
               const S gi = pg[i];
               ms[i] += (gi - ms[i]) * S(1 - b1);
               // The old maximum decays before it is compared: 0.5 with b2 = 0.999 becomes 0.4995
               // and wins over a gradient of 0.2. Adding a positive eps to the magnitude keeps the
               // divisor below above zero when the gradient is zero.
               us[i] = std::max(us[i] * S(b2), std::abs(gi) + S(eps));
               pp[i] = st<P>(ld<S>(pp[i]) - S(clr) * ms[i] / us[i]);
             }
           });
}

// SGD with an optional velocity buffer. buf goes through check_step on both paths, so it must be a
// valid state even when momentum is 0.
static void sgd_pass(const Tensor& p, const Tensor& g, double lr, const Tensor& buf, double momentum, bool nesterov,
                     StepPass pass) {
  if (momentum == 0) {
    // no velocity: p <- p - lr g, and the buffer is left as it is (checked, never read or written), so
    // the step streams two arrays instead of three, and an infinite gradient of one step does not make
    // every later step NaN through 0 * inf
    run_step("SGDstep", pass, p, g, {buf},
             [=](auto* __restrict pp, const auto* __restrict pg, auto*, auto*, auto*, int64_t b, int64_t e) {
               using S = std::decay_t<decltype(pg[0])>;
               using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
               for (int64_t i = b; i < e; ++i) pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * pg[i]);
             });
    return;
  }
  run_step(
      "SGDstep", pass, p, g, {buf},
      [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict bs, auto*, auto*, int64_t b, int64_t e) {
        using S = std::decay_t<decltype(pg[0])>;
        using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
        for (int64_t i = b; i < e; ++i) {
          const S gi = pg[i];
          // The learning rate stays out of the buffer, so a changed lr scales the whole velocity
          // from the next step on. With momentum 0.9, buffer 1 and gradient 0.5 the velocity
          // becomes 1.4.
          const S bi = bs[i] * S(momentum) + gi;
          bs[i] = bi;
          // Plain momentum steps by the new velocity, 1.4 in that example; nesterov steps by 0.5 +
          // 0.9 * 1.4 = 1.76.
          pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * (nesterov ? gi + S(momentum) * bi : bi));
        }
      });
}

// Divides by the root of all squared gradients so far. Gradients 3 then 4 on a zero state give
// sums 9 and 25, so the second step is about lr * 4 / 5.
static void adagrad_pass(const Tensor& p, const Tensor& g, double lr, double eps, const Tensor& sum, StepPass pass) {
  run_step(
      "AdamGradStep", pass, p, g, {sum},
      [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict ss, auto*, auto*, int64_t b, int64_t e) {
        using S = std::decay_t<decltype(pg[0])>;
        using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
        for (int64_t i = b; i < e; ++i) {
          const S gi = pg[i];
          // The sum takes in the current gradient before it is used as divisor, and since it does
          // not decay, steps shrink over time.
          ss[i] += gi * gi;
          pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * gi / (std::sqrt(ss[i]) + S(eps)));
        }
      });
}

// Like adagrad_pass but with a decaying average, so old gradients fade out. There is no bias
// correction, which is why no step number is needed.
static void rmsprop_pass(const Tensor& p, const Tensor& g, double lr, double alpha, double eps, const Tensor& sq,
                         StepPass pass) {
  run_step(
      "RmsPropStep", pass, p, g, {sq},
      [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict qs, auto*, auto*, int64_t b, int64_t e) {
        using S = std::decay_t<decltype(pg[0])>;
        using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
        for (int64_t i = b; i < e; ++i) {
          const S gi = pg[i];
          // With alpha = 0.9, a state of 1 and a gradient of 2 give 0.9 + 0.4 = 1.3.
          qs[i] = qs[i] * S(alpha) + gi * gi * S(1 - alpha);
          pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * gi / (std::sqrt(qs[i]) + S(eps)));
        }
      });
}

// Scales the gradient by the ratio of two running root mean squares, that of past updates (acc)
// over that of gradients (sq).
static void adadelta_pass(const Tensor& p, const Tensor& g, double lr, double rho, double eps, const Tensor& sq,
                          const Tensor& acc, StepPass pass) {
  run_step("AdamDeltaStep", pass, p, g, {sq, acc},
           [=](auto* __restrict pp, const auto* __restrict pg, auto* __restrict qs, auto* __restrict as, auto*,
               int64_t b, int64_t e) {
             using S = std::decay_t<decltype(pg[0])>;
             using P = std::decay_t<decltype(pp[0])>;
#pragma omp simd
             for (int64_t i = b; i < e; ++i) {
               const S gi = pg[i];
               qs[i] = qs[i] * S(rho) + gi * gi * S(1 - rho);
               // Reads the update average from before this step, since as[i] is refreshed only on
               // the next line. eps sits inside both roots: with as[i] at 0 and no eps the
               // numerator, and so every later delta, would stay 0.
               const S delta = std::sqrt(as[i] + S(eps)) / std::sqrt(qs[i] + S(eps)) * gi;
               // Stores the delta without lr, so the average does not depend on the learning rate.
               as[i] = as[i] * S(rho) + delta * delta * S(1 - rho);
               pp[i] = st<P>(ld<S>(pp[i]) - S(lr) * delta);
             }
           });
}

void adam_step(const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, double wd, bool decoupled,
               int64_t step, const Tensor& m, const Tensor& v, const Tensor& vmax, bool amsgrad) {
  adam_pass(p, g, lr, b1, b2, eps, wd, decoupled, step, m, v, vmax, amsgrad, StepPass::Both);
}

void adamax_step(const Tensor& p, const Tensor& g, double lr, double b1, double b2, double eps, int64_t step,
                 const Tensor& m, const Tensor& u) {
  adamax_pass(p, g, lr, b1, b2, eps, step, m, u, StepPass::Both);
}

void sgd_step(const Tensor& p, const Tensor& g, double lr, const Tensor& buf, double momentum, bool nesterov) {
  sgd_pass(p, g, lr, buf, momentum, nesterov, StepPass::Both);
}

void adagrad_step(const Tensor& p, const Tensor& g, double lr, double eps, const Tensor& sum) {
  adagrad_pass(p, g, lr, eps, sum, StepPass::Both);
}

void rmsprop_step(const Tensor& p, const Tensor& g, double lr, double alpha, double eps, const Tensor& sq) {
  rmsprop_pass(p, g, lr, alpha, eps, sq, StepPass::Both);
}

void adadelta_step(const Tensor& p, const Tensor& g, double lr, double rho, double eps, const Tensor& sq,
                   const Tensor& acc) {
  adadelta_pass(p, g, lr, rho, eps, sq, acc, StepPass::Both);
}

// Compares lengths itself instead of calling check_lengths, because vmaxes follows another rule:
// one entry per parameter with amsgrad, and an empty list without it.
void adam_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double b1, double b2,
                double eps, double wd, bool decoupled, const std::vector<int64_t>& steps, const std::vector<Tensor>& ms,
                const std::vector<Tensor>& vs, const std::vector<Tensor>& vmaxes, bool amsgrad) {
  const size_t n = ps.size();
  if (gs.size() != n || steps.size() != n || ms.size() != n || vs.size() != n || vmaxes.size() != (amsgrad ? n : 0))
    throw ValueError("Adamsteps: the parameter and state lists must have the same length, got params=" +
                     std::to_string(n) + ", grads=" + std::to_string(gs.size()) +
                     ", steps=" + std::to_string(steps.size()) + ", ms=" + std::to_string(ms.size()) +
                     ", vs=" + std::to_string(vs.size()) + ", max_vcaps=" + std::to_string(vmaxes.size()));
  // vmaxes is indexed only with amsgrad, as it is empty otherwise; an undefined tensor stands in
  // for the unused argument.
  checked_then_run(ps.size(), [&](size_t i, StepPass pass) {
    adam_pass(ps[i], gs[i], lr, b1, b2, eps, wd, decoupled, steps[i], ms[i], vs[i], amsgrad ? vmaxes[i] : Tensor(),
              amsgrad, pass);
  });
}

void adamax_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double b1, double b2,
                  double eps, const std::vector<int64_t>& steps, const std::vector<Tensor>& ms,
                  const std::vector<Tensor>& us) {
  // Lengths are settled before the lambda runs, because it indexes every list with the same i.
  check_lengths("AdamMaxSteps", ps.size(),
                {{"grads", gs.size()}, {"steps", steps.size()}, {"ms", ms.size()}, {"vs", us.size()}});
  checked_then_run(ps.size(), [&](size_t i, StepPass pass) {
    adamax_pass(ps[i], gs[i], lr, b1, b2, eps, steps[i], ms[i], us[i], pass);
  });
}

// bufs needs one entry per parameter even with momentum 0, since sgd_pass checks the buffer in
// both cases.
void sgd_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, const std::vector<Tensor>& bufs,
               double momentum, bool nesterov) {
  check_lengths("SGDsteps", ps.size(), {{"grads", gs.size()}, {"ms", bufs.size()}});
  checked_then_run(ps.size(),
                   [&](size_t i, StepPass pass) { sgd_pass(ps[i], gs[i], lr, bufs[i], momentum, nesterov, pass); });
}

void adagrad_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double eps,
                   const std::vector<Tensor>& sums) {
  check_lengths("AdamGradSteps", ps.size(), {{"grads", gs.size()}, {"G", sums.size()}});
  checked_then_run(ps.size(), [&](size_t i, StepPass pass) { adagrad_pass(ps[i], gs[i], lr, eps, sums[i], pass); });
}

void rmsprop_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double alpha, double eps,
                   const std::vector<Tensor>& sqs) {
  check_lengths("RmsPropSteps", ps.size(), {{"grads", gs.size()}, {"E", sqs.size()}});
  checked_then_run(ps.size(),
                   [&](size_t i, StepPass pass) { rmsprop_pass(ps[i], gs[i], lr, alpha, eps, sqs[i], pass); });
}

// Both state lists go through the same Check pass, so a bad accs entry at the last position stops
// the call before the first parameter is written.
void adadelta_steps(const std::vector<Tensor>& ps, const std::vector<Tensor>& gs, double lr, double rho, double eps,
                    const std::vector<Tensor>& sqs, const std::vector<Tensor>& accs) {
  check_lengths("AdamDeltaSteps", ps.size(), {{"grads", gs.size()}, {"E", sqs.size()}, {"A", accs.size()}});
  checked_then_run(ps.size(),
                   [&](size_t i, StepPass pass) { adadelta_pass(ps[i], gs[i], lr, rho, eps, sqs[i], accs[i], pass); });
}

}  // namespace optim
}  // namespace tavlo
