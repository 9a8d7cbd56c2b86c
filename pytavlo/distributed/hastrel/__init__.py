"""The communication controller and the process environment of distributed runs."""
from pytavlo.distributed.hastrel._hastrel import (CommController, get_local_rank, get_rank, get_size,
                                                  get_world_size)

__all__ = ["CommController", "get_rank", "get_size", "get_world_size", "get_local_rank"]
