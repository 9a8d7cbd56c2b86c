// pytavlo.yomberlin: the communication library seen from the interpreter. Argument conversion and
// registration only; every body lives in the communicator and the reducer.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/common.h"
#include "comm/communicator.h"
#include "comm/reducer.h"

namespace py = pybind11;
using tavlo::Tensor;
using tavlo::comm::Work;
using tavlo::distributed::Reducer;
using tavlo::nccl::NCCLCommunicator;
using Comm = NCCLCommunicator;

namespace {

// MPI is started by the interpreter's MPI package (and finalised by it at exit, unless the package
// took that over: _own_mpi_finalization); importing it here makes that so before a communicator
// connects.
void ensure_mpi() { py::module_::import("mpi4py.MPI"); }

// A wait's limit: a datetime.timedelta or a float of seconds (0, an infinite value or one beyond what a
// deadline holds: no limit; a negative or NaN one is refused).
std::chrono::milliseconds to_timeout(py::handle h) {
  // The type is looked up through the import system, so this function needs the interpreter lock
  // and must run before a caller releases it.
  py::object timedelta = py::module_::import("datetime").attr("timedelta");
  // A subclass of timedelta passes too. total_seconds() keeps the fraction:
  // timedelta(milliseconds=250) gives 0.25, which becomes a limit of 250 ms.
  if (py::isinstance(h, timedelta))
    return tavlo::comm::wait_limit_of_seconds(h.attr("total_seconds")().cast<double>(), "wait()");
  // The check takes floats and their subclasses but not integers: wait(5.0) waits up to five
  // seconds, while wait(5) falls through to the TypeError below, which names int.
  if (PyFloat_Check(h.ptr())) return tavlo::comm::wait_limit_of_seconds(h.cast<double>(), "wait()");
  throw py::type_error(std::string("wait(): timeout must be a datetime.timedelta or a float of seconds, got ") +
                       Py_TYPE(h.ptr())->tp_name);
}

}  // namespace

// The body runs once, at import, and its order matters: the core's module is loaded first so that
// its tensor type is registered by the time a bound function converts a tensor.
PYBIND11_MODULE(yomberlin, m) {
  m.doc() = "_core dis module";
  // the tensor type comes from the core's module
  py::module_::import("pytavlo._core");
  // Local to this module: it sees only exceptions thrown by functions bound here. One that matches
  // no catch clause leaves the lambda again and goes on to pybind11's other translators, which
  // turn a std::runtime_error into RuntimeError.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tavlo::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const tavlo::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const tavlo::IndexError& e) { PyErr_SetString(PyExc_IndexError, e.what()); }
  });

  // The holder is a shared_ptr because the Reducer takes its communicator as one and so shares
  // ownership with the Python object. The class has no methods in Python; the module functions
  // below take it as an argument.
  py::class_<Comm, std::shared_ptr<Comm>>(m, "NCCLCommunicator").def(py::init<const std::string&>());

  // No constructor is bound, so Python gets handles only from the asynchronous functions below.
  // Calls dispatch virtually to the handle of the transport that started the operation.
  py::class_<Work, std::shared_ptr<Work>>(m, "WorkNCCL")
      .def("is_completed", &Work::is_completed)
      .def(
          "wait",
          [](Work& w, py::object timeout) {
            // Converted while the interpreter lock is still held, since the conversion calls into
            // Python; a bad argument raises here, before any waiting.
            auto ms = to_timeout(timeout);
            // The default timeout of zero can block without end, so other Python threads must be
            // able to run during the wait.
            tavlo::ReleasedGil nogil;
            return w.wait(ms);
          },
          py::arg("timeout") = py::module_::import("datetime").attr("timedelta")(0));

  m.def("NCCLCommInitRank", [](Comm& c) {
    // Must come first: the "mpi" transport refuses to connect when MPI is not running.
    ensure_mpi();
    c.init_rank();
  });
  m.def("getRank", [](Comm& c) { return c.rank(); });
  m.def("getSize", [](Comm& c) { return c.size(); });
  m.def("getLocalRank", [](Comm& c) { return c.local_rank(); });
  m.def("getDeviceNum", [](Comm& c) { return c.device_count(); });
  m.def("setLocalRank", [](Comm& c) { c.set_local_rank(); });
  m.def("setNCClCommSendData", [](Comm& c, const Tensor& t) { c.set_send(t); }, "Set send data implementation");
  m.def(
      "getNCCLCommSendData",
      [](Comm& c) -> py::object {
        Tensor t = c.send_data();
        // An undefined tensor, as before the first setNCClCommSendData, is handed out as None.
        if (!t) return py::none();
        return py::cast(t);
      },
      "Get send data implementation");
  m.def("NCCLAllReduce", [](Comm& c, const std::string& op) { c.all_reduce(op); });
  m.def("NCCLReduce", [](Comm& c, int root, const std::string& op) { c.reduce(root, op); });
  m.def("NCCLBroadcast", [](Comm& c, int root) { c.broadcast(root); });
  // On "mpi", recv must have the send tensor's data type and size() times its elements: 4
  // processes sending 10 each need 40.
  m.def("NCCLAllGather", [](Comm& c, const Tensor& recv) { c.all_gather(recv); });
  m.def("NCCLSend", [](Comm& c, const Tensor& t, int peer) { c.send(t, peer); });
  m.def("NCCLRecv", [](Comm& c, const Tensor& t, int peer) { c.recv(t, peer); });
  m.def("NCCLSendRecv",
        [](Comm& c, const Tensor& s, int dest, const Tensor& r, int source) { c.send_recv(s, dest, r, source); });
  // Both partners must pass the same run and piece_bytes and opposite keep values, or their pieces
  // do not pair up. With 8 elements and run 2 there are 2 rows: keep 0 leaves elements 0, 1, 4, 5
  // alone and fills 2, 3, 6, 7 with the partner's 0, 1, 4, 5.
  m.def(
      "ExchangeHalf",
      [](Comm& c, const Tensor& src, const Tensor& dst, int partner, int keep, int64_t run, int64_t piece_bytes) {
        tavlo::ReleasedGil nogil;
        c.exchange_half(src, dst, partner, keep, run, piece_bytes);
      },
      py::arg("comm"), py::arg("src"), py::arg("dst"), py::arg("partner"), py::arg("keep"), py::arg("run"),
      py::arg("piece_bytes"),
      "The one-qubit exchange of a split state: src and dst (the same tensor for an exchange in place) seen "
      "as [rows, 2, run]; half `keep` stays, the other half is swapped with the partner's.");
  m.def("NCCLAllReduceGroup", [](Comm& c, const std::string& op, int color) { c.all_reduce_group(op, color); });
  m.def("NCCLReduceGroup",
        [](Comm& c, int root, const std::string& op, int color) { c.reduce_group(root, op, color); });
  m.def("NCCLBroadcastGroup", [](Comm& c, int root, int color) { c.broadcast_group(root, color); });
  m.def("NCCLAllGatherGroup", [](Comm& c, const Tensor& recv, int color) { c.all_gather_group(recv, color); });
  // Collective over the parent: a process that wants no group must still call it, with a negative
  // colour. On "mpi", colours 0, 0, 1, -1 on ranks 0 to 3 give the groups {0, 1} and {2}, and rank
  // 3 stays outside; ranks in a group follow the parent's order.
  m.def("NCCLCommSplit", [](Comm& child, Comm& parent, int color) { child.split(parent, color); });
  // On "mpi" an "avg" divides only when wait() or is_completed() sees the operation finished, so
  // the tensor must not be read as an average before that.
  m.def(
      "NCCLAllReduceAsync", [](Comm& c, const Tensor& t, const std::string& op) { return c.all_reduce_async(t, op); },
      "NCCLAllReduceAsync");
  m.def(
      "NCCLReduceAsync",
      [](Comm& c, const Tensor& t, int root, const std::string& op) { return c.reduce_async(t, root, op); },
      "NCCLReduceAsync");
  m.def(
      "NCCLBroadcastAsync", [](Comm& c, const Tensor& t, int root) { return c.broadcast_async(t, root); },
      "NCCLBroadcastAsync");
  m.def("NCCLSendAsync", [](Comm& c, const Tensor& t, int peer) { return c.send_async(t, peer); });
  m.def("NCCLRecvAsync", [](Comm& c, const Tensor& t, int peer) { return c.recv_async(t, peer); });
  // The receive tensor comes first here, unlike in the transport's blocking all_gather.
  m.def("NCCLAllGatherAsync",
        [](Comm& c, const Tensor& recv, const Tensor& send) { return c.all_gather_async(recv, send); });
  // Both synchronize calls do nothing on "mpi".
  m.def("NCCLcudaStreamSynchronize", [](Comm& c) { c.stream_synchronize(); });
  m.def("NCCLcudaDeviceSynchronize", [](Comm& c) { c.device_synchronize(); });
  m.def(
      "NCCLCommDestroy", [](Comm& c) { c.destroy(); },
      "Destroy NCCL communicators. Call this before process exit to avoid 'driver shutting down' errors.");

  // the end of the process when the package finalises MPI (pytavlo.distributed.hastrel._guard)
  m.def("_own_mpi_finalization", [] {
    tavlo::comm::own_mpi_finalization();
    // Py_AtExit callbacks run after the interpreter is torn down, so the function registered here
    // must not use the Python API. A nonzero result means it was not registered.
    if (Py_AtExit(tavlo::comm::finalize_mpi_at_exit) != 0)
      throw std::runtime_error("the interpreter's table of exit functions is full");
  });
  m.def("_abort_job_at_exit", &tavlo::comm::abort_job_at_exit, py::arg("rank"), py::arg("ended_by"), py::arg("status"),
        py::arg("grace_seconds"));
  m.def("_arm_exit_watchdog", &tavlo::comm::arm_exit_watchdog, py::arg("rank"), py::arg("seconds"), py::arg("status"),
        py::arg("line"));
  m.def("_disarm_exit_watchdog", &tavlo::comm::disarm_exit_watchdog);
  // the span in milliseconds of a limit of `seconds` in every wait (0: no limit)
  m.def("_limit_ms", [](double seconds) { return tavlo::comm::limit_of_seconds(seconds).count(); }, py::arg("seconds"));
  // the "avg" step of a reduction over `by` processes, on the elements of the dense host tensor t
  m.def(
      "_divide_in_place",
      [](const Tensor& t, int64_t by) {
        // Has to precede the next line, which dereferences t and treats its elements as one
        // contiguous run in host memory.
        tavlo::comm::check_buffer(t, "_divide_in_place", false);
        // Integers truncate toward zero: -7 divided by 2 becomes -3.
        tavlo::comm::divide_in_place(tavlo::comm::first_element(*t), t->dtype, tavlo::comm::element_count(*t), by);
      },
      py::arg("t"), py::arg("by"));

  // The list arguments arrive as C++ vectors, copies of the Python lists, so changing a list
  // afterwards does not reach the reducer.
  py::class_<Reducer, std::shared_ptr<Reducer>>(m, "Reducer")
      .def(py::init<std::vector<Tensor>, std::vector<std::vector<size_t>>, std::shared_ptr<Comm>, std::vector<bool>,
                    int64_t, bool, bool, int64_t>(),
           py::arg("params"), py::arg("bucket_indices"), py::arg("comm"), py::arg("expect_sparse_gradients"),
           py::arg("bucket_bytes_cap"), py::arg("find_unused_parameters"), py::arg("gradient_as_bucket_view"),
           py::arg("first_bucket_bytes_cap") = 1048576)
      .def("initialize_buckets", &Reducer::initialize_buckets, py::arg("bucket_indices"))
      .def("autograd_hook", &Reducer::autograd_hook, py::arg("index"))
      .def("prepare_for_backward", &Reducer::prepare_for_backward, py::arg("outputs"))
      .def("mark_variable_ready", &Reducer::mark_variable_ready, py::arg("variable_index"))
      .def("mark_bucket_ready", &Reducer::mark_bucket_ready, py::arg("bucket_index"))
      .def("finalize_backward", &Reducer::finalize_backward, py::arg("divisor") = 1.0)
      .def("written_gradients", &Reducer::written_gradients)
      .def("set_timeout", &Reducer::set_timeout, py::arg("seconds"), py::arg("notice_seconds") = 60.0)
      .def_static("compute_bucket_assignment_by_size", &Reducer::compute_bucket_assignment_by_size, py::arg("tensors"),
                  py::arg("bucket_size_limits"), py::arg("expect_sparse_gradient") = std::vector<bool>{},
                  py::arg("tensor_indices") = std::vector<int64_t>{});
}
