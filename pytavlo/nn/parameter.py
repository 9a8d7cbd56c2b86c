"""`Parameter`, the trainable tensor of layers and models."""
from typing import Callable

from pytavlo import _core
from pytavlo.backends import check_not_default_backend, global_backend  # rebound by set_backend
from pytavlo.dtype import get_default_dtype
from pytavlo.tensor.tensor import QTensor
from pytavlo.types import _size_type
from pytavlo.utils.initializer import normal


class Parameter(QTensor):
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
        }

    def __setstate__(self, state):
        shape = state["shape"]
        from pytavlo.utils.initializer import empty

        device = state["device"]
        dtype = state["dtype"]
        self.__init__(shape, empty, device, dtype)
        # the gradient flag lives with the backend tensor: carry it over to the replacement
        requires_grad = self.requires_grad
        self.data = self._convert_to_backend_tensor_format(state["data"], state["device"], state["dtype"])
        self.requires_grad = requires_grad
