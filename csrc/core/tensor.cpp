#include "core/tensor.h"
#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include "core/block_cache.h"
#include "core/dispatch.h"
#include "core/iter.h"
#include "core/retired_views.h"
#include "core/small_alloc.h"

namespace tavlo {

namespace {
std::atomic<int64_t> g_long_calls{0};
std::atomic<int64_t> g_writers{0};          // replacements of storage or geometry waiting
std::atomic<int64_t> g_grad_writers{0};     // replacements of a gradient object waiting
thread_local int64_t tl_long_calls = 0;
std::mutex g_long_mutex;
std::condition_variable g_long_ended;

// n long calls end or pause; a waiting replacement is woken when none is left. (A writer counts
// itself before it reads the count, and this reads the writers after the count fell: one of the two
// sees the other.)
void long_calls_leave(int64_t n) {
  const bool calls_ended = g_long_calls.fetch_sub(n) == n;
  if (calls_ended && g_writers.load() > 0) {
    std::lock_guard<std::mutex> lock(g_long_mutex);
    g_long_ended.notify_all();
  }
}

std::vector<PassLeaves*> g_passes;           // the running passes of every thread, under g_long_mutex
thread_local std::vector<PassLeaves*> tl_passes;  // this thread's, innermost last

// the view records retire_view_record keeps, under g_long_mutex (never destroyed: the process's end
// frees none of them, as the bases they hold may hold Python objects)
std::vector<std::unique_ptr<ViewInfo>>* const g_retired_views = new std::vector<std::unique_ptr<ViewInfo>>;
std::atomic<bool> g_views_retired{false};

// Frees the kept view records; called with the GIL held when no long call runs.
void free_retired_views() {
  std::vector<std::unique_ptr<ViewInfo>> old;
  {
    std::lock_guard<std::mutex> lock(g_long_mutex);
    old.swap(*g_retired_views);
    g_views_retired.store(false, std::memory_order_relaxed);
  }
}  // (the records, and the bases they held, go after the lock)

// A child made by fork has only the forking thread: the long calls, passes and waiting replacements
// of the others stay in the parent, and counted in the child they would hold every replacement there
// up for ever. The lock is taken across the fork so that the counts are copied whole; the condition
// variable is made afresh in the child, as its waiters did not come along.
void lock_before_fork() { g_long_mutex.lock(); }
void unlock_in_parent() { g_long_mutex.unlock(); }
void keep_own_in_child() {
  g_long_calls.store(tl_long_calls);
  g_writers.store(0);  // the forking thread runs Python code: it is not waiting as a replacement
  g_grad_writers.store(0);
  g_passes = tl_passes;
  new (&g_long_ended) std::condition_variable();
  g_long_mutex.unlock();
}
const int g_fork_handlers = pthread_atfork(lock_before_fork, unlock_in_parent, keep_own_in_child);
}  // namespace

struct LeafRegistry {
  // Whether an unpaused pass of another thread writes the gradient of one of ts (g_long_mutex held).
  static bool busy(const std::vector<const TensorImpl*>& ts) {
    for (const PassLeaves* p : g_passes) {
      if (p->paused_ > 0 || std::find(tl_passes.begin(), tl_passes.end(), p) != tl_passes.end()) continue;
      for (const TensorImpl* t : ts)
        if (t && std::binary_search(p->leaves_.begin(), p->leaves_.end(), t)) return true;
    }
    return false;
  }
  static void pause(int64_t by) {
    if (tl_passes.empty()) return;
    std::lock_guard<std::mutex> lock(g_long_mutex);
    for (PassLeaves* p : tl_passes) p->paused_ += by;
    if (by > 0 && g_grad_writers.load() > 0) g_long_ended.notify_all();
  }
};

PassLeaves::PassLeaves(std::vector<const TensorImpl*> leaves) : leaves_(std::move(leaves)) {
  std::sort(leaves_.begin(), leaves_.end());
  leaves_.erase(std::unique(leaves_.begin(), leaves_.end()), leaves_.end());
  std::lock_guard<std::mutex> lock(g_long_mutex);
  g_passes.push_back(this);
  tl_passes.push_back(this);
}
PassLeaves::~PassLeaves() {
  std::lock_guard<std::mutex> lock(g_long_mutex);
  g_passes.erase(std::find(g_passes.begin(), g_passes.end(), this));
  tl_passes.erase(std::find(tl_passes.begin(), tl_passes.end(), this));
  if (g_grad_writers.load() > 0) g_long_ended.notify_all();
}

bool replace_grads_if_free(const std::vector<const TensorImpl*>& ts, const std::function<void()>& replace) {
  std::lock_guard<std::mutex> lock(g_long_mutex);
  if (LeafRegistry::busy(ts)) return false;
  replace();
  return true;
}
void wait_for_grads_free(const std::vector<const TensorImpl*>& ts) {
  std::unique_lock<std::mutex> lock(g_long_mutex);
  while (LeafRegistry::busy(ts)) g_long_ended.wait_for(lock, std::chrono::milliseconds(20));
}

void retire_view_record(std::unique_ptr<ViewInfo> record) {
  // no long call runs: this is a call with the GIL, the only one that reads records now (the record
  // goes at once)
  if (g_long_calls.load() == 0) return;
  std::lock_guard<std::mutex> lock(g_long_mutex);
  g_retired_views->push_back(std::move(record));
  g_views_retired.store(true, std::memory_order_relaxed);
}

LongCall::LongCall() {
  // (made with the GIL held: no other thread starts a long call meanwhile)
  if (g_views_retired.load(std::memory_order_relaxed) && g_long_calls.load() == 0) free_retired_views();
  g_long_calls.fetch_add(1);
  ++tl_long_calls;
}
LongCall::~LongCall() {
  --tl_long_calls;
  long_calls_leave(1);
}
LongCallPause::LongCallPause() : paused_(tl_long_calls) {
  LeafRegistry::pause(1);
  if (paused_ == 0) return;
  tl_long_calls = 0;
  long_calls_leave(paused_);
}
LongCallPause::~LongCallPause() {
  LeafRegistry::pause(-1);
  if (paused_ == 0) return;
  g_long_calls.fetch_add(paused_);
  tl_long_calls = paused_;
}
LongCallWriter::LongCallWriter(bool gradient_only) : gradient_only_(gradient_only) {
  (gradient_only_ ? g_grad_writers : g_writers).fetch_add(1);
}
LongCallWriter::~LongCallWriter() { (gradient_only_ ? g_grad_writers : g_writers).fetch_sub(1); }
int64_t long_calls_running() { return g_long_calls.load(); }
bool long_call_on_this_thread() { return tl_long_calls > 0; }
bool long_call_writer_waiting(bool runs_engine) {
  return g_writers.load(std::memory_order_relaxed) > 0 ||
         (runs_engine && g_grad_writers.load(std::memory_order_relaxed) > 0);
}
void wait_for_no_long_call() {
  std::unique_lock<std::mutex> lock(g_long_mutex);
  while (g_long_calls.load() != 0) g_long_ended.wait_for(lock, std::chrono::milliseconds(20));
}

void throw_unsupported_dtype(const char* op, DType dt) {
  throw TypeError(std::string(op) + ": data type " + dtype_name(dt) + " is not supported");
}

namespace {
// A storage that holds its memory inline, made in one allocation together with its shared owner's
// counts: the result of a small op (a gate angle, a scalar operand) costs one allocation instead of
// three (the storage, the memory, the memory's owner). The memory is 64-byte aligned and rounded up
// to whole 64-byte lines like block_alloc's; it is aligned inside the object (an over-aligned type
// would take the C library's slow aligned allocation instead of its per-thread cache). Its `owner`
// points at the memory without owning it (the storage itself owns it), so the core still sees memory
// of its own there.
template <size_t N>
struct InlineStorage : Storage {
  InlineStorage() {}  // leaves the memory uninitialised (make_shared would zero the whole object)
  unsigned char bytes[N + 64];
};
template <size_t N>
std::shared_ptr<Storage> inline_storage(size_t nbytes, bool zero) {
  auto s = make_small<InlineStorage<N>>();
  void* p = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(s->bytes) + 63) & ~uintptr_t(63));
  if (zero) std::memset(p, 0, N);
  s->data = p;
  s->nbytes = nbytes;
  s->owner = std::shared_ptr<void>(std::shared_ptr<void>(), s->data);
  return s;
}
}  // namespace

std::shared_ptr<Storage> Storage::allocate(size_t nbytes, bool zero) {
  if (nbytes <= 64) return inline_storage<64>(nbytes, zero);
  if (nbytes <= 256) return inline_storage<256>(nbytes, zero);
  auto s = std::make_shared<Storage>();
  size_t capacity = 0;
  void* p = block_alloc(nbytes, &capacity);
  if (zero) std::memset(p, 0, (nbytes + 63) / 64 * 64);
  s->data = p;
  s->nbytes = nbytes;
  s->owner = block_owner(p, capacity);
  return s;
}

std::shared_ptr<Storage> Storage::wrap(void* data, size_t nbytes, std::shared_ptr<void> owner) {
  auto s = std::make_shared<Storage>();
  s->data = data;
  s->nbytes = nbytes;
  s->owner = std::move(owner);
  return s;
}

int64_t shape_numel(const Shape& shape) {
  // an empty shape holds no element however large its other dims are (their product may overflow)
  for (auto d : shape)
    if (d == 0) return 0;
  int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

int64_t TensorImpl::numel() const { return undefined ? 0 : shape_numel(shape); }

Shape contiguous_strides(const Shape& shape) {
  Shape st(shape.size());
  int64_t acc = 1;
  for (int64_t d = int64_t(shape.size()) - 1; d >= 0; --d) {
    st[d] = acc;
    // only an empty shape can overflow here (checked_nbytes bounds the others); its strides are never used
    if (__builtin_mul_overflow(acc, std::max<int64_t>(shape[d], 1), &acc)) acc = 0;
  }
  return st;
}

bool TensorImpl::is_contiguous() const {
  // a tensor without elements is contiguous whatever its strides (the row-major strides of its
  // own shape would fail the test below behind the empty axis)
  for (auto d : shape)
    if (d == 0) return true;
  int64_t acc = 1;
  for (int64_t d = int64_t(shape.size()) - 1; d >= 0; --d) {
    if (shape[d] == 1) continue;
    if (strides[d] != acc) return false;
    acc *= shape[d];
  }
  return true;
}

std::string shape_str(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

int64_t wrap_dim(int64_t dim, int64_t ndim) {
  int64_t n = std::max<int64_t>(ndim, 1);
  if (dim < -n || dim >= n)
    throw IndexError("Dimension out of range (expected to be in range of [" + std::to_string(-n) + ", " +
                     std::to_string(n - 1) + "], but got " + std::to_string(dim) + ")");
  return dim < 0 ? dim + n : dim;
}

void check_device_available(int64_t device) {
  if (device == DEV_CPU) return;
  if (device >= DEV_GPU_0 && device < DEV_GPU_0 + kMaxGpus)
    throw std::runtime_error("GPU device " + std::to_string(device - DEV_GPU_0) +
                             " is not available: this build of the core has no GPU support");
  throw ValueError("invalid device code " + std::to_string(device));
}

void check_defined(const Tensor& t, const char* op) {
  if (!t || t->undefined) throw std::runtime_error(std::string(op) + ": the tensor is empty (undefined)");
}

Tensor make_undefined() {
  auto t = make_small<TensorImpl>();
  t->undefined = true;
  t->storage = Storage::allocate(0, false);
  t->shape = {0};
  t->strides = {1};
  return t;
}

int64_t checked_nbytes(const Shape& shape, DType dt) {
  bool empty = false;
  for (auto d : shape) {
    if (d < 0) throw ValueError("negative dimension in shape " + shape_str(shape));
    empty = empty || d == 0;
  }
  if (empty) return 0;
  int64_t n = int64_t(itemsize(dt));
  for (auto d : shape)
    if (__builtin_mul_overflow(n, d, &n)) throw ValueError("shape " + shape_str(shape) + " is too large");
  return n;
}

static Tensor make_tensor(Shape shape, DType dt, int64_t device, bool zero) {
  const int64_t nbytes = checked_nbytes(shape, dt);
  check_device_available(device);
  auto t = make_small<TensorImpl>();
  t->storage = Storage::allocate(size_t(nbytes), zero);
  t->strides = contiguous_strides(shape);
  t->shape = std::move(shape);
  t->dtype = dt;
  t->device = device;
  return t;
}

Tensor empty(const Shape& shape, DType dt, int64_t device) { return make_tensor(shape, dt, device, false); }
Tensor empty(Shape&& shape, DType dt, int64_t device) { return make_tensor(std::move(shape), dt, device, false); }
Tensor zeros(const Shape& shape, DType dt, int64_t device) { return make_tensor(shape, dt, device, true); }

Tensor full(const Shape& shape, const Scalar& v, DType dt, int64_t device) {
  auto t = make_tensor(shape, dt, device, false);
  fill_(t, v);
  return t;
}

Tensor scalar_tensor(const Scalar& v, DType dt, int64_t device) { return full({}, v, dt, device); }

void copy_view_fields(TensorImpl& dst, const TensorImpl& src) {
  dst.storage = src.storage;
  dst.shape = src.shape;
  dst.strides = src.strides;
  dst.offset = src.offset;
  dst.dtype = src.dtype;
  dst.device = src.device;
  dst.conj = src.conj;
  dst.undefined = src.undefined;
}

Tensor alias(const Tensor& t) {
  auto a = make_small<TensorImpl>();
  copy_view_fields(*a, *t);
  return a;
}

Tensor view_of(const Tensor& t) {
  auto a = alias(t);
  // t's record read once: another thread's refresh may drop it meanwhile (it stays alive then)
  const ViewInfo* tv = t->view.get();
  const Tensor& base = tv ? tv->base : t;
  a->view.reset(new ViewInfo{base, base->history_gen, tv && tv->function_output});
  return a;
}

Tensor make_view(const Tensor& base, Shape shape, Shape strides, int64_t offset) {
  // view_of(base) without copying the geometry that is replaced at once
  auto a = make_small<TensorImpl>();
  a->storage = base->storage;
  a->shape = std::move(shape);
  a->strides = std::move(strides);
  a->offset = offset;
  a->dtype = base->dtype;
  a->device = base->device;
  a->conj = base->conj;
  a->undefined = base->undefined;
  const ViewInfo* bv = base->view.get();  // read once, as in view_of
  const Tensor& root = bv ? bv->base : base;
  a->view.reset(new ViewInfo{root, root->history_gen, bv && bv->function_output});
  return a;
}

void check_no_internal_overlap(const Tensor& t, const char* op) {
  for (size_t d = 0; d < t->shape.size(); ++d)
    if (t->strides[d] == 0 && t->shape[d] > 1)
      throw std::runtime_error(std::string(op) +
                               ": more than one element of the written-to tensor refers to a single memory location "
                               "(a broadcast or expanded view), so an in-place write would apply once per alias; "
                               "clone() the tensor before writing into it");
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      throw ValueError("shapes " + shape_str(a) + " and " + shape_str(b) + " cannot be broadcast together");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Shape broadcast_strides(const Tensor& t, const Shape& out) {
  size_t n = out.size(), m = t->shape.size();
  if (m > n) throw ValueError("cannot broadcast shape " + shape_str(t->shape) + " to " + shape_str(out));
  Shape st(n, 0);
  for (size_t i = 0; i < m; ++i) {
    size_t j = n - m + i;
    if (t->shape[i] == out[j]) st[j] = t->shape[i] == 1 ? 0 : t->strides[i];
    else if (t->shape[i] == 1) st[j] = 0;
    else throw ValueError("cannot broadcast shape " + shape_str(t->shape) + " to " + shape_str(out));
  }
  return st;
}

}  // namespace tavlo
