// Binary elementwise math (maximum, minimum, atan2, powers), comparisons and logic, selection,
// clamping and the complex views, with gradients. Every binary op broadcasts in the core.
#include <cmath>
#include <limits>
#include "autograd/inplace.h"
#include "core/dispatch.h"
#include "ops/elementwise/convert.h"
#include "ops/elementwise/fn_node.h"
#include "ops/elementwise/math_ops.h"
#include "ops/ops.h"
#include "ops/simd/vecmath.h"

namespace tavlo {

namespace {

// A and B are cast to kt but keep their own shapes; only `shape` is the broadcast one, and the
// kernels stretch the operands to it.
struct Operands {
  Tensor A, B;
  DType kt;   // compute type
  Shape shape;
};

// Checks the pair, picks the compute type for result type `rt` and casts both operands to it.
Operands prepare(const char* nm, const Tensor& a, const Tensor& b, DType rt) {
  check_defined(a, nm);
  check_defined(b, nm);
  if (a->device != b->device) throw std::runtime_error(std::string(nm) + ": operands are on different devices");
  Operands o;
  o.shape = broadcast_shapes(a->shape, b->shape);
  // bfloat16 is computed in float32, so kt can differ from the result type; callers that allow
  // bfloat16 allocate their output in kt and finish with back_to.
  o.kt = rt == DType::BFloat16 ? DType::Float32 : rt;
  o.A = cast(a, o.kt);
  o.B = cast(b, o.kt);
  return o;
}

Tensor back_to(const Tensor& out, DType rt) { return out->dtype == rt ? out : cast(out, rt); }

[[noreturn]] void no_complex(const char* nm) {
  throw TypeError(std::string(nm) + ": complex tensors are not supported");
}

// Integer power with wrap-around on overflow (unsigned arithmetic: no undefined behaviour).
template <class T> T ipow(T base, T e) {
  using U = std::make_unsigned_t<T>;
  // Square and multiply over the bits of e. For 3^5, e = 5 sets r = 3 and b = 9, e = 2 only
  // squares b to 81, and e = 1 gives r = 243, which reads as -13 in int8. An exponent of 0 gives 1
  // for every base. A negative e would skip the loop and also give 1, so pow_tensor refuses
  // negative exponents before calling this.
  U r = 1, b = U(base);
  // the products are taken in uint64 so that short types are not promoted to (overflowing) int
  while (e > 0) {
    if (e & 1) r = U(uint64_t(r) * uint64_t(b));
    b = U(uint64_t(b) * uint64_t(b));
    e = T(e >> 1);
  }
  return T(r);
}

}  // namespace

// ---- comparisons and logic ------------------------------------------------------------------

Tensor compare(Cmp op, const Tensor& a, const Tensor& b) {
  // Indexed by the numeric value of Cmp, so the order here must follow the enum.
  static const char* names[] = {"equal",      "not_equal",   "greater",    "greater_equal", "less",
                                "less_equal", "logical_and", "logical_or", "logical_xor",   "bitwise_and"};
  const char* nm = names[int(op)];
  check_defined(a, nm);
  check_defined(b, nm);
  DType rt = promote(a->dtype, b->dtype);
  // The one operation here whose result keeps the promoted type instead of Bool, hence its own
  // output and early return. No back_to is needed, because for integers and booleans the compute
  // type equals rt.
  if (op == Cmp::BitAnd) {
    if (!is_integral(rt, true)) throw TypeError(std::string(nm) + ": only integer and boolean tensors are supported");
    Operands o = prepare(nm, a, b, rt);
    Tensor out = empty(o.shape, rt, a->device);
    dispatch_types<kInts | kBool>(rt, nm, [&](auto tag) {
      using T = decltype(tag);
      binary_kernel<T, T, T>(out, o.A, o.B, [](T x, T y) { return T(x & y); });
    });
    return out;
  }
  // The range test relies on the four ordering comparisons being adjacent in Cmp, from Gt to Le.
  // Equality and the logical operations remain available for complex operands.
  if (is_complex(rt) && op >= Cmp::Gt && op <= Cmp::Le) no_complex(nm);
  Operands o = prepare(nm, a, b, rt);
  Tensor out = empty(o.shape, DType::Bool, a->device);
  dispatch_types<kCompute>(o.kt, nm, [&](auto tag) {
    using T = decltype(tag);
    auto run = [&](auto f) { binary_kernel<bool, T, T>(out, o.A, o.B, f); };
    switch (op) {
      case Cmp::Eq: run([](T x, T y) { return x == y; }); break;
      case Cmp::Ne: run([](T x, T y) { return x != y; }); break;
      // The logical operations test against zero in the compute type, so a NaN counts as true.
      case Cmp::And: run([](T x, T y) { return x != T(0) && y != T(0); }); break;
      case Cmp::Or: run([](T x, T y) { return x != T(0) || y != T(0); }); break;
      case Cmp::Xor: run([](T x, T y) { return (x != T(0)) != (y != T(0)); }); break;
      default:
        // Complex types have no `<`, so the ordering branches must not be instantiated for them;
        // the check above has already thrown for such a call.
        if constexpr (!is_complex_v<T>) {
          if (op == Cmp::Gt) run([](T x, T y) { return x > y; });
          else if (op == Cmp::Ge) run([](T x, T y) { return x >= y; });
          else if (op == Cmp::Lt) run([](T x, T y) { return x < y; });
          else run([](T x, T y) { return x <= y; });
        }
    }
  });
  return out;
}

// ---- maximum / minimum / atan2 ------------------------------------------------------------------

static Tensor extremum(bool is_max, const Tensor& a, const Tensor& b) {
  const char* nm = is_max ? "maximum" : "minimum";
  check_defined(a, nm);
  check_defined(b, nm);
  DType rt = promote(a->dtype, b->dtype);
  // Refused before prepare, since complex numbers have no order to take an extremum by.
  if (is_complex(rt)) no_complex(nm);
  Operands o = prepare(nm, a, b, rt);
  Tensor out = empty(o.shape, o.kt, a->device);
  dispatch_types<kRealNumeric | kBool>(o.kt, nm, [&](auto tag) {
    using T = decltype(tag);
    binary_kernel<T, T, T>(out, o.A, o.B, [is_max](T x, T y) {
      if constexpr (std::is_floating_point_v<T>) {
        // A comparison with NaN is false, so without this test the result would depend on operand
        // order: maximum(1, NaN) would give 1 and maximum(NaN, 1) would give NaN.
        if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<T>::quiet_NaN();
      }
      return is_max ? (x < y ? y : x) : (y < x ? y : x);
    });
  });
  Tensor res = back_to(out, rt);
  // Integer and boolean results carry no gradient, so nothing is recorded for them.
  if (is_float_or_complex(rt)) {
    // The saved operands are the cast ones, in the compute type, which is why the backward first
    // casts the incoming gradient to kt.
    Tensor As = alias(o.A), Bs = alias(o.B);
    DType kt = o.kt;
    record_fn(nm, {a, b}, {res}, {As, Bs}, [As, Bs, kt, is_max](std::vector<Tensor>& grads) -> std::vector<Tensor> {
      Tensor g = cast(grads[0], kt);
      // Both gradients have the broadcast shape of the result and the compute type; this closure
      // does not reduce them to the shape or type of a and b.
      Tensor ga = empty(g->shape, kt, g->device), gb = empty(g->shape, kt, g->device);
      dispatch_types<kFloats>(kt, "maximum_backward", [&](auto tag) {
        using T = decltype(tag);
        // ties share the gradient equally; at a NaN both sides get it (the NaN is the result)
        ternary_kernel<T, T, T, T>(ga, g, As, Bs, [is_max](T gv, T x, T y) {
          return x == y ? T(gv / 2) : ((is_max ? x < y : x > y) ? T(0) : gv);
        });
        // Here x and y keep their roles and the comparison is mirrored instead. For maximum with x
        // = 2, y = 5 and gv = 1, ga gets 0 and gb gets 1; with x = y = 3 each gets 0.5.
        ternary_kernel<T, T, T, T>(gb, g, As, Bs, [is_max](T gv, T x, T y) {
          return x == y ? T(gv / 2) : ((is_max ? y < x : y > x) ? T(0) : gv);
        });
      });
      return {ga, gb};
    });
  }
  return res;
}

Tensor maximum(const Tensor& a, const Tensor& b) { return extremum(true, a, b); }
Tensor minimum(const Tensor& a, const Tensor& b) { return extremum(false, a, b); }

Tensor atan2(const Tensor& y, const Tensor& x) {
  check_defined(y, "atan2");
  check_defined(x, "atan2");
  DType pt = promote(y->dtype, x->dtype);
  if (is_complex(pt)) no_complex("atan2");
  // bfloat16 stays the result type and is widened to float32 by prepare. The kernels below are
  // floating only, so integer operands also give a floating result, and the record needs no type
  // test as it does in extremum.
  DType rt = pt == DType::BFloat16 ? pt : float_compute_type(pt);
  Operands o = prepare("atan2", y, x, rt);
  Tensor out = empty(o.shape, o.kt, y->device);
  dispatch_types<kFloats>(o.kt, "atan2", [&](auto tag) {
    using T = decltype(tag);
    binary_kernel<T, T, T>(out, o.A, o.B, [](T u, T v) { return T(std::atan2(u, v)); });
  });
  Tensor res = back_to(out, rt);
  Tensor Ys = alias(o.A), Xs = alias(o.B);
  DType kt = o.kt;
  record_fn("atan2", {y, x}, {res}, {Ys, Xs}, [Ys, Xs, kt](std::vector<Tensor>& grads) -> std::vector<Tensor> {
    Tensor g = cast(grads[0], kt);
    Tensor gy = empty(g->shape, kt, g->device), gx = empty(g->shape, kt, g->device);
    // The partial derivatives are v / (u² + v²) for the first operand and -u / (u² + v²) for the
    // second. With u = 3, v = 4 and gv = 1 they are 0.16 and -0.12.
    dispatch_types<kFloats>(kt, "atan2_backward", [&](auto tag) {
      using T = decltype(tag);
      // zero at the origin, where the angle has no derivative
      ternary_kernel<T, T, T, T>(
          gy, g, Ys, Xs, [](T gv, T u, T v) { return u == T(0) && v == T(0) ? T(0) : T(gv * v / (u * u + v * v)); });
      ternary_kernel<T, T, T, T>(
          gx, g, Ys, Xs, [](T gv, T u, T v) { return u == T(0) && v == T(0) ? T(0) : T(-gv * u / (u * u + v * v)); });
    });
    return {gy, gx};
  });
  return res;
}

// ---- powers ------------------------------------------------------------------------------------

Tensor pow_tensor(const Tensor& a, const Tensor& b) {
  check_defined(a, "pow");
  check_defined(b, "pow");
  DType rt = promote(a->dtype, b->dtype);
  // A pair of boolean tensors is raised in int64, since the integer kernels do not include Bool.
  if (rt == DType::Bool) rt = DType::Int64;
  Operands o = prepare("pow", a, b, rt);
  Tensor out = empty(o.shape, o.kt, a->device);
  if (is_integral(o.kt, false)) {
    // A single negative exponent anywhere refuses the whole call, before anything is written to
    // out. The test is skipped for uint8, which cannot be negative. The integer branch returns
    // without a record.
    if (o.kt != DType::UInt8 && any_true(compare(Cmp::Lt, o.B, scalar_tensor(Scalar::from_int(0), o.kt, b->device))))
      throw ValueError("Integers to negative integer powers are not allowed.");
    dispatch_types<kInts>(o.kt, "pow", [&](auto tag) {
      using T = decltype(tag);
      binary_kernel<T, T, T>(out, o.A, o.B, [](T x, T e) { return ipow<T>(x, e); });
    });
    return out;
  }
  dispatch_types<kFloatComplex>(o.kt, "pow", [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_floating_point_v<T>) {
      // real powers on the vector math library: one exponent for all, or two arrays of the result's shape
      if (o.A->shape == o.shape && o.B->numel() == 1) {
        // simd::pow walks raw pointers over numel() elements, so a strided or expanded base must
        // be made contiguous first. The shape test guarantees that it has as many elements as out.
        Tensor A = contiguous(o.A);
        simd::pow(A->ptr<T>(), contiguous(o.B)->ptr<T>()[0], out->ptr<T>(), out->numel());
        return;
      }
      // Equal shapes alone do not mean equal memory layout: one operand may be transposed, so both
      // are made contiguous to pair up the right elements.
      if (o.A->shape == o.shape && o.B->shape == o.shape) {
        Tensor A = contiguous(o.A), B = contiguous(o.B);
        simd::pow(A->ptr<T>(), B->ptr<T>(), out->ptr<T>(), out->numel());
        return;
      }
    }
    // Reached by complex types and by the remaining broadcasts, such as a base of shape {1} with
    // an exponent of shape {4}, where the base does not have the result's shape.
    binary_kernel<T, T, T>(out, o.A, o.B, [](T x, T e) { return T(std::pow(x, e)); });
  });
  Tensor res = back_to(out, rt);
  // Ys aliases `out`, not `res`, so for a bfloat16 result the backward reads the float32 value
  // from before rounding.
  Tensor As = alias(o.A), Bs = alias(o.B), Ys = alias(out);
  DType kt = o.kt;
  record_fn("pow", {a, b}, {res}, {As, Bs, Ys}, [As, Bs, Ys, kt](std::vector<Tensor>& grads) -> std::vector<Tensor> {
    Tensor g = cast(grads[0], kt);
    Tensor ga = empty(g->shape, kt, g->device), gb = empty(g->shape, kt, g->device);
    dispatch_types<kFloatComplex>(kt, "pow_backward", [&](auto tag) {
      using T = decltype(tag);
      // The base gets e * x^(e-1): x = 3, e = 2 and gv = 1 give 6. The exponent 0 is handled apart
      // because at x = 0 the formula would multiply 0 by an infinity and give NaN.
      ternary_kernel<T, T, T, T>(
          ga, g, As, Bs, [](T gv, T x, T e) { return e == T(0) ? T(0) : T(gv * cj(T(e * std::pow(x, T(e - T(1)))))); });
      // The exponent gets y * log(x), reusing the saved power instead of computing it again: for x
      // = 3 and y = 9 that is about 9.89.
      ternary_kernel<T, T, T, T>(gb, g, As, Ys, [](T gv, T x, T y) {
        // 0^e is flat in e for e >= 0 (a finite result); for e < 0 the formula gives the infinity
        return x == T(0) && std::isfinite(std::abs(y)) ? T(0) : T(gv * cj(T(y * std::log(x))));
      });
    });
    return {ga, gb};
  });
  return res;
}

Tensor pow_scalar(const Tensor& a, const Scalar& e) {
  check_defined(a, "pow_scalar");
  // The number takes its type from the tensor: a float exponent on an integer tensor becomes
  // float32, and an integer the tensor's type cannot hold, such as 300 for uint8, throws
  // OverflowError.
  return pow_tensor(a, scalar_tensor(e, scalar_operand_dtype(a->dtype, e), a->device));
}

Tensor rpow_scalar(const Tensor& a, const Scalar& base) {
  check_defined(a, "rpow_scalar");
  // The base takes its type from the exponent tensor, so an integer result can wrap: 2 raised to a
  // uint8 element of 8 is computed in uint8 and gives 0.
  return pow_tensor(scalar_tensor(base, scalar_operand_dtype(a->dtype, base), a->device), a);
}

Tensor square_sum(const Tensor& a, const Tensor& b) {
  check_defined(a, "square_sum");
  check_defined(b, "square_sum");
  // Composed from other operations, so this function records no backward of its own.
  return add(unary_math(UOp::Square, a), unary_math(UOp::Square, b));
}

// ---- selection and clamping ------------------------------------------------------------------

Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b) {
  check_defined(cond, "where");
  // Negating twice turns any type into Bool by truth value: 3 becomes false and then true, 0
  // becomes true and then false.
  Tensor c = cond->dtype == DType::Bool ? cond : predicate(Pred::LogicalNot, predicate(Pred::LogicalNot, cond));
  if (c->device != a->device) throw std::runtime_error("where: condition and operands are on different devices");
  DType rt = promote(a->dtype, b->dtype);
  Operands o = prepare("where", a, b, rt);
  // prepare has only broadcast a against b; the condition joins here. A condition of shape {4,1}
  // with operands of shape {3} gives {4,3}.
  Shape shape = broadcast_shapes(c->shape, o.shape);
  Tensor out = empty(shape, o.kt, a->device);
  dispatch_types<kCompute>(o.kt, "where", [&](auto tag) {
    using T = decltype(tag);
    ternary_kernel<T, bool, T, T>(out, c, o.A, o.B, [](bool m, T x, T y) { return m ? x : y; });
  });
  Tensor res = back_to(out, rt);
  if (is_float_or_complex(rt)) {
    Tensor cs = alias(c);
    // The condition is saved but not listed as an input, so gradients go to a and b alone.
    record_fn("where", {a, b}, {res}, {cs}, [cs](std::vector<Tensor>& grads) -> std::vector<Tensor> {
      Tensor g = grads[0];
      // A 0-d zero of the gradient's own type broadcasts in both calls and causes no promotion.
      // For a condition {true, false} and a gradient {1, 1}, a receives {1, 0} and b receives {0,
      // 1}.
      Tensor z = zeros({}, g->dtype, g->device);
      return {where(cs, g, z), where(cs, z, g)};
    });
  }
  return res;
}

// A finite bound that is not a whole number: it makes the clamp of an integer tensor a float one.
static bool fractional_bound(std::optional<double> v) { return v && std::floor(*v) != *v && std::isfinite(*v); }

Tensor clamp(const Tensor& t, std::optional<double> lo, std::optional<double> hi) {
  check_defined(t, "clamp");
  if (!lo && !hi) throw ValueError("clamp: at least one of min and max must be given");
  if (is_complex(t->dtype)) no_complex("clamp");
  if ((lo && std::isnan(*lo)) || (hi && std::isnan(*hi))) throw ValueError("clamp: a bound is NaN");
  DType rt = t->dtype;
  // Whole and infinite bounds keep an integer tensor in its integer type; only a fractional one
  // switches the result to float32. A boolean tensor that is still Bool after this is computed in
  // int64.
  if (is_integral(rt, true) && (fractional_bound(lo) || fractional_bound(hi))) rt = DType::Float32;
  if (rt == DType::Bool) rt = DType::Int64;
  DType kt = rt == DType::BFloat16 ? DType::Float32 : rt;
  Tensor x = cast(t, kt);
  Tensor out = empty(t->shape, kt, t->device);
  // An absent bound becomes an infinity, which fails the has_lo or has_hi test below and always
  // passes the range test of the backward.
  double L = lo ? *lo : -std::numeric_limits<double>::infinity();
  double H = hi ? *hi : std::numeric_limits<double>::infinity();
  dispatch_types<kRealNumeric>(kt, "clamp", [&](auto tag) {
    using T = decltype(tag);
    // bounds outside the type's range act as no bound (and never convert out of range)
    const double tmin = double(std::numeric_limits<T>::lowest()), tmax = double(std::numeric_limits<T>::max());
    // For int8, a lower bound of -200 is dropped because no value lies below it. A lower bound of
    // 200 is kept, with lo_v cut to 127, so every element becomes 127.
    const bool has_lo = L > tmin, has_hi = H < tmax;
    const T lo_v = has_lo ? T(std::min(L, tmax)) : T(0), hi_v = has_hi ? T(std::max(H, tmin)) : T(0);
    // the upper bound is applied last, so a lower bound above the upper one gives the upper bound
    unary_kernel<T, T>(out, x, [=](T v) {
      double d = double(v);
      if (d != d) return v;  // NaN stays NaN
      // The L > H test covers elements below both bounds. With lo = 5 and hi = 2, the value 3
      // exceeds hi and gives 2, while 1 does not and would otherwise be raised to 5.
      if (has_hi && (d > H || (has_lo && L > H))) return hi_v;
      if (has_lo && d < L) return lo_v;
      return v;
    });
  });
  Tensor res = back_to(out, rt);
  if (is_floating(rt)) {
    Tensor xs = alias(x);
    record_fn("clamp", {t}, {res}, {xs}, [xs, L, H, kt](std::vector<Tensor>& grads) -> std::vector<Tensor> {
      Tensor g = cast(grads[0], kt);
      Tensor gi = empty(g->shape, kt, g->device);
      dispatch_types<kFloats>(kt, "clamp_backward", [&](auto tag) {
        using T = decltype(tag);
        // An element equal to a bound passes its full gradient, while a NaN element fails both
        // comparisons and gets 0. With L above H no element passes, which matches a constant
        // result.
        binary_kernel<T, T, T>(gi, g, xs, [L, H](T gv, T v) { return (double(v) >= L && double(v) <= H) ? gv : T(0); });
      });
      return {gi};
    });
  }
  return res;
}

void clamp_(const Tensor& t, std::optional<double> lo, std::optional<double> hi) {
  check_defined(t, "clamp_");
  // the float result stored back would be truncated: a value clamped to 2.5 would become 2, below its
  // bound (add_ and the other in-place ops refuse a float result for an integer tensor too)
  if (is_integral(t->dtype, true) && (fractional_bound(lo) || fractional_bound(hi)))
    throw TypeError(std::string("clamp_: a bound that is not a whole number gives a result of type kfloat32, which "
                                "cannot be stored in a tensor of type ") +
                    dtype_name(t->dtype));
  if (begin_inplace(t, {}, "clamp_")) {
    // The clamp backward reads the values from before the write, hence `true` for inplace_self, as
    // for products and quotients in binary_inplace.
    commit_inplace(t, clamp(inplace_self(t, true), lo, hi), "clamp_");
    return;
  }
  Tensor r;
  {
    // This branch is the unrecorded one, so the temporary result must not build a graph of its
    // own. The guard ends before copy_ writes the values back into t.
    GradModeGuard off(false);
    r = clamp(t, lo, hi);
  }
  copy_(t, r);
}

Tensor masked_fill(const Tensor& t, const Tensor& mask, const Scalar& v) {
  check_defined(t, "masked_fill");
  // The fill goes into a clone, so t keeps its values.
  Tensor out = clone(t);
  masked_fill_(out, mask, v);
  Tensor ms = alias(mask);
  record_fn("masked_fill", {t}, {out}, {ms}, [ms](std::vector<Tensor>& grads) -> std::vector<Tensor> {
    // Masked elements of the output are v whatever t held, so their gradient is 0. The incoming
    // gradient may be shared with other holders, so it is cloned before being written to.
    Tensor gi = clone(grads[0]);
    masked_fill_(gi, ms, Scalar::from_int(0));
    return {gi};
  });
  return out;
}

void masked_fill_inplace(const Tensor& t, const Tensor& mask, const Scalar& v) {
  if (begin_inplace(t, {mask}, "masked_fill_")) {
    // The backward of masked_fill needs only the mask, so inplace_self is told that the old values
    // are not read.
    commit_inplace(t, masked_fill(inplace_self(t, false), mask, v), "masked_fill_");
    return;
  }
  masked_fill_(t, mask, v);
}

// ---- complex views ------------------------------------------------------------------------------

Tensor resolve_conj_op(const Tensor& t) {
  check_defined(t, "resolve_conj");
  // An unconjugated tensor still comes back as a new view, so the record attaches to that view and
  // not to t. The values are the same either way, which makes the backward an identity.
  Tensor out = t->conj ? resolve_conj(t) : view_of(t);
  record_fn("resolve_conj", {t}, {out}, [](std::vector<Tensor>& grads) -> std::vector<Tensor> { return {grads[0]}; });
  return out;
}

Tensor view_as_real(const Tensor& t) {
  check_defined(t, "view_as_real");
  if (!is_complex(t->dtype))
    throw TypeError(std::string("view_as_real is only supported for complex tensors, got ") + dtype_name(t->dtype));
  // The pending conjugation is only a flag, so a real view of the memory would show imaginary
  // parts with the wrong sign.
  if (t->conj)
    throw std::runtime_error("view_as_real doesn't work on unresolved conjugated tensors; call resolve_conj first");
  Shape shape = t->shape, st = t->strides;
  // Strides and offset are counted in elements, and a complex element spans two real ones. Shape
  // {3}, stride {2} and offset 1 become shape {3,2}, strides {4,1} and offset 2.
  for (auto& s : st) s *= 2;
  shape.push_back(2);
  st.push_back(1);
  Tensor out = make_view(t, shape, st, t->offset * 2);
  // make_view takes no dtype, so the view is retagged afterwards; the memory itself is not
  // converted.
  out->dtype = to_real(t->dtype);
  // The gradient is made contiguous because view_as_complex demands a last stride of 1 and even
  // strides elsewhere, which an arbitrary gradient layout need not have.
  record_fn("view_as_real", {t}, {out},
            [](std::vector<Tensor>& grads) -> std::vector<Tensor> { return {view_as_complex(contiguous(grads[0]))}; });
  return out;
}

Tensor view_as_complex(const Tensor& t) {
  check_defined(t, "view_as_complex");
  if (t->dtype != DType::Float32 && t->dtype != DType::Float64)
    throw TypeError(std::string("view_as_complex is only supported for kfloat32 and kfloat64 tensors, got ") +
                    dtype_name(t->dtype));
  if (t->dim() == 0 || t->shape.back() != 2)
    throw ValueError("view_as_complex: the last dimension must have size 2, got shape " + shape_str(t->shape));
  if (t->strides.back() != 1) throw ValueError("view_as_complex: the last dimension must have stride 1");
  Shape shape(t->shape.begin(), t->shape.end() - 1), st(t->strides.begin(), t->strides.end() - 1);
  // The inverse of the doubling in view_as_real: shape {3,2}, strides {4,1} and offset 2 give
  // shape {3}, stride {2} and offset 1. A dimension of size 1 is never stepped along, so its
  // stride may be odd and is simply set to 1.
  for (size_t i = 0; i < st.size(); ++i) {
    if (shape[i] != 1 && st[i] % 2 != 0) throw ValueError("view_as_complex: every stride but the last must be even");
    st[i] = shape[i] == 1 ? 1 : st[i] / 2;
  }
  // Complex elements start at even real positions; an odd offset would pair an imaginary part with
  // the next real one.
  if (t->offset % 2 != 0) throw ValueError("view_as_complex: the storage offset must be even");
  Tensor out = make_view(t, shape, st, t->offset / 2);
  out->dtype = to_complex(t->dtype);
  // view_as_real throws on a conjugated tensor, so a gradient that carries the flag is resolved
  // first.
  record_fn("view_as_complex", {t}, {out},
            [](std::vector<Tensor>& grads) -> std::vector<Tensor> { return {view_as_real(resolve_conj(grads[0]))}; });
  return out;
}

Tensor transpose_last2(const Tensor& t) {
  check_defined(t, "transpose");
  const int64_t nd = t->dim();
  if (nd < 2)
    throw ValueError("transpose of the last two dimensions needs a tensor of at least 2 dimensions, got " +
                     std::to_string(nd));
  Shape shape = t->shape, st = t->strides;
  // Swapping sizes and strides together transposes without moving data, so the result shares t's
  // memory. The swap is its own inverse, and the backward therefore applies the same function to
  // the gradient.
  std::swap(shape[nd - 1], shape[nd - 2]);
  std::swap(st[nd - 1], st[nd - 2]);
  Tensor out = make_view(t, shape, st, t->offset);
  record_fn("transpose", {t}, {out},
            [](std::vector<Tensor>& grads) -> std::vector<Tensor> { return {transpose_last2(grads[0])}; });
  return out;
}

Tensor adjoint(const Tensor& t) {
  check_defined(t, "adjoint");
  if (t->dim() < 2)
    throw ValueError("adjoint() is only supported on matrices or batches of matrices, got a tensor of " +
                     std::to_string(t->dim()) + " dimensions");
  // transpose_last2 records its own step, so no backward for the transposition is added here.
  return conj(transpose_last2(t));
}

}  // namespace tavlo
