"""Checks that the processes sharing one split state pass it the same batch (always) and the same
input (with the controller's agreement check on), raised alike on every process."""
import zlib

import numpy as np

from pytavlo.distributed.hastrel import _guard
from pytavlo.tensor import QTensor


def _equal_everywhere(comm, value):
    """Whether the non-negative integer `value` is the same on every process of `comm`: one all-reduce
    of (value, value^2), whose sums are n*v and n*v^2 exactly when all values are equal."""
    t = QTensor(np.array([1.0, float(value), float(value) ** 2]))
    comm.all_reduce(t, "sum")
    n, s, s2 = np.asarray(t.data)
    return s * s == n * s2


def _checksum(x):
    data = np.ascontiguousarray(np.asarray(x.data if isinstance(x, QTensor) else x))
    return zlib.crc32(data.tobytes()) & 0xFFFFF  # 20 bits: the squares stay exact in float64


def check_same_input(comm, what, x):
    """Refuses, on every process alike, a batch size (and, with the agreement check on, an input) that
    differs between the processes of `comm`."""
    shape = getattr(x, "shape", None)
    batch = int(shape[0]) if shape is not None and len(shape) >= 1 else 1
    if not _equal_everywhere(comm, batch):
        raise ValueError(what + " needs the same batch size on every process; the processes passed batches "
                         "of different sizes")
    if _guard.get_comm_check() and shape is not None and not _equal_everywhere(comm, _checksum(x)):
        raise _guard.CollectiveError(what + ": the inputs differ between the processes; every process "
                                     "sharing the state must pass the same input")
