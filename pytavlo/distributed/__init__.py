"""Distributed training: one process per rank under an MPI launcher."""
from pytavlo.distributed.hastrel import CommController, get_local_rank, get_rank, get_size, get_world_size
from pytavlo.distributed.hastrel._guard import CollectiveError, set_comm_check

__all__ = ["CommController", "CollectiveError", "get_rank", "get_size", "get_world_size", "get_local_rank",
           "set_comm_check"]
