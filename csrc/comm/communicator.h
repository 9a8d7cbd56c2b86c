// The native communicator of distributed training. One `NCCLCommunicator` is one connected group of
// processes over one transport: "mpi" (host memory, through MPI) or "nccl" (GPU memory, through
// NCCL; only in builds made with NCCL). The communicator holds a send tensor for the blocking
// collectives without a tensor argument, and hands out work handles for its asynchronous ones.
//
// Tensors are the core's tensors; the communicator reads and writes their memory in place and keeps a
// shared reference to every tensor an operation still uses (the send tensor, the tensors of a work
// handle that has not completed).
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "core/error.h"
#include "core/tensor.h"

namespace tavlo {
namespace comm {

// Reductions the communicator applies: "sum", and "avg", the sum divided by the number of processes
// (integer tensors divide with truncation toward zero). Names are matched without regard to case.
enum class ReduceOp { Sum, Avg };
ReduceOp parse_reduce_op(const std::string& name);

// Tensor facts the transports need, computed here so that this library does not depend on the
// core's compiled code (it shares the tensor type with the core through the interpreter).
size_t element_size(DType dt);
int64_t element_count(const TensorImpl& t);
bool dense_layout(const TensorImpl& t);
// The address of t's first element.
inline char* first_element(const TensorImpl& t) {
  return static_cast<char*>(t.storage->data) + t.offset * int64_t(element_size(t.dtype));
}
// ValueError unless t is a defined, dense tensor without a pending conjugation on `device_kind`
// (false: host memory, true: a GPU).
void check_buffer(const Tensor& t, const char* what, bool on_gpu);
// Divides the n elements at p in place by `by` (the "avg" step on host memory).
void divide_in_place(void* p, DType dt, int64_t n, int64_t by);

// The limits of the waits (the collective deadline, the wait at exit, a work handle's wait): `seconds`
// as a span of whole milliseconds, where 0 means no limit. A value that is not positive (or NaN) is 0; so
// is an infinite one, or one of kLongestLimitSeconds or more, which no steady-clock deadline needs to
// hold (the conversions and the sums with the clock's present time would overflow); a positive value
// under a millisecond is 1 ms, never 0.
constexpr double kLongestLimitSeconds = 1e9;  // about 31 years
std::chrono::milliseconds limit_of_seconds(double seconds);
// A work handle's wait limit: as limit_of_seconds, where 0 (no limit) is the only value that waits
// without end; a negative or NaN value is refused (ValueError naming `what`), since neither says "wait
// for ever" nor "give up at once".
std::chrono::milliseconds wait_limit_of_seconds(double seconds, const char* what);
// The steady-clock time `limit` from now (a positive limit), saturated at the clock's last time point.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit);
// A limit in seconds as the messages give it ("600", "0.5", "0.001").
std::string seconds_text(std::chrono::milliseconds limit);

// One operation in flight.
class Work {
 public:
  virtual ~Work() = default;
  virtual bool is_completed() = 0;
  // Blocks until completion; a zero timeout waits without limit, a positive one returns false when
  // the operation has not completed by then.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

// A transport of the communicator. Ranks are ranks within the connected group.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;
  virtual bool on_gpu() const = 0;
  virtual void init_world() = 0;
  // Fills this backend from `parent`'s group: members get the processes that passed the same colour,
  // a colour below zero leaves this backend outside every group.
  virtual void split_from(Backend& parent, int color) = 0;
  virtual bool connected() const = 0;   // init_world or split_from has run and destroy has not
  virtual bool member() const = 0;      // false on a process that passed no colour to its split
  virtual int rank() const = 0;
  virtual int size() const = 0;
  virtual int local_rank() const = 0;
  virtual int device_count() const = 0;
  virtual void destroy() = 0;

  virtual void all_reduce(const Tensor& t, ReduceOp op) = 0;
  virtual void reduce(const Tensor& t, int root, ReduceOp op) = 0;
  virtual void broadcast(const Tensor& t, int root) = 0;
  virtual void all_gather(const Tensor& send, const Tensor& recv) = 0;
  virtual void send(const Tensor& t, int peer) = 0;
  virtual void recv(const Tensor& t, int peer) = 0;
  virtual void send_recv(const Tensor& send, int dest, const Tensor& recv, int source) = 0;
  // The exchange of one local with one global qubit of a state vector split over the processes (host
  // memory). `src` and `dst` (the same tensor, or two of one shape and type) are seen as
  // [rows, 2, run] elements: this process keeps half `keep` of the middle axis and swaps the other half
  // with `partner`'s, which keeps the other one. The half moves in pieces of at most `piece_bytes`,
  // cut alike on both sides; into a new slice each piece lands where it belongs, in place it goes
  // through reused piece buffers.
  virtual void exchange_half(const Tensor& src, const Tensor& dst, int partner, int64_t rows, int64_t run, int keep,
                             int64_t piece_bytes) {
    (void)src, (void)dst, (void)partner, (void)rows, (void)run, (void)keep, (void)piece_bytes;
    throw std::runtime_error(std::string("ExchangeHalf: the '") + name() + "' transport has no such exchange");
  }

  virtual std::shared_ptr<Work> all_reduce_async(const Tensor& t, ReduceOp op) = 0;
  virtual std::shared_ptr<Work> reduce_async(const Tensor& t, int root, ReduceOp op) = 0;
  virtual std::shared_ptr<Work> broadcast_async(const Tensor& t, int root) = 0;
  virtual std::shared_ptr<Work> all_gather_async(const Tensor& recv, const Tensor& send) = 0;
  virtual std::shared_ptr<Work> send_async(const Tensor& t, int peer) = 0;
  virtual std::shared_ptr<Work> recv_async(const Tensor& t, int peer) = 0;

  virtual void stream_synchronize() = 0;
  virtual void device_synchronize() = 0;
};

std::unique_ptr<Backend> make_mpi_backend();
// True when MPI runs and was started with MPI_THREAD_MULTIPLE: threads may call it at the same time.
bool mpi_thread_multiple();

// The end of the process when the package, not the interpreter's MPI package, finalises MPI
// (mpi_exit.cpp). own_mpi_finalization() notes this process as the one that finalises (a forked child
// never does); finalize_mpi_at_exit(), run by the interpreter as its very last step, finalises MPI
// unless abort_job_at_exit() was called: then exit() aborts the job with the exit status the program
// ended with (1 for 0: the other ranks were left waiting), and a watchdog does if exit() is not reached
// within `grace_seconds`, with `status` when the exit call `ended_by` is known to have ended the program
// (0: none is), else with 1.
void own_mpi_finalization();
void finalize_mpi_at_exit();
void abort_job_at_exit(int rank, const std::string& ended_by, int status, double grace_seconds);
// Writes "pytavlo: rank R <line>; aborting the MPI job" to the error stream and aborts the job with
// status 1: for a wait that gave up on the other ranks, after which this process's collectives no longer
// pair with theirs (a thread may even be left inside one), so that nothing can go on.
[[noreturn]] void abort_job_now(const std::string& line);
// A watchdog for a rank whose program has ended: unless disarmed (or armed again) within `seconds`, it
// aborts the job with `status` (1 for 0), writing "pytavlo: rank R <line>; aborting the MPI job". It
// runs on a thread of its own, so an exit handler or a thread that holds the interpreter cannot stop it.
void arm_exit_watchdog(int rank, double seconds, int status, const std::string& line);
void disarm_exit_watchdog();
// nullptr in builds without NCCL.
std::unique_ptr<Backend> make_nccl_backend();
// GPUs this process can see (0 in builds without CUDA).
int gpu_count();

}  // namespace comm

namespace nccl {

class NCCLCommunicator {
 public:
  using WorkNCCL = comm::Work;

  explicit NCCLCommunicator(const std::string& backend);

  const std::string& backend_name() const { return backend_name_; }

  void init_rank();
  void split(NCCLCommunicator& parent, int color);
  int rank() const;
  int size() const;
  int local_rank() const;
  int device_count() const;
  void set_local_rank() const;
  void destroy();

  void set_send(const Tensor& t);
  Tensor send_data() const { return send_; }

  void all_reduce(const std::string& op);
  void reduce(int root, const std::string& op);
  void broadcast(int root);
  void all_gather(const Tensor& recv);
  void send(const Tensor& t, int peer);
  void recv(const Tensor& t, int peer);
  void send_recv(const Tensor& send, int dest, const Tensor& recv, int source);
  void exchange_half(const Tensor& src, const Tensor& dst, int partner, int keep, int64_t run, int64_t piece_bytes);

  void all_reduce_group(const std::string& op, int color);
  void reduce_group(int root, const std::string& op, int color);
  void broadcast_group(int root, int color);
  void all_gather_group(const Tensor& recv, int color);

  void all_reduce_tensor(const Tensor& t, const std::string& op);  // blocking, in place, on t itself
  std::shared_ptr<WorkNCCL> all_reduce_async(const Tensor& t, const std::string& op);
  std::shared_ptr<WorkNCCL> reduce_async(const Tensor& t, int root, const std::string& op);
  std::shared_ptr<WorkNCCL> broadcast_async(const Tensor& t, int root);
  std::shared_ptr<WorkNCCL> all_gather_async(const Tensor& recv, const Tensor& send);
  std::shared_ptr<WorkNCCL> send_async(const Tensor& t, int peer);
  std::shared_ptr<WorkNCCL> recv_async(const Tensor& t, int peer);

  void stream_synchronize();
  void device_synchronize();

  // The transport, for the reducer; RuntimeError unless connected.
  comm::Backend& connected_backend(const char* op) const;

 private:
  comm::Backend& ready(const char* op) const;
  const Tensor& send_tensor(const char* op) const;
  // False (nothing to do) on a process outside the group; ValueError for a colour other than the one
  // given to the split.
  bool group_call(int color, const char* op) const;
  // True on a process that a split left outside every group: collectives on it have nothing to do.
  bool outside_group(const char* op) const;
  void check_rank(int r, const char* what, const char* op) const;

  std::string backend_name_;
  std::unique_ptr<comm::Backend> impl_;
  Tensor send_;
  int split_color_ = -1;
  bool is_split_ = false;
  bool destroyed_ = false;
};

}  // namespace nccl
}  // namespace tavlo
