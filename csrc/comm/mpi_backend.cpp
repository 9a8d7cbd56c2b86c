// The "mpi" transport: collectives on host memory through MPI. Its communicator is a duplicate of the
// world communicator (or a split of one), so its traffic never mixes with other users of MPI in the
// process. MPI itself is started and finalised by the interpreter's MPI package (the binding imports
// it before connecting); this transport only checks that MPI is running.
#include <mpi.h>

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
    auto deadline = std::chrono::steady_clock::now() + timeout;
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
