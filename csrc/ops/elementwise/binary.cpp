// Elementwise + - * / with broadcasting and type promotion, and their gradients.
#include "autograd/inplace.h"
#include "autograd/node.h"
#include "core/dispatch.h"
#include "core/iter.h"
#include "core/small_alloc.h"
#include "ops/elementwise/convert.h"
#include "ops/ops.h"
#include "ops/simd/vecmath.h"

namespace tavlo {

static const char* binop_name(BinOp op) {
  switch (op) {
    case BinOp::Add: return "add";
    case BinOp::Sub: return "sub";
    case BinOp::Mul: return "mul";
    default: return "div";
  }
}

static DType result_dtype(BinOp op, DType a, DType b) {
  DType r = promote(a, b);
  if (op == BinOp::Div && !is_float_or_complex(r)) return DType::Float32;
  if (op == BinOp::Sub && r == DType::Bool)
    throw TypeError("subtraction of boolean tensors is not supported; use logical_xor instead");
  return r;
}

// The step of an operand over a contiguous output: 1 for an array of the output's shape, 0 for one
// value read by every element (a single element or a fully broadcast view), -1 otherwise.
static int64_t flat_step(const Tensor& t, const Tensor& out) {
  if (t->shape == out->shape && t->is_contiguous()) return 1;
  for (int64_t s : t->strides)
    if (s != 0) return t->numel() == 1 ? 0 : -1;
  return 0;
}

template <class T>
static void run_binop(BinOp op, const Tensor& out, const Tensor& a, const Tensor& b) {
  if constexpr (std::is_floating_point_v<T>) {
    // float32 / float64 on the vector kernels of the widest instruction set
    const int64_t sa = flat_step(a, out), sb = flat_step(b, out);
    if (out->numel() > 0 && out->is_contiguous() && sa >= 0 && sb >= 0 && (sa || sb) && !a->conj && !b->conj) {
      simd::arith(int(op), a->ptr<T>(), sa, b->ptr<T>(), sb, out->ptr<T>(), out->numel());
      return;
    }
  }
  switch (op) {
    case BinOp::Add:
      if constexpr (std::is_same_v<T, bool>) binary_kernel<T, T, T>(out, a, b, [](T x, T y) { return bool(x || y); });
      else binary_kernel<T, T, T>(out, a, b, [](T x, T y) { return T(x + y); });
      break;
    case BinOp::Sub: binary_kernel<T, T, T>(out, a, b, [](T x, T y) { return T(x - y); }); break;
    case BinOp::Mul:
      if constexpr (std::is_same_v<T, bool>) binary_kernel<T, T, T>(out, a, b, [](T x, T y) { return bool(x && y); });
      else binary_kernel<T, T, T>(out, a, b, [](T x, T y) { return T(x * y); });
      break;
    case BinOp::Div:
      if constexpr (std::is_integral_v<T>) throw std::logic_error("integer true division");
      else binary_kernel<T, T, T>(out, a, b, [](T x, T y) { return T(x / y); });
      break;
  }
}

// Computes into a new tensor of dtype `rt` (bfloat16 goes through float32).
static Tensor binary_kernel_op(BinOp op, const Tensor& a, const Tensor& b, DType rt) {
  if (a->device != b->device)
    throw std::runtime_error(std::string(binop_name(op)) + ": operands are on different devices");
  DType kt = rt == DType::BFloat16 ? DType::Float32 : rt;
  Tensor A = cast(a, kt), B = cast(b, kt);
  Tensor out = empty(broadcast_shapes(a->shape, b->shape), kt, a->device);
  dispatch_types<kCompute>(kt, binop_name(op), [&](auto tag) { run_binop<decltype(tag)>(op, out, A, B); });
  return rt == kt ? out : cast(out, rt);
}

struct BinaryBackward : Node {
  BinOp op;
  Tensor a, b;  // saved values (aliases, no history) where the formula needs them
  std::string name() const override { return std::string(binop_name(op)) + "_backward"; }
  std::vector<Tensor> apply(std::vector<Tensor>& grads) override {
    const Tensor& g = grads[0];
    Tensor ga, gb;
    switch (op) {
      case BinOp::Add:
        if (needs_grad(0)) ga = g;
        if (needs_grad(1)) gb = g;
        break;
      case BinOp::Sub:
        if (needs_grad(0)) ga = g;
        if (needs_grad(1)) gb = neg(g);
        break;
      case BinOp::Mul:
        if (needs_grad(0)) ga = mul(g, conj(b));
        if (needs_grad(1)) gb = mul(g, conj(a));
        break;
      case BinOp::Div: {
        Tensor cb = conj(b);
        if (needs_grad(0)) ga = div(g, cb);
        if (needs_grad(1)) gb = neg(div(mul(g, conj(a)), mul(cb, cb)));
        break;
      }
    }
    return {ga, gb};
  }
  void release_saved() override {
    a.reset();
    b.reset();
  }
};

static void record_binary(BinOp op, const Tensor& out, const Tensor& a, const Tensor& b) {
  auto n = std::make_shared<BinaryBackward>();
  n->op = op;
  if (op == BinOp::Mul || op == BinOp::Div) {
    n->saved.reserve(2);
    n->a = n->save(a);
    n->b = n->save(b);
  }
  record(n, {a, b}, {out});
}

Tensor binary(BinOp op, const Tensor& a, const Tensor& b) {
  check_defined(a, binop_name(op));
  check_defined(b, binop_name(op));
  Tensor out = binary_kernel_op(op, a, b, result_dtype(op, a->dtype, b->dtype));
  if (should_record({a, b})) record_binary(op, out, a, b);
  return out;
}

// Whether the integer type t holds the integer v.
static bool int_fits(DType t, int64_t v) {
  switch (t) {
    case DType::UInt8: return v >= 0 && v <= 255;
    case DType::Int8: return v >= -128 && v <= 127;
    case DType::Int16: return v >= -32768 && v <= 32767;
    case DType::Int32: return v >= INT32_MIN && v <= INT32_MAX;
    default: return true;
  }
}

void check_int_scalar_fits(DType t, const Scalar& s) {
  if (s.kind == Scalar::Int && t != DType::Bool && !is_float_or_complex(t) && !int_fits(t, s.i))
    throw OverflowError("Python integer " + std::to_string(s.i) + " out of bounds for " +
                        (dtype_name(t) + 1));  // "int8" for kint8
}

DType scalar_operand_dtype(DType t, const Scalar& s) {
  if (is_complex(t)) return t;
  if (is_floating(t)) return s.kind == Scalar::Complex ? to_complex(t) : t;
  switch (s.kind) {
    case Scalar::Bool: return t;
    case Scalar::Int:
      // an integer the type cannot hold is refused, never wrapped around
      check_int_scalar_fits(t, s);
      return t == DType::Bool ? DType::Int64 : t;
    case Scalar::Float: return DType::Float32;
    default: return DType::Complex64;
  }
}

// The backward of a tensor times a number: the gradient times the number's conjugate, the product
// that the backward of a product with the number as a 0-d tensor computes. It keeps the number and
// the version of the tensor's memory, not copies of both operands (the gradient does not read the
// tensor's values), and refuses to run after a write into that memory as that backward does.
struct MulNumberBackward : Node {
  Scalar conj_s;
  std::shared_ptr<Storage> a_storage;  // the tensor's memory, whose version is checked
  uint32_t a_version = 0;
  MulNumberBackward() {}  // (the fields are initialised above: the node is not zeroed first, see TensorImpl)
  std::string name() const override { return "mul_backward"; }
  std::vector<Tensor> apply(std::vector<Tensor>& grads) override {
    Tensor& g = grads[0];
    const int64_t n = g->numel();
    if (n > 0 && (g->dtype == DType::Float32 || g->dtype == DType::Float64) &&
        scalar_operand_dtype(g->dtype, conj_s) == g->dtype && exclusively_owned(g)) {
      // a gradient that nothing else holds is scaled in its own memory, by the kernel and on the
      // number that the product below runs on
      if (g->dtype == DType::Float32) {
        const float v = conj_s.to<float>();
        simd::arith(int(BinOp::Mul), g->ptr<float>(), 1, &v, 0, g->ptr<float>(), n);
      } else {
        const double v = conj_s.to<double>();
        simd::arith(int(BinOp::Mul), g->ptr<double>(), 1, &v, 0, g->ptr<double>(), n);
      }
    } else {
      g = binary_scalar(BinOp::Mul, g, conj_s, false);
    }
    return std::move(grads);  // the list it was handed, holding the gradient of its one input
  }
  void release_saved() override { a_storage.reset(); }
  void check_saved_versions() const override {
    if (!a_storage) return;
    const uint32_t now = a_storage->version.load(std::memory_order_relaxed);
    if (now != a_version) throw_saved_version_moved(0, out_meta[0].shape, name().c_str(), now, a_version);
  }
};

// Whether every element of t reads one and the same value (all its strides 0: a single value
// broadcast, as the gradient that a sum hands back).
static bool one_value(const Tensor& t) {
  for (int64_t s : t->strides)
    if (s != 0) return false;
  return true;
}

// Writes v into y[0, n), split over the team (each element is written alone, so the split changes
// no value).
template <class T>
static void fill_with(T* y, int64_t n, T v) {
  parallel_for(n, kParallelGrain, [&](int64_t lo, int64_t hi) { std::fill(y + lo, y + hi, v); });
}

Tensor mul_number(const Tensor& a, const Scalar& s) {
  check_defined(a, "mul");
  const DType st = scalar_operand_dtype(a->dtype, s);
  const DType rt = result_dtype(BinOp::Mul, a->dtype, st);
  Tensor out;
  const int64_t n = a->numel();
  if (st == a->dtype && (st == DType::Float32 || st == DType::Float64) && n > 0 && !a->conj && a->is_contiguous()) {
    // the vector kernel that the product with the number as a 0-d tensor of this type runs, on the
    // number as that tensor holds it, without making the tensor
    out = empty(a->shape, st, a->device);
    if (st == DType::Float32) {
      const float v = s.to<float>();
      simd::arith(int(BinOp::Mul), a->ptr<float>(), 1, &v, 0, out->ptr<float>(), n);
    } else {
      const double v = s.to<double>();
      simd::arith(int(BinOp::Mul), a->ptr<double>(), 1, &v, 0, out->ptr<double>(), n);
    }
  } else if (st == a->dtype && (st == DType::Float32 || st == DType::Float64) && n > 0 && !a->conj && one_value(a)) {
    // one value read by every element: the elementwise kernel would compute the same product (the
    // value times the number as the 0-d tensor holds it) once per element, in a strided loop; it is
    // computed once and written into every element
    out = empty(a->shape, st, a->device);
    if (st == DType::Float32) fill_with(out->ptr<float>(), n, float(a->ptr<float>()[0] * s.to<float>()));
    else fill_with(out->ptr<double>(), n, double(a->ptr<double>()[0] * s.to<double>()));
  } else {
    out = binary_kernel_op(BinOp::Mul, a, scalar_tensor(s, st, a->device), rt);
  }
  if (should_record(a)) {
    auto node = make_small<MulNumberBackward>();
    node->conj_s = s;
    node->conj_s.z = std::conj(s.z);
    node->a_storage = a->storage;
    node->a_version = version_of(*a);
    record(node, a, out);
  }
  return out;
}

Tensor binary_scalar(BinOp op, const Tensor& a, const Scalar& s, bool scalar_first) {
  if (op == BinOp::Mul && !scalar_first) return mul_number(a, s);
  check_defined(a, binop_name(op));
  // true division has a floating result: the scalar keeps its value instead of taking an integer
  // type that cannot hold it
  DType st = op == BinOp::Div && s.kind == Scalar::Int && !is_float_or_complex(a->dtype) && !int_fits(a->dtype, s.i)
                 ? DType::Int64
                 : scalar_operand_dtype(a->dtype, s);
  Tensor b = scalar_tensor(s, st, a->device);
  return scalar_first ? binary(op, b, a) : binary(op, a, b);
}

void binary_inplace(BinOp op, const Tensor& dst, const Tensor& src) {
  check_defined(dst, binop_name(op));
  check_defined(src, binop_name(op));
  if (dst->device != src->device)
    throw std::runtime_error(std::string(binop_name(op)) + "_: operands are on different devices");
  Shape bs = broadcast_shapes(dst->shape, src->shape);
  if (bs != dst->shape)
    throw ValueError(std::string(binop_name(op)) + "_: operand of shape " + shape_str(src->shape) +
                     " cannot be broadcast to the shape " + shape_str(dst->shape));
  DType rt = result_dtype(op, dst->dtype, src->dtype);
  // a float result in an integer tensor, or a number in a boolean one (2 would be stored as True)
  if ((!is_float_or_complex(dst->dtype) && is_float_or_complex(rt)) || (dst->dtype == DType::Bool && rt != DType::Bool))
    throw TypeError(std::string(binop_name(op)) + "_: result of type " + dtype_name(rt) +
                    " cannot be stored in a tensor of type " + dtype_name(dst->dtype));
  if (is_complex(rt) && !is_complex(dst->dtype))
    throw TypeError(std::string(binop_name(op)) + "_: complex result cannot be stored in a real tensor");
  static const char* const names[] = {"add_", "sub_", "mul_", "div_"};
  const char* nm = names[int(op)];
  if (begin_inplace(dst, {src}, nm)) {
    // recorded: computed out of place from the old history; the products read the old values
    Tensor self = inplace_self(dst, op == BinOp::Mul || op == BinOp::Div);
    Tensor other = src->storage == dst->storage ? inplace_self(src, true) : src;
    commit_inplace(dst, binary(op, self, other), nm);
    return;
  }
  if (dst->dtype == DType::BFloat16 || dst->conj || dst->dtype != rt) {
    Tensor r = binary_kernel_op(op, dst, src, rt);
    copy_(dst, r);
    return;
  }
  Tensor B = cast(src, dst->dtype);
  if (B->storage == dst->storage && B != dst) B = clone(B);  // overlapping views: read the old values
  dispatch_types<kCompute>(dst->dtype, binop_name(op), [&](auto tag) { run_binop<decltype(tag)>(op, dst, dst, B); });
  bump_version(dst);
}

}  // namespace tavlo
