// Autograd graph: nodes with saved values, edges to the nodes of their inputs, gradient
// accumulation into leaves, the per-thread recording flag and the helpers that ops use to record.
//
// In-place writes. Every storage carries a version counter that each in-place write bumps
// (core/tensor.h, bump_version), whichever tensor or view it goes through. A node keeps, next to
// every value it saves for its backward, the version that value's memory had when it was saved
// (Node::save / the `saved` list of record_fn); the engine compares them before it runs the node
// and raises RuntimeError, naming the node and the value's shape, when one has moved. So a write
// into a value that a live graph still needs is caught instead of giving the gradient of other
// numbers. Writes stay legal into memory no node saved, under no_grad into leaves (optimizer
// steps), and after backward has freed the graph. An in-place op on a tensor that needs gradients
// records itself and gives the tensor (and, for a view, its base) a new history (autograd/inplace.h).
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include "core/tensor.h"

namespace tavlo {

struct GradMode {
  static bool enabled();
  static void set(bool on);
};

struct GradModeGuard {
  bool prev;
  explicit GradModeGuard(bool on) : prev(GradMode::enabled()) { GradMode::set(on); }
  ~GradModeGuard() { GradMode::set(prev); }
};

struct Node;
struct Edge {
  std::shared_ptr<Node> fn;
  uint32_t input_nr = 0;
  bool valid() const { return fn != nullptr; }
};

struct OutMeta {
  Shape shape;
  DType dtype;
  int64_t device;
};

// A short list held inside the object that owns it, on the heap only past N entries: a node's edges
// and output metadata (one or two inputs and one output for most ops), so that recording an op makes
// one allocation for the node rather than one more for each of its lists.
template <class T, size_t N>
class InlineList {
 public:
  InlineList() = default;
  InlineList(const InlineList&) = delete;
  InlineList& operator=(const InlineList&) = delete;
  ~InlineList() {
    clear();
    if (data_ != local()) ::operator delete(data_);
  }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  void clear() {
    for (size_t i = size_; i > 0; --i) data_[i - 1].~T();
    size_ = 0;
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void push_back(T v) {  // by value: `v` may be an entry of this list
    if (size_ == cap_) grow(2 * cap_);
    new (data_ + size_) T(std::move(v));
    ++size_;
  }

 private:
  T* local() { return reinterpret_cast<T*>(buf_); }
  void grow(size_t n) {
    T* p = static_cast<T*>(::operator new(n * sizeof(T)));
    for (size_t i = 0; i < size_; ++i) {
      new (p + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    if (data_ != local()) ::operator delete(data_);
    data_ = p;
    cap_ = n;
  }
  alignas(T) unsigned char buf_[N * sizeof(T)];
  T* data_ = reinterpret_cast<T*>(buf_);
  size_t size_ = 0;
  size_t cap_ = N;
};

struct SavedValue {
  Tensor value;      // an alias of the saved tensor (no history)
  uint32_t version;  // the version of its memory when it was saved
  // The op that saved it, when the node stands for several (the gate segment): its error names that
  // op's node as the op applied alone would. nullptr: the node itself.
  const char* by = nullptr;
};

struct Node : std::enable_shared_from_this<Node> {
  InlineList<Edge, 2> next_edges;   // one per input of the forward op
  InlineList<OutMeta, 1> out_meta;  // one per output of the forward op
  std::vector<SavedValue> saved; // values the backward reads, with the versions they were saved at
  uint64_t seq;
  // The backward passes running the node now, and kClaimed once a pass that frees the graph took it:
  // passes of several threads may share a node (a result that each thread's loss is computed from),
  // and its saved values go only when no pass reads them (autograd/engine.cpp). An accumulator is
  // never freed and takes no part.
  std::atomic<uint32_t> uses{0};
  static constexpr uint32_t kClaimed = uint32_t(1) << 31;

  Node();
  virtual ~Node() = default;
  virtual std::string name() const = 0;
  // grads: one defined tensor per forward output. Returns one gradient per forward input (nullptr where
  // the input needs none); a node of one input and one output may hand back `grads` itself, rewritten.
  virtual std::vector<Tensor> apply(std::vector<Tensor>& grads) = 0;
  virtual void release_saved() {}
  virtual bool is_accumulator() const { return false; }
  bool needs_grad(size_t i) const { return i < next_edges.size() && next_edges[i].valid(); }
  // Saves t for the backward: returns an alias of it and remembers the version of its memory.
  Tensor save(const Tensor& t);
  // Remembers the current version of an alias the backward already holds.
  void remember(const Tensor& alias_value) { saved.push_back({alias_value, version_of(*alias_value)}); }
  // RuntimeError when a saved value was written in place since it was saved (a node that remembers
  // a version outside `saved` checks it here as well).
  virtual void check_saved_versions() const;
};

// Callbacks run after a leaf's gradient has been accumulated (implemented by the bindings).
struct PostAccHooks {
  virtual ~PostAccHooks() = default;
  virtual void run(const Tensor& t) = 0;
};

struct AccumulateGrad : Node {
  Tensor var;
  explicit AccumulateGrad(Tensor v);
  std::string name() const override { return "AccumulateGrad"; }
  std::vector<Tensor> apply(std::vector<Tensor>& grads) override;
  bool is_accumulator() const override { return true; }
  // RuntimeError when the leaf no longer has the shape the graph recorded (an in-place reshape_
  // after the forward pass gives the leaf a new accumulator; the graph keeps this one).
  void check_leaf_shape() const;
};

// A backward node holding its formula as a closure; the closure owns the saved values and is
// dropped when the graph is freed. Every op without a node type of its own records one of these.
using BackwardFn = std::function<std::vector<Tensor>(std::vector<Tensor>& grads)>;

struct FnBackward : Node {
  std::string nm;
  BackwardFn fn;
  FnBackward(std::string n, BackwardFn f) : nm(std::move(n)), fn(std::move(f)) {}
  std::string name() const override { return nm; }
  std::vector<Tensor> apply(std::vector<Tensor>& grads) override { return fn(grads); }
  void release_saved() override {
    fn = nullptr;
    saved.clear();
  }
};

// True when recording is on and any input requires gradients. A view whose base was given a new
// history by an in-place write takes a fresh history from the base first (autograd/inplace.h).
bool should_record(std::initializer_list<Tensor> inputs);
bool should_record(const std::vector<Tensor>& inputs);
bool should_record(const Tensor& input);  // the same for one input, without the list
void refresh_view_history(const Tensor& t);
// The lock that refresh_view_history holds for the view t (one of a fixed set).
std::mutex& view_history_lock(const TensorImpl* t);
inline void refresh_if_stale(const Tensor& t) {
  if (!t) return;
  // the record read once: another thread's refresh may drop it meanwhile (retire_view_record keeps
  // it alive for the calls running then)
  const ViewInfo* v = t->view.get();
  if (v && v->gen != v->base->history_gen) refresh_view_history(t);
}
Edge gradient_edge(const Tensor& t);
// Forgets the leaf's accumulator (the next graph makes a new one), under the lock that gradient_edge
// reads it with.
void drop_accumulator(const Tensor& t);
// The gradient field of t (nullptr: none), read under the lock that a backward pass sets or adds
// into it with: a pass of another thread, running without the GIL, may set it for the first time
// while the caller reads it, and a handle copied while it is written could hold the pointer of one
// gradient and the counts of another (or none).
Tensor leaf_grad(const TensorImpl& t);
// Wires `node` into the graph: edges from the inputs, history onto the outputs.
void record(const std::shared_ptr<Node>& node, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs);
// The same for one input and one output, without building the two lists.
void record(const std::shared_ptr<Node>& node, const Tensor& input, const Tensor& output);
// The error of a saved value (the `index`th, of `shape`, saved by node `by`) written in place.
[[noreturn]] void throw_saved_version_moved(size_t index, const Shape& shape, const char* by, uint32_t now,
                                            uint32_t expected);

// Records `fn` (named `name` + "_backward") as the backward of outputs w.r.t. inputs when
// recording is on and an input needs it.
void record_fn(const char* name, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, BackwardFn fn);
// The same for a backward that reads saved values: `saved` lists the aliases that `fn` holds, so
// that their versions are checked before it runs.
void record_fn(const char* name, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
               std::initializer_list<Tensor> saved, BackwardFn fn);

// Reverse pass from `roots` seeded with `grads` (same length). Once the graph is checked and before
// its first node runs, the pass calls `on_ready` with the leaves whose gradients it writes, which must
// register them (PassLeaves) until the pass ends; without `on_ready` the pass registers them itself.
void run_backward(const std::vector<Tensor>& roots, const std::vector<Tensor>& grads, bool retain_graph,
                  const std::function<void(std::vector<const TensorImpl*>)>& on_ready = {});

// Leaves (tensors requiring gradients without grad_fn) reachable from t's graph.
std::vector<Tensor> find_leaf_tensors(const Tensor& t);

// Gradient of a broadcast operand: sum g down to `shape`.
Tensor sum_to(const Tensor& g, const Shape& shape);
// True when nothing but the handle `t` reaches t's memory, and that memory is the core's own
// allocation (not a NumPy array or a DLPack capsule the caller may still write or read): such a
// gradient can be taken over or written in place instead of copied.
bool exclusively_owned(const Tensor& t);
// Fit an incoming gradient to an input's metadata (broadcast sum, real part, dtype).
Tensor fit_grad(const Tensor& g, const OutMeta& meta);

}  // namespace tavlo
