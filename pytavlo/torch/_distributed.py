"""Process groups and communication of the torch backend, over `torch.distributed`.

One process per rank. The functions start torch's default process group, answer rank, size and
device queries, build sub-groups and move tensors between ranks with torch's blocking collectives.
The checks of user errors raise `AssertionError` themselves (not through `assert`), so they hold
under `python -O` as well.
"""
try:
    import torch
    import torch.distributed as dist
except Exception:  # the module loads without torch; its functions fail when called then
    from unittest.mock import Mock as dist

import os

from pytavlo.torch.utils import _binary_operators_preprocess, _multi_operators_preprocess, _unary_operators_preprocess  # noqa: F401,E501


def _require(condition, message=None):
    if not condition:
        raise AssertionError() if message is None else AssertionError(message)


# ---- process groups and rank queries ---------------------------------------------------------------------
def init_process_group(backend, rank, world_size):
    """Starts the default process group (a repeated call changes nothing)."""
    _require(backend != "mpi", "mpi is not supported for torch backend")
    if not dist.is_initialized():
        dist.init_process_group(backend, rank=rank, world_size=world_size)


def is_initialized():
    return dist.is_initialized()


def is_available():
    return dist.is_available()


def get_device_num():
    return torch.cuda.device_count()


def get_local_rank():
    _require(is_initialized())
    return int(os.environ.get("LOCAL_RANK", 0))


def get_rank(group=None):
    _require(is_initialized())
    return dist.get_rank(group)


def get_size(group=None):
    _require(is_initialized())
    return dist.get_world_size(group)


get_world_size = get_size


def init_groups(rank_lists):
    """One new group for a list of ranks, a list of groups for a list of rank lists."""
    if isinstance(rank_lists[0], list):
        return [dist.new_group(ranks) for ranks in rank_lists]
    return dist.new_group(rank_lists)


def check_comm(comm):
    _require(isinstance(comm, dist.ProcessGroup))


def barrier(group=None):
    dist.barrier(group)


# ---- collectives and point-to-point transfers --------------------------------------------------------------
def _check_not_conj(t, op_name):
    """Reject lazy conjugate tensors — consistent with torch.distributed behavior."""
    if not hasattr(t, "is_conj"):
        return None
    flag = t.is_conj
    if callable(flag):
        flag = flag()
    if flag:
        raise RuntimeError(f"{op_name} does not support lazy conjugated tensors. Call .resolve_conj() before "
                           "passing to distributed communication.")
    return None


def _reduce_op(c_op):
    if c_op == "avg":
        return dist.ReduceOp.AVG
    if c_op == "sum":
        return dist.ReduceOp.SUM
    raise NotImplementedError


def all_reduce(t, c_op, group=None):
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "all_reduce")
    if c_op == "avg" and _integral(t):
        # torch's average of integers fails after the sum, leaving the sum in t: the sum is divided
        # here, truncated toward zero, as on the controller's MPI road
        dist.all_reduce(t, dist.ReduceOp.SUM, group)
        t.div_(dist.get_world_size(group), rounding_mode="trunc")
        return
    dist.all_reduce(t, _reduce_op(c_op), group)


def _integral(t):
    return not (t.is_floating_point() or t.is_complex() or t.dtype == torch.bool)


def reduce(t, dst, c_op, group=None):
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "reduce")
    if c_op == "avg" and _integral(t):  # as in all_reduce
        dist.reduce(t, dst, dist.ReduceOp.SUM, group)
        if dist.get_rank() == dst:
            t.div_(dist.get_world_size(group), rounding_mode="trunc")
        return
    dist.reduce(t, dst, _reduce_op(c_op), group)


def distributed_broadcast(t, dst, group=None):
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "broadcast")
    dist.broadcast(t, dst, group)


def send(t, dst, group=None):
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "send")
    dist.send(t, dst, group)


def recv(t, src, group=None):
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "recv")
    dist.recv(t, src, group)


def send_recv(send, dst, recv, src, group=None):
    """Sends `send` to rank `dst` while receiving into `recv` from rank `src`, both posted together.
    A non-contiguous `recv` receives through a contiguous buffer whose values are copied back."""
    send, recv = _binary_operators_preprocess(send, recv)
    _check_not_conj(send, "send_recv")
    _check_not_conj(recv, "send_recv")
    send_buf = send.contiguous()
    recv_buf = recv.contiguous()
    ops = [dist.P2POp(dist.irecv, recv_buf, src, group), dist.P2POp(dist.isend, send_buf, dst, group)]
    for request in dist.batch_isend_irecv(ops):
        request.wait()
    if recv_buf is not recv:
        with torch.no_grad():
            recv.copy_(recv_buf)


def all_gather_to_tensor(t, group=None):
    """A new tensor [group size] + t.shape whose entry i is the `t` of the group's rank i."""
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "all_gather")
    if isinstance(group, int):
        return None  # torch's mark of a process outside the group: nothing to gather here
    wsize = get_world_size() if group is None else group.size()
    out = torch.empty([wsize] + list(t.shape), device=t.device, dtype=t.dtype)
    # the same storage seen as the ranks' tensors stacked along their first axis, which every
    # communication backend accepts; a 0-d tensor goes as one element
    source = t.contiguous().reshape([1]) if t.ndim == 0 else t.contiguous()
    flat = out.view([wsize * source.shape[0]] + list(source.shape[1:]))
    dist.all_gather_into_tensor(flat, source, group)
    return out
