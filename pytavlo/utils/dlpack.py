"""DLPack import: core tensors over the memory of other libraries' arrays."""
from pytavlo import _core


def from_dlpack(x):
    """A core tensor sharing the memory of `x` (an object with `__dlpack__`, or a DLPack capsule).

    Only host memory can be taken over in this build.
    """
    return _core.tavlo.from_dlpack(x)
