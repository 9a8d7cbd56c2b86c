// Elementwise math of the core: unary functions, predicates and rounding, binary functions,
// comparisons and logic, selection and clamping, complex views.
#pragma once
#include <optional>
#include <string>
#include <vector>
#include "core/tensor.h"

namespace tavlo {

// The differentiable unary functions, one list: X(enum name, name) drives the enum, the names the
// core knows them by, the bindings and the backend's operations (which read the names from the core).
// (laid out by hand: the formatter would fold the list of macro calls)
// clang-format off
#define TAVLO_UNARY_MATH(X)                                                                         \
  X(Sin, sin) X(Cos, cos) X(Tan, tan) X(Asin, asin) X(Acos, acos) X(Atan, atan) X(Sinh, sinh)          \
  X(Cosh, cosh) X(Tanh, tanh) X(Exp, exp) X(Log, log) X(Sqrt, sqrt) X(Square, square)                 \
  X(Reciprocal, reciprocal) X(Abs, abs) X(Sigmoid, sigmoid) X(Relu, relu) X(Silu, silu)               \
  X(Log1p, log1p) X(Expm1, expm1) X(Rsqrt, rsqrt) X(Erf, erf) X(Gelu, gelu)
// clang-format on

enum class UOp {
#define TAVLO_UOP_ENUM(op, name) op,
  TAVLO_UNARY_MATH(TAVLO_UOP_ENUM)
#undef TAVLO_UOP_ENUM
};
const char* uop_name(UOp op);
const std::vector<const char*>& uop_names();   // in enum order
UOp uop_from_name(const std::string& name);
Tensor unary_math(UOp op, const Tensor& t);   // differentiable

// not differentiable: boolean predicates and rounding
enum class Pred { IsNan, IsInf, IsPosInf, IsNegInf, IsFinite, LogicalNot };
Tensor predicate(Pred p, const Tensor& t);
enum class Round { Sign, Round, Ceil, Floor };
Tensor rounding(Round r, const Tensor& t);
bool is_nonzero(const Tensor& t);
bool all_true(const Tensor& t);
bool any_true(const Tensor& t);

// binary, broadcasting
enum class Cmp { Eq, Ne, Gt, Ge, Lt, Le, And, Or, Xor, BitAnd };
Tensor compare(Cmp op, const Tensor& a, const Tensor& b);
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor minimum(const Tensor& a, const Tensor& b);
Tensor atan2(const Tensor& y, const Tensor& x);
Tensor pow_tensor(const Tensor& a, const Tensor& b);
Tensor pow_scalar(const Tensor& a, const Scalar& e);
Tensor rpow_scalar(const Tensor& a, const Scalar& base);
Tensor square_sum(const Tensor& a, const Tensor& b);

// selection and clamping
Tensor where(const Tensor& cond, const Tensor& a, const Tensor& b);
Tensor clamp(const Tensor& t, std::optional<double> lo, std::optional<double> hi);
void clamp_(const Tensor& t, std::optional<double> lo, std::optional<double> hi);
Tensor masked_fill(const Tensor& t, const Tensor& mask, const Scalar& v);

// complex views
Tensor resolve_conj_op(const Tensor& t);   // differentiable
Tensor view_as_real(const Tensor& t);
Tensor view_as_complex(const Tensor& t);
Tensor transpose_last2(const Tensor& t);   // a view swapping the last two dims (differentiable)
Tensor adjoint(const Tensor& t);           // conjugate transpose of the last two dims

}  // namespace tavlo
