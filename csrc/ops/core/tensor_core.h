// Tensor-core operations: differentiable copies (contiguous, clone with a memory format), storage
// sharing between tensors and the leaf listing used to clear a graph's gradients.
#pragma once
#include <vector>
#include "core/tensor.h"

namespace tavlo {

// Memory formats of clone: a contiguous copy, or a copy that keeps the source's stride order.
constexpr int64_t kContiguousFormat = 0;
constexpr int64_t kPreserveFormat = 1;

// Differentiable: always a new tensor object; recorded as an identity when an input requires grad.
Tensor contiguous_ad(const Tensor& t);
Tensor clone_ad(const Tensor& t, int64_t memory_format);
// Unrecorded copy in the given memory format.
Tensor clone_format(const Tensor& t, int64_t memory_format);

// `self` takes over the storage, geometry and dtype of `other` (not its autograd history).
void shallow_copy_raw_data(const Tensor& self, const Tensor& other);

// Copy onto a device: a new tensor, the source unchanged (only the host exists in this build).
Tensor copy_to_device(const Tensor& t, int64_t device);

}  // namespace tavlo
