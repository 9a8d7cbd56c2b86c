/*
 * Input checks, dtype conversion and shape splitting shared by the neural-network ops:
 * compute_type picks the dtype to work in and compute_input then brings a tensor to it as packed
 * data.
 */
#include "ops/nn/nn_common.h"

namespace tavlo {
namespace nn {
namespace detail {

DType compute_type(const Tensor& t, const char* op) {
  check_defined(t, op);
  check_device_available(t->device);
  switch (t->dtype) {
    case DType::Float32:
    case DType::Float64: return t->dtype;
    case DType::BFloat16: return DType::Float32;
    default:
      throw TypeError(std::string(op) + ": expected a floating-point tensor (float32, float64 or bfloat16), got " +
                      dtype_name(t->dtype));
  }
}

Tensor compute_input(const Tensor& t, DType ct) {
  Tensor x = t->dtype == ct ? t : cast(t, ct);
  return contiguous(x);
}

bool defined(const Tensor& t) { return t && !t->undefined; }

// Shape [2, 3, 4] at dim 1 gives outer 2, n 3, inner 4. An empty product stays 1.
RowLayout row_layout(const Shape& s, int64_t dim) {
  RowLayout r{1, s[size_t(dim)], 1};
  for (int64_t i = 0; i < dim; ++i) r.outer *= s[size_t(i)];
  for (size_t i = size_t(dim) + 1; i < s.size(); ++i) r.inner *= s[i];
  return r;
}

// The first defined tensor sets the device the rest must match; undefined ones are skipped.
void check_same_device(const std::vector<Tensor>& ts, const char* op) {
  int64_t dev = -1;
  for (auto& t : ts) {
    if (!defined(t)) continue;
    if (dev < 0) dev = t->device;
    else if (t->device != dev) throw std::runtime_error(std::string(op) + ": tensors are on different devices");
  }
}

}  // namespace detail
}  // namespace nn
}  // namespace tavlo
