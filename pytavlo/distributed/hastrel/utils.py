"""Helpers of the communication controller: tensor checks before communication, group colours,
host identities and the lookup of a group's communicator."""
import hashlib
import operator
import socket

from pytavlo import _core

_CoreTensor = _core.Tensor


def _core_of(tensor):
    return tensor if isinstance(tensor, _CoreTensor) else getattr(tensor, "data", tensor)


def _check_not_conj(tensor, name):
    """Refuses a tensor whose values are a pending complex conjugate of its memory."""
    core = _core_of(tensor)
    if isinstance(core, _CoreTensor) and core.is_conj():
        raise ValueError(name + " cannot communicate a tensor with a pending conjugation; resolve it first "
                         "(for example with resolve_conj() or by cloning the tensor)")
    return tensor


def _note_write(tensor):
    """Moves the write counter of the storage of `tensor` (a QTensor or a core tensor), as the
    framework's own in-place writes do, after a transfer wrote its memory through a NumPy view: a
    function that kept the tensor for its backward then refuses the new values instead of
    differentiating with them. An empty view of the storage is copied onto itself, which moves the
    counter and touches no element."""
    core = _core_of(tensor)
    if not isinstance(core, _CoreTensor) or core.is_undefined() or core.numel() == 0:
        return
    ad = _core.tavlo.autograd
    flat = core if core.ndim else ad.reshape(core, [1])
    grad = _core.tavlo.is_grad_enabled()
    _core.tavlo.set_grad_enabled(False)  # a parameter's memory too
    try:
        empty = ad.narrow(flat, 0, 0, 0)
        _core.tavlo.copyTensor(empty, empty)
    finally:
        _core.tavlo.set_grad_enabled(grad)


def _is_contiguous(tensor):
    core = _core_of(tensor)
    return core.is_contiguous() if isinstance(core, _CoreTensor) else True


def _maybe_convert_to_contiguous_before_comm(tensor):
    """The tensor itself when its memory is dense, else a dense copy of the same kind (a QTensor for a
    QTensor, a core tensor for a core tensor)."""
    core = _core_of(tensor)
    if not isinstance(core, _CoreTensor) or core.is_contiguous():
        return tensor
    dense = _core.tavlo.autograd.contiguous(core.detach())
    if isinstance(tensor, _CoreTensor):
        return dense
    from pytavlo.tensor import to_tensor

    return to_tensor(dense)


def _copy_back(original, communicated):
    """Writes the values of the dense copy that was communicated back into the caller's tensor."""
    if communicated is not original:
        _core.tavlo.copyTensor(_core_of(communicated), _core_of(original))


def check_group_ranks(what, ranks, size):
    """Refuses a rank list with a rank that is no integer, lies outside a world of `size` processes
    (when the size is known) or is listed twice: MPI would hang or fail on such a group."""
    seen = set()
    for r in ranks:
        try:
            r = operator.index(r)
        except TypeError:
            raise ValueError("%s: ranks must be integers, got %r" % (what, list(ranks))) from None
        if r < 0 or (size is not None and r >= size):
            raise ValueError("%s: rank %d is outside the world of %s processes" % (what, r, size))
        if r in seen:
            raise ValueError("%s: rank %d is listed more than once in %r" % (what, r, list(ranks)))
        seen.add(r)


def _process_group_color(ranks):
    """The colour of a group: the same positive number on every member of one rank list."""
    digest = hashlib.sha256(repr(tuple(int(r) for r in ranks)).encode()).digest()
    # never 0: the group all-gathers read a colour of 0 as "no group"
    return int.from_bytes(digest[:4], "little") % 0x7FFFFFFE + 1


def _get_pg_comm(controller, group):
    """The controller whose communicator serves `group`: the controller itself for None, else the child
    controller of the group's split communicator."""
    if group is None:
        return controller
    return controller.nccl_groups_dict[tuple(group)]


def get_host_name():
    return socket.gethostname()


def get_host_hash(name):
    """A 64-bit hash of a host name, equal for equal names."""
    return int.from_bytes(hashlib.sha256(str(name).encode()).digest()[:8], "little")
