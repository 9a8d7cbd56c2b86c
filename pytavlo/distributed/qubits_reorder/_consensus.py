"""Checks that the processes sharing one split state each hold their own slice of it, run it with the
same circuit parameters and pass it the same batch (always) and the same input (with the controller's
agreement check on), raised alike on every process."""
import zlib

import numpy as np

from pytavlo.distributed.hastrel import _guard
from pytavlo.tensor import QTensor


def _sums(comm, value, wrong=0.0, other=0):
    """The sums over the processes of `comm` of (1, value, value^2, wrong, other, other^2), in one
    all-reduce."""
    t = QTensor(np.array([1.0, float(value), float(value) ** 2, float(wrong), float(other), float(other) ** 2]))
    comm.all_reduce(t, "sum")
    return np.asarray(t.data)


def _equal_everywhere(comm, value):
    """Whether the non-negative integer `value` is the same on every process of `comm`: one all-reduce
    of (value, value^2), whose sums are n*v and n*v^2 exactly when all values are equal."""
    n, s, s2 = _sums(comm, value)[:3]
    return s * s == n * s2


def _checksum(x):
    data = np.ascontiguousarray(np.asarray(x.data if isinstance(x, QTensor) else x))
    return zlib.crc32(data.tobytes()) & 0xFFFFF  # 20 bits: the squares stay exact in float64


def _host_values(p):
    """The values of a parameter as a NumPy array (a tensor of this package or of torch)."""
    if isinstance(p, QTensor):
        return p.to_numpy()
    detach = getattr(p, "detach", None)
    return np.asarray(detach().cpu().numpy() if callable(detach) else p)


def _parameters_checksum(params):
    """A checksum of the values of `params` in order (20 bits, as `_checksum`)."""
    value = 0
    for p in params:
        value = zlib.crc32(np.ascontiguousarray(_host_values(p)).tobytes(), value)
    return value & 0xFFFFF


def check_same_input(comm, what, x, qm=None, params=()):
    """Refuses, on every process alike, a machine `qm` whose slice is not this process's one of `comm`
    (its process count and rank differ from the communicator's: two processes holding one slice make a
    state of the wrong norm), circuit parameters `params` whose values differ between the processes of
    `comm` (each process would apply its own gates to its slice: one mixed state that is no process's
    circuit), a batch size (and, with the agreement check on, an input) that differs between them. The
    layout, the parameters and the batch size share one small all-reduce."""
    shape = getattr(x, "shape", None)
    batch = int(shape[0]) if shape is not None and len(shape) >= 1 else 1
    size = None
    wrong = 0.0
    if qm is not None:
        size = comm.get_size()
        wrong = float(qm.world_size != size or qm.rank != comm.get_rank())
    n, s, s2, bad, ps, ps2 = _sums(comm, batch, wrong, _parameters_checksum(params))
    if bad > 0:
        raise ValueError("%s: every process must build its machine over the %d processes of its communicator, "
                         "with bit_size %d and bit_rank its rank there; the machine of %d process(es) holds "
                         "another slice" % (what, size, size, int(bad)))
    if ps * ps != n * ps2:
        raise ValueError(what + ": the circuit's parameters differ between the processes sharing the state (each "
                         "would run its own circuit on its slice of it); build them from one seed on every "
                         "process, or copy one process's to the others (`broadcast_model_params` of the "
                         "controller) after building or loading them")
    if s * s != n * s2:
        raise ValueError(what + " needs the same batch size on every process; the processes passed batches "
                         "of different sizes")
    if _guard.get_comm_check() and shape is not None and not _equal_everywhere(comm, _checksum(x)):
        raise _guard.CollectiveError(what + ": the inputs differ between the processes; every process "
                                     "sharing the state must pass the same input")
