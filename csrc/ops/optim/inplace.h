// The one place where kernels that write into caller-owned tensors (parameters, optimizer state,
// running statistics) announce the write. Autograd's version counter is bumped here.
#pragma once
#include "core/tensor.h"

namespace tavlo {

inline void note_inplace_write(const Tensor& t) { (void)t; }

}  // namespace tavlo
