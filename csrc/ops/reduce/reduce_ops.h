// Reductions, running sums and sorting of the core.
#pragma once
#include <utility>
#include <vector>
#include "core/tensor.h"

namespace tavlo {

// `dims` empty means every dimension for all of these.
Tensor mean(const Tensor& t, std::vector<int64_t> dims, bool keepdim);
Tensor amax(const Tensor& t, std::vector<int64_t> dims, bool keepdim);
Tensor amin(const Tensor& t, std::vector<int64_t> dims, bool keepdim);
Tensor var(const Tensor& t, std::vector<int64_t> dims, bool unbiased, bool keepdim);
Tensor std_dev(const Tensor& t, std::vector<int64_t> dims, bool unbiased, bool keepdim);
Tensor l2_norm(const Tensor& t, std::vector<int64_t> dims, bool keepdim);
Tensor median(const Tensor& t, std::vector<int64_t> dims, bool keepdim);   // lower median, differentiable
Tensor argmax(const Tensor& t, std::vector<int64_t> dims, bool keepdim);   // index into the flattened reduced dims
Tensor argmin(const Tensor& t, std::vector<int64_t> dims, bool keepdim);
Tensor cumsum(const Tensor& t, int64_t dim);
// Values and int64 indices along `dim`; the values are differentiable.
std::pair<Tensor, Tensor> sort(const Tensor& t, int64_t dim, bool descending, bool stable);

}  // namespace tavlo
