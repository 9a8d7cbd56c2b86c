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


def _note_write(t, group=None):
    """Moves the write counter of `t` after torch's collectives or receives wrote it, which they do
    without moving it: a function that kept `t` for its backward then refuses the new values instead of
    differentiating with them, as after torch's own in-place writes. A process outside `group` (torch
    marks it with an integer) was not written."""
    if isinstance(group, int) or t.is_inference():
        return
    torch.autograd.graph.increment_version(t)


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
    _note_write(t, group)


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
    if dist.get_rank() == dst:
        _note_write(t, group)


def distributed_broadcast(t, dst, group=None):
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "broadcast")
    dist.broadcast(t, dst, group)
    if dist.get_rank() != dst:
        _note_write(t, group)


# every transfer is preceded by a header of its tensor (byte count, element type): torch's transports
# put a shorter message into the start of a longer buffer, or float32 values into a float64 one, and
# report success, so the receiver compares the header with its buffer before it takes the data
_ELEMENT_TYPES = ("float16", "bfloat16", "float32", "float64", "complex64", "complex128", "int8", "uint8", "int16",
                  "int32", "int64", "bool")


def _header(t):
    name = str(t.dtype).replace("torch.", "")
    code = _ELEMENT_TYPES.index(name) if name in _ELEMENT_TYPES else len(_ELEMENT_TYPES)
    return torch.tensor([t.numel() * t.element_size(), code], dtype=torch.int64, device=t.device)


def _describe(t):
    return "[%s] (%s) %d bytes" % (", ".join(map(str, t.shape)), str(t.dtype).replace("torch.", ""),
                                  t.numel() * t.element_size())


def _misfit(what, src, header, t):
    """The refusal of a message whose header is not the buffer's, or None when it fits."""
    size, code = (int(v) for v in header.tolist())
    mine = _header(t).tolist()
    if [size, code] == mine:
        return None
    kind = _ELEMENT_TYPES[code] if code < len(_ELEMENT_TYPES) else "another element type"
    return ValueError("%s: the message from process %d holds %d bytes of %s, the buffer %s: the sender's tensor "
                      "must have the buffer's shape and dtype" % (what, src, size, kind, _describe(t)))


def _scratch(header, t):
    return torch.empty(int(header[0]), dtype=torch.uint8, device=t.device)


def send(t, dst, group=None):
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "send")
    dist.send(_header(t), dst, group)
    dist.send(t, dst, group)


def recv(t, src, group=None):
    """Receives the message of rank `src` into `t`; one of another byte count or element type is
    refused with ValueError after it was taken off the line (into a scratch buffer), `t` left as it was."""
    t = _unary_operators_preprocess(t)
    _check_not_conj(t, "recv")
    header = torch.empty(2, dtype=torch.int64, device=t.device)
    dist.recv(header, src, group)
    error = _misfit("recv", src, header, t)
    dist.recv(t if error is None else _scratch(header, t), src, group)
    if error is not None:
        raise error
    _note_write(t, group)


def _exchange(send_buf, dst, recv_buf, src, group):
    ops = [dist.P2POp(dist.irecv, recv_buf, src, group), dist.P2POp(dist.isend, send_buf, dst, group)]
    for request in dist.batch_isend_irecv(ops):
        request.wait()


def send_recv(send, dst, recv, src, group=None):
    """Sends `send` to rank `dst` while receiving into `recv` from rank `src`, both posted together.
    A non-contiguous `recv` receives through a contiguous buffer whose values are copied back."""
    send, recv = _binary_operators_preprocess(send, recv)
    _check_not_conj(send, "send_recv")
    _check_not_conj(recv, "send_recv")
    send_buf = send.contiguous()
    recv_buf = recv.contiguous()
    header = torch.empty(2, dtype=torch.int64, device=recv.device)
    _exchange(_header(send_buf), dst, header, src, group)
    error = _misfit("send_recv", src, header, recv_buf)
    _exchange(send_buf, dst, recv_buf if error is None else _scratch(header, recv_buf), src, group)
    if error is not None:
        raise error
    if recv_buf is not recv:
        with torch.no_grad():
            recv.copy_(recv_buf)
    else:
        _note_write(recv, group)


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
