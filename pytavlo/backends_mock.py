"""Stand-in for the torch module where torch is not installed.

The data-type conversions of `pytavlo.dtype` compare torch data types with the attributes of the
torch module; without torch they compare with those of a `TorchMock`, whose data types are their
texts ("torch.float32", ...).
"""


class TorchMock:
    """Offers the names of the torch floating and complex data types, as texts."""

    def __init__(self):
        self.float32 = "torch.float32"
        self.float64 = "torch.float64"
        self.bfloat16 = "torch.bfloat16"
        self.complex64 = "torch.complex64"
        self.complex128 = "torch.complex128"


class _Nothing:
    """A class no object is an instance of (the mock's `Tensor`)."""


class _MockFunction:
    """Base of autograd functions defined while torch is missing; applying one raises."""

    @classmethod
    def apply(cls, *args, **kwargs):
        from pytavlo._extras import missing_module_error

        raise missing_module_error("torch", "torch is not installed")


class _MockAutograd:
    Function = _MockFunction


TorchMock.Tensor = _Nothing
TorchMock.autograd = _MockAutograd


class JaxMock:
    """Stands for a JAX module where JAX is not installed: any use raises an ImportError."""

    def __getattr__(self, name):
        _refuse_without_jax()

    def __call__(self, *args, **kwargs):
        _refuse_without_jax()


def _refuse_without_jax():
    from pytavlo._extras import missing_module_error

    raise missing_module_error("jax", "JAX is required for the tensor-network functions")
