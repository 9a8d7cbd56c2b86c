#include "comm/reducer.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tavlo {
namespace distributed {
namespace {

// Copies the elements of t (any strides) to or from the dense run at flat, in row-major order.
void strided_copy(const TensorImpl& t, char* flat, bool to_flat) {
  const size_t isz = comm::element_size(t.dtype);
  const int64_t n = comm::element_count(t);
  if (n == 0) return;
  char* base = comm::first_element(t);
  if (comm::dense_layout(t)) {
    if (to_flat) std::memcpy(flat, base, size_t(n) * isz);
    else std::memcpy(base, flat, size_t(n) * isz);
    return;
  }
  const int64_t nd = t.dim();
  std::vector<int64_t> idx(size_t(nd), 0);
  for (int64_t i = 0; i < n; ++i) {
    int64_t off = 0;
    for (int64_t d = 0; d < nd; ++d) off += idx[size_t(d)] * t.strides[size_t(d)];
    char* p = base + off * int64_t(isz);
    if (to_flat) std::memcpy(flat + i * int64_t(isz), p, isz);
    else std::memcpy(p, flat + i * int64_t(isz), isz);
    for (int64_t d = nd - 1; d >= 0; --d) {
      if (++idx[size_t(d)] < t.shape[size_t(d)]) break;
      idx[size_t(d)] = 0;
    }
  }
}

// A dense host tensor of `shape` over `storage`, starting `offset` elements in.
Tensor host_view(const std::shared_ptr<Storage>& storage, DType dt, Shape shape, int64_t offset) {
  auto t = std::make_shared<TensorImpl>();
  t->storage = storage;
  t->strides.assign(shape.size(), 1);
  for (size_t d = shape.size(); d-- > 1;) t->strides[d - 1] = t->strides[d] * shape[d];
  t->shape = std::move(shape);
  t->offset = offset;
  t->dtype = dt;
  return t;
}

// Zeroed host memory of `bytes` for a bucket (this module links no copy of the core's allocator).
std::shared_ptr<Storage> bucket_storage(size_t bytes) {
  auto mem = std::make_shared<std::vector<char>>(bytes, 0);
  auto s = std::make_shared<Storage>();
  s->data = mem->data();
  s->nbytes = bytes;
  s->owner = std::move(mem);
  return s;
}

// The memory of `s` under a version counter of its own, kept alive with it.
std::shared_ptr<Storage> alias_storage(const std::shared_ptr<Storage>& s) {
  auto a = std::make_shared<Storage>();
  a->data = s->data;
  a->nbytes = s->nbytes;
  a->device = s->device;
  a->owner = s;
  return a;
}

// Divides (or multiplies) the n values at v by t. The blocks of a fixed length are what the
// compiler's cheapest vectorising model (GCC's at -O2) turns into packed operations; packed IEEE
// operations round each lane as the scalar ones do.
template <class T>
void scale_run(T* v, int64_t n, T t, bool divide) {
  constexpr int64_t kBlock = 16;
  int64_t i = 0;
  if (divide) {
    for (; i + kBlock <= n; i += kBlock)
      for (int64_t j = 0; j < kBlock; ++j) v[i + j] /= t;
    for (; i < n; ++i) v[i] /= t;
  } else {
    for (; i + kBlock <= n; i += kBlock)
      for (int64_t j = 0; j < kBlock; ++j) v[i + j] *= t;
    for (; i < n; ++i) v[i] *= t;
  }
}

// A divisor that is a power of two divides exactly as a multiplication by its reciprocal: both are the
// same real value rounded once, and the multiplication is several times cheaper.
bool power_of_two(double d) {
  int e = 0;
  return d >= 1 && d <= 0x1p100 && std::frexp(d, &e) == 0.5;
}

// Divides the n elements at p by d as NumPy's in-place true division does: real values divided,
// complex ones multiplied by the reciprocal, bfloat16 through float32 and rounded back.
void divide_bucket(void* p, int64_t n, DType dt, double d) {
  switch (dt) {
    case DType::Float32:
      if (power_of_two(d)) return scale_run(static_cast<float*>(p), n, float(1.0 / d), false);
      return scale_run(static_cast<float*>(p), n, float(d), true);
    case DType::Float64:
      if (power_of_two(d)) return scale_run(static_cast<double*>(p), n, 1.0 / d, false);
      return scale_run(static_cast<double*>(p), n, d, true);
    case DType::Complex64: return scale_run(static_cast<float*>(p), 2 * n, 1.0f / float(d), false);
    case DType::Complex128: return scale_run(static_cast<double*>(p), 2 * n, 1.0 / d, false);
    case DType::BFloat16: {
      bfloat16* v = static_cast<bfloat16*>(p);
      for (int64_t i = 0; i < n; ++i) v[i] = bfloat16(float(v[i]) / float(d));
      return;
    }
    default: throw TypeError("Reducer: gradients of data type " + std::to_string(int(dt)) + " cannot be averaged");
  }
}

}  // namespace

// The thread that reduces the launched pieces, one blocking all-reduce after another in the order
// they were handed over, on a communicator of its own (no other thread issues collectives on it, so
// every process runs them in the same order), and then finishes them (averages, copies back) while
// the caller's thread reduces the last piece. The first error is kept for wait(); the jobs handed
// over after it are skipped, so no process waits in a collective its peers may never reach.
class Reducer::Worker {
 public:
  explicit Worker(std::shared_ptr<nccl::NCCLCommunicator> comm) : comm_(std::move(comm)), thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();  // after the queue is drained
  }

  void reduce(Tensor flat) {
    auto comm = comm_;
    submit([comm, flat] { comm->all_reduce_tensor(flat, "sum"); });
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(job));
      ++submitted_;
    }
    wake_.notify_all();
  }

  // Blocks until every job handed over has run (at most `limit`, when positive: false then); rethrows
  // the first error of the thread.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto all_done = [&] { return done_ == submitted_; };
    if (limit.count() <= 0) done_cv_.wait(lock, all_done);
    else if (!done_cv_.wait_until(lock, comm::deadline_after(limit), all_done)) return false;
    if (error_) {
      std::exception_ptr e = error_;
      error_ = nullptr;
      std::rethrow_exception(e);
    }
    return true;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      const bool skip = bool(error_);
      lock.unlock();
      std::exception_ptr err;
      if (!skip) {
        try {
          job();
        } catch (...) { err = std::current_exception(); }
      }
      job = nullptr;  // what it holds is released outside the lock
      lock.lock();
      if (err && !error_) error_ = err;
      ++done_;
      done_cv_.notify_all();
    }
  }

  std::shared_ptr<nccl::NCCLCommunicator> comm_;
  std::mutex mutex_;
  std::condition_variable wake_, done_cv_;
  std::deque<std::function<void()>> queue_;
  size_t submitted_ = 0, done_ = 0;
  std::exception_ptr error_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the fields above are made
};

Reducer::Reducer(std::vector<Tensor> params, std::vector<std::vector<size_t>> bucket_indices,
                 std::shared_ptr<nccl::NCCLCommunicator> comm, std::vector<bool> expect_sparse_gradients,
                 int64_t bucket_bytes_cap, bool find_unused_parameters, bool gradient_as_bucket_view,
                 int64_t first_bucket_bytes_cap)
    : params_(std::move(params)),
      comm_(std::move(comm)),
      bucket_bytes_cap_(bucket_bytes_cap),
      first_bucket_bytes_cap_(first_bucket_bytes_cap),
      find_unused_(find_unused_parameters),
      grad_as_view_(gradient_as_bucket_view) {
  if (!comm_) throw TypeError("Reducer: comm must be an NCCLCommunicator, got None");
  for (size_t i = 0; i < params_.size(); ++i) {
    if (!params_[i] || params_[i]->undefined)
      throw ValueError("Reducer: parameter " + std::to_string(i) + " is undefined");
    if (params_[i]->device != DEV_CPU)
      throw ValueError("Reducer: parameter " + std::to_string(i) + " is on device " +
                       std::to_string(params_[i]->device) + "; this build reduces gradients in host memory only");
  }
  if (!expect_sparse_gradients.empty() && expect_sparse_gradients.size() != params_.size())
    throw ValueError("Reducer: expect_sparse_gradients needs one flag per parameter");
  for (bool s : expect_sparse_gradients)
    if (s) throw ValueError("Reducer: sparse gradients are not supported");
  // the reducing thread and its communicator: a collective step of the processes that build the
  // reducer together, decided alike on each (the same transport, group and MPI thread level)
  bool threaded = false;
  if (comm_->backend_name() == "mpi" && comm::mpi_thread_multiple()) {
    try {
      threaded = comm_->rank() >= 0 && comm_->size() > 1;
    } catch (const std::exception&) {
      threaded = false;  // not connected: the reductions fail as they would without the thread
    }
  }
  if (threaded) {
    auto own = std::make_shared<nccl::NCCLCommunicator>("mpi");
    own->split(*comm_, 0);
    worker_ = std::make_unique<Worker>(std::move(own));
  }
  initialize_buckets(std::move(bucket_indices));
}

Reducer::~Reducer() {
  try {
    wait_all();
  } catch (...) {}
  worker_.reset();
}

void Reducer::initialize_buckets(std::vector<std::vector<size_t>> bucket_indices) {
  wait_all();
  std::vector<Bucket> buckets(bucket_indices.size());
  std::vector<size_t> bucket_of(params_.size(), size_t(-1));
  for (size_t k = 0; k < bucket_indices.size(); ++k) {
    Bucket& b = buckets[k];
    size_t bytes = 0;
    for (size_t i : bucket_indices[k]) {
      if (i >= params_.size())
        throw IndexError("Reducer: bucket " + std::to_string(k) + " names parameter " + std::to_string(i) + " of " +
                         std::to_string(params_.size()));
      if (bucket_of[i] != size_t(-1))
        throw ValueError("Reducer: parameter " + std::to_string(i) + " is assigned to more than one bucket");
      if (!b.members.empty() && params_[i]->dtype != b.dtype)
        throw ValueError("Reducer: bucket " + std::to_string(k) + " mixes data types");
      b.dtype = params_[i]->dtype;
      bucket_of[i] = k;
      b.members.push_back(i);
      bytes += size_t(comm::element_count(*params_[i])) * comm::element_size(b.dtype);
    }
    b.storage = bucket_storage(bytes);
    // the reductions write the sums through this one: bound gradients show only the user's writes
    // (and finish_piece's) until finalize_backward
    b.reduced = alias_storage(b.storage);
  }
  for (size_t i = 0; i < params_.size(); ++i)
    if (bucket_of[i] == size_t(-1)) throw ValueError("Reducer: parameter " + std::to_string(i) + " is in no bucket");
  std::vector<size_t> piece_of(params_.size(), 0);
  for (auto& b : buckets) {
    const size_t isz = comm::element_size(b.dtype);
    size_t off = 0;
    for (size_t m = 0; m < b.members.size(); ++m) {
      if (b.pieces.empty() || (worker_ && b.pieces.back().bytes >= kMinPieceBytes)) {
        Piece piece;
        piece.first = m;
        piece.offset = off;
        b.pieces.push_back(piece);
      }
      Piece& piece = b.pieces.back();
      const size_t nbytes = size_t(comm::element_count(*params_[b.members[m]])) * isz;
      piece.end = m + 1;
      piece.bytes += nbytes;
      piece_of[b.members[m]] = b.pieces.size() - 1;
      off += nbytes;
    }
  }
  // the views the gradients are bound to (gradient_as_bucket_view): gradients bound to the buckets
  // of an earlier assignment are copied into the new ones and bound again when next launched
  std::vector<Tensor> views(grad_as_view_ ? params_.size() : 0);
  if (grad_as_view_)
    for (auto& b : buckets) {
      int64_t off = 0;
      for (size_t i : b.members) {
        views[i] = host_view(b.storage, b.dtype, params_[i]->shape, off);
        off += comm::element_count(*params_[i]);
      }
    }
  buckets_ = std::move(buckets);
  bucket_of_ = std::move(bucket_of);
  piece_of_ = std::move(piece_of);
  views_ = std::move(views);
  prepare_for_backward({});
}

void Reducer::prepare_for_backward(const std::vector<Tensor>&) {
  wait_all();
  finalized_ = false;
  ready_.assign(params_.size(), false);
  taken_.assign(params_.size(), Taken{});
  takings_ = 0;
  for (auto& b : buckets_) {
    b.pending = b.members.size();
    for (auto& piece : b.pieces) piece.pending = piece.end - piece.first;
    b.next_piece = 0;
  }
  next_bucket_ = 0;
  launch_ready_buckets();  // empty buckets
}

void Reducer::autograd_hook(size_t index) { mark_variable_ready(index); }

// A gradient that reaches the reducer after finalize_backward, with no prepare_for_backward since,
// belongs to a backward pass whose forward never readied it.
// `what` and `index` name it ("the gradient of parameter", 3); the text is made only to refuse.
void Reducer::check_prepared(const char* what, size_t index) const {
  if (finalized_)
    throw std::runtime_error(
        std::string("Reducer: ") + what + " " + std::to_string(index) +
        " reached the reducer after finalize_backward() with no prepare_for_backward() since: the forward of this "
        "backward pass did not go through the data-parallel layer (call the layer, not the model inside it, so that "
        "it readies the reduction); a layer whose forward does not ready it needs prepare_for_backward() with its "
        "outputs before each backward()");
}

void Reducer::mark_variable_ready(size_t i) {
  if (i >= params_.size())
    throw IndexError("Reducer: parameter index " + std::to_string(i) + " is out of range for " +
                     std::to_string(params_.size()) + " parameters");
  check_prepared("the gradient of parameter", i);
  if (ready_[i]) {
    take(i);  // the engine's accumulation, not a write (refused below once its bucket has gone)
    if (launched(i))
      throw std::runtime_error("Reducer: the gradient of parameter " + std::to_string(i) +
                               " was accumulated again after its bucket was reduced in this backward pass");
    return;
  }
  set_ready(i);
  launch_ready_buckets();
  progress();
}

// Whether the piece holding parameter i has been handed to its reduction in this pass.
bool Reducer::launched(size_t i) const {
  const size_t k = bucket_of_[i];
  return k < next_bucket_ || (k == next_bucket_ && piece_of_[i] < buckets_[k].next_piece);
}

void Reducer::set_ready(size_t i) {
  ready_[i] = true;
  take(i);
  Bucket& b = buckets_[bucket_of_[i]];
  --b.pending;
  --b.pieces[piece_of_[i]].pending;
}

void Reducer::take(size_t i) {
  Taken& t = taken_[i];
  t.grad = params_[i]->grad;
  const bool present = t.grad && !t.grad->undefined;
  t.storage = present ? t.grad->storage.get() : nullptr;
  t.version = present ? version_of(*t.grad) : 0;
  t.order = ++takings_;
}

std::vector<size_t> Reducer::written_gradients() const {
  auto same_tensor = [&](size_t i) {
    const Tensor& g = params_[i]->grad;
    const bool present = g && !g->undefined;
    return g == taken_[i].grad && (present ? g->storage.get() == taken_[i].storage : !taken_[i].storage);
  };
  // the common pass: every gradient as it was taken (memory versions only move forward, so one that
  // still shows the version of its own taking saw no write since)
  bool unchanged = true;
  for (size_t i = 0; i < taken_.size() && unchanged; ++i)
    unchanged = !taken_[i].order ||
                (same_tensor(i) && (!taken_[i].storage || version_of(*params_[i]->grad) == taken_[i].version));
  if (unchanged) return {};
  // gradients that share memory are accumulated into one after another, each followed by its own
  // hook: the memory's version is the one its latest taking saw
  std::unordered_map<const Storage*, std::pair<uint64_t, uint32_t>> latest;  // order, version
  latest.reserve(taken_.size());
  for (const Taken& t : taken_) {
    if (!t.order || !t.storage) continue;
    auto& seen = latest[t.storage];
    if (t.order > seen.first) seen = {t.order, t.version};
  }
  std::vector<size_t> written;
  for (size_t i = 0; i < taken_.size(); ++i) {
    const Taken& t = taken_[i];
    if (t.order && (!same_tensor(i) || (t.storage && version_of(*params_[i]->grad) != latest[t.storage].second)))
      written.push_back(i);
  }
  return written;
}

// Lets the reductions in flight advance while backward runs: a transport without a progress thread
// of its own moves data only inside its calls.
void Reducer::progress() {
  for (auto& w : in_flight_) w->is_completed();
}

void Reducer::mark_bucket_ready(size_t k) {
  if (k >= buckets_.size())
    throw IndexError("Reducer: bucket index " + std::to_string(k) + " is out of range for " +
                     std::to_string(buckets_.size()) + " buckets");
  check_prepared("bucket", k);
  for (size_t i : buckets_[k].members)
    if (!ready_[i]) set_ready(i);
  launch_ready_buckets();
}

bool Reducer::bound_to_bucket(size_t i) const { return grad_as_view_ && params_[i]->grad == views_[i]; }

// Copies the piece's gradients into the bucket (those that are not views of it already) and hands
// its bytes to the reduction: the reducing thread, a nonblocking collective, or (`blocking`) a
// collective on this thread.
void Reducer::launch_piece(Bucket& b, const Piece& piece, bool blocking) {
  char* flat = static_cast<char*>(b.storage->data);
  size_t off = piece.offset;
  for (size_t m = piece.first; m < piece.end; ++m) {
    const size_t i = b.members[m];
    TensorImpl& p = *params_[i];
    const size_t nbytes = size_t(comm::element_count(p)) * comm::element_size(b.dtype);
    Tensor& g = p.grad;
    if (bound_to_bucket(i)) {
      // backward accumulated into the bucket itself: nothing to copy
    } else if (g && !g->undefined) {
      if (g->shape != p.shape || g->dtype != b.dtype)
        throw ValueError("Reducer: the gradient of parameter " + std::to_string(i) + " does not match the parameter");
      strided_copy(*g, flat + off, true);
      // a new gradient (the first pass, or one set to None or replaced since): from now on it is
      // the bucket's view, so the next passes accumulate into the bucket in place
      if (grad_as_view_) {
        g = views_[i];
        take(i);
      }
    } else {
      std::memset(flat + off, 0, nbytes);  // a parameter without gradient contributes zeros
    }
    off += nbytes;
  }
  if (!piece.bytes) return;
  const size_t isz = comm::element_size(b.dtype);
  Tensor view = host_view(b.reduced, b.dtype, {int64_t(piece.bytes / isz)}, int64_t(piece.offset / isz));
  if (blocking) {
    // the last piece, reduced by the caller's thread within the limit of the pass's waits
    std::shared_ptr<comm::Work> work = comm_->all_reduce_async(view, "sum");
    Waiting waiting = start_waiting();
    const char* what = "the last gradient reduction of finalize_backward()";
    if (!wait_for([&work](std::chrono::milliseconds left) { return work->wait(left); }, waiting, what)) give_up(what);
  } else if (worker_) worker_->reduce(std::move(view));
  else in_flight_.push_back(comm_->all_reduce_async(view, "sum"));
}

// Pieces go in bucket order, each as soon as it is ready, by the nonblocking road (the thread's or
// MPI's); only the very last piece is complete just when backward is over, with nothing left to
// overlap it, so it waits for finalize_backward and is reduced there by a blocking collective on
// this thread, which moves large buffers fastest. Which road a piece takes never depends on when it
// became ready, so all processes issue matching collectives in the same order on each communicator
// even where a gradient arrives on some process only in finalize_backward.
void Reducer::launch_ready_buckets() {
  while (next_bucket_ < buckets_.size()) {
    Bucket& b = buckets_[next_bucket_];
    while (b.next_piece < b.pieces.size() && b.pieces[b.next_piece].pending == 0) {
      if (is_final(next_bucket_, b.next_piece)) return;
      launch_piece(b, b.pieces[b.next_piece], false);
      ++b.next_piece;
    }
    if (b.next_piece < b.pieces.size()) return;
    ++next_bucket_;
  }
}

// The last piece of the last bucket that has pieces.
bool Reducer::is_final(size_t k, size_t piece) const {
  if (piece + 1 != buckets_[k].pieces.size()) return false;
  for (size_t j = k + 1; j < buckets_.size(); ++j)
    if (!buckets_[j].pieces.empty()) return false;
  return true;
}

// Divides the piece's sums and writes them into its gradients (those that are not views of the bucket).
void Reducer::finish_piece(const Bucket& b, const Piece& piece, double divisor) {
  const size_t isz = comm::element_size(b.dtype);
  char* flat = static_cast<char*>(b.storage->data);
  if (divisor != 1 && piece.bytes) divide_bucket(flat + piece.offset, int64_t(piece.bytes / isz), b.dtype, divisor);
  size_t off = piece.offset;
  for (size_t m = piece.first; m < piece.end; ++m) {
    const size_t i = b.members[m];
    const TensorImpl& p = *params_[i];
    const Tensor& g = p.grad;
    if (bound_to_bucket(i)) {
      bump_version(g);  // the reduction wrote the summed values into it
    } else if (g && !g->undefined) {
      strided_copy(*g, flat + off, false);
      bump_version(g);
    }
    off += size_t(comm::element_count(p)) * isz;
  }
}

void Reducer::set_timeout(double seconds, double notice_seconds) {
  if (!(seconds >= 0)) throw ValueError("Reducer: the timeout must be a number of seconds, 0 for no limit");
  timeout_ = comm::limit_of_seconds(seconds);
  notice_ = comm::limit_of_seconds(notice_seconds);
}

Reducer::Waiting Reducer::start_waiting() const {
  const bool limited = timeout_.count() > 0;
  return Waiting{limited ? comm::deadline_after(timeout_) : std::chrono::steady_clock::time_point::max(),
                 notice_.count() <= 0 || (limited && notice_ >= timeout_)};
}

bool Reducer::wait_for(const std::function<bool(std::chrono::milliseconds)>& done, Waiting& waiting, const char* what) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = waiting.deadline;
  const bool limited = deadline != clock::time_point::max();
  const clock::time_point notice_at = waiting.noticed ? deadline : comm::deadline_after(notice_);
  bool& noticed = waiting.noticed;
  for (;;) {
    clock::time_point until = deadline;
    if (!noticed) until = std::min(until, notice_at);
    auto left = std::chrono::milliseconds(0);  // no limit
    if (until != clock::time_point::max())
      left = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()));
    if (done(left)) return true;
    if (limited && clock::now() >= deadline) return false;
    if (!noticed) {
      noticed = true;
      const std::string text = "pytavlo: rank " + std::to_string(comm_->rank()) + " has waited " +
                               comm::seconds_text(notice_) + " s for " + what + " (" +
                               (limited ? "at most " + comm::seconds_text(timeout_) + " s" : std::string("no limit")) +
                               ", PYTAVLO_COLLECTIVE_TIMEOUT); another rank may have failed or wait elsewhere\n";
      ssize_t written = write(2, text.data(), text.size());
      (void)written;
    }
  }
}

void Reducer::give_up(const std::string& what) const {
  comm::abort_job_now("raised CollectiveError: Reducer: " + what + " did not complete within " +
                      comm::seconds_text(timeout_) +
                      " s (PYTAVLO_COLLECTIVE_TIMEOUT): another rank never launched them (its backward pass ended at "
                      "another call, reached the layer in another pass, or it waits in another collective), and a "
                      "reduction in flight cannot be taken back");
}

// Waits for every reduction launched; aborts the job when they have not completed within the timeout
// (the thread, or MPI, may still be inside a collective the other processes never run).
void Reducer::wait_all() {
  Waiting waiting = start_waiting();
  const char* what = "the gradient reductions launched in this backward pass";
  bool done = !worker_ ||
              wait_for([this](std::chrono::milliseconds left) { return worker_->wait(left); }, waiting, what);
  std::vector<std::shared_ptr<comm::Work>> works;
  works.swap(in_flight_);
  for (auto& w : works) {
    if (!done) break;
    done = wait_for([&w](std::chrono::milliseconds left) { return w->wait(left); }, waiting, what);
  }
  if (!done) give_up(what);
}

void Reducer::finalize_backward(double divisor) {
  if (!(divisor > 0)) throw ValueError("Reducer: the divisor of the summed gradients must be positive");
  if (finalized_)
    throw std::runtime_error(
        "Reducer: finalize_backward() was called again without prepare_for_backward() since: this pass is "
        "finished already, and finishing it again would reduce and divide its sums a second time");
  std::vector<size_t> missing;
  for (size_t i = 0; i < params_.size(); ++i)
    if (!ready_[i]) missing.push_back(i);
  if (!missing.empty()) {
    if (!find_unused_) {
      wait_all();
      std::string list;
      for (size_t i : missing) list += (list.empty() ? "" : ", ") + std::to_string(i);
      throw std::runtime_error("Reducer: parameters " + list +
                               " received no gradient in this backward pass; build the data-parallel layer with "
                               "find_unused_parameters=True when some parameters take no part in the loss");
    }
    for (size_t i : missing) set_ready(i);
  }
  finalized_ = true;
  launch_ready_buckets();  // every piece but the last
  size_t last_bucket = buckets_.size();
  for (size_t k = 0; k < buckets_.size(); ++k)
    if (!buckets_[k].pieces.empty()) last_bucket = k;
  // the reducing thread finishes its pieces while this thread reduces the last one; without it the
  // nonblocking reductions complete first
  if (worker_) {
    for (size_t k = 0; k < buckets_.size(); ++k)
      for (size_t j = 0; j < buckets_[k].pieces.size(); ++j)
        if (k != last_bucket || j + 1 != buckets_[k].pieces.size())
          worker_->submit([this, k, j, divisor] { finish_piece(buckets_[k], buckets_[k].pieces[j], divisor); });
  }
  try {
    if (!worker_) wait_all();
    if (last_bucket < buckets_.size()) {
      Bucket& b = buckets_[last_bucket];
      launch_piece(b, b.pieces.back(), true);
      b.next_piece = b.pieces.size();
      finish_piece(b, b.pieces.back(), divisor);
    }
    next_bucket_ = buckets_.size();
    if (!worker_)
      for (size_t k = 0; k < buckets_.size(); ++k)
        for (size_t j = 0; j < buckets_[k].pieces.size(); ++j)
          if (k != last_bucket || j + 1 != buckets_[k].pieces.size())
            finish_piece(buckets_[k], buckets_[k].pieces[j], divisor);
  } catch (...) {
    try {
      wait_all();  // nothing of the thread's may still touch the buckets
    } catch (...) {}
    throw;
  }
  wait_all();
  taken_.assign(params_.size(), Taken{});  // holds no replaced gradient until the next pass
}

std::pair<std::vector<std::vector<size_t>>, std::vector<size_t>> Reducer::compute_bucket_assignment_by_size(
    const std::vector<Tensor>& tensors, const std::vector<size_t>& limits, const std::vector<bool>& expect_sparse,
    const std::vector<int64_t>& tensor_indices) {
  if (limits.empty()) throw ValueError("compute_bucket_assignment_by_size: bucket_size_limits must not be empty");
  if (!expect_sparse.empty() && expect_sparse.size() != tensors.size())
    throw ValueError("compute_bucket_assignment_by_size: expect_sparse_gradient needs one flag per tensor");
  if (!tensor_indices.empty() && tensor_indices.size() != tensors.size())
    throw ValueError("compute_bucket_assignment_by_size: tensor_indices needs one index per tensor");
  std::vector<size_t> order(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    int64_t v = tensor_indices.empty() ? int64_t(i) : tensor_indices[i];
    if (v < 0 || size_t(v) >= tensors.size())
      throw IndexError("compute_bucket_assignment_by_size: tensor index " + std::to_string(v) + " is out of range");
    order[i] = size_t(v);
  }
  struct Open {
    std::vector<size_t> members;
    size_t bytes = 0;
    size_t limit = 0;
  };
  std::map<std::pair<int, int64_t>, Open> open;  // one bucket being filled per data type and device
  std::vector<std::vector<size_t>> buckets;
  std::vector<size_t> sizes;
  auto limit_for = [&](size_t k) { return limits[std::min(k, limits.size() - 1)]; };
  for (size_t i : order) {
    const Tensor& t = tensors[i];
    if (!t) throw TypeError("compute_bucket_assignment_by_size: expected tensors, got None");
    if (!expect_sparse.empty() && expect_sparse[i]) {
      buckets.push_back({i});
      sizes.push_back(limit_for(buckets.size() - 1));
      continue;
    }
    auto key = std::make_pair(int(t->dtype), t->device);
    auto it = open.find(key);
    if (it == open.end()) {
      it = open.emplace(key, Open{}).first;
      it->second.limit = limit_for(buckets.size());
    }
    Open& o = it->second;
    o.members.push_back(i);
    o.bytes += size_t(comm::element_count(*t)) * comm::element_size(t->dtype);
    if (o.bytes >= o.limit) {
      buckets.push_back(std::move(o.members));
      sizes.push_back(o.limit);
      open.erase(it);
    }
  }
  for (auto& kv : open) {
    buckets.push_back(std::move(kv.second.members));
    sizes.push_back(kv.second.limit);
  }
  return {buckets, sizes};
}

}  // namespace distributed
}  // namespace tavlo
