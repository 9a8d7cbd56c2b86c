"""The communication controller of distributed training and the process environment of a run.

One process runs per rank, started together by an MPI launcher. `CommController` moves tensors between
them: CPU tensors through MPI (mpi4py over views of the tensors' own memory), GPU tensors through the
native communicator of `pytavlo.yomberlin`; tensors of the torch backends go to that backend. Every
collective must be called by all processes of its communicator in the same order.
"""
import functools
import logging
import os
import warnings

import numpy as np

from pytavlo import _core
from pytavlo import tensor
from pytavlo.backends import check_not_default_backend, get_backend
from pytavlo.config import get_is_dist_init, get_is_mpi_used, set_is_dist_init
from pytavlo.device import DEV_CPU, DEV_GPU
from pytavlo.distributed.hastrel.utils import (_check_not_conj, _copy_back, _core_of, _get_pg_comm, _is_contiguous,
                                               _maybe_convert_to_contiguous_before_comm, _note_write,
                                               _process_group_color, check_group_ranks,
                                               get_host_hash, get_host_name)
from pytavlo.distributed.hastrel import _guard
from pytavlo.distributed.hastrel._guard import agree, install_abort_on_error, raise_collective_error
from pytavlo._extras import missing_module_error, needs_extra

with needs_extra:
    import packaging
    import packaging.version

_tavlo = _core.tavlo
_CoreTensor = _core.Tensor
_logger = logging.getLogger("pytavlo.distributed")

_NCCL_AVAILABLE = True
try:
    from pytavlo import yomberlin
except ImportError:
    _NCCL_AVAILABLE = False

_MPI_REQUIRED = 'mpi comm requires CommController("mpi") invoked by mpirun.'
_OPS = ("avg", "sum")


@functools.lru_cache(maxsize=128)
def is_mpi4py_version_greater_than(current_version, v):
    """Whether version `current_version` is at least version `v`."""
    return packaging.version.Version(current_version) >= packaging.version.Version(v)


comm = None
mpi_dtype_uint64 = None
mpi_sum = None
mpi_null = None
mpi_in_place = None
mpi_error = ()  # MPI.Exception once bound: `except mpi_error` catches nothing before
_MPI = None  # the MPI module once bound (statuses and matched probes of the transfers)
if_mpi_init = False
# the largest element count of one MPI call (a C int); longer buffers go in pieces
_MAX_COUNT = 2**31 - 1


def import_mpi():
    """Binds the MPI handles of the module when this run uses MPI; returns whether they are bound."""
    global comm, mpi_dtype_uint64, mpi_sum, mpi_null, mpi_in_place, mpi_error, if_mpi_init, _MPI
    try:
        if not get_is_mpi_used():
            return False
        if if_mpi_init:
            return True
        import mpi4py
        from pytavlo.distributed.check_mpi_available import check_mpi_available

        _guard.own_mpi_finalization()  # before MPI starts

        check_mpi_available()
        version = mpi4py.__version__
        if not is_mpi4py_version_greater_than(version, "4.0.1"):
            raise ImportError("mpi4py version should >=4.0.1, got " + version)
        from mpi4py import MPI

        mpi_dtype_uint64 = MPI.UINT64_T
        comm = MPI.COMM_WORLD
        mpi_sum = MPI.SUM
        mpi_null = MPI.COMM_NULL
        mpi_in_place = MPI.IN_PLACE
        mpi_error = MPI.Exception
        _MPI = MPI
        if_mpi_init = True
        install_abort_on_error()
        return True
    except ModuleNotFoundError as err:
        raise missing_module_error("mpi4py", "This module requires 'mpi4py' library") from err


import_mpi()


def is_available():
    if check_not_default_backend():
        return get_backend().is_available()
    return comm is not None


def is_initialized():
    if check_not_default_backend():
        return get_backend().is_initialized()
    return get_is_dist_init()


def _allgather_host_name():
    if check_not_default_backend():
        return get_backend().allgather_host_name()
    assert get_is_mpi_used(), _MPI_REQUIRED
    n_ranks = comm.Get_size()
    own = np.array([get_host_hash(get_host_name())], dtype=np.uint64)
    hashes = np.zeros(n_ranks, dtype=np.uint64)
    comm.Allgather([own, mpi_dtype_uint64], [hashes, mpi_dtype_uint64])
    return hashes


def _launcher_count(name, value, least):
    """The whole number a launcher set in the variable `name` (text `value`), refused with a ValueError
    naming the variable unless it is at least `least`: a rank of -1 or a world of 0 processes would
    reach the ranks' arithmetic otherwise."""
    try:
        n = int(value, 10)
    except ValueError:
        n = None
    if n is None or n < least:
        raise ValueError("the environment variable %s must be a whole number of at least %d, got %r"
                         % (name, least, value))
    return n


def get_local_rank():
    """This process's number among the processes of its host."""
    if check_not_default_backend():
        return get_backend().get_local_rank()
    for name in ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "LOCAL_RANK"):
        value = os.environ.get(name)
        if value is not None:
            return _launcher_count(name, value, 0)
    if not get_is_mpi_used():
        return 0
    my_rank = comm.Get_rank()
    hashes = _allgather_host_name()
    return int(sum(1 for p in range(my_rank) if hashes[p] == hashes[my_rank]))


def get_rank():
    """This process's rank in the run."""
    if check_not_default_backend():
        return get_backend().get_rank()
    if get_is_mpi_used():
        return comm.Get_rank()
    value = os.environ.get("RANK")
    if value is None:
        raise AssertionError("RANK environment variable is not set")
    return _launcher_count("RANK", value, 0)


get_global_rank = get_rank


def get_world_size():
    """The number of processes of the run."""
    if check_not_default_backend():
        return get_backend().get_size()
    if get_is_mpi_used():
        return comm.Get_size()
    value = os.environ.get("WORLD_SIZE")
    if value is None:
        raise RuntimeError("the world size is unknown: this process was not started by an MPI launcher and "
                        "WORLD_SIZE is not set; launch the script with mpirun -n N python SCRIPT")
    return _launcher_count("WORLD_SIZE", value, 1)


get_size = get_world_size


# ---- process groups ----------------------------------------------------------------------------------

def init_groups(rank_lists):
    if check_not_default_backend():
        return get_backend().init_groups(rank_lists)
    return rank_lists


def _init_group(rank_list):
    """A new MPI communicator of the listed processes (ranks in list order); the null communicator on
    every other process. Collective over the world: every process, member or not, comes to it within
    `PYTAVLO_COLLECTIVE_TIMEOUT` seconds, else the job ends."""
    limit = _guard.collective_timeout()
    what = "making the communicator of the process group %s" % rank_list
    # the others met on a duplicate of the world first: the making itself cannot wait with a limit
    meeting = comm if limit is None else _guard.duplicate(comm, limit, what, lambda limit: (
        "%s waited %g s (PYTAVLO_COLLECTIVE_TIMEOUT) on rank %d for the other ranks, which did not come to it: every "
        "process of the world makes a group's communicator at its first use, member or not; they run another "
        "collective, still compute, or left the run" % (what, limit, comm.Get_rank())))
    group = meeting.Get_group()
    sub = group.Incl(rank_list)
    try:
        return meeting.Create(sub)
    finally:
        sub.Free()
        group.Free()
        if meeting is not comm:
            meeting.Free()


class SingleCommGroup:
    """The communicator behind one rank list: the group's MPI communicator (CPU tensors) or, for GPU
    tensors, the controller's split NCCL groups after making sure this one exists."""

    def __init__(self, Comm, rank_list, is_cuda):
        self.rank_list = rank_list
        self.cc_group = None
        if is_cuda:
            self.cc_group = Comm._nccl_group_create(rank_list)
        else:
            self.cc_group = Comm._mpi_group_comm(rank_list)

    def __call__(self):
        return self.cc_group


# ---- helpers -----------------------------------------------------------------------------------------

def _prepared(tensor_, name):
    """The tensor to communicate: conjugated views refused, a dense copy of a strided one."""
    _check_not_conj(tensor_, name)
    return _maybe_convert_to_contiguous_before_comm(tensor_)


def _is_cuda(tensor_):
    if isinstance(tensor_, _CoreTensor):
        return tensor_.device >= DEV_GPU
    return tensor_.is_cuda


def _host_view(tensor_, what):
    """A NumPy array over the memory of a CPU tensor (no copy)."""
    if isinstance(tensor_, _CoreTensor):
        return np.asarray(tensor_)
    if isinstance(tensor_, tensor.QTensor):
        return np.asarray(tensor_.data)
    raise ValueError(what + " requires inputs of QTensor or _core.Tensor")


def _reduction(c_op, what):
    op = c_op.lower()
    if op not in _OPS:
        raise ValueError(what + ": unsupported reduction '" + str(c_op) + "'; expected 'avg' or 'sum'")
    return op


def _check_world_root(root):
    size = get_size()
    if root > size - 1:
        raise ValueError("The root value should not be greater than " + str(size - 1) + ", but get "
                         + str(root) + ".")
    if root < 0:
        raise ValueError("The root value should not be negative, but get " + str(root) + ".")


# element types MPI takes straight from a core tensor's buffer (kbool is not reducible, kbfloat16 has no
# MPI type); each spelling of the two reductions
_FAST_DTYPES = frozenset(_core.Tensor(np.zeros(1, dtype=t)).dtype for t in (
    np.float32, np.float64, np.complex64, np.complex128, np.int8, np.int16, np.int32, np.int64, np.uint8))
_FAST_OPS = {"sum": "sum", "SUM": "sum", "Sum": "sum", "avg": "avg", "AVG": "avg", "Avg": "avg"}


# small core tensors that passed `_fast_core`, by identity, each with an empty view of its storage (the
# write counter's mark after a reduction, None for a 0-d tensor): a core tensor's device, dtype, layout
# and conjugation never change, and holding it here keeps its identity from being reused (at most
# _FAST_KEPT tensors of at most _FAST_SMALL elements are held)
_fast_checked = {}
_FAST_KEPT, _FAST_SMALL = 64, 4096


def _fast_core(t):
    """(the core tensor, an empty view of its storage or None) of a native QTensor or core tensor whose
    memory MPI can take as it is (CPU, dense, no pending conjugation, an MPI element type, within one MPI
    count), else None."""
    kind = type(t)
    if kind is tensor.QTensor:
        t = t.data
        kind = type(t)
    kept = _fast_checked.get(id(t))
    if kept is not None and kept[0] is t:
        return kept
    if (kind is not _CoreTensor or t.device != DEV_CPU or t.is_conj() or not t.is_contiguous()
            or t.dtype not in _FAST_DTYPES or t.size > _MAX_COUNT):
        return None
    if t.size <= _FAST_SMALL and not t.requires_grad:  # no graph or gradient kept alive through it
        if len(_fast_checked) >= _FAST_KEPT:
            _fast_checked.clear()
        kept = _fast_checked[id(t)] = (t, _core.tavlo.autograd.narrow(t, 0, 0, 0) if t.ndim else None)
        return kept
    return t, None


def _pieces(view):
    """The flat view of a dense array in runs of at most `_MAX_COUNT` elements (one run for the
    common case)."""
    if view.size <= _MAX_COUNT:
        return (view,)
    flat = view.reshape(-1)
    return [flat[i:i + _MAX_COUNT] for i in range(0, flat.size, _MAX_COUNT)]


def _mpi_all_reduce(sub, view, what):
    try:
        for piece in _pieces(view):
            sub.Allreduce(mpi_in_place, piece, op=mpi_sum)
    except mpi_error as err:
        raise_collective_error(what, sub.Get_rank(), view, err)


def _mpi_reduce(sub, view, root, what):
    try:
        for piece in _pieces(view):
            if sub.Get_rank() == root:
                sub.Reduce(mpi_in_place, piece, op=mpi_sum, root=root)
            else:
                sub.Reduce(piece, None, op=mpi_sum, root=root)
    except mpi_error as err:
        raise_collective_error(what, sub.Get_rank(), view, err)


def _mpi_broadcast(sub, view, root, what):
    try:
        for piece in _pieces(view):
            sub.Bcast(piece, root)
    except mpi_error as err:
        raise_collective_error(what, sub.Get_rank(), view, err)


def _noted_write(tensor_, t):
    """Moves the write counter of the caller's tensor after MPI wrote `t`, the memory communicated,
    through a NumPy view: a function that kept the tensor for its backward then refuses the new values
    instead of differentiating with them. A dense copy's copy back into the caller's tensor (a strided
    tensor) moves the counter itself."""
    if t is tensor_:
        _note_write(t)


def _check_reducible(view, what):
    if view.dtype == np.bool_:
        raise TypeError(what + ": reductions are not defined for tensors of type kbool")


def _average_in_place(view, size):
    if size == 1:
        return
    if np.issubdtype(view.dtype, np.inexact):
        np.divide(view, size, out=view)
        return
    # integers: the quotient truncated toward zero, computed in 64-bit integers (through floating point
    # a sum beyond 2**53 would lose its last digits; the narrower types may not hold the divisor)
    work = view.astype(np.uint64 if view.dtype == np.uint64 else np.int64)
    divisor = work.dtype.type(size)
    inexact = np.remainder(work, divisor) != 0
    np.floor_divide(work, divisor, out=work)
    work += inexact & (work < 0)  # floor division rounds a negative quotient down: one step back to zero
    view[...] = work


def _zeros(shape, device, dtype):
    """A new zero tensor (the receive buffers of the gathers)."""
    return tensor.zeros(list(shape), device=device, dtype=dtype)


def _empty(shape, device, dtype=None):
    return tensor.to_tensor(_CoreTensor.empty(list(shape), device, dtype))


def _new_host_array(shape, dtype):
    """A new CPU tensor of the given NumPy element type and its NumPy view."""
    core = _CoreTensor.empty(list(shape), DEV_CPU, _numpy_to_core_dtype(dtype))
    return tensor.to_tensor(core), np.asarray(core)


def _describe_buffer(view):
    return "[%s] (%s) %d bytes" % (", ".join(map(str, view.shape)), view.dtype.name, view.nbytes)


def _wait_for(done, what, peer):
    """Returns once `done()` is true. A wait past `PYTAVLO_COLLECTIVE_TIMEOUT` seconds ends the job,
    naming it (a partner that never comes, or that waits for this process in turn, would otherwise
    leave it waiting for ever without a word); raising instead would let a later transfer pair with
    the message this one left in flight."""
    if done():
        return
    limit = _guard.collective_timeout()
    if not _guard.wait_until(done, limit, "in %s process %d" % (what, peer)):
        _guard.abort_on_timeout("%s process %d waited %g s (PYTAVLO_COLLECTIVE_TIMEOUT) on rank %d: the other process "
                                "did not take part (it waits elsewhere, perhaps for this one)"
                                % (what, peer, limit, get_rank()))


# the tag of a transfer names the element type of the sent tensor (1 + its place here; 0 for another
# type, or from a sender that gives none), so that a receiver whose buffer has the same byte count but
# another element type (int64 labels into a float64 buffer) refuses the message instead of reading its bits
_TAG_TYPES = ("float16", "float32", "float64", "complex64", "complex128", "int8", "uint8", "int16", "uint16",
              "int32", "uint32", "int64", "uint64", "bool")
_TAG_OF = {np.dtype(name): k + 1 for k, name in enumerate(_TAG_TYPES)}  # by dtype: a dtype's name takes microseconds


def _tag_of(view):
    return _TAG_OF.get(view.dtype, 0)


def _matched(sub, view, source, what):
    """The matched probe of the next message from process `source` of `sub`, once it has come (the wait
    has the limit of `_wait_for`), and the buffer to receive it into: `view` when the message fills it
    exactly, with its element type, else a scratch buffer of the message's bytes and the ValueError to
    raise once it is taken. MPI puts a shorter message into the start of a longer buffer and reports
    success, so the rest of the buffer would keep its old values (a last micro-batch of fewer rows than
    the buffer), and reads the bytes of one element type as another's; a refused message is taken off the
    line all the same, so that the next transfer between the two processes pairs with its own message."""
    status = _MPI.Status()
    message = sub.Improbe(source, _MPI.ANY_TAG, status)
    if message is None:
        found = []

        def arrived():
            m = sub.Improbe(source, _MPI.ANY_TAG, status)
            if m is not None:
                found.append(m)
            return m is not None

        _wait_for(arrived, what + " from", source)
        message = found[0]
    size, tag, mine = status.Get_count(_MPI.BYTE), status.Get_tag(), _tag_of(view)
    same_type = tag == mine or not tag or not mine or tag > len(_TAG_TYPES)
    if same_type and (size == view.nbytes or size < 0):  # a count beyond the status's integer: as it comes
        return message, view, None
    kind = _TAG_TYPES[tag - 1] if 0 < tag <= len(_TAG_TYPES) else "values"
    error = ValueError("%s: the message from process %d holds %d bytes of %s, the buffer %s: the sender's tensor "
                       "must have the buffer's shape and dtype" % (what, source, size, kind, _describe_buffer(view)))
    return message, [np.empty(size, np.uint8), _MPI.BYTE], error


def mpi_recv_whole(sub, view, source, what):
    """Receives the next message from process `source` of `sub` into the NumPy array `view`; a message
    of another byte count or element type is refused with ValueError, `view` left as it was (`_matched`)."""
    message, buffer, error = _matched(sub, view, source, what)
    message.Recv(buffer)
    if error is not None:
        raise error


def mpi_send_whole(sub, view, dest, what):
    """Sends `view` to process `dest` of `sub`, waiting for the send with the limit of `_wait_for` (a
    large message waits for its receiver)."""
    _wait_for(sub.Isend(view, dest, _tag_of(view)).Test, what + " to", dest)


def mpi_send_recv_whole(sub, send_view, dest, recv_view, source, what):
    """Sends `send_view` to process `dest` of `sub` while receiving the message of process `source`
    into `recv_view`, refused as `mpi_recv_whole` refuses (the send completes either way)."""
    requests = [sub.Isend(send_view, dest, _tag_of(send_view))]
    error = None
    try:
        message, buffer, error = _matched(sub, recv_view, source, what)
        requests.append(message.Irecv(buffer))
    finally:
        # both transfers progress together
        _wait_for(functools.partial(_MPI.Request.Testall, requests), what + " with", dest)
    if error is not None:
        raise error


@functools.lru_cache(maxsize=None)
def _numpy_to_core_dtype(dtype):
    return _CoreTensor(np.zeros(1, dtype=dtype)).dtype


def _bind_exactly(name, names, args, kwargs):
    """The arguments of a thin wrapper in parameter order, checked with the messages of compiled
    methods: every parameter required, by position or by keyword."""
    for key in kwargs:
        if key not in names[len(args):]:
            raise TypeError("%s() got an unexpected keyword argument '%s'" % (name, key))
    count = len(names)
    if len(args) + len(kwargs) != count:
        raise TypeError("%s() takes exactly %d positional argument%s (%d given)"
                        % (name, count, "" if count == 1 else "s", len(args)))
    return list(args) + [kwargs[n] for n in names[len(args):]]


def _native_primitive(name, target, params, doc=None):
    """A method that hands the controller's communicator and its own arguments to one binding function
    and returns None."""
    names = ("self",) + tuple(params)

    def primitive(*args, **kwargs):
        bound = _bind_exactly(name, names, args, kwargs)
        getattr(yomberlin, target)(bound[0].comm_wrapper, *bound[1:])

    primitive.__name__ = primitive.__qualname__ = name
    primitive.__doc__ = doc or "Communicate data stored in nccl op by means of %s." % name[len("_nccl"):]
    return primitive


_active_controllers = 0


def _count_controller(delta):
    global _active_controllers
    _active_controllers = max(0, _active_controllers + delta)
    set_is_dist_init(_active_controllers > 0)


def _check_mpi_place(rank, world_size):
    """Under MPI the launch sets a process's rank and the world's size. A `rank` or `world_size`
    given to the controller must name those (None takes them): another value is refused here, on
    the process that got it and before any collective, rather than ignored."""
    for name, given, real in (("rank", rank, get_rank()), ("world_size", world_size, get_size())):
        if given is None:
            continue
        if isinstance(given, bool) or not isinstance(given, (int, np.integer)) or int(given) != real:
            raise ValueError(f"CommController('mpi'): {name}={given!r:.200} disagrees with the MPI launch, "
                             f"which gives this process {name} {real}; pass None or the launch's value")


class _CommController:
    """The state and every operation of the communication controller."""

    def __init__(self, backend="mpi", rank=None, world_size=None, if_split_from=False):
        if not check_not_default_backend():
            name = backend.lower()
            if name not in ("mpi", "nccl"):
                raise ValueError("Invalid backend! Must be either 'mpi' or 'nccl'.")
        self.backend = backend.lower()
        self.comm_wrapper = None
        self.nccl_groups_dict = {}
        self.nccl_color_groups_dict = {}
        self._mpi_groups = {}
        self._counted = False
        if backend == "mpi":
            ok = import_mpi()
            if ok is not True:
                raise RuntimeError("CommController(mpi) requires execution under an MPI runtime (e.g., mpirun).")
            install_abort_on_error(exit_wait=True)
            if not check_not_default_backend():
                _check_mpi_place(rank, world_size)
        self.nccl_split_groups = []
        self._color = -1
        if check_not_default_backend():
            get_backend().init_process_group(self.backend, rank, world_size)
        else:
            self.comm_wrapper = yomberlin.NCCLCommunicator(backend)
            if not if_split_from:
                self._ncclCommInit()
        if comm is not None and not if_split_from:
            _guard.open_agreement(comm)  # the first controller, made by every process at once
        if if_split_from:
            # a split child learns its rank and size from its group once the split has filled it
            self.rank = self.size = self.localrank = None
            return
        self.rank = self.getRank()
        self.size = self.getSize()
        self.localrank = self.getLocalRank()
        self._counted = True
        _count_controller(+1)

    # ---- queries ----------------------------------------------------------------------------------
    def is_nccl_available(self):
        return _NCCL_AVAILABLE

    def _query(self, name, native, world):
        """A query by road: the torch backend's answer, the native communicator's ("nccl") or the
        run's ("mpi")."""
        if check_not_default_backend():
            return getattr(get_backend(), name)()
        if self.backend == "nccl":
            return getattr(yomberlin, native)(self.comm_wrapper)
        if self.backend == "mpi":
            return world()
        raise NotImplementedError()

    def get_rank(self):
        return self._query("get_rank", "getRank", get_rank)

    getRank = get_rank

    def get_size(self):
        return self._query("get_size", "getSize", get_size)

    getSize = get_size

    def get_local_rank(self):
        return self._query("get_local_rank", "getLocalRank", get_local_rank)

    getLocalRank = get_local_rank

    def get_device_num(self):
        if check_not_default_backend():
            return get_backend().get_device_num()
        if self.backend in ("nccl", "mpi"):
            return yomberlin.getDeviceNum(self.comm_wrapper)
        raise NotImplementedError()

    # ---- checks -----------------------------------------------------------------------------------
    def _check_backend(self, op_name, backend):
        if self.backend != backend:
            warnings.warn("self.backend " + str(self.backend) + " backend " + str(backend), stacklevel=1)

    def _check_comm(self, comm):
        if check_not_default_backend():
            get_backend().check_comm(comm)
        if comm is None:
            raise ValueError("group should not be None!")

    def _check_tensor_cpu(self, tensor_):
        assert isinstance(tensor_, (tensor.QTensor, _CoreTensor)), \
            "input data should be tensor.QTensor or _core.Tensor, but get " + str(type(tensor_))
        if tensor_.device != DEV_CPU:
            raise ValueError("The tensor should be located on the cpu, but the data is located on the device "
                             + str(tensor_.device) + ".")

    def _check_tensor_gpu(self, tensor_):
        assert isinstance(tensor_, (tensor.QTensor, _CoreTensor)), \
            "input data should be tensor.QTensor or _core.Tensor, but get " + str(type(tensor_))
        if tensor_.device < DEV_GPU:
            raise ValueError("The tensor should be located on the gpu, but the data is located on the device "
                             + str(tensor_.device) + ".")

    # ---- teardown ---------------------------------------------------------------------------------
    def destroy(self):
        if check_not_default_backend():
            return get_backend().destroy()
        if getattr(self, "comm_wrapper", None) is None:
            return None
        try:
            if _NCCL_AVAILABLE and self.backend in ("mpi", "nccl"):
                yomberlin.NCCLCommDestroy(self.comm_wrapper)
                self.comm_wrapper = None
            for _key, child in list(self.nccl_groups_dict.items()):
                if child is not None and hasattr(child, "comm_wrapper"):
                    try:
                        if child.comm_wrapper is not None:
                            yomberlin.NCCLCommDestroy(child.comm_wrapper)
                            child.comm_wrapper = None
                    except Exception:
                        pass
            self.nccl_groups_dict.clear()
            self.nccl_split_groups.clear()
            self._free_mpi_groups()
            if self._counted:
                self._counted = False
                _count_controller(-1)
        except Exception as err:
            warnings.warn("Warning during NCCL cleanup: " + str(err), stacklevel=1)
        return None

    def __del__(self):
        try:
            if getattr(self, "_counted", False):
                self._counted = False
                _count_controller(-1)
        except Exception:
            pass

    # ---- the blocking native primitives -----------------------------------------------------------
    _ncclCommInit = _native_primitive("_ncclCommInit", "NCCLCommInitRank", (), "Nccl initialization.")

    def _ncclSetSend(self, *args, **kwargs):
        """Store the data in the nccl op for subsequent operations."""
        _, send = _bind_exactly("_ncclSetSend", ("self", "send"), (self,) + args, kwargs)
        self._check_tensor_gpu(send)
        yomberlin.setNCClCommSendData(self.comm_wrapper, send)

    _ncclAllreduce = _native_primitive("_ncclAllreduce", "NCCLAllReduce", ("op_",))
    _ncclReduce = _native_primitive("_ncclReduce", "NCCLReduce", ("rank_", "op_"))
    _ncclBroadcast = _native_primitive("_ncclBroadcast", "NCCLBroadcast", ("rank_",))
    _ncclAllgather = _native_primitive("_ncclAllgather", "NCCLAllGather", ("Recvdata",))
    _ncclSend = _native_primitive("_ncclSend", "NCCLSend", ("send", "peer"))
    _ncclRecv = _native_primitive("_ncclRecv", "NCCLRecv", ("recv", "peer"))
    _ncclSendrecv = _native_primitive("_ncclSendrecv", "NCCLSendRecv", ("send", "dest", "recv", "source"))
    _ncclAllreduceGroup = _native_primitive("_ncclAllreduceGroup", "NCCLAllReduceGroup", ("op_", "color"))
    _ncclReduceGroup = _native_primitive("_ncclReduceGroup", "NCCLReduceGroup", ("rank_", "op_", "color"))
    _ncclAllgatherGroup = _native_primitive("_ncclAllgatherGroup", "NCCLAllGatherGroup", ("Recvdata", "color"))
    _ncclBroadcastGroup = _native_primitive("_ncclBroadcastGroup", "NCCLBroadcastGroup", ("rank_", "color"))
    _ncclCudaStreamSynchronize = _native_primitive("_ncclCudaStreamSynchronize", "NCCLcudaStreamSynchronize", ())
    _ncclCudaDeviceSynchronize = _native_primitive("_ncclCudaDeviceSynchronize", "NCCLcudaDeviceSynchronize", ())

    # ---- world collectives ------------------------------------------------------------------------
    def _stage_gpu(self, t):
        """Registers a GPU tensor as the send tensor of the controller's communicator."""
        self._check_tensor_gpu(t)
        self._ncclSetSend(_core_of(t))

    def all_reduce(self, tensor_, c_op="avg"):
        """Reduces `tensor_` in place over every process ("avg": the mean, "sum": the sum)."""
        fast = _fast_core(tensor_)
        if fast is not None and comm is not None and c_op in _FAST_OPS and not _guard._check:
            core, empty = fast
            # the common case in few steps: a dense native CPU tensor handed to MPI as it is
            try:
                comm.Allreduce(mpi_in_place, core, op=mpi_sum)
            except mpi_error as err:
                raise_collective_error("all_reduce", comm.Get_rank(), np.asarray(core), err)
            if _FAST_OPS[c_op] == "avg":
                _average_in_place(np.asarray(core), comm.Get_size())
            if empty is not None:
                _core.tavlo.copyTensor(empty, empty)  # moves the write counter, touches no element
            else:
                _note_write(core)
            return None
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            return get_backend(x).all_reduce(x, c_op)
        t = _prepared(tensor_, "all_reduce")
        if _is_cuda(t):
            self._stage_gpu(t)
            self._ncclAllreduce(c_op)
        else:
            op = _reduction(c_op, "all_reduce")
            view = _host_view(t, "all_reduce")
            _check_reducible(view, "all_reduce")
            if comm is None:
                raise AssertionError(_MPI_REQUIRED)
            agree(comm, "all_reduce(%s)" % op, view)
            _mpi_all_reduce(comm, view, "all_reduce")
            if op == "avg":
                _average_in_place(view, comm.Get_size())
            _noted_write(tensor_, t)
        _copy_back(tensor_, t)
        return None

    allreduce = all_reduce

    def reduce(self, tensor_, root=0, c_op="avg"):
        """Reduces `tensor_` onto the process of rank `root`; the other processes keep their tensors."""
        _check_world_root(root)
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            return get_backend(x).reduce(x, root, c_op)
        t = _prepared(tensor_, "reduce")
        if _is_cuda(t):
            self._stage_gpu(t)
            self._ncclReduce(root, c_op)
        else:
            op = _reduction(c_op, "reduce")
            view = _host_view(t, "reduce")
            _check_reducible(view, "reduce")
            if comm is None:
                raise AssertionError(_MPI_REQUIRED)
            agree(comm, "reduce(%s)" % op, view, root)
            _mpi_reduce(comm, view, root, "reduce")
            if comm.Get_rank() != root:
                return None
            if op == "avg":
                _average_in_place(view, comm.Get_size())
            _noted_write(tensor_, t)
        _copy_back(tensor_, t)
        return None

    def broadcast(self, tensor_, root=0):
        """Copies the tensor of process `root` into `tensor_` on every process, in place."""
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            return get_backend(x).distributed_broadcast(x, root)
        _check_world_root(root)
        t = _prepared(tensor_, "broadcast")
        if _is_cuda(t):
            self._stage_gpu(t)
            self._ncclBroadcast(root)
        else:
            view = _host_view(t, "broadcast")
            if comm is None:
                raise AssertionError(_MPI_REQUIRED)
            agree(comm, "broadcast", view, root)
            _mpi_broadcast(comm, view, root, "broadcast")
            if comm.Get_rank() != root:
                _noted_write(tensor_, t)
        _copy_back(tensor_, t)
        return None

    def barrier(self):
        if check_not_default_backend():
            return get_backend().barrier()
        if self.backend == "mpi":
            assert get_is_mpi_used(), _MPI_REQUIRED
            agree(comm, "barrier", None)
            comm.Barrier()
            return None
        if self.backend == "nccl":
            t = _empty([1], get_local_rank() + DEV_GPU)
            self._ncclAllreduceAsync(t.data, "sum")
            return None
        raise NotImplementedError()

    # ---- all-gathers ------------------------------------------------------------------------------
    def all_gather(self, tensor_):
        """A new tensor [world size] + shape holding every process's tensor in rank order."""
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            assert self.backend != "gloo"
            return tensor.to_tensor(get_backend(x).all_gather_to_tensor(x))
        tensor_ = _prepared(tensor_, "all_gather")
        if not _is_cuda(tensor_):
            return self._mpi_all_gather_impl(tensor_, get_size(), False)
        return self._nccl_all_gather_impl(tensor_, get_size(), False)

    allgather = all_gather

    def all_gather_batch_first(self, tensor_):
        """A new tensor keeping the batch axis first: [size·n] for [n], [b, size·e] for [b, e] and
        [b, size, ...] beyond, rank r's block after rank r-1's."""
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            y = tensor.to_tensor(get_backend(x).all_gather_to_tensor(x))
            return _batch_first_from_stacked(y, tensor_)
        tensor_ = _prepared(tensor_, "all_gather_batch_first")
        if not _is_cuda(tensor_):
            return self._mpi_all_gather_batch_first_impl(tensor_, get_size(), False)
        return self._nccl_all_gather_batch_first_impl(tensor_, get_size(), False)

    def _mpi_gather_stacked(self, tensor_, group, if_group, name):
        tensor_ = _prepared(tensor_, name)
        size = group.size if comm is not None and isinstance(group, type(comm)) else group
        self._check_tensor_cpu(tensor_)
        send = _host_view(tensor_, "Allgather")
        result, recv = _new_host_array((size,) + send.shape, send.dtype)
        if comm is None:
            raise AssertionError(_MPI_REQUIRED)
        sub = group if if_group else comm
        agree(sub, name, send)
        try:
            sub.Allgather(send, recv)
        except mpi_error as err:
            raise_collective_error(name, sub.Get_rank(), send, err)
        return result, recv, size

    def _mpi_all_gather_impl(self, tensor_, group, if_group):
        return self._mpi_gather_stacked(tensor_, group, if_group, "all_gather")[0]

    def _mpi_all_gather_batch_first_impl(self, tensor_, GroupComm_or_size, if_group):
        if not (GroupComm_or_size != mpi_null):
            return None
        stacked, recv, size = self._mpi_gather_stacked(tensor_, GroupComm_or_size, if_group,
                                                       "all_gather_batch_first")
        if recv.ndim <= 2:  # [size] + [n]: the blocks one after another already
            return tensor.to_tensor(stacked.data.reshape([recv.size]))
        b = recv.shape[1]
        result, out = _new_host_array((b, size) + recv.shape[2:], recv.dtype)
        np.copyto(out, recv.swapaxes(0, 1))
        if recv.ndim == 3:
            return tensor.to_tensor(result.data.reshape([b, size * recv.shape[2]]))
        return result

    def _nccl_gather_into(self, recv, color):
        """All-gathers the staged send tensor into `recv` over the world, or over the group of `color`."""
        if color:
            self._ncclAllgatherGroup(recv.data, color)
        else:
            self._ncclAllgather(recv.data)

    def _nccl_all_gather_impl(self, tensor_, size, color):
        shape = list(tensor_.shape)
        flat = tensor_.reshape([int(np.prod(shape))])
        self._stage_gpu(flat)
        recv = _zeros([size] + shape, flat.device, flat.dtype)
        self._nccl_gather_into(recv, color)
        return recv

    def _nccl_all_gather_batch_first_impl(self, tensor_, size, color):
        shape = list(tensor_.shape)
        if len(shape) == 1:
            self._stage_gpu(tensor_)
            recv = _zeros([shape[0] * size], tensor_.device, tensor_.dtype)
            self._nccl_gather_into(recv, color)
            return recv
        if len(shape) == 2:
            self._stage_gpu(tensor_)
            recv = _zeros([size] + shape, tensor_.device, tensor_.dtype)
            self._nccl_gather_into(recv, color)
            return recv.transpose((1, 0, 2)).reshape([shape[0], size * shape[1]])
        b = shape[0]
        flat = tensor_.reshape([b, int(np.prod(shape[1:]))])
        self._stage_gpu(flat)
        recv = _zeros([size, b, int(np.prod(shape[1:]))], tensor_.device, tensor_.dtype)
        self._nccl_gather_into(recv, color)
        _logger.debug("borrowed_output_tensor shape %s", recv.shape)
        return recv.transpose((1, 0, 2)).reshape([b, size] + shape[1:])

    # ---- point-to-point ---------------------------------------------------------------------------
    def _check_peer(self, value, what, size=None):
        # MPI reads -1 as any source and -2 as no process at all (a transfer that moves nothing and
        # succeeds), and takes a float for its integer part: each refused here instead
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError("The " + what + " process number must be an integer, but get " + repr(value) + ".")
        size = get_size() if size is None else size
        if not 0 <= value <= size - 1:
            raise ValueError("The " + what + " process number should not exceed " + str(size - 1)
                             + " or be negative, but get " + str(value) + ".")

    @staticmethod
    def _check_world_of_two():
        size = get_size()
        if size < 2:
            raise ValueError("The number of processes started is at least equal to 2, but get " + str(size) + ".")

    def send(self, tensor_, dest):
        tensor_ = _prepared(tensor_, "send")
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            return get_backend(x).send(x, dest)
        self._check_world_of_two()
        self._check_peer(dest, "destination")
        if _is_cuda(tensor_):
            self._check_tensor_gpu(tensor_)
            self._ncclSend(_core_of(tensor_), dest)
            return None
        self._check_tensor_cpu(tensor_)
        view = _host_view(tensor_, "Send")
        assert get_is_mpi_used(), _MPI_REQUIRED
        mpi_send_whole(comm, view, dest, "send")
        return None

    def recv(self, tensor_, source):
        t = _prepared(tensor_, "recv")
        self._check_world_of_two()
        self._check_peer(source, "source")
        x = tensor.to_tensor(t)
        if check_not_default_backend(x):
            return get_backend(x).recv(x, source)
        if _is_cuda(t):
            self._check_tensor_gpu(t)
            self._ncclRecv(_core_of(t), source)
        else:
            view = _host_view(t, "Recv")
            assert get_is_mpi_used(), _MPI_REQUIRED
            mpi_recv_whole(comm, view, source, "recv")
            if t is tensor_:
                _note_write(t)  # else the copy back below writes, as in-place writes do
        _copy_back(tensor_, t)
        return None

    def send_recv(self, send_buffer, dest, recv_buffer, source, subcomm=None):
        send_buffer = _prepared(send_buffer, "send_recv")
        assert _is_contiguous(recv_buffer), "recv_buffer must be contiguous for MPI send_recv"
        x = tensor.to_tensor(send_buffer)
        if check_not_default_backend(x):
            get_backend(x).send_recv(x, dest, tensor.to_tensor(recv_buffer), source)
            return None
        self._check_world_of_two()
        size = None if subcomm is None else subcomm.Get_size()
        self._check_peer(dest, "destination", size)
        self._check_peer(source, "source", size)

        if _is_cuda(send_buffer):
            self._check_tensor_gpu(send_buffer)
            self._check_tensor_gpu(recv_buffer)
            send, recv = _core_of(send_buffer), _core_of(recv_buffer)
            if subcomm is not None:
                world_ranks = subcomm.allgather(get_rank())
                dest = world_ranks[dest]
                source = world_ranks[source]
            self._ncclSendrecv(send=send, dest=dest, recv=recv, source=source)
            return None

        def _post_process_tensor(buf):
            self._check_tensor_cpu(buf)
            if isinstance(buf, (_CoreTensor, tensor.QTensor)):
                return _host_view(buf, "send_recv")
            raise ValueError("send_recv requires inputs of QTensor or _core.Tensor")

        send_numpy = _post_process_tensor(send_buffer)
        recv_numpy = _post_process_tensor(recv_buffer)
        assert get_is_mpi_used(), _MPI_REQUIRED
        _comm = comm if subcomm is None else subcomm
        mpi_send_recv_whole(_comm, send_numpy, dest, recv_numpy, source, "send_recv")
        _note_write(recv_buffer)
        return None

    # ---- model-level reductions -------------------------------------------------------------------
    def grad_allreduce(self, optimizer):
        """Averages, over every process, the gradient of each parameter of `optimizer` (its `params`),
        in place: call it after backward and before the optimizer's step. A parameter without gradient
        on every process (one that took no part in the loss) is left without; one that has a gradient on
        some processes only is refused on every process, before any gradient is reduced, and so are
        optimizers whose parameters differ between the processes (in count, shape or dtype). An optimizer
        without parameters communicates nothing: on one process only, the others wait for it at most
        `PYTAVLO_COLLECTIVE_TIMEOUT` seconds, then end the job."""
        params = optimizer.params
        if not params:
            return
        has = [p.grad is not None for p in params]
        every = self._agree_on_entries("grad_allreduce", "the optimizer's parameters", params, has)
        if (every[:, 2] != every[0, 2]).any():
            # which processes have which gradients: each fills its own row, the sum is every row
            _refuse_partial_gradients(params, self._rows_of_every_rank(has, "grad_allreduce"))
        for para, present in zip(params, has, strict=True):
            if present:
                self.all_reduce(para.grad)

    def param_allreduce(self, model):
        """Averages, over every process, each parameter and buffer of `model` (its state dictionary), in
        place. Every process must call it with a model of the same structure; models that differ (in
        their entries, shapes or dtypes) are refused on every process before anything is reduced."""
        state = model.state_dict()
        if state:
            self._agree_on_entries("param_allreduce", "the models' state", list(state.items()))
        for key in state:
            self.all_reduce(state[key])

    def acc_allreduce(self, acc):
        self.all_reduce(acc)
        return acc

    def broadcast_model_params(self, model, root=0):
        """Copies the parameters and buffers of `model` (its state dictionary) from process `root` to
        every process, in place: call it once after building the model on every process, so that
        replicas seeded differently start from the same weights. Every process must call it with a
        model of the same structure; models that differ (in their entries, shapes or dtypes) are
        refused on every process before anything is sent."""
        state = model.state_dict()
        if state:
            self._agree_on_entries("broadcast_model_params", "the models' state", list(state.items()))
        for key in state:
            self.broadcast(state[key], root)

    def _rows_of_every_rank(self, mine, what):
        """One row per process of the int64 values `mine` (the same length on every process): each
        fills its own row, the sum is every row. On the MPI road the sum runs on a communicator of its
        own (it never pairs with another collective) and waits at most `PYTAVLO_COLLECTIVE_TIMEOUT`
        seconds, then ends the job naming `what`; on the other backends it takes their all-reduce."""
        rows = np.zeros((self.get_size(), len(mine)), dtype=np.int64)
        rows[self.get_rank()] = mine
        if comm is None or check_not_default_backend():
            rows = tensor.QTensor(rows)
            self.all_reduce(rows, "sum")
            return np.asarray(rows.to_numpy())
        limit = _guard.collective_timeout()
        sub = _own_comm(limit, what)
        request = sub.Iallreduce(mpi_in_place, rows, op=mpi_sum)
        if not _guard.wait_until(request.Test, limit, what):
            _guard.abort_on_timeout(_absent_text(what, limit))
        return rows

    def _agree_on_entries(self, what, whose, entries, flags=None):
        """Makes the processes agree on the tensors that `what` is about to walk, one collective each:
        `entries` in order, compared by count, shape and dtype, and by name where they are (name,
        tensor) pairs (bare tensors are named by their place). Tensors that differ would pair one
        process's tensor with another's (a truncated message, a wait for ever, or values mixed
        silently), so they are refused on every process alike, naming the ranks and the first entry
        that differs. `flags` (booleans, one per entry) travel in the same exchange, as a checksum in
        the third column of the rows returned (one per process)."""
        named = bool(entries) and isinstance(entries[0], tuple)
        codes = [_entry_codes(t[1] if named else t) for t in entries]
        names = [name for name, _ in entries] if named else ()
        mine = [len(entries), _checksum(repr(codes), *names), _checksum(bytes(bytearray(bool(f) for f in flags or ())))]
        every = self._rows_of_every_rank(mine, what)
        if (every[:, :2] == every[0, :2]).all():
            return every
        # the entries' own checksums, padded to the longest list, to name the first that differs
        longest = int(every[:, 0].max())
        if not named:
            entries = [("parameter %d" % i, t) for i, t in enumerate(entries)]
        sums = [_checksum(repr(c), name) for (name, _), c in zip(entries, codes, strict=True)]
        per = self._rows_of_every_rank(sums + [-1] * (longest - len(sums)), what)
        first = int(np.nonzero((per != per[0]).any(axis=0))[0][0])
        counts = ", ".join("rank %d: %d" % (r, c) for r, c in enumerate(every[:, 0].tolist()))
        others = np.nonzero(per[:, first] != per[0, first])[0].tolist()
        here = _entry_text(*entries[first]) if first < len(entries) else "none (this process has %d)" % len(entries)
        raise _guard.CollectiveError(
            "%s: the processes differ in %s, so their tensors cannot be paired: entries (%s); entry %d "
            "differs on rank(s) %s from rank 0 (here, on rank %d: %s). Every process must call it with the same "
            "entries, shapes and dtypes (nothing was communicated)"
            % (what, whose, counts, first, others, self.get_rank(), here))

    # ---- process groups ---------------------------------------------------------------------------
    def split_groups(self, rank_lists):
        if check_not_default_backend():
            return get_backend().init_groups(rank_lists)
        return [g if isinstance(g, tuple) else tuple(g) for g in rank_lists]

    def _mpi_group_comm(self, rank_list):
        """The MPI communicator of a rank list, made once per rank tuple (collectively over the world)
        and freed by `destroy`."""
        key = tuple(rank_list)
        sub = self._mpi_groups.get(key)
        if sub is None:
            check_group_ranks("process group", key, get_size())
            # made by every process of the world at once, members or not
            _guard.agree_on_making(comm, key)
            sub = _init_group(list(key))
            self._mpi_groups[key] = sub
        return sub

    def _free_mpi_groups(self):
        groups, self._mpi_groups = self._mpi_groups, {}
        for sub in groups.values():
            if sub != mpi_null:
                sub.Free()

    def _nccl_split_group(self, rankL):
        for ranks in rankL:
            if not isinstance(ranks, list):
                raise ValueError("The format of the input rank_list should be something like [[1, 2],[3, 4]], "
                                 "but is actually " + str(rankL) + ".")
            size = get_size()
            if any(r > size - 1 for r in ranks):
                _logger.debug(" item %s get_size() %s", ranks, size)
                raise ValueError("Existence of a process number greater than the number of all processes it "
                                 "starts, get " + str(rankL) + ".")
        for ranks in rankL:
            self._nccl_group_create(ranks)
        return self.nccl_split_groups

    def _nccl_group_create(self, ranks):
        key = tuple(ranks)
        if key in self.nccl_groups_dict:
            return self.nccl_split_groups
        color = _process_group_color(ranks) if self.rank in ranks else -1
        child = _CommController(self.backend, if_split_from=True)
        child._ncclCommSplit(self, color)
        child.rank = yomberlin.getRank(child.comm_wrapper)
        child.size = yomberlin.getSize(child.comm_wrapper)
        child.localrank = yomberlin.getLocalRank(child.comm_wrapper)
        # registered only once the split has succeeded
        self._color = color
        if key not in self.nccl_split_groups:
            self.nccl_split_groups.append(key)
        self.nccl_color_groups_dict[key] = color
        self.nccl_groups_dict[key] = child
        return self.nccl_split_groups

    def _ncclCommSplit(self, src, color):
        """split src comm into self based on color"""
        yomberlin.NCCLCommSplit(self.comm_wrapper, src.comm_wrapper, color)

    def _prepare_nccl_group_comm_data(self, tensor_, group):
        self._check_tensor_gpu(tensor_)
        assert tuple(group) in self.nccl_split_groups, \
            "group " + str(group) + " nccl_split_groups " + str(self.nccl_split_groups)
        color = self.nccl_color_groups_dict[group]
        child = self.nccl_groups_dict[group]
        child._ncclSetSend(_core_of(tensor_))
        return child, color

    def barrier_group(self, group=None):
        if check_not_default_backend():
            return get_backend().barrier(group)
        if self.backend == "mpi":
            sub = SingleCommGroup(self, group, False)()
            self._check_comm(sub)
            if sub != mpi_null:
                agree(sub, "barrier_group", None)
                sub.Barrier()
        elif self.backend == "nccl":
            SingleCommGroup(self, group, True)
            t = _empty([1], get_local_rank() + DEV_GPU)
            self._ncclAllreduceAsync(t.data, "sum", group)
        else:
            raise NotImplementedError()
        return None

    def _mpi_group_reduce(self, t, sub, c_op, root, what):
        """Reduces the CPU tensor t over the group communicator sub, in place (at `root` only when a
        root is given); returns whether t was written."""
        self._check_tensor_cpu(t)
        op = _reduction(c_op, what)
        view = _host_view(t, what)
        _check_reducible(view, what)
        agree(sub, "%s(%s)" % (what, op), view, root)
        if root is None:
            _mpi_all_reduce(sub, view, what)
        else:
            _mpi_reduce(sub, view, root, what)
            if sub.Get_rank() != root:
                return False
        if op == "avg":
            _average_in_place(view, sub.size)
        return True

    def all_reduce_group(self, tensor_, c_op="avg", group=None) -> None:
        if group is None:
            self.all_reduce(tensor_=tensor_, c_op=c_op)
            return None
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            return get_backend(x).all_reduce(tensor.to_tensor(tensor_), c_op, group)
        t = _prepared(tensor_, "all_reduce_group")
        cuda = _is_cuda(t)
        sub = SingleCommGroup(self, group, cuda)()
        if not cuda:
            if sub == mpi_null:
                return None
            self._mpi_group_reduce(t, sub, c_op, None, "all_reduce_group")
            _noted_write(tensor_, t)
        else:
            child, color = self._prepare_nccl_group_comm_data(t, group)
            child._ncclAllreduceGroup(c_op, color)
        _copy_back(tensor_, t)
        return None

    allreduce_group = all_reduce_group

    def _rooted_member_comm(self, group_comm, root):
        """The group's MPI communicator on a member (None elsewhere), with `root` checked against it."""
        sub = group_comm()
        self._check_comm(sub)
        if sub == mpi_null:
            return None
        if root > sub.size - 1:
            raise ValueError("The group root value should not be greater than " + str(sub.size - 1)
                             + ", but get " + str(root) + ".")
        return sub

    def reduce_group(self, tensor_, root=0, c_op="avg", group=None) -> None:
        _logger.debug("group %s", group)
        if group is None:
            self.reduce(tensor_=tensor_, root=root, c_op=c_op)
            return None
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            return get_backend(x).reduce(tensor.to_tensor(tensor_), root, c_op, group)
        t = _prepared(tensor_, "reduce_group")
        cuda = _is_cuda(t)
        group_comm = SingleCommGroup(self, group, cuda)
        if not cuda:
            sub = self._rooted_member_comm(group_comm, root)
            if sub is None or not self._mpi_group_reduce(t, sub, c_op, root, "reduce_group"):
                return None
            _noted_write(tensor_, t)
        else:
            child, color = self._prepare_nccl_group_comm_data(t, group)
            child._ncclReduceGroup(root, c_op, color)
        _copy_back(tensor_, t)
        return None

    def all_reduce_subcomm(self, tensor_, c_op="avg", subcomm=None) -> None:
        if subcomm is None:
            return self.all_reduce(tensor_=tensor_, c_op=c_op)
        t = _prepared(tensor_, "all_reduce_subcomm")
        if not _is_cuda(t):
            self._mpi_group_reduce(t, subcomm, c_op, None, "all_reduce_subcomm")
            _noted_write(tensor_, t)
        else:
            ranks = sorted(subcomm.allgather(get_rank()))
            key = tuple(ranks)
            if key in self.nccl_groups_dict:
                child, color = self._prepare_nccl_group_comm_data(t, key)
                child._ncclAllreduceGroup(c_op, color)
            elif len(ranks) == 1:
                return None
            else:
                raise RuntimeError("NCCL group for ranks " + str(ranks) + " not found. Ensure _init_nccl_sub_comms "
                                   "is called before all_reduce_subcomm on GPU tensors.")
        _copy_back(tensor_, t)
        return None

    def broadcast_group(self, tensor_, root=0, group=None):
        if group is None:
            self.broadcast(tensor_=tensor_, root=root)
            return None
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            return get_backend(tensor.to_tensor(tensor_)).distributed_broadcast(tensor.to_tensor(tensor_), root,
                                                                                group)
        t = _prepared(tensor_, "broadcast_group")
        cuda = _is_cuda(t)
        group_comm = SingleCommGroup(self, group, cuda)
        if not cuda:
            sub = self._rooted_member_comm(group_comm, root)
            if sub is None:
                return None
            self._check_tensor_cpu(t)
            view = _host_view(t, "broadcast_group")
            agree(sub, "broadcast_group", view, root)
            _mpi_broadcast(sub, view, root, "broadcast_group")
            if sub.Get_rank() != root:
                _noted_write(tensor_, t)
        else:
            child, color = self._prepare_nccl_group_comm_data(t, group)
            child._ncclBroadcastGroup(root, color)
        _copy_back(tensor_, t)
        return None

    def _gather_group(self, tensor_, group, name, mpi_impl, nccl_impl):
        cuda = _is_cuda(tensor_)
        group_comm = SingleCommGroup(self, group, cuda)
        tensor_ = _prepared(tensor_, name)
        if not _is_cuda(tensor_):
            sub = group_comm()
            if sub == mpi_null:
                return None
            return mpi_impl(tensor_, sub, True)
        child, color = self._prepare_nccl_group_comm_data(tensor_, group)
        return getattr(child, nccl_impl)(tensor_, len(group), color)

    def all_gather_group(self, tensor_, group=None):
        if group is None:
            return self.all_gather(tensor_=tensor_)
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            return tensor.to_tensor(get_backend(tensor.to_tensor(tensor_)).all_gather_to_tensor(
                tensor.to_tensor(tensor_), group))
        return self._gather_group(tensor_, group, "all_gather_group", self._mpi_all_gather_impl,
                                  "_nccl_all_gather_impl")

    allgather_group = all_gather_group

    def all_gather_batch_first_group(self, tensor_, group=None):
        if group is None:
            return self.all_gather_batch_first(tensor_=tensor_)
        x = tensor.to_tensor(tensor_)
        if check_not_default_backend(x):
            r = get_backend(tensor.to_tensor(tensor_)).all_gather_to_tensor(tensor.to_tensor(tensor_), group)
            if r is None:
                return None
            return _batch_first_from_stacked(tensor.to_tensor(r), tensor_)
        return self._gather_group(tensor_, group, "all_gather_batch_first_group",
                                  self._mpi_all_gather_batch_first_impl, "_nccl_all_gather_batch_first_impl")

    # ---- asynchronous native operations -----------------------------------------------------------
    @staticmethod
    def _async_input(tensor_, name, async_op):
        t = _prepared(tensor_, name)
        if t is not tensor_ and async_op:
            raise ValueError(name + " with async_op=True needs a contiguous tensor: the result of a "
                             "non-contiguous one could not reach it")
        return t

    def nccl_async_all_reduce(self, tensor_, c_op="avg", group=None, async_op=False):
        if group is not None:
            SingleCommGroup(self, group, True)
        t = self._async_input(tensor_, "nccl_async_all_reduce", async_op)
        work = self._ncclAllreduceAsync(t.data, c_op, group, async_op=async_op)
        _copy_back(tensor_, t)
        return work

    def nccl_async_reduce(self, tensor_, dest, c_op="avg", group=None, async_op=False):
        if group is not None:
            SingleCommGroup(self, group, True)
        t = self._async_input(tensor_, "nccl_async_reduce", async_op)
        work = self._ncclReduceAsync(t.data, dest, c_op, group, async_op=async_op)
        _copy_back(tensor_, t)
        return work

    def nccl_async_broadcast(self, tensor_, src, group=None, async_op=False):
        if group is not None:
            SingleCommGroup(self, group, True)
        t = self._async_input(tensor_, "nccl_async_broadcast", async_op)
        work = self._ncclBroadcastAsync(t.data, src, group, async_op=async_op)
        _copy_back(tensor_, t)
        return work

    def nccl_async_all_gather(self, output, input, group=None, async_op=False):
        if group is not None:
            SingleCommGroup(self, group, True)
        input = _check_not_conj(input, "nccl_async_all_gather")
        input = _maybe_convert_to_contiguous_before_comm(input)
        return self._ncclAllGatherAsync(output.data, input.data, group, async_op=async_op)

    def nccl_async_send(self, t, dest, async_op=False):
        t = self._async_input(t, "nccl_async_send", False)
        return self._ncclSendAsync(t.data, dest, async_op=async_op)

    def nccl_async_recv(self, t, src, async_op=False):
        original = t
        t = self._async_input(t, "nccl_async_recv", async_op)
        work = self._ncclRecvAsync(t.data, src, async_op=async_op)
        _copy_back(original, t)
        return work

    @staticmethod
    def _finish(work, async_op):
        if async_op:
            return work
        work.wait()
        return None

    def _ncclAllreduceAsync(self, data, op_, group=None, async_op=False):
        assert _is_contiguous(data)
        holder = _get_pg_comm(self, group)
        return self._finish(yomberlin.NCCLAllReduceAsync(holder.comm_wrapper, data, op_), async_op)

    def _ncclReduceAsync(self, data, root, op_, group=None, async_op=False):
        assert _is_contiguous(data)
        holder = _get_pg_comm(self, group)
        return self._finish(yomberlin.NCCLReduceAsync(holder.comm_wrapper, data, root, op_), async_op)

    def _ncclBroadcastAsync(self, data, root, group=None, async_op=False):
        assert _is_contiguous(data)
        holder = _get_pg_comm(self, group)
        return self._finish(yomberlin.NCCLBroadcastAsync(holder.comm_wrapper, data, root), async_op)

    def _ncclAllGatherAsync(self, Recvdata, SendData, group=None, async_op=False):
        assert _is_contiguous(SendData)
        assert _is_contiguous(Recvdata)
        holder = _get_pg_comm(self, group)
        return self._finish(yomberlin.NCCLAllGatherAsync(holder.comm_wrapper, Recvdata, SendData), async_op)

    def _ncclSendAsync(self, t, dest, async_op=False):
        assert _is_contiguous(t)
        return self._finish(yomberlin.NCCLSendAsync(self.comm_wrapper, t, dest), async_op)

    def _ncclRecvAsync(self, t, src, async_op=False):
        assert _is_contiguous(t)
        return self._finish(yomberlin.NCCLRecvAsync(self.comm_wrapper, t, src), async_op)


_own_comms = {}  # id(world) -> (world, its duplicate for the model-level agreements)


def _absent_text(what, limit):
    return ("%s waited %g s (PYTAVLO_COLLECTIVE_TIMEOUT) on rank %d for the other ranks, which did not come to it: "
            "they run another collective, still compute, left the run, or called it with nothing to reduce (an "
            "optimizer without parameters, a model without state), which communicates nothing; every process "
            "must make the same calls with the same entries" % (what, limit, comm.Get_rank()))


def _own_comm(limit, what):
    """A duplicate of the world communicator for the model-level agreements, made once, by every process
    within `limit` seconds, else the job ends."""
    kept = _own_comms.get(id(comm))
    if kept is not None and kept[0] is comm:
        return kept[1]
    dup = _guard.duplicate(comm, limit, what, lambda limit: _absent_text(what, limit))
    _own_comms[id(comm)] = (comm, dup)
    return dup


def _entry_text(name, t):
    return "%s, shape %s, %s" % (name, list(getattr(t, "shape", ())), getattr(t, "dtype", type(t).__name__))


def _checksum(first, *names):
    """A checksum of `first` (text or bytes) and `names`, the same on every process."""
    import zlib

    data = first.encode() if isinstance(first, str) else first
    if names:
        data += "\0".join(str(n) for n in names).encode()
    return zlib.crc32(data) & 0x7FFFFFFF


_dtype_codes = {}  # a dtype -> the checksum of its name, the same on every process


def _entry_codes(t):
    """The shape of `t` and a code of its dtype, as a tuple of integers."""
    dtype = getattr(t, "dtype", None)
    code = _dtype_codes.get(dtype)
    if code is None:
        code = _dtype_codes[dtype] = _checksum(str(dtype) if dtype is not None else type(t).__name__)
    return (*getattr(t, "shape", ()), code)


def _refuse_partial_gradients(params, every):
    """Raises, on every process alike, for the optimizer's parameters that have a gradient on some
    processes only (`every`: one row per process, 1 where the parameter has a gradient)."""
    partial = [i for i in range(len(params)) if 0 < every[:, i].sum() < every.shape[0]]
    if not partial:
        return
    lines = "; ".join("parameter %d of the optimizer (shape %s) has a gradient on rank(s) %s, none on rank(s) %s"
                      % (i, list(params[i].shape), np.nonzero(every[:, i])[0].tolist(),
                         np.nonzero(every[:, i] == 0)[0].tolist()) for i in partial)
    raise RuntimeError("grad_allreduce: %s; every rank must give a parameter a gradient, or none, before the "
                       "gradients are averaged (nothing was reduced)" % lines)


def _batch_first_from_stacked(y, tensor_):
    """The batch-first layout of a stacked all-gather result (the torch road)."""
    if y is None:
        return None
    if y.ndim <= 2:  # [size] for 0-d tensors, [size, n] for [n]: the blocks one after another
        return y.reshape([y.numel()])
    if y.ndim == 3:
        return y.transpose((1, 0, 2)).reshape([tensor_.shape[0], y.shape[0] * y.shape[2]])
    return y.transpose((1, 0))


class CommController(_CommController):
    """The communication controller of a distributed run ("mpi": CPU tensors through MPI, "nccl": GPU
    tensors through NCCL); every process builds one with the same backend at the same point. Under
    "mpi" the launch sets the rank and the world size: `rank` and `world_size` may be left None or
    given as the launch's values, and any other value is refused."""

    def __init__(self, backend="mpi", rank=None, world_size=None):
        super().__init__(backend, rank, world_size, False)

    def get_cpp_communicator(self):
        return self.comm_wrapper
