// Unary elementwise math with gradients, boolean predicates, rounding and truth tests.
// Gradients follow the conjugate-Wirtinger convention: for holomorphic y = f(x), grad_x = g * conj(f'(x)).
#include <cmath>
#include <unordered_map>
#include "core/dispatch.h"
#include "ops/elementwise/convert.h"
#include "ops/elementwise/fn_node.h"
#include "ops/elementwise/math_ops.h"
#include "ops/ops.h"
#include "ops/simd/vecmath.h"

namespace tavlo {

namespace {

// Forward into a fresh tensor and the recorded backward, both elementwise on the shared loop.
// Y is the element type of the result (real for |complex|); the backward formula gets (g, x, y).
// Real float32/float64 functions with a vector kernel, and complex exp/sin/cos, run on the vector
// math library (over a contiguous copy when x is strided); returns false for the others.
constexpr int kNoVec = -1;

// For a real T, any vf but kNoVec goes to the vector library, which writes out->numel()
// consecutive elements of type T. So `out` must be dense and have x's element type; complex abs,
// whose result is real, passes no vf.
template <class T>
bool vec_forward(int vf, const Tensor& x, const Tensor& out) {
  if (vf == kNoVec) return false;
  if constexpr (std::is_floating_point_v<T>) {
    Tensor xc = contiguous(x);
    simd::unary(simd::VecFn(vf), xc->ptr<T>(), out->ptr<T>(), out->numel());
    return true;
  } else if constexpr (is_complex_v<T>) {
    simd::CFn cf;
    // Other codes, such as kTan, return false for complex types, and the caller falls back to its
    // scalar lambda.
    if (vf == simd::kExp) cf = simd::CFn::Exp;
    else if (vf == simd::kSin) cf = simd::CFn::Sin;
    else if (vf == simd::kCos) cf = simd::CFn::Cos;
    else return false;
    Tensor xc = contiguous(x);
    simd::complex_unary(cf, xc->ptr<T>(), out->ptr<T>(), out->numel());
    return true;
  }
  return false;
}

// The return type of fwd fixes the result's element type Y. `orig` is the caller's tensor and `x`
// the same values in the compute type T; the node is attached to `orig`, so the graph leads back
// to what the caller passed and not to a temporary cast.
template <class T, class F, class B>
Tensor run_unary(const char* name, const Tensor& orig, const Tensor& x, F fwd, B bwd, int vf = kNoVec) {
  using Y = decltype(fwd(T{}));
  Tensor out = empty(x->shape, dtype_of<Y>::value, x->device);
  if (!vec_forward<T>(vf, x, out)) unary_kernel<Y, T>(out, x, fwd);
  // Only the returned tensor is rounded to bfloat16. The backward formula below reads the float32
  // `out`, so that rounding does not enter the gradient.
  Tensor res = orig->dtype == DType::BFloat16 ? cast(out, DType::BFloat16) : out;
  // Integer input still gives a floating result, but no node is recorded for it.
  if (is_float_or_complex(orig->dtype)) {
    // Both tensors are kept for every function, even where bwd ignores one of them, so each
    // recorded call holds on to its input and its output in the compute type.
    Tensor xs = alias(x), ys = alias(out);
    record_fn(name, {orig}, {res}, {xs, ys}, [xs, ys, bwd](std::vector<Tensor>& grads) -> std::vector<Tensor> {
      // The incoming gradient may have another type, such as bfloat16, while the kernel below
      // reads its elements as Y.
      Tensor g = cast(grads[0], dtype_of<Y>::value);
      Tensor gi = empty(xs->shape, dtype_of<T>::value, xs->device);
      ternary_kernel<T, Y, T, Y>(gi, g, xs, ys, bwd);
      return {gi};
    });
  }
  return res;
}

// Each case pairs a forward lambda with a backward lambda taking (g, x, y). cj does nothing for
// real types, so one formula serves both real and complex tensors. Where the derivative is simple
// in terms of y, the stored result is used and the function is not evaluated again.
template <class T>
Tensor unary_float(UOp op, const Tensor& orig, const Tensor& x) {
  using R = real_t<T>;
  const char* nm = uop_name(op);
  const T one(1);
  switch (op) {
    case UOp::Sin:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::sin(v)); }, [](T g, T v, T) { return T(g * cj(T(std::cos(v)))); },
          simd::kSin);
    case UOp::Cos:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::cos(v)); }, [](T g, T v, T) { return T(-g * cj(T(std::sin(v)))); },
          simd::kCos);
    case UOp::Tan:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::tan(v)); }, [one](T g, T, T y) { return T(g * cj(T(one + y * y))); },
          simd::kTan);
    case UOp::Asin:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::asin(v)); },
          [one](T g, T v, T) { return T(g * cj(T(one / std::sqrt(T(one - v * v))))); }, simd::kAsin);
    case UOp::Acos:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::acos(v)); },
          [one](T g, T v, T) { return T(-g * cj(T(one / std::sqrt(T(one - v * v))))); }, simd::kAcos);
    case UOp::Atan:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::atan(v)); },
          [one](T g, T v, T) { return T(g * cj(T(one / (one + v * v)))); }, simd::kAtan);
    case UOp::Sinh:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::sinh(v)); }, [](T g, T v, T) { return T(g * cj(T(std::cosh(v)))); },
          simd::kSinh);
    case UOp::Cosh:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::cosh(v)); }, [](T g, T v, T) { return T(g * cj(T(std::sinh(v)))); },
          simd::kCosh);
    // 1 - y*y needs no second tanh: y = 0.6 gives a factor of 0.64.
    case UOp::Tanh:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::tanh(v)); }, [one](T g, T, T y) { return T(g * cj(T(one - y * y))); },
          simd::kTanh);
    case UOp::Exp:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::exp(v)); }, [](T g, T, T y) { return T(g * cj(y)); }, simd::kExp);
    case UOp::Log:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::log(v)); }, [](T g, T v, T) { return T(g / cj(v)); }, simd::kLog);
    // The derivative is 1 / (2y): x = 9 gives y = 3 and a factor of 1/6. At x = 0 this divides by
    // zero, so a real positive g becomes infinity.
    case UOp::Sqrt:
      return run_unary<T>(
          nm, orig, x, [](T v) { return T(std::sqrt(v)); }, [](T g, T, T y) { return T(g / (T(2) * cj(y))); },
          simd::kSqrt);
    case UOp::Square:
      return run_unary<T>(nm, orig, x, [](T v) { return T(v * v); }, [](T g, T v, T) { return T(g * T(2) * cj(v)); });
    // The derivative -1/x^2 equals -y*y: x = 2 gives y = 0.5 and a factor of -0.25.
    case UOp::Reciprocal:
      return run_unary<T>(
          nm, orig, x, [one](T v) { return T(one / v); }, [](T g, T, T y) { return T(-g * cj(T(y * y))); });
    case UOp::Sigmoid:
      return run_unary<T>(
          nm, orig, x, [one](T v) { return T(one / (one + std::exp(-v))); },
          [one](T g, T, T y) { return T(g * cj(T(y * (one - y)))); }, simd::kSigmoid);
    case UOp::Abs:
      // The complex case is separate because its result, and so the incoming gradient, is real.
      // The gradient is g times the unit direction of v: 3+4i with g = 1 gives 0.6+0.8i. At zero
      // it is set to 0, where the division would be 0/0.
      if constexpr (is_complex_v<T>) {
        return run_unary<T>(
            nm, orig, x, [](T v) { return R(std::abs(v)); },
            [](R g, T v, R a) { return a == R(0) ? T(0) : T(T(g) * v / T(a)); });
      } else {
        // The gradient is 0 at v = 0, and also for NaN, which fails both comparisons.
        return run_unary<T>(
            nm, orig, x, [](T v) { return T(std::abs(v)); },
            [](T g, T v, T) { return T(v > T(0) ? g : (v < T(0) ? -g : T(0))); });
      }
    case UOp::Log1p:
      return run_unary<T>(
          nm, orig, x,
          [one](T v) {
            // std::log1p has no complex overload, so that case forms 1 + v directly. The real case
            // must not: in float, 1 + 1e-10 rounds to 1 and its log would be 0.
            if constexpr (is_complex_v<T>) return T(std::log(one + v));
            else return T(std::log1p(v));
          },
          [one](T g, T v, T) { return T(g / cj(T(one + v))); }, simd::kLog1p);
    case UOp::Expm1:
      return run_unary<T>(
          nm, orig, x,
          [one](T v) {
            // As with log1p, the real case uses the library function because exp(v) - 1 loses the
            // small digits near v = 0.
            if constexpr (is_complex_v<T>) return T(std::exp(v) - one);
            else return T(std::expm1(v));
          },
          [one](T g, T, T y) { return T(g * cj(T(y + one))); }, simd::kExpm1);
    // The derivative -0.5 * x^(-3/2) is -0.5 * y^3: x = 4 gives y = 0.5 and a factor of -0.0625.
    case UOp::Rsqrt:
      return run_unary<T>(
          nm, orig, x, [one](T v) { return T(one / std::sqrt(v)); },
          [](T g, T, T y) { return T(T(-0.5) * g * cj(T(y * y * y))); }, simd::kRsqrt);
    case UOp::Erf:
    case UOp::Gelu:
      // The test must be `if constexpr`: std::erf and std::erfc take no complex argument, so the
      // real branches would not compile for a complex T.
      if constexpr (is_complex_v<T>) {
        throw TypeError(std::string(nm) + ": complex tensors are not supported");
      } else if (op == UOp::Erf) {
        return run_unary<T>(
            nm, orig, x, [](T v) { return T(std::erf(v)); },
            [](T g, T v, T) {
              return T(g * T(1.12837916709551257390) * std::exp(-v * v));  // 2 / sqrt(pi)
            },
            simd::kErf);
      } else {
        // x Phi(x); d/dx = Phi(x) + x phi(x)
        return run_unary<T>(
            nm, orig, x, [](T v) { return T(T(0.5) * v * std::erfc(-v * T(0.70710678118654752440))); },
            [](T g, T v, T) {
              // Phi(x) is written as erfc(-x / sqrt(2)) / 2, which keeps its digits for strongly
              // negative x, where 1 + erf would cancel. At x = 0 the cdf is 0.5 and the pdf term
              // is multiplied by 0, so the gradient is g / 2.
              T cdf = T(0.5) * std::erfc(-v * T(0.70710678118654752440));
              T pdf = T(0.39894228040143267794) * std::exp(T(-0.5) * v * v);
              return T(g * (cdf + v * pdf));
            },
            simd::kGelu);
      }
    case UOp::Relu:
    case UOp::Silu:
      if constexpr (is_complex_v<T>) {
        throw TypeError(std::string(nm) + ": complex tensors are not supported");
      } else if (op == UOp::Relu) {
        // NaN takes the identity branch: it stays NaN and passes the gradient on
        return run_unary<T>(
            nm, orig, x, [](T v) { return v <= T(0) ? T(0) : v; }, [](T g, T v, T) { return v <= T(0) ? T(0) : g; });
      } else {
        return run_unary<T>(
            nm, orig, x, [](T v) { return T(v / (T(1) + std::exp(-v))); },
            [](T g, T v, T) {
              // s is the sigmoid of v, computed again from v: taking it as y / v would be 0/0 at v
              // = 0. There s = 0.5 and the gradient is g / 2.
              T s = T(1) / (T(1) + std::exp(-v));
              return T(g * s * (T(1) + v * (T(1) - s)));
            },
            simd::kSilu);
      }
  }
  // Each listed UOp returns or throws above, so this is reached only by a value outside the enum's
  // list.
  throw std::logic_error("unary op");
}

// abs, square and relu keep integer types (no gradients for those).
template <class T>
Tensor unary_int(UOp op, const Tensor& x) {
  Tensor out = empty(x->shape, x->dtype, x->device);
  switch (op) {
    case UOp::Abs:
      if constexpr (std::is_signed_v<T>) unary_kernel<T, T>(out, x, [](T v) { return T(v < 0 ? -v : v); });
      else unary_kernel<T, T>(out, x, [](T v) { return v; });
      break;
    case UOp::Square: unary_kernel<T, T>(out, x, [](T v) { return T(v * v); }); break;
    // The default is relu. That holds because unary_math sends only Abs, Square and Relu here;
    // another operation let through there needs its own case.
    default: unary_kernel<T, T>(out, x, [](T v) { return T(v > T(0) ? v : T(0)); }); break;
  }
  return out;
}

}  // namespace

// The names come from the same macro list as the enum, so position i is the name of UOp(i).
// uop_name and uop_from_name both rely on this.
const std::vector<const char*>& uop_names() {
  static const std::vector<const char*> names = {
#define TAVLO_UOP_NAME(op, name) #name,
      TAVLO_UNARY_MATH(TAVLO_UOP_NAME)
#undef TAVLO_UOP_NAME
  };
  return names;
}

const char* uop_name(UOp op) { return uop_names()[size_t(op)]; }

UOp uop_from_name(const std::string& name) {
  // Built once, on the first call, by inverting uop_names().
  static const std::unordered_map<std::string, UOp> table = [] {
    std::unordered_map<std::string, UOp> m;
    const auto& names = uop_names();
    for (size_t i = 0; i < names.size(); ++i) m[names[i]] = UOp(i);
    return m;
  }();
  auto it = table.find(name);
  if (it == table.end()) throw ValueError("unknown unary operation " + name);
  return it->second;
}

Tensor unary_math(UOp op, const Tensor& t) {
  const char* nm = uop_name(op);
  check_defined(t, nm);
  if (t->dtype == DType::Bool) throw TypeError(std::string(nm) + ": data type kbool is not supported");
  // These three keep the integer type and record no gradient. Other functions of an integer tensor
  // continue below and return float32.
  if (is_integral(t->dtype, false) && (op == UOp::Abs || op == UOp::Square || op == UOp::Relu))
    return dispatch_types<kInts>(t->dtype, nm, [&](auto tag) { return unary_int<decltype(tag)>(op, t); });
  DType kt = float_compute_type(t->dtype);
  // x can be t itself when no conversion is needed. t is passed along as well, since its type
  // decides the result type and whether a node is recorded.
  Tensor x = cast(t, kt);
  return dispatch_types<kFloatComplex>(kt, nm, [&](auto tag) { return unary_float<decltype(tag)>(op, t, x); });
}

// ---- predicates, rounding, truth tests (not recorded) ------------------------------------------

Tensor predicate(Pred p, const Tensor& t) {
  // Indexed by the enum value, so the order must match Pred.
  static const char* names[] = {"isnan", "isinf", "isposinf", "isneginf", "isfinite", "logical_not"};
  const char* nm = names[int(p)];
  check_defined(t, nm);
  DType kt = t->dtype == DType::BFloat16 ? DType::Float32 : t->dtype;
  Tensor x = cast(t, kt);
  Tensor out = empty(t->shape, DType::Bool, t->device);
  dispatch_types<kCompute>(kt, nm, [&](auto tag) {
    using T = decltype(tag);
    if (p == Pred::LogicalNot) {
      // NaN != 0 is true, so logical_not of NaN is false: NaN counts as a true value. is_nonzero,
      // all_true and any_true inherit this.
      unary_kernel<bool, T>(out, x, [](T v) { return !(v != T(0)); });
      return;
    }
    if constexpr (is_complex_v<T>) {
      using R = real_t<T>;
      switch (p) {
        case Pred::IsNan:
          unary_kernel<bool, T>(out, x, [](T v) { return std::isnan(v.real()) || std::isnan(v.imag()); });
          break;
        case Pred::IsInf:
          unary_kernel<bool, T>(out, x, [](T v) { return std::isinf(v.real()) || std::isinf(v.imag()); });
          break;
        case Pred::IsFinite:
          unary_kernel<bool, T>(out, x, [](T v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); });
          break;
        // IsPosInf and IsNegInf end up here, since a complex infinity has no sign to test.
        default: (void)sizeof(R); throw TypeError(std::string(nm) + ": complex tensors are not supported");
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      switch (p) {
        case Pred::IsNan: unary_kernel<bool, T>(out, x, [](T v) { return bool(std::isnan(v)); }); break;
        case Pred::IsInf: unary_kernel<bool, T>(out, x, [](T v) { return bool(std::isinf(v)); }); break;
        case Pred::IsPosInf: unary_kernel<bool, T>(out, x, [](T v) { return bool(std::isinf(v) && v > 0); }); break;
        case Pred::IsNegInf: unary_kernel<bool, T>(out, x, [](T v) { return bool(std::isinf(v) && v < 0); }); break;
        // LogicalNot was handled above, so only IsFinite is left for the default.
        default: unary_kernel<bool, T>(out, x, [](T v) { return bool(std::isfinite(v)); }); break;
      }
    } else {
      // Integers and bool hold neither NaN nor infinity, so the answer is the same for every
      // element: true for IsFinite, false for the others.
      fill_(out, Scalar::from_bool(p == Pred::IsFinite));
    }
  });
  return out;
}

Tensor rounding(Round r, const Tensor& t) {
  // Indexed by the enum value, so the order must match Round.
  static const char* names[] = {"sign", "round", "ceil", "floor"};
  const char* nm = names[int(r)];
  check_defined(t, nm);
  if (is_complex(t->dtype)) throw TypeError(std::string(nm) + ": complex tensors are not supported");
  DType kt = t->dtype == DType::BFloat16 ? DType::Float32 : t->dtype;
  Tensor x = cast(t, kt);
  Tensor out = empty(t->shape, kt, t->device);
  dispatch_types<kRealNumeric | kBool>(kt, nm, [&](auto tag) {
    using T = decltype(tag);
    if (r == Round::Sign) {
      // Sign is the difference of two comparisons: -3 gives 0 - 1 = -1, 0 gives 0 and 5 gives 1.
      // Bool is its own sign.
      if constexpr (std::is_same_v<T, bool>) unary_kernel<T, T>(out, x, [](T v) { return v; });
      else if constexpr (std::is_floating_point_v<T>)
        unary_kernel<T, T>(out, x, [](T v) { return v != v ? v : T((T(0) < v) - (v < T(0))); });  // NaN stays NaN
      else unary_kernel<T, T>(out, x, [](T v) { return T((T(0) < v) - (v < T(0))); });
    } else if constexpr (std::is_floating_point_v<T>) {
      if (r == Round::Round) unary_kernel<T, T>(out, x, [](T v) { return T(std::nearbyint(v)); });  // halves to even
      else if (r == Round::Ceil) unary_kernel<T, T>(out, x, [](T v) { return T(std::ceil(v)); });
      else unary_kernel<T, T>(out, x, [](T v) { return T(std::floor(v)); });
    } else {
      // Integers and bool are already whole, so round, ceil and floor copy them.
      unary_kernel<T, T>(out, x, [](T v) { return v; });
    }
  });
  Tensor res = kt == t->dtype ? out : cast(out, t->dtype);
  if (is_floating(t->dtype)) {
    // piecewise constant: a zero gradient, so that a backward through these alone runs
    Shape shape = t->shape;
    // The backward needs only shape, type and device, so these are captured and not t, and the
    // closure does not keep the input's data alive.
    DType dt = t->dtype;
    int64_t dev = t->device;
    record_fn(nm, {t}, {res},
              [shape, dt, dev](std::vector<Tensor>&) -> std::vector<Tensor> { return {zeros(shape, dt, dev)}; });
  }
  return res;
}

// Accepts exactly one element, whatever the number of dimensions; an empty tensor raises and does
// not count as false.
bool is_nonzero(const Tensor& t) {
  check_defined(t, "is_nonzero");
  if (t->numel() == 0) throw std::runtime_error("Boolean value of Tensor with no values is ambiguous");
  if (t->numel() > 1) throw std::runtime_error("Boolean value of Tensor with more than one value is ambiguous");
  Tensor m = predicate(Pred::LogicalNot, t);
  return !m->ptr<bool>()[0];
}

// m holds true where an element is zero, so the first true entry settles the answer. An empty
// tensor gives true.
bool all_true(const Tensor& t) {
  check_defined(t, "all");
  Tensor m = predicate(Pred::LogicalNot, t);
  const bool* p = m->ptr<bool>();
  for (int64_t i = 0, n = m->numel(); i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The mirror of all_true: the first false entry in m is a nonzero element. An empty tensor gives
// false.
bool any_true(const Tensor& t) {
  check_defined(t, "any");
  Tensor m = predicate(Pred::LogicalNot, t);
  const bool* p = m->ptr<bool>();
  for (int64_t i = 0, n = m->numel(); i < n; ++i)
    if (!p[i]) return true;
  return false;
}

}  // namespace tavlo
