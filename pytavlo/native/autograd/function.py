"""`Function`, the base of operations that supply their own gradient.

A subclass defines a static `forward(ctx, *args)` returning one core tensor (or a tuple of them) and
a static `backward(ctx, *grad_outputs)` returning one entry per argument of `forward` after the
context: a core tensor of that argument's shape, or None. `apply` runs the forward without
recording and hangs one node into the core's autograd graph whose backward calls `backward`.
"""
from pytavlo import _core
from pytavlo.native.autograd.kittering import no_grad

CoreTensor = _core.Tensor
_tavlo = _core.tavlo
_tavlo_ad = _core.tavlo.autograd


def _refuse_tensors_that_lose_their_gradient(args):
    """TypeError for a QTensor argument that requires grad: only core tensors are recorded as the
    node's inputs, so it would get no gradient, without a word."""
    from pytavlo.tensor.tensor import QTensor  # loaded after this module

    for i, a in enumerate(args):
        if type(a) is not CoreTensor and isinstance(a, QTensor) and a.requires_grad:
            raise TypeError("Function.apply: argument " + str(i) + " is a QTensor that requires grad, which would get "
                            "no gradient; pass core tensors, as Function.preprocess(*args) gives them")


def _saved_core_tensors(tensors):
    """(position, core tensor, its write counter) of each saved value that holds memory a later write
    could change: a core tensor, or the core tensor of a QTensor (the tensors of the package's own API,
    which a forward that works with them saves as they are)."""
    saved = []
    for i, t in enumerate(tensors):
        if not isinstance(t, CoreTensor):
            from pytavlo.tensor.tensor import QTensor  # loaded after this module

            if not isinstance(t, QTensor) or not isinstance(t.data, CoreTensor):
                continue
            t = t.data
        saved.append((i, t, t._version))
    return saved


def _check_saved_versions(saved, name):
    """RuntimeError when a tensor that `forward` saved was written in place after it."""
    for i, t, version in saved:
        now = t._version
        if now != version:
            raise RuntimeError(
                "one of the values needed for gradient computation has been modified by an in-place operation: "
                "value " + str(i) + " (a tensor of shape " + str(list(t.shape)) + ") saved by " + name + " is at "
                "version " + str(now) + "; expected version " + str(version)
                + ". Write into a clone() instead, or make the write after the backward pass.")


class FunctionCtx:
    """The context handed to `forward` and `backward`: saved tensors and any attributes."""

    def __init__(self):
        self.saved_tensors = ()
        self.needs_input_grad = ()

    def save_for_backward(self, *tensors):
        self.saved_tensors = tensors


class Function:
    """Base of operations that supply their own gradient.

    A subclass defines a static `forward(ctx, *args)` returning one core tensor (or a tuple of them)
    and a static `backward(ctx, *grad_outputs)` returning one entry per argument of `forward`: a core
    tensor of that argument's shape, or None for an argument without a gradient. `ctx` keeps what
    `forward` saves (`ctx.save_for_backward(...)`, then `ctx.saved_tensors`) and any attributes;
    `ctx.needs_input_grad` tells which arguments require gradients. `Function.preprocess(*args)`
    turns QTensors into the core tensors `apply` takes; `apply(*args)` runs the forward without
    recording and hangs one node into the graph whose backward calls `backward`. A backward that
    returns the wrong number of entries raises an error when the gradient is computed, and so do a
    complex gradient for a real argument (a gradient of another type is cast to its argument's) and
    the backward of a node whose saved tensors (core tensors or QTensors) were written in place after
    its forward. A QTensor that requires grad, passed to `apply` itself, is refused (it would get no
    gradient). An output that is one of the inputs handed back (or a view of one) refuses in-place
    writes into it and its use after a write into that input, since its gradient would bypass `backward`:
    return a clone of the input instead.

    Example:

    >>> import numpy as np
    >>> from pytavlo.native.autograd import Function
    >>> from pytavlo.tensor import QTensor, to_tensor
    >>> class Square(Function):
    ...     @staticmethod
    ...     def forward(ctx, x):
    ...         ctx.save_for_backward(x)
    ...         return x * x
    ...     @staticmethod
    ...     def backward(ctx, g):
    ...         (x,) = ctx.saved_tensors
    ...         return g * x * 2
    >>> x = QTensor(np.array([1.0, 3.0]), requires_grad=True)
    >>> y = to_tensor(Square.apply(*Function.preprocess(x)))
    >>> y.sum().backward()
    >>> x.grad.to_numpy()
    array([2., 6.])
    """
    @staticmethod
    def forward(ctx, *args, **kwargs):
        raise NotImplementedError

    @staticmethod
    def backward(ctx, *grad_outputs):
        raise NotImplementedError

    @staticmethod
    def preprocess(*args):
        """The core tensors of the user tensors among `args`; other values pass unchanged."""
        from pytavlo.tensor.tensor import QTensor

        return tuple([a.data if isinstance(a, QTensor) else a for a in args])

    @classmethod
    def apply(cls, *args):
        if _tavlo.is_grad_enabled():
            _refuse_tensors_that_lose_their_gradient(args)
        ctx = FunctionCtx()
        positions = [i for i, a in enumerate(args) if isinstance(a, CoreTensor)]
        ctx.needs_input_grad = tuple([isinstance(a, CoreTensor) and a.requires_grad for a in args])
        with no_grad():
            out = cls.forward(ctx, *args)
        single = isinstance(out, CoreTensor)
        outputs = [out] if single else list(out)
        # the write counters of the saved tensors once the forward is done: the backward reads them
        # again, and a write into one before it (a reused input buffer, a stepped weight) would give
        # the gradient of other numbers, so it is refused as the core's own nodes refuse it
        saved = _saved_core_tensors(ctx.saved_tensors)
        name = cls.__name__ + "Backward"

        def backward(grads):
            _check_saved_versions(saved, name)
            result = cls.backward(ctx, *grads)
            if not isinstance(result, (tuple, list)):
                result = (result,)
            if len(result) != len(args):
                raise ValueError(cls.__name__ + ".backward returned " + str(len(result)) + " gradients for "
                                 + str(len(args)) + " inputs of forward")
            return [result[i] for i in positions]

        recorded = _tavlo_ad.record_function(backward, [args[i] for i in positions], outputs, name)
        return recorded[0] if single else tuple(recorded)
