"""Process groups and communication for pipeline-parallel training code.

Every communication goes through one process-wide `CommController`, created on first use and destroyed
at process exit by the process that created it. Ranks are global ranks of the world communicator; the
group rank of a member is its position in the group's rank list. Under "nccl" the tensors must lie on
a GPU; under "mpi" CPU tensors go through MPI and GPU tensors through the native communicator.
"""
import atexit
import logging
import os

from pytavlo import dtype
from pytavlo import tensor as _tensor
from pytavlo.config import get_is_dist_init, get_is_mpi_used
from pytavlo.distributed.hastrel import _hastrel
from pytavlo.distributed.hastrel import CommController
from pytavlo.distributed.hastrel import get_local_rank as CC_get_local_rank
from pytavlo.distributed.hastrel import get_rank as CC_get_rank
from pytavlo.distributed.hastrel import get_size as CC_get_size
from pytavlo.distributed.hastrel.utils import _is_contiguous, check_group_ranks
from pytavlo.tensor import QTensor

if not _hastrel._NCCL_AVAILABLE and not get_is_mpi_used():
    raise ValueError("pipeline parallism needs pytavlo compiled with nccl, try in linux.")

_logger = logging.getLogger("pytavlo.distributed")

pp_Comm_OP = None
_pp_Comm_OP_pid = None

supported_types = [dtype.kfloat64, dtype.kfloat32]

# reductions the controller carries out
_REDUCE_OPS = ("sum", "avg")


class ReduceOp:
    SUM = "sum"
    PRODUCT = "prod"
    MIN = "min"
    MAX = "max"


class ProcessGroup:
    def __init__(self, ranks=None):
        self.ranks = ranks
        self.size = len(ranks)

    def get_rank(self, rank):
        return self.ranks.index(rank)

    def get_ranks(self):
        return self.ranks

    def get_size(self):
        return self.size

    def __repr__(self) -> str:
        return "ProcessGroup : " + str(self.ranks)


def get_global_CommController_for_deepspeed():
    global pp_Comm_OP, _pp_Comm_OP_pid
    if pp_Comm_OP is None:
        pp_Comm_OP = CommController("mpi") if get_is_mpi_used() else CommController("nccl")
        _pp_Comm_OP_pid = os.getpid()
    return pp_Comm_OP


def destroy_global_CommController_for_deepspeed():
    global pp_Comm_OP, _pp_Comm_OP_pid
    if pp_Comm_OP is None or os.getpid() != _pp_Comm_OP_pid:
        return
    try:
        pp_Comm_OP.destroy()
    except Exception:
        pass
    finally:
        pp_Comm_OP = None
        _pp_Comm_OP_pid = None


atexit.register(destroy_global_CommController_for_deepspeed)


def new_group(ranks=None):
    """A process group of the listed global ranks, each at most once and inside the world (a group of
    a `ProcessGroup` shares its rank list)."""
    if isinstance(ranks, ProcessGroup):
        ranks = ranks.get_ranks()
    if ranks is not None:
        check_group_ranks("new_group", ranks, _known_world_size())
    return ProcessGroup(ranks)


def _known_world_size():
    try:
        return CC_get_size()
    except RuntimeError:  # not launched: only the ranks themselves can be checked
        return None


def get_world_size(group=None):
    if group is None:
        return CC_get_size()
    return group.get_size()


def get_rank(group=None):
    if group is None:
        return CC_get_rank()
    return group.get_rank(get_rank())


def get_global_rank():
    return get_rank()


def get_local_rank():
    return CC_get_local_rank()


def device_count():
    return get_global_CommController_for_deepspeed().get_device_num()


def is_initialized():
    """Whether this module's controller exists and has set up distributed communication."""
    return pp_Comm_OP is not None and get_is_dist_init()


def set_device(device_id):
    _tensor.empty([1], device=device_id)


def barrier():
    """Blocks until every process of the world has reached the barrier."""
    get_global_CommController_for_deepspeed().barrier()


def _check_tensor(t, contiguous=False):
    ctrl = get_global_CommController_for_deepspeed()
    # raised, not asserted: under python -O a skipped check would leave the other processes waiting
    if not isinstance(t, QTensor) or (ctrl.backend == "nccl" and not t.isGPU()) or (
            contiguous and not _is_contiguous(t)):
        raise AssertionError()
    return ctrl


def _reduce_op(op):
    name = op.lower() if isinstance(op, str) else op
    if name not in _REDUCE_OPS:
        raise ValueError("unsupported reduce op " + repr(op) + "; supported: " + ", ".join(map(repr, _REDUCE_OPS)))
    return name


def _group_key(ctrl, group, t):
    """The controller's key of the group; a GPU tensor needs the group's native communicator split off."""
    ranks = group.get_ranks()
    if ctrl.backend == "nccl" or t.isGPU():
        ctrl._nccl_split_group([list(ranks)])
    return tuple(ranks)


def send(t, root):
    ctrl = _check_tensor(t)
    ctrl.send(t, root)


def recv(t, root):
    ctrl = _check_tensor(t)
    ctrl.recv(t, root)


def broadcast(t, root, group=None):
    """Copies the tensor of global rank `root` into `t` on every process (of the group), in place."""
    if group is None:
        get_global_CommController_for_deepspeed().broadcast(t, root)
        return
    ctrl = _check_tensor(t)
    key = _group_key(ctrl, group, t)
    ctrl.broadcast_group(t, group.get_rank(root), key)


def all_reduce(t, group=None, op="sum"):
    """Reduces `t` in place over every process (of the group) with op "sum" or "avg"."""
    op = _reduce_op(op)
    if group is None:
        get_global_CommController_for_deepspeed().all_reduce(t, op)
        return
    ctrl = _check_tensor(t, contiguous=True)
    key = _group_key(ctrl, group, t)
    ctrl.all_reduce_group(t, op, key)


def reduce(t, rank, group):
    """Sums `t` over every process (of the group) into the process of global rank `rank`."""
    if group is None:
        get_global_CommController_for_deepspeed().reduce(t, rank, "sum")
        return
    ctrl = _check_tensor(t)
    key = _group_key(ctrl, group, t)
    ctrl.reduce_group(t, group.get_rank(rank), "sum", key)


def all_gather_into_tensor(group_flat, t, group):
    """Gathers every process's `t` (of the group), batch dimension first, into a new tensor, which it
    returns; `group_flat` is not written (read the result instead)."""
    if group is None:
        return get_global_CommController_for_deepspeed().all_gather_batch_first(t)
    ctrl = _check_tensor(t)
    key = _group_key(ctrl, group, t)
    return ctrl.all_gather_batch_first_group(t, key)
