/*
 * Declares factories that allocate a tensor and compute its elements by index.
 */
#pragma once
#include <optional>
#include "core/tensor.h"

namespace tavlo {

Tensor eye(int64_t n, int64_t offset, DType dt, int64_t device);
// Without dt, all-integer arguments give Int64, otherwise Float32.
Tensor arange(const Scalar& start, const Scalar& end, const Scalar& step, std::optional<DType> dt, int64_t device);
Tensor linspace(const Scalar& start, const Scalar& end, int64_t count, DType dt, int64_t device);
// start and end are exponents of base, both included when count > 1.
Tensor logspace(const Scalar& start, const Scalar& end, int64_t count, double base, DType dt, int64_t device);

}  // namespace tavlo
