// The bucketing gradient reducer of data-parallel training. Gradients are grouped into buckets of a
// byte limit; a bucket is reduced (summed over the communicator's processes, asynchronously) as soon
// as every gradient in it is ready (the last one in finalize_backward), buckets always in index order so that all processes issue the
// same collectives in the same order; finalize_backward waits for the reductions and writes the
// summed values back into the gradients. With gradient_as_bucket_view each gradient becomes, at its
// bucket's first launch, a view into the bucket: later passes accumulate into the bucket in place
// and the sums land in the gradients without a copy either way. A gradient set to None or replaced
// since is copied once more and bound again.
#pragma once
#include <memory>
#include <vector>
#include "comm/communicator.h"

namespace tavlo {
namespace distributed {

class Reducer {
 public:
  Reducer(std::vector<Tensor> params, std::vector<std::vector<size_t>> bucket_indices,
          std::shared_ptr<nccl::NCCLCommunicator> comm, std::vector<bool> expect_sparse_gradients,
          int64_t bucket_bytes_cap, bool find_unused_parameters, bool gradient_as_bucket_view,
          int64_t first_bucket_bytes_cap);
  ~Reducer();

  void initialize_buckets(std::vector<std::vector<size_t>> bucket_indices);
  void prepare_for_backward(const std::vector<Tensor>& outputs);
  void autograd_hook(size_t index);
  void mark_variable_ready(size_t variable_index);
  void mark_bucket_ready(size_t bucket_index);
  // Waits for the reductions and writes the sums, divided by `divisor` (the process count
  // averages), into the gradients.
  void finalize_backward(double divisor = 1);

  // Consecutive tensors of one data type and device fill a bucket up to its byte limit: bucket k
  // takes limit k (the last limit repeats). Returns the buckets and the limit each was filled to.
  static std::pair<std::vector<std::vector<size_t>>, std::vector<size_t>> compute_bucket_assignment_by_size(
      const std::vector<Tensor>& tensors, const std::vector<size_t>& bucket_size_limits,
      const std::vector<bool>& expect_sparse_gradient, const std::vector<int64_t>& tensor_indices);

 private:
  struct Bucket {
    std::vector<size_t> members;
    std::shared_ptr<Storage> storage;  // the members' gradients, one after another
    DType dtype = DType::Float32;
    size_t pending = 0;
    bool launched = false;
    std::shared_ptr<comm::Work> work;
  };
  bool bound_to_bucket(size_t param_index) const;
  void launch_ready_buckets();
  void progress();
  void wait_all();

  std::vector<Tensor> params_;
  std::shared_ptr<nccl::NCCLCommunicator> comm_;
  std::vector<Bucket> buckets_;
  std::vector<size_t> bucket_of_;
  std::vector<bool> ready_;
  size_t next_bucket_ = 0;
  int64_t bucket_bytes_cap_, first_bucket_bytes_cap_;
  bool find_unused_;
  bool grad_as_view_;
  bool finalizing_ = false;  // launches block: backward is over
  std::vector<Tensor> views_;  // per parameter: its slot of its bucket, when gradients are views
};

}  // namespace distributed
}  // namespace tavlo
