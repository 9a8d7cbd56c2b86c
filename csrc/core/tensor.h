// Storage and the tensor of the core. A tensor is a strided view (shape, strides in elements,
// offset) of a shared storage, with a dtype, a device code, a lazy-conjugate flag and the autograd
// fields. `Tensor` is the shared handle used everywhere in the core and in the bindings.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "core/dtype.h"
#include "core/error.h"
#include "core/scalar.h"
#include "core/small_shape.h"

namespace tavlo {

constexpr int64_t DEV_CPU = 0;
constexpr int64_t DEV_GPU_0 = 1000;   // GPU i is DEV_GPU_0 + i
constexpr int64_t kMaxGpus = 16;

struct Storage {
  void* data = nullptr;
  size_t nbytes = 0;
  int32_t device = int32_t(DEV_CPU);
  // Moves on every in-place write into this memory, through any tensor or view over it
  // (bump_version). Autograd nodes remember it for each value they save and refuse to run their
  // backward once it has moved (autograd/node.h).
  std::atomic<uint32_t> version{0};
  std::shared_ptr<void> owner;  // keeps the memory alive (own allocation, numpy array, DLPack capsule)

  static std::shared_ptr<Storage> allocate(size_t nbytes, bool zero);
  static std::shared_ptr<Storage> wrap(void* data, size_t nbytes, std::shared_ptr<void> owner);
};

struct Node;
struct PostAccHooks;  // Python-side hooks, defined by the bindings

struct TensorImpl;
using Tensor = std::shared_ptr<TensorImpl>;

// What a view knows of its base: the tensor whose memory it views (never itself a view) and the
// base's history_gen when the view's own history was last derived from the base's.
struct ViewInfo {
  Tensor base;
  uint32_t gen = 0;
  // An output of a user-defined function that shares its memory with one of the function's inputs
  // (the input handed back as it is, a view of it), or a view of such an output: its history is the
  // function's node, which an in-place write into it or into its base would bypass, so such writes
  // are refused (autograd/inplace.cpp). Views taken of it carry the mark on.
  bool function_output = false;
};

// The fields are ordered so that the small ones share padding: this object is made for every result
// of every op, and its size shows in the cost of small ops.
struct TensorImpl : std::enable_shared_from_this<TensorImpl> {
  std::shared_ptr<Storage> storage;
  Shape shape;
  Shape strides;        // in elements
  int64_t offset = 0;   // in elements
  int64_t device = DEV_CPU;
  DType dtype = DType::Float32;
  bool conj = false;    // values read as the complex conjugate of the stored ones
  bool undefined = false;  // the empty tensor made without arguments (stands for "no gradient")

  // autograd
  bool requires_grad = false;
  uint32_t output_nr = 0;
  // Moves whenever an in-place write gives this tensor a new history; a view whose view->gen
  // differs from its base's history_gen takes a fresh history from the base before it is used.
  uint32_t history_gen = 0;
  Tensor grad;                      // nullptr: no gradient
  std::shared_ptr<Node> grad_fn;    // set for results of recorded ops
  std::weak_ptr<Node> grad_accumulator;
  std::shared_ptr<PostAccHooks> post_acc_hooks;
  // Set by the view ops: an in-place write into a recorded view rebases its base's history too
  // (autograd/inplace.h).
  std::unique_ptr<ViewInfo> view;

  // Every field has its initial value above: a constructor of its own keeps `make_shared<TensorImpl>()`
  // from zeroing the whole object first, as it does for a class whose constructor the compiler writes
  // (a cost that shows in every small op).
  TensorImpl() {}

  int64_t numel() const;
  int64_t dim() const { return int64_t(shape.size()); }
  bool is_leaf() const { return grad_fn == nullptr; }
  bool is_contiguous() const;
  char* raw_ptr() const { return static_cast<char*>(storage->data) + offset * int64_t(itemsize(dtype)); }
  template <class T> T* ptr() const { return reinterpret_cast<T*>(raw_ptr()); }
};

Shape contiguous_strides(const Shape& shape);
int64_t shape_numel(const Shape& shape);
// Bytes of a contiguous tensor of this shape; ValueError for negative or overflowing shapes.
int64_t checked_nbytes(const Shape& shape, DType dt);
std::string shape_str(const Shape& shape);
int64_t wrap_dim(int64_t dim, int64_t ndim);  // IndexError when out of range

// Construction
Tensor make_undefined();
Tensor empty(const Shape& shape, DType dt, int64_t device = DEV_CPU);
Tensor empty(Shape&& shape, DType dt, int64_t device = DEV_CPU);  // takes the shape over
Tensor zeros(const Shape& shape, DType dt, int64_t device = DEV_CPU);
Tensor full(const Shape& shape, const Scalar& v, DType dt, int64_t device = DEV_CPU);
Tensor scalar_tensor(const Scalar& v, DType dt, int64_t device = DEV_CPU);
// Makes dst view what src views: storage, geometry, dtype, device and conjugation (not autograd).
void copy_view_fields(TensorImpl& dst, const TensorImpl& src);
// A new tensor object over the same storage and geometry, without autograd history and not
// tracked as a view (saved values, detach).
Tensor alias(const Tensor& t);
// A view of t: alias(t) that knows t (or t's own base) as its base.
Tensor view_of(const Tensor& t);
// view_of(base) with a new geometry.
Tensor make_view(const Tensor& base, Shape shape, Shape strides, int64_t offset);

// Version counter of a tensor's memory. Every kernel that writes into memory it did not just
// allocate calls bump_version once per write; fused kernels outside csrc/core (optimizer steps,
// in-place gates) must call it too.
inline uint32_t version_of(const TensorImpl& t) { return t.storage->version.load(std::memory_order_relaxed); }
inline void bump_version(const Tensor& t) { t->storage->version.fetch_add(1, std::memory_order_relaxed); }
// RuntimeError when more than one element of t refers to one memory location (a broadcast or
// expanded view): an in-place write would apply once per alias.
void check_no_internal_overlap(const Tensor& t, const char* op);

// ---- calls run without the interpreter lock ----
// A core call that runs with Python's interpreter lock released (a long call: the bindings release
// it by size, bind/common.h, and always for backward) holds a shared owner of every tensor it reads
// or writes, and so of the storage each holds, for the whole call: the bindings' argument holders,
// the graph's nodes (their saved values, the leaves of their accumulators), a gate segment's own
// tensors. The fields it reads hold still for the call as well: the calls that replace a tensor's
// storage or geometry in place (reshape_, shallow_copy_raw_data) wait, with the lock released, until
// no long call runs in any thread, so a long call works on the storage its tensors had when it
// began, and that storage stays alive until it ends. The gradient field is read and written without
// the lock by the backward pass alone (the accumulation into the leaves; a kernel handed a gradient
// holds its own owner of it), so the calls that replace only a gradient object (set_grad, zero_grad
// of a tensor without a gradient) wait only until no backward pass that writes that gradient runs
// in another thread (PassLeaves): a thread clears its model's gradients while another thread's long
// calls, and its backward passes over other tensors, run. A Python reference dropped
// meanwhile (`.data = ...`, `del`) drops only one owner of many. What stays the program's own race:
// values one thread writes while another reads.
// A long call is counted from before the lock is released (LongCall, made with the lock held) to
// after it is back; a backward pass registers its leaves as well (PassLeaves). Python code
// that a long call runs (a gradient hook, the backward of a user-defined Function) runs under a
// LongCallPause: the call stands between two nodes then, and a replacement made by that code, or by
// another thread meanwhile, cannot tear what it reads.
struct LongCall {
  LongCall();
  ~LongCall();
  LongCall(const LongCall&) = delete;
  LongCall& operator=(const LongCall&) = delete;
};
struct LongCallPause {
  LongCallPause();
  ~LongCallPause();
  LongCallPause(const LongCallPause&) = delete;
  LongCallPause& operator=(const LongCallPause&) = delete;

 private:
  int64_t paused_;  // the long calls of this thread, counted again when the pause ends
};
// Counts a replacement that waits for the long calls to end (`gradient_only`: for backward passes
// that write its gradients); while one waits, calls that would release the lock and that it waits
// for (every backward pass, for `gradient_only`) keep the lock instead, so that it gets its turn.
struct LongCallWriter {
  explicit LongCallWriter(bool gradient_only = false);
  ~LongCallWriter();
  LongCallWriter(const LongCallWriter&) = delete;
  LongCallWriter& operator=(const LongCallWriter&) = delete;

 private:
  bool gradient_only_;
};
// The leaves whose gradient fields a backward pass writes (the tensors of the accumulators it
// reaches), registered from before its first node runs to its end, so that a replacement of a
// gradient object waits only for the passes that write that gradient: a thread clears the gradients
// of its own model while another thread's pass over another model runs. The passes of the calling
// thread, and passes paused for Python code (LongCallPause), never hold a replacement up: the
// calling thread's pass stands between two nodes while that thread runs the replacement.
class PassLeaves {
 public:
  explicit PassLeaves(std::vector<const TensorImpl*> leaves);
  ~PassLeaves();
  PassLeaves(const PassLeaves&) = delete;
  PassLeaves& operator=(const PassLeaves&) = delete;

 private:
  friend struct LeafRegistry;
  std::vector<const TensorImpl*> leaves_;  // sorted, no duplicates
  int64_t paused_ = 0;
};
// replace() run under the registry's lock when no unpaused pass of another thread writes the
// gradient of one of `ts` (returns true), else false without calling it. replace() must not take
// the registry's lock or drop the last owner of anything (release replaced gradients after the call).
bool replace_grads_if_free(const std::vector<const TensorImpl*>& ts, const std::function<void()>& replace);
// Blocks until no unpaused pass of another thread writes the gradient of one of `ts`; call it
// without the GIL.
void wait_for_grads_free(const std::vector<const TensorImpl*>& ts);

int64_t long_calls_running();     // in all threads, paused ones left out
bool long_call_on_this_thread();  // a long call of this thread runs (not paused)
// A replacement waits that a new long call (a backward pass for `runs_engine`) would hold up.
bool long_call_writer_waiting(bool runs_engine = false);
// Blocks until long_calls_running() reaches 0; call it without the lock.
void wait_for_no_long_call();

void check_device_available(int64_t device);  // raises for GPU codes in this build
void check_defined(const Tensor& t, const char* op);

// Kernels that other kernels rely on (ops/elementwise/copy.cpp)
Tensor cast(const Tensor& t, DType dt);           // same dtype & no conj: returns t itself
Tensor contiguous(const Tensor& t);               // t itself when already contiguous and not conj
Tensor resolve_conj(const Tensor& t);             // t itself when not conj
Tensor clone(const Tensor& t);                    // always a fresh contiguous copy
void copy_(const Tensor& dst, const Tensor& src); // broadcast src into dst, with type conversion
void fill_(const Tensor& t, const Scalar& v);

}  // namespace tavlo
