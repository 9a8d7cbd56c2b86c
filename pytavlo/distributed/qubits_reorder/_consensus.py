"""Checks that the processes sharing one split state each hold their own slice of it and pass it the
same batch (always) and the same input (with the controller's agreement check on), raised alike on
every process."""
import zlib

import numpy as np

from pytavlo.distributed.hastrel import _guard
from pytavlo.tensor import QTensor


def _sums(comm, value, wrong=0.0):
    """The sums over the processes of `comm` of (1, value, value^2, wrong), in one all-reduce."""
    t = QTensor(np.array([1.0, float(value), float(value) ** 2, float(wrong)]))
    comm.all_reduce(t, "sum")
    return np.asarray(t.data)


def _equal_everywhere(comm, value):
    """Whether the non-negative integer `value` is the same on every process of `comm`: one all-reduce
    of (value, value^2), whose sums are n*v and n*v^2 exactly when all values are equal."""
    n, s, s2, _ = _sums(comm, value)
    return s * s == n * s2


def _checksum(x):
    data = np.ascontiguousarray(np.asarray(x.data if isinstance(x, QTensor) else x))
    return zlib.crc32(data.tobytes()) & 0xFFFFF  # 20 bits: the squares stay exact in float64


def check_same_input(comm, what, x, qm=None):
    """Refuses, on every process alike, a machine `qm` whose slice is not this process's one of `comm`
    (its process count and rank differ from the communicator's: two processes holding one slice make a
    state of the wrong norm), a batch size (and, with the agreement check on, an input) that differs
    between the processes of `comm`. The layout and the batch size share one small all-reduce."""
    shape = getattr(x, "shape", None)
    batch = int(shape[0]) if shape is not None and len(shape) >= 1 else 1
    size = None
    wrong = 0.0
    if qm is not None:
        size = comm.get_size()
        wrong = float(qm.world_size != size or qm.rank != comm.get_rank())
    n, s, s2, bad = _sums(comm, batch, wrong)
    if bad > 0:
        raise ValueError("%s: every process must build its machine over the %d processes of its communicator, "
                         "with bit_size %d and bit_rank its rank there; the machine of %d process(es) holds "
                         "another slice" % (what, size, size, int(bad)))
    if s * s != n * s2:
        raise ValueError(what + " needs the same batch size on every process; the processes passed batches "
                         "of different sizes")
    if _guard.get_comm_check() and shape is not None and not _equal_everywhere(comm, _checksum(x)):
        raise _guard.CollectiveError(what + ": the inputs differ between the processes; every process "
                                     "sharing the state must pass the same input")
