"""Helpers of the tensor-parallel layers."""
import numpy as np

from pytavlo.backends import check_not_default_backend
from pytavlo.distributed.hastrel import _hastrel
from pytavlo._extras import needs_extra


def divide(numerator, denominator):
    """`numerator` / `denominator` as an int; the features of a layer split evenly or not at all."""
    if denominator <= 0:
        raise ValueError("cannot split over " + str(denominator) + " processes")
    if numerator % denominator != 0:
        raise ValueError(str(numerator) + " features cannot be split evenly over " + str(denominator)
                         + " processes")
    return numerator // denominator


# the (batch, -batch) of this process and their maxima over the processes: one all-reduce of two
# integers tells whether every batch is the same (max == min), with no per-call allocation
_batch_send = np.zeros(2, dtype=np.int64)
_batch_max = np.zeros(2, dtype=np.int64)
_mpi_max = []


def check_same_batch(what, batch):
    """Refuses, on every process alike, a batch size that differs between the processes: the layers'
    collectives would otherwise truncate on one rank and pass on another. One all-reduce of two
    integers; the sizes by rank are gathered for the message only when they differ."""
    comm = _hastrel.comm
    if comm is None or check_not_default_backend() or comm.Get_size() == 1:
        return
    if not _mpi_max:
        with needs_extra:
            from mpi4py import MPI

        _mpi_max.append(MPI.MAX)
    _batch_send[0], _batch_send[1] = batch, -batch
    comm.Allreduce(_batch_send, _batch_max, op=_mpi_max[0])
    if _batch_max[0] != -_batch_max[1]:
        batches = comm.allgather(int(batch))  # every process is here: the maxima are the same everywhere
        raise ValueError("%s needs the same batch size on every process, got batch sizes %s (by rank)"
                         % (what, batches))
