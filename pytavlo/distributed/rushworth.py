"""One flat gradient buffer for a whole model, summed over all processes in a few all-reduces.

The buffer sums (it does not average): with P processes the gradient is P times the mean one, so
divide the learning rate by P, or the loss, to train as one process on the whole batch would.
A gradient dropped by `zero_grad()` (set to None) is bound to the buffer again at the next
reduction, its fresh values copied in; a parameter frozen since (`requires_grad` False) stays without
one, as it would in one process without the buffer.

    buffer = post_grad_all_reduce(model.parameters())   # once: the gradients become views of it
    ...
    loss.backward()
    all_grad_all_reduce(comm, buffer)                     # every step, before the optimizer step
"""
import numpy as np

from pytavlo import _core
from pytavlo.tensor import to_tensor, zeros

_narrow = _core.tavlo.autograd.narrow

__all__ = ["post_grad_all_reduce", "all_grad_all_reduce", "BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE"]

BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE = 0x12D000  # elements per all-reduce call


def _span(flat, start, length):
    """Elements start .. start + length - 1 of a flat tensor, sharing its memory."""
    return to_tensor(_narrow(flat.data, 0, start, length))


def post_grad_all_reduce(all_parameters):
    """Makes the gradient of every trainable parameter a view of one new zero buffer, laid out in
    the order of `all_parameters`; returns the buffer (None when no parameter is trainable)."""
    parameters = [p for p in all_parameters if p.requires_grad]
    total_elements = sum(p.numel() for p in parameters)
    if not parameters:
        return None
    all_grad = zeros(total_elements, dtype=parameters[0].dtype, device=parameters[0].device)
    if any(p.dtype != all_grad.dtype for p in parameters):
        raise AssertionError()  # checked before any gradient is rebound
    offset = 0
    views = []
    for p in parameters:
        n = p.numel()
        p.grad = _span(all_grad, offset, n).view(p.shape)
        views.append((p, offset, n))
        offset += n
    all_grad._grad_views = views
    return all_grad


def _rebind_gradients(buffer):
    """Makes every parameter's gradient the buffer's view again: `zero_grad(set_to_none=True)` drops
    the views, and the next backward gives fresh gradients the buffer would not reduce. A fresh
    gradient is copied into its place, a missing one counts as zeros. A parameter frozen since
    (`requires_grad` False) whose gradient was dropped gets none back: its place is zeroed, and a
    zero gradient bound to it would let the optimizer's state (momentum, moments) move it on."""
    views = getattr(buffer, "_grad_views", None)
    if not views:
        return
    # a view of the buffer shares its storage (data_ptr is the storage's start) at the element offset
    base, start = buffer.data.data_ptr(), buffer.data.offset
    flat = np.asarray(buffer.data)
    for p, offset, n in views:
        g = p.grad
        if (g is not None and g.data.data_ptr() == base and g.data.offset == start + offset
                and g.data.is_contiguous()):
            continue
        if g is None and not p.requires_grad:
            flat[offset:offset + n] = 0
            continue
        flat[offset:offset + n] = 0 if g is None else g.to_numpy().reshape(-1)
        p.grad = _span(buffer, offset, n).view(p.shape)


def _agree_on_buffer(Comm, buffer):
    """At a buffer's first reduction, the processes agree on its element count and dtype (one small
    exchange): buffers that differ would pair a chunk with a shorter or longer one, summing part of a
    buffer silently on one process while another fails, so they are refused on every process."""
    from pytavlo.distributed.hastrel._hastrel import _CommController

    if getattr(buffer, "_agreed", False) or not isinstance(Comm, _CommController):
        return
    Comm._agree_on_entries("all_grad_all_reduce", "their flat gradient buffers", [("the buffer", buffer)])
    buffer._agreed = True


def all_grad_all_reduce(Comm, large_tensor):
    """Sums the flat gradient buffer over all processes, in place, chunk by chunk. Buffers of another
    element count or dtype on some process are refused on every process at their first reduction."""
    if large_tensor is None:
        return None
    _agree_on_buffer(Comm, large_tensor)
    _rebind_gradients(large_tensor)
    sub_tensor_size = BUCKET_SIZE_FOR_GRADIENTS_ALLREDUCE
    n = large_tensor.numel()
    num_full_sub_tensors, remainder_size = divmod(n, sub_tensor_size)
    chunks = [_span(large_tensor, i * sub_tensor_size, sub_tensor_size) for i in range(num_full_sub_tensors)]
    if remainder_size > 0:
        chunks.append(_span(large_tensor, num_full_sub_tensors * sub_tensor_size, remainder_size))
    for chunk in chunks:
        Comm.all_reduce(chunk, "sum")
    return None
