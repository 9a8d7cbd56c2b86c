// The "mpi" transport: collectives on host memory through MPI. Its communicator is a duplicate of the
// world communicator (or a split of one), so its traffic never mixes with other users of MPI in the
// process. MPI itself is started by the interpreter's MPI package (the binding imports it before
// connecting) and finalised by it or by the package (mpi_exit.cpp); this transport only checks that
// MPI is running.
#include <mpi.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "comm/communicator.h"

namespace tavlo {
namespace comm {
namespace {

void check_mpi(int code, const char* op) {
  if (code == MPI_SUCCESS) return;
  char text[MPI_MAX_ERROR_STRING];
  int len = 0;
  MPI_Error_string(code, text, &len);
  throw std::runtime_error(std::string(op) + ": MPI error: " + std::string(text, size_t(len)));
}

bool mpi_running() {
  int init = 0, fin = 0;
  MPI_Initialized(&init);
  MPI_Finalized(&fin);
  return init && !fin;
}

// The MPI type of one element, for transfers (any dtype) or reductions (numeric ones only).
MPI_Datatype mpi_type(DType dt, bool reduction, const char* op) {
  switch (dt) {
    case DType::UInt8: return MPI_UINT8_T;
    case DType::Int8: return MPI_INT8_T;
    case DType::Int16: return MPI_INT16_T;
    case DType::Int32: return MPI_INT32_T;
    case DType::Int64: return MPI_INT64_T;
    case DType::Float32: return MPI_FLOAT;
    case DType::Float64: return MPI_DOUBLE;
    case DType::Complex64: return MPI_C_FLOAT_COMPLEX;
    case DType::Complex128: return MPI_C_DOUBLE_COMPLEX;
    case DType::Bool:
    case DType::BFloat16:
      if (reduction)
        throw TypeError(std::string(op) + ": reductions are not defined for tensors of type " +
                        (dt == DType::Bool ? "kbool" : "kbfloat16"));
      return dt == DType::Bool ? MPI_UINT8_T : MPI_UINT16_T;
  }
  throw ValueError(std::string(op) + ": unknown data type");
}

int count_of(const Tensor& t, const char* op) {
  int64_t n = element_count(*t);
  if (n > int64_t(INT32_MAX))
    throw ValueError(std::string(op) + ": tensors of more than 2**31 - 1 elements are not supported");
  return int(n);
}

// Host buffers of the exchanges, one pair per thread, kept from call to call (grown, never shrunk: a
// piece is at most a few MiB).
struct Scratch {
  struct Buf {
    char* p = nullptr;
    size_t cap = 0;
    ~Buf() { std::free(p); }
    char* get(size_t n) {
      if (n > cap) {
        std::free(p);
        p = nullptr;
        cap = 0;
        const size_t want = (n + 63) / 64 * 64;
        p = static_cast<char*>(std::aligned_alloc(64, want));
        if (!p) throw std::bad_alloc();
        cap = want;
      }
      return p;
    }
  } send, recv;
};

// Copies n bytes with streaming stores where both sides allow 16-byte steps: the lines written go
// to memory without being read first (nor fetched back from the other process's cache, which has just
// read them when the copy writes over the piece it sent).
void stream_copy(char* to, const char* from, size_t n) {
#if defined(__SSE2__)
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(to) & 15)) & 15;
  if (n < 4096 || ((reinterpret_cast<uintptr_t>(from) + head) & 15) != 0) {
    std::memcpy(to, from, n);
    return;
  }
  std::memcpy(to, from, head);
  to += head, from += head, n -= head;
  const size_t body = n & ~size_t(63);
  for (size_t i = 0; i < body; i += 64) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), e);
  }
  _mm_sfence();
  std::memcpy(to + body, from + body, n - body);
#else
  std::memcpy(to, from, n);
#endif
}

// Pieces of one exchange in flight at a time, at least.
constexpr int kWindow = 2;
// The row half (bytes) from which a piece never spans rows: a run of that length goes as its own
// transfers, read where it lies by the transport (and, into a new slice, written where it belongs),
// faster than gathered with others (measured: 1.1-1.3x a bare transfer of the half for runs of 64 KiB,
// 1.3-1.6x for 32 KiB and 1.8-2.1x for 16 KiB, against 2.1-2.7x through the strided type; runs of
// 8 KiB go faster gathered).
constexpr int64_t kRowPiecesFrom = int64_t(16) << 10;
// Bytes of pieces within rows in flight at a time: pieces of short runs go many at once, so that the
// cost of each transfer does not show.
constexpr int64_t kRowBytesInFlight = int64_t(512) << 10;
constexpr int kMaxWindow = 32;
// The row half (bytes) from which pieces of several rows travel as a strided MPI type, read where they
// lie (and, into a new slice, written where they belong) by the transport; shorter runs are gathered
// into a buffer and scattered from one here, faster than the transport's way for them.
constexpr int64_t kTypedFrom = 128;
// The moved half from which an exchange in place writes the received pieces with streaming stores: a
// smaller slice stays in the cache for the next gate, a larger one would not fit anyway.
constexpr int64_t kStreamFrom = int64_t(16) << 20;

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Copies `rows` runs of `len` bytes, `from_stride` and `to_stride` bytes apart; short runs of the
// common sizes are copied with a fixed length, which the compiler inlines.
template <size_t L> void copy_runs_fixed(char* to, int64_t to_stride, const char* from, int64_t from_stride,
                                         int64_t rows) {
  for (int64_t r = 0; r < rows; ++r) std::memcpy(to + r * to_stride, from + r * from_stride, L);
}

void copy_runs(char* to, int64_t to_stride, const char* from, int64_t from_stride, int64_t rows, size_t len) {
  switch (len) {
    case 4: return copy_runs_fixed<4>(to, to_stride, from, from_stride, rows);
    case 8: return copy_runs_fixed<8>(to, to_stride, from, from_stride, rows);
    case 16: return copy_runs_fixed<16>(to, to_stride, from, from_stride, rows);
    case 32: return copy_runs_fixed<32>(to, to_stride, from, from_stride, rows);
    case 64: return copy_runs_fixed<64>(to, to_stride, from, from_stride, rows);
    default:
      for (int64_t r = 0; r < rows; ++r) std::memcpy(to + r * to_stride, from + r * from_stride, len);
  }
}

class MpiWork : public Work {
 public:
  MpiWork(std::vector<MPI_Request> reqs, std::vector<Tensor> keep, std::function<void()> done)
      : reqs_(std::move(reqs)), keep_(std::move(keep)), done_(std::move(done)) {}
  ~MpiWork() override {
    // a handle dropped before completion still waits, so that MPI never writes into freed memory
    if (!finished_ && mpi_running()) { MPI_Waitall(int(reqs_.size()), reqs_.data(), MPI_STATUSES_IGNORE); }
  }
  bool is_completed() override {
    if (finished_) return true;
    int flag = 0;
    check_mpi(MPI_Testall(int(reqs_.size()), reqs_.data(), &flag, MPI_STATUSES_IGNORE), "WorkNCCL.is_completed");
    if (flag) finish();
    return finished_;
  }
  bool wait(std::chrono::milliseconds timeout) override {
    if (finished_) return true;
    if (timeout.count() <= 0) {
      check_mpi(MPI_Waitall(int(reqs_.size()), reqs_.data(), MPI_STATUSES_IGNORE), "WorkNCCL.wait");
      finish();
      return true;
    }
    const auto deadline = deadline_after(timeout);
    while (!is_completed()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  void finish() {
    finished_ = true;
    if (done_) done_();
    for (auto& t : keep_) bump_version(t);
    keep_.clear();
  }
  std::vector<MPI_Request> reqs_;
  std::vector<Tensor> keep_;  // tensors written by the operation, alive until it completes
  std::function<void()> done_;
  bool finished_ = false;
};

class MpiBackend : public Backend {
 public:
  ~MpiBackend() override { release(); }
  const char* name() const override { return "mpi"; }
  bool on_gpu() const override { return false; }

  void init_world() override {
    if (!mpi_running()) throw std::runtime_error("NCCLCommInitRank: MPI is not running");
    MPI_Comm c;
    check_mpi(MPI_Comm_dup(MPI_COMM_WORLD, &c), "NCCLCommInitRank");
    adopt(c);
  }

  void split_from(Backend& parent, int color) override {
    auto* p = dynamic_cast<MpiBackend*>(&parent);
    if (!p) throw ValueError("NCCLCommSplit: the parent communicator is not an 'mpi' communicator");
    MPI_Comm c;
    check_mpi(MPI_Comm_split(p->comm_, color < 0 ? MPI_UNDEFINED : color, p->rank_, &c), "NCCLCommSplit");
    connected_ = true;
    if (c == MPI_COMM_NULL) return;  // outside every group of this split
    adopt(c);
  }

  bool connected() const override { return connected_; }
  bool member() const override { return comm_ != MPI_COMM_NULL; }
  int rank() const override { return rank_; }
  int size() const override { return size_; }
  int local_rank() const override { return local_rank_; }
  int device_count() const override { return gpu_count(); }
  void destroy() override { release(); }

  void all_reduce(const Tensor& t, ReduceOp op) override {
    MPI_Datatype ty = mpi_type(t->dtype, true, "NCCLAllReduce");
    const int n = count_of(t, "NCCLAllReduce");
    check_mpi(MPI_Allreduce(MPI_IN_PLACE, first_element(*t), n, ty, MPI_SUM, comm_), "NCCLAllReduce");
    if (op == ReduceOp::Avg) divide_in_place(first_element(*t), t->dtype, n, size_);
    bump_version(t);
  }

  void reduce(const Tensor& t, int root, ReduceOp op) override {
    MPI_Datatype ty = mpi_type(t->dtype, true, "NCCLReduce");
    const int n = count_of(t, "NCCLReduce");
    if (rank_ == root) {
      check_mpi(MPI_Reduce(MPI_IN_PLACE, first_element(*t), n, ty, MPI_SUM, root, comm_), "NCCLReduce");
      if (op == ReduceOp::Avg) divide_in_place(first_element(*t), t->dtype, n, size_);
      bump_version(t);
    } else {
      check_mpi(MPI_Reduce(first_element(*t), nullptr, n, ty, MPI_SUM, root, comm_), "NCCLReduce");
    }
  }

  void broadcast(const Tensor& t, int root) override {
    check_mpi(MPI_Bcast(first_element(*t), count_of(t, "NCCLBroadcast"), mpi_type(t->dtype, false, "NCCLBroadcast"),
                        root, comm_),
              "NCCLBroadcast");
    if (rank_ != root) bump_version(t);
  }

  void all_gather(const Tensor& send, const Tensor& recv) override {
    check_gather(send, recv, "NCCLAllGather");
    MPI_Datatype ty = mpi_type(send->dtype, false, "NCCLAllGather");
    const int n = count_of(send, "NCCLAllGather");
    check_mpi(MPI_Allgather(first_element(*send), n, ty, first_element(*recv), n, ty, comm_), "NCCLAllGather");
    bump_version(recv);
  }

  void send(const Tensor& t, int peer) override {
    check_mpi(
        MPI_Send(first_element(*t), count_of(t, "NCCLSend"), mpi_type(t->dtype, false, "NCCLSend"), peer, 0, comm_),
        "NCCLSend");
  }

  void recv(const Tensor& t, int peer) override {
    check_mpi(MPI_Recv(first_element(*t), count_of(t, "NCCLRecv"), mpi_type(t->dtype, false, "NCCLRecv"), peer, 0,
                       comm_, MPI_STATUS_IGNORE),
              "NCCLRecv");
    bump_version(t);
  }

  void send_recv(const Tensor& s, int dest, const Tensor& r, int source) override {
    check_mpi(MPI_Sendrecv(first_element(*s), count_of(s, "NCCLSendRecv"), mpi_type(s->dtype, false, "NCCLSendRecv"),
                           dest, 0, first_element(*r), count_of(r, "NCCLSendRecv"),
                           mpi_type(r->dtype, false, "NCCLSendRecv"), source, 0, comm_, MPI_STATUS_IGNORE),
              "NCCLSendRecv");
    bump_version(r);
  }

  void exchange_half(const Tensor& src, const Tensor& dst, int partner, int64_t rows, int64_t run, int keep,
                     int64_t piece_bytes) override {
    const int64_t isz = int64_t(element_size(src->dtype));
    const int64_t half = run * isz;  // bytes of one row's half
    if (rows == 0 || half == 0) return;
    const char* s = first_element(*src);
    char* d = first_element(*dst);
    const bool in_place = s == d;
    const int moved = 1 - keep;
    const int64_t piece = std::max<int64_t>(isz, std::min<int64_t>(piece_bytes, int64_t(1) << 30) / isz * isz);
    // Pieces are cut alike on both sides and travel a window at a time (MPI keeps the order of the
    // messages between two processes, so the i-th receive meets the partner's i-th send): one piece
    // is written to its place while the next ones are under way.
    const bool within_rows = rows == 1 || half >= std::min(piece, kRowPiecesFrom);
    const int64_t per_row = within_rows ? (half + piece - 1) / piece : 0;
    const int64_t k = within_rows ? 1 : std::max<int64_t>(1, piece / half);  // rows per piece
    const int64_t count = within_rows ? rows * per_row : (rows + k - 1) / k;
    const int64_t slot = within_rows ? std::min(piece, half) : k * half;
    const int64_t wanted = within_rows
                               ? std::min<int64_t>(kMaxWindow, std::max<int64_t>(kWindow, kRowBytesInFlight / slot))
                               : kWindow;
    const int window = int(std::min<int64_t>(wanted, count));
    const bool streamed = in_place && rows * half >= kStreamFrom;
    const bool typed = !within_rows && half >= kTypedFrom;
    Scratch& buf = scratch();
    char* ins = in_place || (!within_rows && !typed) ? buf.recv.get(size_t(slot * window)) : nullptr;
    char* outs = within_rows || typed ? nullptr : buf.send.get(size_t(slot * window));
    std::vector<MPI_Request> reqs(size_t(2 * window), MPI_REQUEST_NULL);
    MPI_Datatype rows_type[2] = {MPI_DATATYPE_NULL, MPI_DATATYPE_NULL};  // k rows, the last piece's rows
    auto free_types = [&] {
      for (auto& t : rows_type)
        if (t != MPI_DATATYPE_NULL) MPI_Type_free(&t);
    };
    // piece i: its first byte in the slice's moved half, its length, and its row count (packed pieces)
    auto where = [&](int64_t i, int64_t* at, int64_t* m) {
      if (within_rows) {
        const int64_t r = i / per_row, a = (i % per_row) * piece;
        *at = (2 * r + moved) * half + a;
        *m = std::min(piece, half - a);
      } else {
        *at = 2 * i * k * half + moved * half;
        *m = std::min(k, rows - i * k);
      }
    };
    auto post = [&](int64_t i) {
      int64_t at, m;
      where(i, &at, &m);
      const int w = int(i % window);
      const void* out = s + at;
      void* in = in_place || !within_rows ? static_cast<void*>(ins + w * slot) : static_cast<void*>(d + at);
      int64_t bytes = m;
      if (typed) {
        MPI_Datatype t = rows_type[m == k ? 0 : 1];
        if (in_place)
          check_mpi(MPI_Irecv(in, int(m * half), MPI_BYTE, partner, 0, comm_, &reqs[size_t(2 * w)]), "ExchangeHalf");
        else check_mpi(MPI_Irecv(d + at, 1, t, partner, 0, comm_, &reqs[size_t(2 * w)]), "ExchangeHalf");
        check_mpi(MPI_Isend(s + at, 1, t, partner, 0, comm_, &reqs[size_t(2 * w + 1)]), "ExchangeHalf");
        return;
      }
      if (!within_rows) {
        copy_runs(outs + w * slot, half, s + at, 2 * half, m, size_t(half));
        out = outs + w * slot;
        bytes = m * half;
      }
      check_mpi(MPI_Irecv(in, int(bytes), MPI_BYTE, partner, 0, comm_, &reqs[size_t(2 * w)]), "ExchangeHalf");
      check_mpi(MPI_Isend(out, int(bytes), MPI_BYTE, partner, 0, comm_, &reqs[size_t(2 * w + 1)]), "ExchangeHalf");
    };
    auto land = [&](int64_t i) {
      int64_t at, m;
      where(i, &at, &m);
      const char* in = ins + (i % window) * slot;
      const int64_t kept = at + (keep - moved) * half;
      if (within_rows) {
        if (streamed) stream_copy(d + at, in, size_t(m));
        else if (in_place) std::memcpy(d + at, in, size_t(m));
        else std::memcpy(d + kept, s + kept, size_t(m));
      } else {
        if (!in_place) copy_runs(d + kept, 2 * half, s + kept, 2 * half, m, size_t(half));
        if (in_place || !typed) copy_runs(d + at, 2 * half, in, half, m, size_t(half));
      }
    };
    try {
      if (typed) {
        check_mpi(MPI_Type_vector(int(k), int(half), int(2 * half), MPI_BYTE, &rows_type[0]), "ExchangeHalf");
        MPI_Type_commit(&rows_type[0]);
        if (rows % k) {
          check_mpi(MPI_Type_vector(int(rows % k), int(half), int(2 * half), MPI_BYTE, &rows_type[1]), "ExchangeHalf");
          MPI_Type_commit(&rows_type[1]);
        }
      }
      for (int64_t i = 0; i < window; ++i) post(i);
      for (int64_t i = 0; i < count; ++i) {
        const int w = int(i % window);
        check_mpi(MPI_Waitall(2, &reqs[size_t(2 * w)], MPI_STATUSES_IGNORE), "ExchangeHalf");
        land(i);
        if (i + window < count) post(i + window);
      }
    } catch (...) {
      // nothing may still write into the slice or the buffers once the call has returned
      for (auto& r : reqs)
        if (r != MPI_REQUEST_NULL) {
          MPI_Cancel(&r);
          MPI_Wait(&r, MPI_STATUS_IGNORE);
        }
      free_types();
      throw;
    }
    free_types();
    bump_version(dst);
  }

  std::shared_ptr<Work> all_reduce_async(const Tensor& t, ReduceOp op) override {
    MPI_Datatype ty = mpi_type(t->dtype, true, "NCCLAllReduceAsync");
    const int n = count_of(t, "NCCLAllReduceAsync");
    MPI_Request req;
    check_mpi(MPI_Iallreduce(MPI_IN_PLACE, first_element(*t), n, ty, MPI_SUM, comm_, &req), "NCCLAllReduceAsync");
    return std::make_shared<MpiWork>(std::vector<MPI_Request>{req}, std::vector<Tensor>{t}, average_after(t, op, n));
  }

  std::shared_ptr<Work> reduce_async(const Tensor& t, int root, ReduceOp op) override {
    MPI_Datatype ty = mpi_type(t->dtype, true, "NCCLReduceAsync");
    const int n = count_of(t, "NCCLReduceAsync");
    MPI_Request req;
    if (rank_ == root) {
      check_mpi(MPI_Ireduce(MPI_IN_PLACE, first_element(*t), n, ty, MPI_SUM, root, comm_, &req), "NCCLReduceAsync");
      return std::make_shared<MpiWork>(std::vector<MPI_Request>{req}, std::vector<Tensor>{t}, average_after(t, op, n));
    }
    check_mpi(MPI_Ireduce(first_element(*t), nullptr, n, ty, MPI_SUM, root, comm_, &req), "NCCLReduceAsync");
    return std::make_shared<MpiWork>(std::vector<MPI_Request>{req}, std::vector<Tensor>{}, nullptr);
  }

  std::shared_ptr<Work> broadcast_async(const Tensor& t, int root) override {
    MPI_Request req;
    check_mpi(MPI_Ibcast(first_element(*t), count_of(t, "NCCLBroadcastAsync"),
                         mpi_type(t->dtype, false, "NCCLBroadcastAsync"), root, comm_, &req),
              "NCCLBroadcastAsync");
    return std::make_shared<MpiWork>(std::vector<MPI_Request>{req}, std::vector<Tensor>{t}, nullptr);
  }

  std::shared_ptr<Work> all_gather_async(const Tensor& recv, const Tensor& send) override {
    check_gather(send, recv, "NCCLAllGatherAsync");
    MPI_Datatype ty = mpi_type(send->dtype, false, "NCCLAllGatherAsync");
    const int n = count_of(send, "NCCLAllGatherAsync");
    MPI_Request req;
    check_mpi(MPI_Iallgather(first_element(*send), n, ty, first_element(*recv), n, ty, comm_, &req),
              "NCCLAllGatherAsync");
    return std::make_shared<MpiWork>(std::vector<MPI_Request>{req}, std::vector<Tensor>{recv, send}, nullptr);
  }

  std::shared_ptr<Work> send_async(const Tensor& t, int peer) override {
    MPI_Request req;
    check_mpi(MPI_Isend(first_element(*t), count_of(t, "NCCLSendAsync"), mpi_type(t->dtype, false, "NCCLSendAsync"),
                        peer, 0, comm_, &req),
              "NCCLSendAsync");
    return std::make_shared<MpiWork>(std::vector<MPI_Request>{req}, std::vector<Tensor>{}, nullptr);
  }

  std::shared_ptr<Work> recv_async(const Tensor& t, int peer) override {
    MPI_Request req;
    check_mpi(MPI_Irecv(first_element(*t), count_of(t, "NCCLRecvAsync"), mpi_type(t->dtype, false, "NCCLRecvAsync"),
                        peer, 0, comm_, &req),
              "NCCLRecvAsync");
    return std::make_shared<MpiWork>(std::vector<MPI_Request>{req}, std::vector<Tensor>{t}, nullptr);
  }

  void stream_synchronize() override {}  // host transfers have completed when their call returns
  void device_synchronize() override {}

 private:
  void adopt(MPI_Comm c) {
    comm_ = c;
    connected_ = true;
    MPI_Comm_set_errhandler(comm_, MPI_ERRORS_RETURN);
    check_mpi(MPI_Comm_rank(comm_, &rank_), "communicator rank");
    check_mpi(MPI_Comm_size(comm_, &size_), "communicator size");
    MPI_Comm node;
    check_mpi(MPI_Comm_split_type(comm_, MPI_COMM_TYPE_SHARED, rank_, MPI_INFO_NULL, &node), "local rank");
    MPI_Comm_rank(node, &local_rank_);
    MPI_Comm_free(&node);
  }

  void release() {
    if (comm_ != MPI_COMM_NULL && mpi_running()) MPI_Comm_free(&comm_);
    comm_ = MPI_COMM_NULL;
    connected_ = false;
  }

  void check_gather(const Tensor& send, const Tensor& recv, const char* op) const {
    if (send->dtype != recv->dtype)
      throw TypeError(std::string(op) + ": the receive tensor's data type differs from the send tensor's");
    if (element_count(*recv) != element_count(*send) * int64_t(size_))
      throw ValueError(std::string(op) + ": the receive tensor holds " + std::to_string(element_count(*recv)) +
                       " elements, but " + std::to_string(size_) + " processes send " +
                       std::to_string(element_count(*send)) + " each");
  }

  std::function<void()> average_after(const Tensor& t, ReduceOp op, int n) const {
    if (op != ReduceOp::Avg) return nullptr;
    int by = size_;
    TensorImpl* p = t.get();  // kept alive by the work handle
    return [p, n, by]() { divide_in_place(first_element(*p), p->dtype, n, by); };
  }

  MPI_Comm comm_ = MPI_COMM_NULL;
  bool connected_ = false;
  int rank_ = -1, size_ = 0, local_rank_ = -1;
};

}  // namespace

std::unique_ptr<Backend> make_mpi_backend() { return std::make_unique<MpiBackend>(); }

bool mpi_thread_multiple() {
  if (!mpi_running()) return false;
  int level = MPI_THREAD_SINGLE;
  return MPI_Query_thread(&level) == MPI_SUCCESS && level == MPI_THREAD_MULTIPLE;
}

}  // namespace comm
}  // namespace tavlo
