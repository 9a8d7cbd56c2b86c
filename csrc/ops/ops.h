// Tensor operations of the core, by family. Every differentiable op records its backward node
// when recording is on and an input requires gradients.
#pragma once
#include <vector>
#include "core/tensor.h"

namespace tavlo {

// elementwise/binary.cpp
enum class BinOp { Add, Sub, Mul, Div };
Tensor binary(BinOp op, const Tensor& a, const Tensor& b);
Tensor binary_scalar(BinOp op, const Tensor& a, const Scalar& s, bool scalar_first);
// a * s: binary_scalar(BinOp::Mul, a, s, false), whose backward keeps the number alone
Tensor mul_number(const Tensor& a, const Scalar& s);
inline Tensor add(const Tensor& a, const Tensor& b) { return binary(BinOp::Add, a, b); }
inline Tensor sub(const Tensor& a, const Tensor& b) { return binary(BinOp::Sub, a, b); }
inline Tensor mul(const Tensor& a, const Tensor& b) { return binary(BinOp::Mul, a, b); }
inline Tensor div(const Tensor& a, const Tensor& b) { return binary(BinOp::Div, a, b); }
// In place: dst op= src (src broadcast to dst, converted to dst's dtype); recorded when dst or src
// needs gradients (autograd/inplace.h).
void binary_inplace(BinOp op, const Tensor& dst, const Tensor& src);
inline void add_inplace(const Tensor& dst, const Tensor& src) { binary_inplace(BinOp::Add, dst, src); }
// The dtype a number takes next to a tensor of dtype `t`.
DType scalar_operand_dtype(DType t, const Scalar& s);

// elementwise/unary.cpp
Tensor neg(const Tensor& t);
Tensor conj(const Tensor& t);        // lazy for complex tensors; t itself for real ones
Tensor real_part(const Tensor& t);
Tensor imag_part(const Tensor& t);
Tensor astype(const Tensor& t, DType dt);   // differentiable cast; always a new tensor object
void masked_fill_(const Tensor& t, const Tensor& mask, const Scalar& v);  // raw kernel, not recorded
void masked_fill_inplace(const Tensor& t, const Tensor& mask, const Scalar& v);  // checked and recorded

// reduce/sum.cpp
Tensor sum_all(const Tensor& t);
Tensor sum_dims(const Tensor& t, std::vector<int64_t> dims, bool keepdim);

// shape/views.cpp
Tensor reshape_view(const Tensor& t, const Shape& shape);  // a view when possible, else a copy

}  // namespace tavlo
