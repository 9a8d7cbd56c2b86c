"""Test-only stand-ins for the GPU roads of the controller, on machines without a GPU.

`GpuFlagged` is a QTensor over host memory that reports a GPU device, so the controller takes its NCCL
roads; `NcclShapedBinding` takes the place of the binding module there and forwards every call to the
real binding, whose "mpi" communicators carry it over MPI, recording what it was given. Only tests use
them: the controller's own code never pretends to have a GPU.
"""
import numpy as np

from pytavlo import _core, yomberlin
from pytavlo.device import DEV_GPU
from pytavlo.tensor import QTensor


class GpuFlagged(QTensor):
    @property
    def device(self):
        return DEV_GPU

    @property
    def is_cuda(self):
        return True

    def reshape(self, *shape):
        return flag(QTensor.reshape(self, *shape).data)

    def transpose(self, dims):
        return flag(_core.tavlo.autograd.contiguous(QTensor.transpose(self, dims).data))


# the backend tells native tensors by their class name: this one is a native QTensor
GpuFlagged.__module__, GpuFlagged.__qualname__ = QTensor.__module__, QTensor.__qualname__


def flag(core):
    t = GpuFlagged.__new__(GpuFlagged)
    t.data = core
    return t


def gpu(values, dtype=None):
    return flag(_core.Tensor(np.ascontiguousarray(values, dtype=dtype)))


def gpu_zeros(shape, device, dtype):
    assert device >= DEV_GPU
    return flag(_core.Tensor.zeros(list(shape), None, dtype))


def gpu_empty(shape, device, dtype=None):
    assert device >= DEV_GPU
    return flag(_core.Tensor.empty(list(shape), None, dtype))


class NcclShapedBinding:
    """Every binding function, recorded and forwarded to the real one."""

    def __init__(self):
        self.calls = []

    @staticmethod
    def NCCLCommunicator(backend):
        return yomberlin.NCCLCommunicator("mpi")  # host memory carries the "GPU" tensors

    def __getattr__(self, name):
        real = getattr(yomberlin, name)
        if not callable(real) or isinstance(real, type):
            return real

        def call(*args):
            for a in args:
                assert not isinstance(a, QTensor), name + " must receive core tensors"
            self.calls.append((name,) + args[1:])
            return real(*args)

        return call

    def names(self):
        return [c[0] for c in self.calls]
