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
    """A circuit module trained data-parallel, its forward and backward left as they are; the
    gradients are averaged over the processes as `DataParallelLayer` does (the same arguments). Its
    forward does not ready the bucketing reducer: in bucketed mode call `prepare_for_backward` with the
    outputs' core tensors before each `backward()`, and `finalize_backward()` after them."""

    __init__ = DataParallelLayer.__init__  # the same arguments, checks and set-up

    def forward(self, x):
        """The circuit module's `forward(x)`; without buckets it readies the reduction of the next
        backward pass (under gradient recording)."""
        out = self.vqc_module.forward(x)
        arm_for_backward(self)
        return out

    prepare_for_backward = DataParallelLayer.prepare_for_backward
    finalize_backward = DataParallelLayer.finalize_backward


class DataParallelVQCAdjointLayer(PellanceAdjoint):
    """A circuit module trained data-parallel and differentiated by the adjoint method (its machine
    in the "adjoint" gradient mode); the gradients are averaged over the processes as
    `DataParallelLayer` does. Its forward does not ready the bucketing reducer: in bucketed mode call
    `prepare_for_backward` with the outputs' core tensors before each `backward()`, and
    `finalize_backward()` after them."""

    @typechecked
    def __init__(self, Comm_OP: "CommController", vqc_module: "Module", name: str = "",
                 use_bucket_cpp_allreduce=False, bucket_bytes_cap: int = 26214400,
                 first_bucket_bytes_cap: int = 1048576, find_unused_parameters=False,
                 gradient_as_bucket_view=False):
        """Wraps the circuit module `vqc_module`, whose one machine must be in the "adjoint" gradient
        mode, and copies rank 0's parameters to every process; the other arguments are those of
        `DataParallelLayer` (`Comm_OP`, `name`, `use_bucket_cpp_allreduce`, `bucket_bytes_cap`,
        `first_bucket_bytes_cap`, `find_unused_parameters`, `gradient_as_bucket_view`)."""
        PellanceAdjoint.__init__(self, vqc_module, False, name)
        init_helper(self, Comm_OP, vqc_module, name, use_bucket_cpp_allreduce, bucket_bytes_cap,
                    first_bucket_bytes_cap, find_unused_parameters, gradient_as_bucket_view)
        self.qm = self.get_q_machine(vqc_module, False)

    def forward(self, x):
        """The circuit's output for `x` through the adjoint road, whose backward computes the
        parameters' gradients by the adjoint method; without buckets it readies the reduction of the
        next backward pass (under gradient recording)."""
        out = PellanceAdjoint.forward(self, x)
        arm_for_backward(self)
        return out

    prepare_for_backward = DataParallelLayer.prepare_for_backward
    finalize_backward = DataParallelLayer.finalize_backward
