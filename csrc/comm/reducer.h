// The bucketing gradient reducer of data-parallel training. Gradients are grouped into buckets of a
// byte limit; a bucket is reduced (summed over the communicator's processes) as soon as every
// gradient in it is ready, buckets always in index order so that all processes issue the same
// collectives in the same order; finalize_backward waits for the reductions and writes the summed
// values back into the gradients. With gradient_as_bucket_view each gradient becomes, at its
// bucket's first launch, a view into the bucket: later passes accumulate into the bucket in place
// and the sums land in the gradients without a copy either way. A gradient set to None or replaced
// since is copied once more and bound again.
//
// The reducer notes each gradient as it takes it (its hook, or its binding to the bucket): the
// tensor and its memory's version. written_gradients() names the gradients changed since, in
// place or replaced: a write between backward and finalize_backward would be lost under the sums
// written back, or race with a reduction in flight. The reductions' own writes into the buckets
// move a counter of their own, so they never look like such a write.
//
// Where MPI allows calls from several threads at once, the reductions run on a thread of the reducer
// over a private duplicate of the communicator, one blocking collective per piece of a bucket in
// launch order, so that they overlap the rest of backward; in finalize_backward that thread also
// averages its pieces while the caller's thread reduces the very last one. Elsewhere they are
// nonblocking collectives, advanced from the hooks of the later gradients. Either way the last
// piece, complete only when backward is over, is reduced by a blocking collective in
// finalize_backward.
#pragma once
#include <chrono>
#include <functional>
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
  // A gradient (or bucket) marked ready after finalize_backward with no prepare_for_backward since is
  // refused: the forward of its backward pass did not ready the reducer.
  void mark_variable_ready(size_t variable_index);
  void mark_bucket_ready(size_t bucket_index);
  // Waits for the reductions and writes the sums, divided by `divisor` (the process count
  // averages), into the gradients. Once per pass: a second call before prepare_for_backward is
  // refused (it would reduce and divide the sums again).
  void finalize_backward(double divisor = 1);
  // The parameters, among those marked ready in this pass, whose gradient was written in place or
  // replaced (or removed) since the reducer took it. Gradients that share memory (bucket views, a
  // flat buffer) share a version counter: a write into one names all of them. Call it before
  // finalize_backward, which writes the sums.
  std::vector<size_t> written_gradients() const;
  // The longest wait for the reductions of a pass, in seconds (0: no limit; 600 until set). The
  // reductions pair only with the same ones on every other process: when they have not completed by
  // then, another process never launched them (its pass ended at another call, or it waits in another
  // collective), and the job is aborted, since a reduction left in flight can never be taken back.
  // A wait longer than `notice_seconds` (when positive and shorter than the limit) says so once on the
  // error stream, with the limit. Limits are read as comm::limit_of_seconds reads them.
  void set_timeout(double seconds, double notice_seconds = 60);

  // Consecutive tensors of one data type and device fill a bucket up to its byte limit: bucket k
  // takes limit k (the last limit repeats). Returns the buckets and the limit each was filled to.
  static std::pair<std::vector<std::vector<size_t>>, std::vector<size_t>> compute_bucket_assignment_by_size(
      const std::vector<Tensor>& tensors, const std::vector<size_t>& bucket_size_limits,
      const std::vector<bool>& expect_sparse_gradient, const std::vector<int64_t>& tensor_indices);

 private:
  // A run of consecutive members of a bucket, reduced by one collective once all of them are ready.
  // With the reducing thread a bucket is cut into pieces of at least kMinPieceBytes at member
  // boundaries (the same cut on every process), so that its first gradients travel while backward
  // computes its last ones; otherwise a bucket is one piece.
  struct Piece {
    size_t first = 0, end = 0;      // members [first, end) of the bucket
    size_t offset = 0, bytes = 0;   // their bytes in the bucket's storage
    size_t pending = 0;             // members not ready yet
  };
  struct Bucket {
    std::vector<size_t> members;
    std::shared_ptr<Storage> storage;  // the members' gradients, one after another
    std::shared_ptr<Storage> reduced;  // the same memory under a version counter of its own: the reductions'
    DType dtype = DType::Float32;
    size_t pending = 0;
    std::vector<Piece> pieces;
    size_t next_piece = 0;  // the pieces before it are launched
  };
  static constexpr size_t kMinPieceBytes = size_t(256) << 10;
  // A gradient as the reducer took it in this pass.
  struct Taken {
    Tensor grad;                       // held, so that a replaced gradient's address is not reused
    const Storage* storage = nullptr;  // null: no gradient then
    uint32_t version = 0;
    uint64_t order = 0;  // 0: not taken in this pass; later takings have larger numbers
  };
  class Worker;
  bool bound_to_bucket(size_t param_index) const;
  bool launched(size_t param_index) const;
  void check_prepared(const char* what, size_t index) const;
  void set_ready(size_t param_index);
  void take(size_t param_index);  // notes the parameter's gradient as it is now
  void launch_piece(Bucket& b, const Piece& piece, bool blocking);
  bool is_final(size_t bucket_index, size_t piece_index) const;
  void finish_piece(const Bucket& b, const Piece& piece, double divisor);
  void launch_ready_buckets();
  void progress();
  void wait_all();
  // One wait within the limit of set_timeout, over one or more waits for reductions.
  struct Waiting {
    std::chrono::steady_clock::time_point deadline;  // the clock's last time point: no limit
    bool noticed;                                    // the notice of a long wait is given (or never due)
  };
  Waiting start_waiting() const;
  // Waits for `done(limit)` (which waits at most `limit`, 0: without limit, and returns whether it is
  // done) until the deadline, giving the notice of a long wait of `what` on the way; false at the
  // deadline.
  bool wait_for(const std::function<bool(std::chrono::milliseconds)>& done, Waiting& waiting, const char* what);
  [[noreturn]] void give_up(const std::string& what) const;

  std::vector<Tensor> params_;
  std::shared_ptr<nccl::NCCLCommunicator> comm_;
  std::vector<Bucket> buckets_;
  std::vector<size_t> bucket_of_, piece_of_;  // per parameter: its bucket, its piece of the bucket
  std::vector<bool> ready_;
  std::vector<Taken> taken_;  // per parameter
  uint64_t takings_ = 0;
  size_t next_bucket_ = 0;
  bool finalized_ = false;  // finalize_backward has begun the reductions of this pass
  int64_t bucket_bytes_cap_, first_bucket_bytes_cap_;
  bool find_unused_;
  bool grad_as_view_;
  std::vector<std::shared_ptr<comm::Work>> in_flight_;  // nonblocking reductions (without the thread)
  std::vector<Tensor> views_;  // per parameter: its slot of its bucket, when gradients are views
  std::unique_ptr<Worker> worker_;  // the reducing thread, where MPI allows it
  std::chrono::milliseconds timeout_{600000};  // 0: no limit
  std::chrono::milliseconds notice_{60000};    // a wait past it says so once (0: never)
};

}  // namespace distributed
}  // namespace tavlo
