"""Linear layers whose weights are split over the processes of a distributed run."""
from pytavlo.distributed.tensor_parallel.layers import ColumnParallelLinear, RowParallelLinear, cpl_fw_v2, rpl_fw_v2

__all__ = ["ColumnParallelLinear", "RowParallelLinear", "cpl_fw_v2", "rpl_fw_v2"]
