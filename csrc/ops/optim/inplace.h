// The one place where kernels that write into caller-owned tensors (parameters, optimizer state,
// running statistics) announce the write: it moves the memory's version counter, so a recorded
// computation that saved the old values refuses its backward (autograd/node.h).
#pragma once
#include "core/tensor.h"

namespace tavlo {

inline void note_inplace_write(const Tensor& t) { bump_version(t); }

}  // namespace tavlo
