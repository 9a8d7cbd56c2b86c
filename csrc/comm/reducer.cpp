#include "comm/reducer.h"

#include <cstring>
#include <map>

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

// Divides (or multiplies) the n values at v by t; the compiler vectorises the loop, and packed IEEE
// operations round each lane as the scalar ones do.
template <class T>
void scale_run(T* v, int64_t n, T t, bool divide) {
  if (divide)
    for (int64_t i = 0; i < n; ++i) v[i] /= t;
  else
    for (int64_t i = 0; i < n; ++i) v[i] *= t;
}

// Divides the n elements at p by d as NumPy's in-place true division does: real values divided,
// complex ones multiplied by the reciprocal, bfloat16 through float32 and rounded back.
void divide_bucket(void* p, int64_t n, DType dt, double d) {
  switch (dt) {
    case DType::Float32: return scale_run(static_cast<float*>(p), n, float(d), true);
    case DType::Float64: return scale_run(static_cast<double*>(p), n, d, true);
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
  initialize_buckets(std::move(bucket_indices));
}

Reducer::~Reducer() {
  try {
    wait_all();
  } catch (...) {}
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
  }
  for (size_t i = 0; i < params_.size(); ++i)
    if (bucket_of[i] == size_t(-1)) throw ValueError("Reducer: parameter " + std::to_string(i) + " is in no bucket");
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
  views_ = std::move(views);
  prepare_for_backward({});
}

void Reducer::prepare_for_backward(const std::vector<Tensor>&) {
  wait_all();
  ready_.assign(params_.size(), false);
  for (auto& b : buckets_) {
    b.pending = b.members.size();
    b.launched = false;
    b.work.reset();
  }
  next_bucket_ = 0;
  launch_ready_buckets();  // empty buckets
}

void Reducer::autograd_hook(size_t index) { mark_variable_ready(index); }

void Reducer::mark_variable_ready(size_t i) {
  if (i >= params_.size())
    throw IndexError("Reducer: parameter index " + std::to_string(i) + " is out of range for " +
                     std::to_string(params_.size()) + " parameters");
  Bucket& b = buckets_[bucket_of_[i]];
  if (ready_[i]) {
    if (b.launched)
      throw std::runtime_error("Reducer: the gradient of parameter " + std::to_string(i) +
                               " was accumulated again after its bucket was reduced in this backward pass");
    return;
  }
  ready_[i] = true;
  --b.pending;
  launch_ready_buckets();
  progress();
}

// Lets the reductions in flight advance while backward runs: a transport without a progress thread
// of its own moves data only inside its calls.
void Reducer::progress() {
  for (size_t k = 0; k < next_bucket_; ++k)
    if (buckets_[k].work) buckets_[k].work->is_completed();
}

void Reducer::mark_bucket_ready(size_t k) {
  if (k >= buckets_.size())
    throw IndexError("Reducer: bucket index " + std::to_string(k) + " is out of range for " +
                     std::to_string(buckets_.size()) + " buckets");
  for (size_t i : buckets_[k].members)
    if (!ready_[i]) {
      ready_[i] = true;
      --buckets_[k].pending;
    }
  launch_ready_buckets();
}

bool Reducer::bound_to_bucket(size_t i) const { return grad_as_view_ && params_[i]->grad == views_[i]; }

// The last bucket is complete only when backward is over: nothing is left to overlap it with, so it
// waits for finalize_backward and is reduced there by a blocking collective, which moves large
// buffers faster than a nonblocking one completed by waiting.
void Reducer::launch_ready_buckets() {
  while (next_bucket_ < buckets_.size() && buckets_[next_bucket_].pending == 0) {
    if (!finalizing_ && next_bucket_ + 1 == buckets_.size()) break;
    Bucket& b = buckets_[next_bucket_];
    char* flat = static_cast<char*>(b.storage->data);
    size_t off = 0;
    for (size_t i : b.members) {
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
        if (grad_as_view_) g = views_[i];
      } else {
        std::memset(flat + off, 0, nbytes);  // a parameter without gradient contributes zeros
      }
      off += nbytes;
    }
    b.launched = true;
    if (b.storage->nbytes) {
      int64_t n = int64_t(b.storage->nbytes / comm::element_size(b.dtype));
      Tensor flat_view = host_view(b.storage, b.dtype, {n}, 0);
      if (finalizing_) comm_->all_reduce_tensor(flat_view, "sum");
      else b.work = comm_->all_reduce_async(flat_view, "sum");
    }
    ++next_bucket_;
  }
}

void Reducer::wait_all() {
  for (auto& b : buckets_)
    if (b.work) {
      b.work->wait(std::chrono::milliseconds(0));
      b.work.reset();
    }
}

void Reducer::finalize_backward(double divisor) {
  if (!(divisor > 0)) throw ValueError("Reducer: the divisor of the summed gradients must be positive");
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
    for (size_t i : missing) {
      ready_[i] = true;
      --buckets_[bucket_of_[i]].pending;
    }
  }
  // the reductions in flight first: the ones launched here block, issued after them in bucket order
  wait_all();
  finalizing_ = true;
  try {
    launch_ready_buckets();
  } catch (...) {
    finalizing_ = false;
    throw;
  }
  finalizing_ = false;
  wait_all();
  for (auto& b : buckets_) {
    if (divisor != 1 && b.storage->nbytes)
      divide_bucket(b.storage->data, int64_t(b.storage->nbytes / comm::element_size(b.dtype)), b.dtype, divisor);
    size_t off = 0;
    for (size_t i : b.members) {
      TensorImpl& p = *params_[i];
      const size_t nbytes = size_t(comm::element_count(p)) * comm::element_size(b.dtype);
      Tensor& g = p.grad;
      if (bound_to_bucket(i)) {
        bump_version(g);  // the reduction wrote the summed values into it
      } else if (g && !g->undefined) {
        strided_copy(*g, static_cast<char*>(b.storage->data) + off, false);
        bump_version(g);
      }
      off += nbytes;
    }
  }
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
