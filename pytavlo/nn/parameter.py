"""`Parameter`, the trainable tensor of layers and models."""
from typing import Callable

from pytavlo import _core
from pytavlo.backends import check_not_default_backend, global_backend  # rebound by set_backend
from pytavlo.dtype import get_default_dtype
from pytavlo.tensor.tensor import QTensor
from pytavlo.types import _size_type
from pytavlo.utils.initializer import normal


class Parameter(QTensor):
    """A trainable tensor: a `QTensor` that requires gradients, filled by an initializer.

    `Parameter(shape=(1, 1), initializer=normal, device=None, dtype=None)` makes a tensor of `shape`
    drawn by `initializer` (see `pytavlo.utils.initializer`) in `dtype` (the default data type when
    None) on `device` (the CPU when None). A `Module` attribute that is a Parameter is found by
    `parameters()` and trained by the optimizers; its gradient after `backward()` is in `.grad`, of
    the parameter's shape.

    Example:

    >>> from pytavlo.nn import Parameter
    >>> from pytavlo.utils.initializer import zeros
    >>> w = Parameter((2, 3), initializer=zeros)
    >>> w.shape, w.requires_grad
    ([2, 3], True)
    """
    def __init__(
        self,
        shape: _size_type = (1, 1),
        initializer: Callable = normal,
        device=None,
        dtype=None,
    ):
        """
        Represents one parameter in a neural network

        :param shape: tuple, the shape of the parameter
        :param initializer: callable, the parameter initializer, default: normal
        :param device: the device to run on, default: None, meaning the CPU; use DEV_GPU_0 for the first GPU
        :param dtype: the data type of the parameter, default: None, meaning the default data type
        """
        if device is None:
            device = _core.tavlo.DEV_CPU
        if dtype is None:
            dtype = get_default_dtype()
        if check_not_default_backend():
            value = initializer(shape, dtype)
        else:
            value = initializer(shape)
        QTensor.__init__(self, data=value, requires_grad=True, nodes=None, device=device, dtype=dtype)

    def init_from_tensor(self, other_tensor):
        """
        this function copy data from other tensor.
        """
        global_backend.init_from_other_tensor(self, other_tensor)

    def __getstate__(self):
        return {
            "data": self.data,
            "dtype": self.dtype,
            "device": self.device,
            "shape": self.shape,
            "grad": self.grad,
            "requires_grad": bool(self.requires_grad),
        }

    def __setstate__(self, state):
        shape = state["shape"]
        from pytavlo.utils.initializer import empty

        device = state["device"]
        dtype = state["dtype"]
        # the new parameter is made with the saved shape: it must be the shape of the saved values,
        # checked before anything is made, so a state cannot ask for memory its data does not hold
        _check_state_shape(shape, state["data"])
        # a frozen parameter stays frozen; a state written before the flag was kept is trainable
        requires_grad = state.get("requires_grad", True)
        if type(requires_grad) is not bool:
            raise ValueError("parameter state: 'requires_grad' must be a bool, got " + type(requires_grad).__name__)
        self.__init__(shape, empty, device, dtype)
        # the gradient flag lives with the backend tensor: set it on the replacement
        self.data = self._convert_to_backend_tensor_format(state["data"], state["device"], state["dtype"])
        self.requires_grad = requires_grad


def _check_state_shape(shape, data):
    import numpy as np

    from pytavlo.tensor.tensor import _check_backend_tensor

    if isinstance(data, QTensor):
        data = data.data
    if not isinstance(data, np.ndarray):
        _check_backend_tensor(data, "parameter state")
    if not isinstance(shape, (list, tuple)) or any(type(d) is not int for d in shape):
        raise ValueError("parameter state: 'shape' must be a list of integers, got " + repr(shape))
    if list(shape) != list(data.shape):
        raise ValueError("parameter state: 'shape' {} differs from the shape {} of its data".format(
            list(shape), list(data.shape)))
