"""Data-parallel wrappers of variational-circuit modules.

`DataParallelVQCLayer` leaves the circuit module's forward and backward as they are;
`DataParallelVQCAdjointLayer` differentiates it by the adjoint method (its machine must be in the
"adjoint" gradient mode). Either way the gradients are averaged over all processes during backward,
as `DataParallelLayer` does (its docstring gives the details).
Neither forward prepares the bucketing reducer: in bucketed mode call `prepare_for_backward` with
the core tensors of the outputs before `backward`, and `finalize_backward` after it. The preparation
does what `DataParallelLayer`'s forward does with it: nothing under `no_grad()`, and after a backward
not yet finalised it first finishes that pass, so that several passes before one `finalize_backward`
accumulate.
"""
from pytavlo._typecheck import typechecked
from pytavlo.distributed import CommController
from pytavlo.distributed.dp.dp import DataParallelLayer
from pytavlo.distributed.dp.utils import arm_for_backward, init_helper
from pytavlo.nn.module import Module
from pytavlo.qnn.vqc import PellanceAdjoint

__all__ = ["DataParallelVQCLayer", "DataParallelVQCAdjointLayer"]


class DataParallelVQCLayer(Module):
    __init__ = DataParallelLayer.__init__  # the same arguments, checks and set-up

    def forward(self, x):
        out = self.vqc_module.forward(x)
        arm_for_backward(self)
        return out

    prepare_for_backward = DataParallelLayer.prepare_for_backward
    finalize_backward = DataParallelLayer.finalize_backward


class DataParallelVQCAdjointLayer(PellanceAdjoint):
    @typechecked
    def __init__(self, Comm_OP: "CommController", vqc_module: "Module", name: str = "",
                 use_bucket_cpp_allreduce: bool = False, bucket_bytes_cap: int = 26214400,
                 first_bucket_bytes_cap: int = 1048576, find_unused_parameters: bool = False,
                 gradient_as_bucket_view: bool = False):
        PellanceAdjoint.__init__(self, vqc_module, False, name)
        init_helper(self, Comm_OP, vqc_module, name, use_bucket_cpp_allreduce, bucket_bytes_cap,
                    first_bucket_bytes_cap, find_unused_parameters, gradient_as_bucket_view)
        self.qm = self.get_q_machine(vqc_module, False)

    def forward(self, x):
        out = PellanceAdjoint.forward(self, x)
        arm_for_backward(self)
        return out

    prepare_for_backward = DataParallelLayer.prepare_for_backward
    finalize_backward = DataParallelLayer.finalize_backward
