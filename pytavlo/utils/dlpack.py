"""DLPack import: core tensors over the memory of other libraries' arrays."""
from pytavlo import _core


def from_dlpack(x):
    """A core tensor sharing the memory of `x` (an object with `__dlpack__`, or a DLPack capsule).

    Only host memory can be taken over in this build. A torch tensor whose negation is pending (its
    negative bit set, e.g. the imaginary part of a conjugated view) is refused with BufferError:
    DLPack carries no such bit, and its memory holds the values before the negation; `resolve_neg()`
    makes a tensor that can be shared.
    """
    is_neg = getattr(x, "is_neg", None)
    if callable(is_neg) and is_neg():
        raise BufferError("from_dlpack: the tensor has its negative bit set, which DLPack cannot carry; "
                          "call resolve_neg() first")
    return _core.tavlo.from_dlpack(x)
