"""Helpers of the tensor-parallel layers."""


def divide(numerator, denominator):
    """`numerator` / `denominator` as an int; the features of a layer split evenly or not at all."""
    if denominator <= 0:
        raise ValueError("cannot split over " + str(denominator) + " processes")
    if numerator % denominator != 0:
        raise ValueError(str(numerator) + " features cannot be split evenly over " + str(denominator)
                         + " processes")
    return numerator // denominator


def check_same_batch(what, batch):
    """Refuses, on every process alike, a batch size that differs between the processes: the layers'
    collectives would otherwise truncate on one rank and pass on another. One small all-gather."""
    from pytavlo.backends import check_not_default_backend
    from pytavlo.distributed.hastrel import _hastrel

    if check_not_default_backend() or _hastrel.comm is None or _hastrel.comm.Get_size() == 1:
        return
    batches = _hastrel.comm.allgather(int(batch))
    if any(b != batches[0] for b in batches):
        raise ValueError("%s needs the same batch size on every process, got batch sizes %s (by rank)"
                         % (what, batches))
