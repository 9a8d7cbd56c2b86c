#include <pthread.h>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include "autograd/node.h"
#include "core/small_alloc.h"
#include "ops/ops.h"
#include "ops/simd/vecmath.h"

namespace tavlo {

static thread_local bool tl_grad_enabled = true;
bool GradMode::enabled() { return tl_grad_enabled; }
void GradMode::set(bool on) { tl_grad_enabled = on; }

static std::atomic<uint64_t> g_seq{0};
Node::Node() : seq(g_seq.fetch_add(1)) {}

AccumulateGrad::AccumulateGrad(Tensor v) : var(std::move(v)) {
  out_meta.push_back({var->shape, var->dtype, var->device});
}

bool exclusively_owned(const Tensor& t) {
  return t.use_count() == 1 && t->storage.use_count() == 1 && t->storage->owner.get() == t->storage->data && !t->view &&
         !t->conj && !t->requires_grad && t->is_contiguous();
}

namespace {
// A fixed set of locks, one chosen per tensor by its address. A child made by fork has only the
// forking thread, which holds none of them (each is held for a few statements that call nothing that
// forks): the locks that other threads held are made afresh there.
constexpr size_t kTensorLocks = 64;
struct TensorLocks {
  std::mutex* locks = new std::mutex[kTensorLocks];
  std::mutex& of(const TensorImpl* t) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(t);
    return locks[((a >> 4) ^ (a >> 10)) % kTensorLocks];
  }
  void remake() const {
    for (size_t i = 0; i < kTensorLocks; ++i) new (&locks[i]) std::mutex();
  }
};
// Passes of several threads may reach one leaf at once (parameters that threads share, each thread's
// backward() running without the GIL): the leaf's gradient is then set or added to by one pass at a
// time, so that no pass's part is lost.
const TensorLocks& leaf_locks() {
  static const TensorLocks* const locks = new TensorLocks;
  return *locks;
}
// Ops of several threads may record one leaf at once (an op on large tensors records its node
// without the GIL): the leaf's handle on its accumulator is read and set by one of them at a time, so
// that they share one accumulator and no write breaks the handle's counts. A set of its own, so that
// no thread ever holds a lock of one set while it waits for one of the other.
const TensorLocks& accumulator_locks() {
  static const TensorLocks* const locks = new TensorLocks;
  return *locks;
}
// Threads that use one stale view at once (ops on large tensors record without the GIL) give it its
// fresh history one at a time (refresh_view_history). A set of its own: the refresh records a node,
// which takes a lock of the accumulators' set.
const TensorLocks& view_locks() {
  static const TensorLocks* const locks = new TensorLocks;
  return *locks;
}
void tensor_locks_in_child() {
  leaf_locks().remake();
  accumulator_locks().remake();
  view_locks().remake();
}
const int g_tensor_lock_fork_handler = [] {
  leaf_locks();
  accumulator_locks();
  view_locks();
  return pthread_atfork(nullptr, nullptr, tensor_locks_in_child);
}();
}  // namespace

std::mutex& view_history_lock(const TensorImpl* t) {
  (void)g_tensor_lock_fork_handler;
  return view_locks().of(t);
}

void drop_accumulator(const Tensor& t) {
  (void)g_tensor_lock_fork_handler;
  std::lock_guard<std::mutex> lock(accumulator_locks().of(t.get()));
  t->grad_accumulator.reset();
}

Tensor leaf_grad(const TensorImpl& t) {
  (void)g_tensor_lock_fork_handler;
  std::lock_guard<std::mutex> lock(leaf_locks().of(&t));
  return t.grad;
}

std::vector<Tensor> AccumulateGrad::apply(std::vector<Tensor>& grads) {
  (void)g_tensor_lock_fork_handler;
  Tensor g = fit_grad(grads[0], out_meta[0]);
  grads[0].reset();  // (the engine's buffer would otherwise count as a second holder)
  {
    std::lock_guard<std::mutex> lock(leaf_locks().of(var.get()));
    if (!var->grad || var->grad->undefined) {
      // own the gradient storage: never alias a tensor that the graph may hand out elsewhere; a
      // gradient nobody else holds is taken over as it is
      var->grad = exclusively_owned(g) && g->dtype == var->dtype ? std::move(g) : clone(g);
    } else {
      add_inplace(var->grad, g);
    }
  }
  // the hooks held for their run: they take the GIL and pause the pass, and meanwhile another thread
  // may replace the leaf's hooks (set_post_accumulate_grad_hooks waits for the passes that write the
  // leaf's gradient, not for their hooks)
  if (const std::shared_ptr<PostAccHooks> hooks = var->post_acc_hooks) hooks->run(var);
  return {};
}

void AccumulateGrad::check_leaf_shape() const {
  if (var->shape == out_meta[0].shape) return;
  throw std::runtime_error(
      "a leaf tensor needed for gradient computation has changed its shape in place: the graph "
      "recorded it with shape " +
      shape_str(out_meta[0].shape) + ", it has shape " + shape_str(var->shape) +
      " now. Reshape it in place before the forward pass or after the backward pass, or take "
      "reshape(), which gives a new tensor.");
}

// What stops a node from running: a saved value written in place, or a leaf reshaped in place.
static void check_before_running(const Node* n) {
  n->check_saved_versions();
  if (n->is_accumulator()) static_cast<const AccumulateGrad*>(n)->check_leaf_shape();
}

Tensor Node::save(const Tensor& t) {
  Tensor a = alias(t);
  remember(a);
  return a;
}

void throw_saved_version_moved(size_t index, const Shape& shape, const char* by, uint32_t now, uint32_t expected) {
  throw std::runtime_error(
      "one of the values needed for gradient computation has been modified by an in-place operation: "
      "value " +
      std::to_string(index) + " (a tensor of shape " + shape_str(shape) + ") saved by " + by + " is at version " +
      std::to_string(now) + "; expected version " + std::to_string(expected) +
      ". Write into a clone() instead, or make the write after the backward pass.");
}

void Node::check_saved_versions() const {
  for (size_t i = 0; i < saved.size(); ++i) {
    const SavedValue& s = saved[i];
    const uint32_t now = version_of(*s.value);
    if (now == s.version) continue;
    throw_saved_version_moved(i, s.value->shape, s.by ? s.by : name().c_str(), now, s.version);
  }
}

static const Tensor& deref(const Tensor& t) { return t; }
static const Tensor& deref(const Tensor* t) { return *t; }

// A stale view that does not require gradients may come to require them through its base; the
// views among the inputs that do get their fresh history in gradient_edge, when they are recorded.
template <class Seq>
static bool should_record_seq(const Seq& inputs) {
  if (!GradMode::enabled()) return false;
  for (auto& item : inputs) {
    const Tensor& t = deref(item);
    if (!t) continue;
    if (t->requires_grad) return true;
    if (t->view) {
      refresh_if_stale(t);
      if (t->requires_grad) return true;
    }
  }
  return false;
}

bool should_record(std::initializer_list<Tensor> inputs) { return should_record_seq(inputs); }
bool should_record(const std::vector<Tensor>& inputs) { return should_record_seq(inputs); }
bool should_record(const Tensor& input) { return should_record_seq(std::initializer_list<const Tensor*>{&input}); }

Edge gradient_edge(const Tensor& t) {
  refresh_if_stale(t);
  if (!t || !t->requires_grad) return {};
  if (t->grad_fn) return {t->grad_fn, t->output_nr};
  std::lock_guard<std::mutex> lock(accumulator_locks().of(t.get()));
  auto acc = t->grad_accumulator.lock();
  if (!acc) {
    acc = make_small<AccumulateGrad>(t);
    t->grad_accumulator = acc;
  }
  return {acc, 0};
}

void record(const std::shared_ptr<Node>& node, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs) {
  node->next_edges.clear();
  node->next_edges.reserve(inputs.size());
  for (auto& t : inputs) node->next_edges.push_back(gradient_edge(t));
  node->out_meta.clear();
  node->out_meta.reserve(outputs.size());
  for (uint32_t i = 0; i < outputs.size(); ++i) {
    auto& o = outputs[i];
    node->out_meta.push_back({o->shape, o->dtype, o->device});
    o->requires_grad = true;
    o->grad_fn = node;
    o->output_nr = i;
  }
}

void record(const std::shared_ptr<Node>& node, const Tensor& input, const Tensor& output) {
  node->next_edges.clear();
  node->next_edges.reserve(1);  // (a push onto the empty list would take the general growth road)
  node->next_edges.push_back(gradient_edge(input));
  node->out_meta.clear();
  node->out_meta.reserve(1);
  node->out_meta.push_back({output->shape, output->dtype, output->device});
  output->requires_grad = true;
  output->grad_fn = node;
  output->output_nr = 0;
}

void record_fn(const char* name, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, BackwardFn fn) {
  if (!should_record(inputs)) return;
  record(make_small<FnBackward>(std::string(name) + "_backward", std::move(fn)), inputs, outputs);
}

void record_fn(const char* name, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
               std::initializer_list<Tensor> saved, BackwardFn fn) {
  if (!should_record(inputs)) return;
  auto node = make_small<FnBackward>(std::string(name) + "_backward", std::move(fn));
  node->saved.reserve(saved.size());
  for (auto& s : saved)
    if (s) node->remember(s);
  record(node, inputs, outputs);
}

Tensor sum_to(const Tensor& g, const Shape& shape) {
  if (g->shape == shape) return g;
  const int64_t lead = g->dim() - int64_t(shape.size());
  if (lead < 0) throw std::runtime_error("internal: gradient of lower rank than its input");
  std::vector<int64_t> dims;
  for (int64_t d = 0; d < g->dim(); ++d) {
    if (d < lead) dims.push_back(d);
    else if (shape[d - lead] == 1 && g->shape[d] != 1) dims.push_back(d);
  }
  Tensor r = sum_dims(g, dims, /*keepdim=*/true);
  return reshape_view(contiguous(r), shape);
}

Tensor fit_grad(const Tensor& g, const OutMeta& meta) {
  Tensor r = g;
  if (r->shape != meta.shape) r = sum_to(r, meta.shape);
  if (is_complex(r->dtype) && !is_complex(meta.dtype)) r = real_part(r);
  if (r->dtype != meta.dtype) r = cast(r, meta.dtype);
  return r;
}

static const char* kFreedGraph =
    "Trying to run backward through a graph whose saved values were freed by an earlier backward; "
    "pass retain_graph=True to the first backward if you need to run it again.";

// A pass's use of a node that is no accumulator, from the check of its saved values to the end of its
// run (Node::uses). A pass that frees the graph claims the node, and the last pass to leave a claimed
// node frees its saved values, also when it leaves by an error: passes of several threads that share a
// node never read what another one freed, and of several passes that would free it one runs it, the
// others are refused as passes through a freed graph, as they are one after the other. A pass that
// fails in between gives its claim back (the node keeps its values, as before the pass). A pass started
// while a pass of the same thread runs the node (by the node's own backward, a custom function's) comes
// before that run's end, when the node is freed: it runs the node even if the outer pass claimed it.
// A pass refused there keeps, as one that fails half-way in one thread does, what it has added to the
// leaves it reached before (each leaf's accumulator runs once all of the pass's parts of it came, so a
// leaf holds the pass's whole part or none). The nodes that are no accumulators run latest-recorded
// first, so passes of several threads claim the nodes they share in one order: of two passes that free
// a graph, one runs every node they share and the other is refused at the first of them.
class NodeUse {
  Node* n_ = nullptr;
  uint32_t took_ = 0;
  const NodeUse* outer_ = nullptr;  // the use that this thread's outer pass makes of its running node
  bool running_ = false;            // (this use is the thread's innermost running one)

  // the nodes that this thread's passes are running, innermost first
  static const NodeUse*& running() {
    static thread_local const NodeUse* top = nullptr;
    return top;
  }
  static bool runs_here(const Node* n) {
    for (const NodeUse* u = running(); u; u = u->outer_)
      if (u->n_ == n) return true;
    return false;
  }
  void leave_running() {
    if (!running_) return;
    running() = outer_;
    running_ = false;
  }
  static void free_saved(Node* n) {
    n->release_saved();
    n->saved.clear();
  }

 public:
  NodeUse() = default;
  NodeUse(const NodeUse&) = delete;
  NodeUse& operator=(const NodeUse&) = delete;

  // Takes n, claimed when `claim`; false (nothing taken) when a pass that frees it claimed it already
  // (and no outer pass of this thread runs it). `run`: the pass runs the node now.
  bool take(Node* n, bool claim, bool run) {
    uint32_t add = 1 + (claim ? Node::kClaimed : 0);
    uint32_t s = n->uses.load(std::memory_order_relaxed);
    do {
      if (s & Node::kClaimed) {
        if (!runs_here(n)) return false;
        add = 1;
      }
    } while (!n->uses.compare_exchange_weak(s, s + add, std::memory_order_acquire, std::memory_order_relaxed));
    n_ = n;
    took_ = add;
    if (run) {
      outer_ = running();
      running() = this;
      running_ = true;
    }
    return true;
  }
  // Leaves the node after it ran (its saved values freed by the last pass out of a claimed node).
  void done() {
    leave_running();
    Node* n = n_;
    n_ = nullptr;
    if (n->uses.fetch_sub(1, std::memory_order_acq_rel) == Node::kClaimed + 1) free_saved(n);
  }
  ~NodeUse() {
    leave_running();
    if (!n_) return;
    // a failed pass: its claim given back; the last one out of a node that another pass claimed
    // frees it, as that pass left it to
    if (n_->uses.fetch_sub(took_, std::memory_order_acq_rel) == Node::kClaimed + 1 && took_ == 1) {
      try {
        free_saved(n_);
      } catch (...) {  // (the pass's own error is the one reported)
      }
    }
  }
};

// The sum of two gradients of one input when the first is held by the pass alone: into its own memory.
// Tensors of float32 or float64 of one shape, both contiguous, are added by the vector kernel that the
// in-place sum runs on them (the same sums, so the same bits) without the in-place sum's general checks;
// every other pair takes the in-place sum.
static void add_into_owned(const Tensor& slot, const Tensor& g) {
  const int64_t n = slot->numel();
  if (n > 0 && !g->conj && g->is_contiguous() && (slot->dtype == DType::Float32 || slot->dtype == DType::Float64)) {
    if (slot->dtype == DType::Float32)
      simd::arith(int(BinOp::Add), slot->ptr<float>(), 1, g->ptr<float>(), 1, slot->ptr<float>(), n);
    else simd::arith(int(BinOp::Add), slot->ptr<double>(), 1, g->ptr<double>(), 1, slot->ptr<double>(), n);
    bump_version(slot);
    return;
  }
  add_inplace(slot, g);
}

void run_backward(const std::vector<Tensor>& roots, const std::vector<Tensor>& grads, bool retain_graph,
                  const std::function<void(std::vector<const TensorImpl*>)>& on_ready) {
  if (roots.size() != grads.size())
    throw ValueError("backward: got " + std::to_string(roots.size()) + " outputs but " + std::to_string(grads.size()) +
                     " gradients");
  GradModeGuard no_grad(false);
  // What the pass keeps of each node it reaches, in one entry: the gradients of its outputs gathered
  // so far (one for most nodes, held inside the entry), the count of its consumers that have not run
  // yet, and whether the walk over the graph reached it and whether it was queued as a start.
  struct Slot {
    InlineList<Tensor, 1> bufs;
    int deps = 0;
    bool seen = false;
    bool queued = false;
  };
  // (an entry is one allocation, from the thread's small-object lists as the nodes are)
  std::unordered_map<Node*, Slot, std::hash<Node*>, std::equal_to<Node*>, SmallAlloc<std::pair<Node* const, Slot>>>
      graph;
  graph.reserve(64);
  std::vector<std::shared_ptr<Node>> starts;

  auto add_to_buffer = [&](Slot& p, const Edge& e, Tensor g) {
    const size_t outs = e.fn->out_meta.size();
    if (p.bufs.size() < outs) {
      p.bufs.reserve(outs);
      while (p.bufs.size() < outs) p.bufs.push_back(Tensor());
    }
    const OutMeta& meta = e.fn->out_meta[e.input_nr];
    // a gradient of the input's shape and type (the usual case) is the fitted one itself
    Tensor fitted = g->shape == meta.shape && g->dtype == meta.dtype ? std::move(g) : fit_grad(g, meta);
    g.reset();
    auto& slot = p.bufs[e.input_nr];
    if (!slot) slot = std::move(fitted);
    else if (exclusively_owned(slot) && slot->dtype == fitted->dtype && slot->shape == fitted->shape)
      add_into_owned(slot, fitted);
    else slot = add(slot, fitted);
  };

  for (size_t i = 0; i < roots.size(); ++i) {
    const Tensor& r = roots[i];
    check_defined(r, "backward");
    refresh_if_stale(r);
    if (!r->requires_grad)
      throw std::runtime_error("element " + std::to_string(i) +
                               " of tensors does not require grad and does not have a grad_fn");
    Edge e = gradient_edge(r);
    if (grads[i]->shape != r->shape)
      throw ValueError("backward: gradient of shape " + shape_str(grads[i]->shape) +
                       " does not match the output of shape " + shape_str(r->shape));
    add_to_buffer(graph[e.fn.get()], e, grads[i]);
    starts.push_back(e.fn);
  }

  // dependency counts over the reachable graph; a saved value written in place, or a leaf reshaped
  // in place, stops the pass before any gradient reaches a leaf (each node checks again right before
  // it runs, for writes made by hooks during the pass)
  std::vector<const TensorImpl*> leaves;  // the leaves whose gradients this pass writes
  {
    std::vector<Node*> stack;
    for (auto& s : starts) {
      Slot& st = graph[s.get()];
      if (!st.seen) {
        st.seen = true;
        stack.push_back(s.get());
      }
    }
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      if (n->is_accumulator()) {
        check_before_running(n);
        leaves.push_back(static_cast<const AccumulateGrad*>(n)->var.get());
      } else {
        // a node that another pass freed (or is freeing) has no values left to check: the pass is
        // refused when it reaches the node
        NodeUse use;
        if (use.take(n, false, false)) {
          check_before_running(n);
          use.done();
        }
      }
      for (auto& e : n->next_edges) {
        if (!e.valid()) continue;
        Slot& st = graph[e.fn.get()];
        st.deps++;
        if (!st.seen) {
          st.seen = true;
          stack.push_back(e.fn.get());
        }
      }
    }
  }

  // the leaves are registered before the first node runs (by `on_ready`, which may then release the
  // GIL): a replacement of one of those gradients in another thread waits for the pass; of others it
  // does not
  std::optional<PassLeaves> writes;
  if (on_ready) on_ready(std::move(leaves));
  else writes.emplace(std::move(leaves));

  // The latest-recorded ready node runs first, except that a leaf's accumulation runs as soon as it
  // is ready: its gradient is complete then, and its hooks (a data-parallel reducer's) can start work
  // that overlaps the rest of the pass. An accumulator kept from an earlier graph (its tensor still
  // alive) carries an old sequence number and would otherwise wait for the end of the pass. A queued
  // node carries its order's keys, so that the queue's comparisons read no node.
  struct Ready {
    bool acc;
    uint64_t seq;
    std::shared_ptr<Node> node;
  };
  auto cmp = [](const Ready& a, const Ready& b) {
    if (a.acc != b.acc) return b.acc;
    return a.seq < b.seq;
  };
  std::priority_queue<Ready, std::vector<Ready>, decltype(cmp)> ready(cmp);
  auto push_ready = [&](const std::shared_ptr<Node>& n) { ready.push({n->is_accumulator(), n->seq, n}); };
  for (auto& s : starts) {
    Slot& st = graph[s.get()];
    if (st.deps == 0 && !st.queued) {
      st.queued = true;
      push_ready(s);
    }
  }

  // the gradients of the running node's outputs: one list, handed from node to node (a node that
  // gives back the list it was handed makes no new one)
  std::vector<Tensor> bufs;
  while (!ready.empty()) {
    std::shared_ptr<Node> n = std::move(const_cast<Ready&>(ready.top()).node);
    ready.pop();
    const bool acc = n->is_accumulator();
    NodeUse use;
    if (!acc && !use.take(n.get(), !retain_graph, true)) throw std::runtime_error(kFreedGraph);
    check_before_running(n.get());
    bufs.clear();
    {
      Slot& st = graph.find(n.get())->second;  // every node the queue holds was reached by the walk
      for (auto& b : st.bufs) bufs.push_back(std::move(b));
      st.bufs.clear();
    }
    bufs.resize(n->out_meta.size());
    for (size_t k = 0; k < bufs.size(); ++k)
      if (!bufs[k]) bufs[k] = zeros(n->out_meta[k].shape, n->out_meta[k].dtype, n->out_meta[k].device);
    std::vector<Tensor> in_grads = n->apply(bufs);
    bufs.clear();
    if (!acc) use.done();
    for (size_t k = 0; k < n->next_edges.size(); ++k) {
      const Edge& e = n->next_edges[k];
      if (!e.valid()) continue;
      Slot& st = graph.find(e.fn.get())->second;
      if (k < in_grads.size() && in_grads[k] && !in_grads[k]->undefined) add_to_buffer(st, e, std::move(in_grads[k]));
      if (--st.deps == 0) push_ready(e.fn);
    }
    if (bufs.capacity() == 0) {  // the node handed back the list: it serves the next node
      in_grads.clear();
      bufs.swap(in_grads);
    }
  }
}

std::vector<Tensor> find_leaf_tensors(const Tensor& t) {
  std::vector<Tensor> leaves;
  if (!t) return leaves;
  if (!t->grad_fn) {
    if (t->requires_grad) leaves.push_back(t);
    return leaves;
  }
  std::vector<Node*> stack{t->grad_fn.get()};
  std::unordered_set<Node*> seen{t->grad_fn.get()};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->is_accumulator()) {
      leaves.push_back(static_cast<AccumulateGrad*>(n)->var);
      continue;
    }
    for (auto& e : n->next_edges)
      if (e.valid() && seen.insert(e.fn.get()).second) stack.push_back(e.fn.get());
  }
  return leaves;
}

}  // namespace tavlo
