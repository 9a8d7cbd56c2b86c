/*
 * Runs collective and point-to-point tensor communication through an MPI or NCCL backend picked by
 * name. The helpers in comm parse reductions, convert time limits, check buffers and divide sums;
 * the communicator validates its arguments with them and then hands the work to its backend. A
 * communicator starts unconnected, is connected once by init_rank or split, and refuses
 * communication after destroy. Forms without a tensor to send use the one stored by set_send.
 * After a split, the group and asynchronous collective forms let processes outside the group
 * return without work, while the plain forms throw there.
 */
#include "comm/communicator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <complex>
#include <cstdio>
#include <type_traits>

namespace tavlo {
namespace comm {

ReduceOp parse_reduce_op(const std::string& name) {
  std::string low(name);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold. The error below quotes the name as the caller spelled it.
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (low == "sum") return ReduceOp::Sum;
  if (low == "avg") return ReduceOp::Avg;
  throw ValueError("unsupported reduction '" + name + "': expected 'sum' or 'avg'");
}

size_t element_size(DType dt) {
  // No default case, so a value outside the enumeration reaches the throw below, and a compiler
  // can warn when a new type is not listed.
  switch (dt) {
    case DType::Bool:
    case DType::UInt8:
    case DType::Int8: return 1;
    case DType::Int16:
    case DType::BFloat16: return 2;
    case DType::Int32:
    case DType::Float32: return 4;
    case DType::Int64:
    case DType::Float64:
    case DType::Complex64: return 8;
    case DType::Complex128: return 16;
  }
  throw ValueError("unknown data type");
}

std::chrono::milliseconds limit_of_seconds(double seconds) {
  // A result of 0 stands for no limit. The comparisons are negated so that NaN, which fails both,
  // lands here too, along with zero, negative and overlong values.
  if (!(seconds > 0) || !(seconds < kLongestLimitSeconds)) return std::chrono::milliseconds(0);
  // At least 1 ms: 0.0002 s would round to 0 and turn a very short limit into none.
  return std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000.0)));
}

std::chrono::milliseconds wait_limit_of_seconds(double seconds, const char* what) {
  // Written as a negation to refuse NaN together with negative values. Infinity passes and becomes
  // 0, no limit, in limit_of_seconds.
  if (!(seconds >= 0)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", seconds);
    throw ValueError(std::string(what) + ": timeout must be 0 (no limit) or a positive number of seconds, got " + text);
  }
  return limit_of_seconds(seconds);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const clock::time_point now = clock::now();
  // Compared before adding, because now + limit could overflow the clock's range; a limit that
  // does not fit gives the latest time point. A limit of 0 gives the present moment, so a caller
  // that means "no limit" by 0 has to handle it before coming here.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  if (limit >= room) return clock::time_point::max();
  return now + limit;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  // In seconds with up to six significant digits: 1500 ms gives "1.5", 2000 ms gives "2".
  std::snprintf(text, sizeof text, "%g", double(limit.count()) / 1000.0);
  return text;
}

// A shape without dimensions counts one element, and a zero extent makes the count 0.
int64_t element_count(const TensorImpl& t) {
  if (t.undefined) return 0;
  int64_t n = 1;
  for (int64_t s : t.shape) n *= s;
  return n;
}

// Walks from the last dimension, where acc is the stride a row-major layout without gaps must
// have: shape [2, 3] passes with strides [3, 1], while [3, 2] with strides [1, 3] fails at its
// last dimension. Extents of 1 are skipped, as their stride never moves the address.
bool dense_layout(const TensorImpl& t) {
  int64_t acc = 1;
  for (int64_t d = int64_t(t.shape.size()) - 1; d >= 0; --d) {
    if (t.shape[d] == 1) continue;
    if (t.strides[d] != acc) return false;
    acc *= t.shape[d];
  }
  return true;
}

// The common gate for tensors handed to a backend, which then gets one unbroken block of memory.
// The null test comes first because the others read through the handle; op names in `what` prefix
// the messages.
void check_buffer(const Tensor& t, const char* what, bool on_gpu) {
  if (!t) throw TypeError(std::string(what) + ": expected a tensor, got None");
  if (t->undefined) throw ValueError(std::string(what) + ": the tensor is undefined");
  if (!dense_layout(*t)) throw ValueError(std::string(what) + ": the tensor must be contiguous");
  if (t->conj) throw ValueError(std::string(what) + ": the tensor has a pending conjugation; resolve it first");
  const bool gpu = t->device >= DEV_GPU_0;
  if (gpu != on_gpu)
    throw ValueError(std::string(what) + ": the tensor is on device " + std::to_string(t->device) + ", but this " +
                     (on_gpu ? "communicator works on GPU memory" : "communicator works on host memory"));
}

namespace {
// Integers divided in int64 (truncated towards zero): the count of processes does not fit every
// element type (int8 from 128 processes, uint8 from 256).
template <class T> void divide_as(T* p, int64_t n, int64_t by) {
  if constexpr (std::is_integral_v<T>) {
    // The quotient is narrowed only after the division, so it fits T again for any positive count:
    // int8 100 over 200 processes gives 0, and -7 over 2 gives -3.
    for (int64_t i = 0; i < n; ++i) p[i] = T(int64_t(p[i]) / by);
  } else {
    // For complex types the divisor is the real component type, so both parts are scaled by the
    // same real number.
    const real_t<T> d = static_cast<real_t<T>>(by);
    for (int64_t i = 0; i < n; ++i) p[i] = T(p[i] / d);
  }
}
}  // namespace

void divide_in_place(void* p, DType dt, int64_t n, int64_t by) {
  // Comes before the type switch, so an average over a single process leaves the data alone and is
  // accepted even for the types refused below.
  if (by == 1) return;
  switch (dt) {
    case DType::UInt8: return divide_as(static_cast<uint8_t*>(p), n, by);
    case DType::Int8: return divide_as(static_cast<int8_t*>(p), n, by);
    case DType::Int16: return divide_as(static_cast<int16_t*>(p), n, by);
    case DType::Int32: return divide_as(static_cast<int32_t*>(p), n, by);
    case DType::Int64: return divide_as(static_cast<int64_t*>(p), n, by);
    case DType::Float32: return divide_as(static_cast<float*>(p), n, by);
    case DType::Float64: return divide_as(static_cast<double*>(p), n, by);
    case DType::Complex64: return divide_as(static_cast<c64*>(p), n, by);
    case DType::Complex128: return divide_as(static_cast<c128*>(p), n, by);
    // Of the types element_size knows, only Bool and BFloat16 have no case above, which is why the
    // message chooses between two names.
    default:
      throw TypeError(std::string("'avg' is not defined for tensors of type ") +
                      (dt == DType::Bool ? "kbool" : "kbfloat16"));
  }
}

}  // namespace comm

namespace nccl {
namespace {

// The work of a process outside a split communicator's group: there is nothing for it to do.
class NothingToDo : public comm::Work {
 public:
  // Reports completion at once, so a caller can poll or wait on this handle like on a real one;
  // the limit is ignored since nothing can block.
  bool is_completed() override { return true; }
  bool wait(std::chrono::milliseconds) override { return true; }
};

}  // namespace

// Creates the backend object without connecting it; that is left to init_rank or split. The name
// is matched without regard to case, but backend_name_ keeps the given spelling.
NCCLCommunicator::NCCLCommunicator(const std::string& backend) : backend_name_(backend) {
  std::string low(backend);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (low == "mpi") {
    impl_ = comm::make_mpi_backend();
  } else if (low == "nccl") {
    impl_ = comm::make_nccl_backend();
    // The factory returns null in a build without NCCL. Stopping here matters because the methods
    // below dereference impl_ without a test.
    if (!impl_)
      throw std::runtime_error(
          "this build of the communication library has no NCCL support (it was built without "
          "the NCCL headers); use the 'mpi' backend");
  } else {
    throw ValueError("unknown communication backend '" + backend + "': expected 'mpi' or 'nccl'");
  }
}

// Requires a live, connected backend but not membership, so that rank, size and the group forms
// can still answer in a process the split left out.
comm::Backend& NCCLCommunicator::ready(const char* op) const {
  if (destroyed_) throw std::runtime_error(std::string(op) + ": the communicator has been destroyed");
  if (!impl_->connected())
    throw std::runtime_error(std::string(op) +
                             ": the communicator is not connected; call NCCLCommInitRank or "
                             "NCCLCommSplit first");
  return *impl_;
}

// Adds membership to the checks of ready(); the plain operations start here so that a process
// outside the group gets an error naming the operation.
comm::Backend& NCCLCommunicator::connected_backend(const char* op) const {
  comm::Backend& b = ready(op);
  if (!b.member())
    throw std::runtime_error(std::string(op) + ": this process is not a member of the communicator's group");
  return b;
}

// Cannot go through ready(), which demands the very connection made here. A communicator connects
// once, by this or by split.
void NCCLCommunicator::init_rank() {
  if (destroyed_) throw std::runtime_error("NCCLCommInitRank: the communicator has been destroyed");
  if (impl_->connected()) throw std::runtime_error("NCCLCommInitRank: the communicator is already connected");
  impl_->init_world();
}

// Called on the new, unconnected child. The parent must be connected, have this process as a
// member and use the same kind of backend; all of that is checked before split_from starts.
void NCCLCommunicator::split(NCCLCommunicator& parent, int color) {
  if (&parent == this) throw ValueError("NCCLCommSplit: a communicator cannot be split into itself");
  if (destroyed_) throw std::runtime_error("NCCLCommSplit: the communicator has been destroyed");
  if (impl_->connected()) throw std::runtime_error("NCCLCommSplit: the child communicator is already connected");
  if (std::string(parent.impl_->name()) != impl_->name())
    throw ValueError(std::string("NCCLCommSplit: cannot split a '") + parent.impl_->name() + "' communicator into a '" +
                     impl_->name() + "' one");
  comm::Backend& src = parent.connected_backend("NCCLCommSplit");
  impl_->split_from(src, color);
  // Negative colours are all stored as -1, so a split with -5 later matches a group call with -2.
  // Both fields are set after split_from, so a split that throws does not mark the child as split.
  split_color_ = color < 0 ? -1 : color;
  is_split_ = true;
}

// Outside the group the rank is -1 and the size 0, not an error; a missing connection still
// throws.
int NCCLCommunicator::rank() const {
  comm::Backend& b = ready("getRank");
  return b.member() ? b.rank() : -1;
}

int NCCLCommunicator::size() const {
  comm::Backend& b = ready("getSize");
  return b.member() ? b.size() : 0;
}

int NCCLCommunicator::local_rank() const {
  comm::Backend& b = ready("getLocalRank");
  return b.member() ? b.local_rank() : -1;
}

// Asks the backend without ready(), so it needs no connection.
int NCCLCommunicator::device_count() const { return impl_->device_count(); }

// Sets nothing: it only runs the checks of ready() and drops the result.
void NCCLCommunicator::set_local_rank() const { ready("setLocalRank"); }

// Later calls return at once. The flag is set last, so if the backend's destroy throws, the
// communicator is not marked destroyed and a further call tries again. Resetting send_ gives up
// this object's hold on the stored tensor.
void NCCLCommunicator::destroy() {
  if (destroyed_) return;
  impl_->destroy();
  send_.reset();
  destroyed_ = true;
}

// The buffer is checked here and not again when an operation picks it up. No connection is needed
// yet, as the backend kind is fixed at construction.
void NCCLCommunicator::set_send(const Tensor& t) {
  comm::check_buffer(t, "setNCClCommSendData", impl_->on_gpu());
  send_ = t;
}

// Returns a reference to the member itself, which the next set_send or destroy changes.
const Tensor& NCCLCommunicator::send_tensor(const char* op) const {
  if (!send_) throw std::runtime_error(std::string(op) + ": no send tensor is set; call setNCClCommSendData first");
  return send_;
}

// Reads the size straight from the backend, so callers first pass connected_backend or group_call.
// With 4 processes, 0 to 3 are accepted and -1 and 4 refused.
void NCCLCommunicator::check_rank(int r, const char* what, const char* op) const {
  const int n = impl_->size();
  if (r < 0 || r >= n)
    throw ValueError(std::string(op) + ": " + what + " " + std::to_string(r) +
                     " is out of range for a communicator of " + std::to_string(n) + " processes");
}

void NCCLCommunicator::all_reduce(const std::string& op) {
  // Parsed first, so a wrong reduction name is reported whatever the state of the connection.
  auto o = comm::parse_reduce_op(op);
  connected_backend("NCCLAllReduce").all_reduce(send_tensor("NCCLAllReduce"), o);
}

void NCCLCommunicator::reduce(int root, const std::string& op) {
  auto o = comm::parse_reduce_op(op);
  comm::Backend& b = connected_backend("NCCLReduce");
  check_rank(root, "root", "NCCLReduce");
  b.reduce(send_tensor("NCCLReduce"), root, o);
}

void NCCLCommunicator::broadcast(int root) {
  comm::Backend& b = connected_backend("NCCLBroadcast");
  check_rank(root, "root", "NCCLBroadcast");
  b.broadcast(send_tensor("NCCLBroadcast"), root);
}

void NCCLCommunicator::all_gather(const Tensor& recv) {
  comm::Backend& b = connected_backend("NCCLAllGather");
  // Only the receiving tensor is checked here; the one to send was checked by set_send.
  comm::check_buffer(recv, "NCCLAllGather", b.on_gpu());
  b.all_gather(send_tensor("NCCLAllGather"), recv);
}

void NCCLCommunicator::send(const Tensor& t, int peer) {
  comm::Backend& b = connected_backend("NCCLSend");
  comm::check_buffer(t, "NCCLSend", b.on_gpu());
  check_rank(peer, "peer", "NCCLSend");
  b.send(t, peer);
}

void NCCLCommunicator::recv(const Tensor& t, int peer) {
  comm::Backend& b = connected_backend("NCCLRecv");
  comm::check_buffer(t, "NCCLRecv", b.on_gpu());
  check_rank(peer, "peer", "NCCLRecv");
  b.recv(t, peer);
}

void NCCLCommunicator::send_recv(const Tensor& send, int dest, const Tensor& recv, int source) {
  comm::Backend& b = connected_backend("NCCLSendRecv");
  comm::check_buffer(send, "NCCLSendRecv", b.on_gpu());
  comm::check_buffer(recv, "NCCLSendRecv", b.on_gpu());
  // Both buffers and both ranks are checked before the backend is called, so a bad receiving side
  // cannot leave a send already started.
  check_rank(dest, "destination", "NCCLSendRecv");
  check_rank(source, "source", "NCCLSendRecv");
  b.send_recv(send, dest, recv, source);
}

// Treats the slice as a [rows, 2, run] block and passes the backend the derived row count. src and
// dst may be the same memory, but may not overlap partly.
void NCCLCommunicator::exchange_half(const Tensor& src, const Tensor& dst, int partner, int keep, int64_t run,
                                     int64_t piece_bytes) {
  const char* op = "ExchangeHalf";
  comm::Backend& b = connected_backend(op);
  comm::check_buffer(src, op, b.on_gpu());
  comm::check_buffer(dst, op, b.on_gpu());
  check_rank(partner, "partner", op);
  if (dst->dtype != src->dtype || dst->shape != src->shape)
    throw ValueError(std::string(op) + ": the new slice differs from the slice in shape or data type");
  if (keep != 0 && keep != 1) throw ValueError(std::string(op) + ": the kept half is 0 or 1");
  if (piece_bytes < 1) throw ValueError(std::string(op) + ": pieces of at least one byte");
  const int64_t n = comm::element_count(*src);
  // run < 1 is tested first, which also keeps the remainder from dividing by zero. With 24
  // elements, run 4 gives 24 / 8 = 3 rows, while run 5 is refused as 24 % 10 is 4. An empty slice
  // passes with 0 rows.
  if (run < 1 || n % (2 * run) != 0)
    throw ValueError(std::string(op) + ": a slice of " + std::to_string(n) + " elements is no [rows, 2, " +
                     std::to_string(run) + "] block");
  const char *s = comm::first_element(*src), *d = comm::first_element(*dst);
  const size_t bytes = size_t(n) * comm::element_size(src->dtype);
  // Two ranges overlap when each starts before the other ends: 32-byte slices at offsets 0 and 16
  // are refused, at 0 and 32 accepted. Equal starts mean an exchange in place.
  if (s != d && s < d + bytes && d < s + bytes)
    throw ValueError(std::string(op) + ": the new slice overlaps the slice without being it");
  b.exchange_half(src, dst, partner, n / (2 * run), run, keep, piece_bytes);
}

// On a communicator not made by a split this is false without calling ready(); the
// connected_backend call that follows in the callers then does those checks.
bool NCCLCommunicator::outside_group(const char* op) const { return is_split_ && !ready(op).member(); }

// Returns whether this process takes part; false tells the caller to return quietly. A wrong
// colour or an unsplit communicator throws, in processes outside the group too.
bool NCCLCommunicator::group_call(int color, const char* op) const {
  comm::Backend& b = ready(op);
  if (!is_split_)
    throw std::runtime_error(std::string(op) + ": the group forms run on a communicator made by NCCLCommSplit");
  const int c = color < 0 ? -1 : color;
  if (c != split_color_)
    throw ValueError(std::string(op) + ": colour " + std::to_string(color) + " differs from the colour " +
                     std::to_string(split_color_) + " given to the split");
  return b.member();
}

void NCCLCommunicator::all_reduce_group(const std::string& op, int color) {
  auto o = comm::parse_reduce_op(op);
  if (!group_call(color, "NCCLAllReduceGroup")) return;
  // impl_ is used directly because group_call has already established the connection and the
  // membership.
  impl_->all_reduce(send_tensor("NCCLAllReduceGroup"), o);
}

void NCCLCommunicator::reduce_group(int root, const std::string& op, int color) {
  auto o = comm::parse_reduce_op(op);
  if (!group_call(color, "NCCLReduceGroup")) return;
  // Checked after group_call, so a process outside the group is never judged against the group's
  // size.
  check_rank(root, "root", "NCCLReduceGroup");
  impl_->reduce(send_tensor("NCCLReduceGroup"), root, o);
}

void NCCLCommunicator::broadcast_group(int root, int color) {
  if (!group_call(color, "NCCLBroadcastGroup")) return;
  check_rank(root, "root", "NCCLBroadcastGroup");
  impl_->broadcast(send_tensor("NCCLBroadcastGroup"), root);
}

void NCCLCommunicator::all_gather_group(const Tensor& recv, int color) {
  if (!group_call(color, "NCCLAllGatherGroup")) return;
  // Reached by members only; outside the group the receiving tensor is neither checked nor
  // written.
  comm::check_buffer(recv, "NCCLAllGatherGroup", impl_->on_gpu());
  impl_->all_gather(send_tensor("NCCLAllGatherGroup"), recv);
}

void NCCLCommunicator::all_reduce_tensor(const Tensor& t, const std::string& op) {
  // Comes before the group test, so a wrong reduction name fails in every process, not just in
  // members.
  auto o = comm::parse_reduce_op(op);
  if (outside_group("NCCLAllReduce")) return;
  comm::Backend& b = connected_backend("NCCLAllReduce");
  comm::check_buffer(t, "NCCLAllReduce", b.on_gpu());
  b.all_reduce(t, o);
}

std::shared_ptr<comm::Work> NCCLCommunicator::all_reduce_async(const Tensor& t, const std::string& op) {
  auto o = comm::parse_reduce_op(op);
  // A finished handle instead of null, so callers outside the group can wait on the result without
  // a special case.
  if (outside_group("NCCLAllReduceAsync")) return std::make_shared<NothingToDo>();
  comm::Backend& b = connected_backend("NCCLAllReduceAsync");
  comm::check_buffer(t, "NCCLAllReduceAsync", b.on_gpu());
  return b.all_reduce_async(t, o);
}

std::shared_ptr<comm::Work> NCCLCommunicator::reduce_async(const Tensor& t, int root, const std::string& op) {
  auto o = comm::parse_reduce_op(op);
  if (outside_group("NCCLReduceAsync")) return std::make_shared<NothingToDo>();
  comm::Backend& b = connected_backend("NCCLReduceAsync");
  comm::check_buffer(t, "NCCLReduceAsync", b.on_gpu());
  check_rank(root, "root", "NCCLReduceAsync");
  return b.reduce_async(t, root, o);
}

std::shared_ptr<comm::Work> NCCLCommunicator::broadcast_async(const Tensor& t, int root) {
  if (outside_group("NCCLBroadcastAsync")) return std::make_shared<NothingToDo>();
  comm::Backend& b = connected_backend("NCCLBroadcastAsync");
  comm::check_buffer(t, "NCCLBroadcastAsync", b.on_gpu());
  check_rank(root, "root", "NCCLBroadcastAsync");
  return b.broadcast_async(t, root);
}

// Takes the tensor to send as its second argument, after the receiving one, and does not use the
// tensor stored by set_send.
std::shared_ptr<comm::Work> NCCLCommunicator::all_gather_async(const Tensor& recv, const Tensor& send) {
  if (outside_group("NCCLAllGatherAsync")) return std::make_shared<NothingToDo>();
  comm::Backend& b = connected_backend("NCCLAllGatherAsync");
  comm::check_buffer(recv, "NCCLAllGatherAsync", b.on_gpu());
  comm::check_buffer(send, "NCCLAllGatherAsync", b.on_gpu());
  return b.all_gather_async(recv, send);
}

// Unlike the asynchronous collectives, this and recv_async have no outside_group shortcut: a
// process outside the group gets an error from connected_backend.
std::shared_ptr<comm::Work> NCCLCommunicator::send_async(const Tensor& t, int peer) {
  comm::Backend& b = connected_backend("NCCLSendAsync");
  comm::check_buffer(t, "NCCLSendAsync", b.on_gpu());
  check_rank(peer, "peer", "NCCLSendAsync");
  return b.send_async(t, peer);
}

std::shared_ptr<comm::Work> NCCLCommunicator::recv_async(const Tensor& t, int peer) {
  comm::Backend& b = connected_backend("NCCLRecvAsync");
  comm::check_buffer(t, "NCCLRecvAsync", b.on_gpu());
  check_rank(peer, "peer", "NCCLRecvAsync");
  return b.recv_async(t, peer);
}

// Needs a connection but not membership, whereas device_synchronize goes to the backend with no
// check of the communicator's state.
void NCCLCommunicator::stream_synchronize() { ready("NCCLcudaStreamSynchronize").stream_synchronize(); }
void NCCLCommunicator::device_synchronize() { impl_->device_synchronize(); }

}  // namespace nccl
}  // namespace tavlo
