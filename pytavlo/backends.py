"""Backend selection and the backend protocol.

`global_backend` is the process-wide backend object through which the computing modules run every
tensor operation; `global_backend_name` is its name. Modules bind `global_backend` into their own
namespace when they are imported; `set_backend` rebinds both names in every loaded module whose name
begins with "pytavlo" and then clears the memoisation caches registered with `cache_manager`.

Backend names: "pytavlo" and "pytavlo-ad" select the native autograd backend (a new instance on each
switch); "torch" and "torch-native" select the torch backend, the class `Felgrim` itself.
"""
import sys
from typing import Any, Callable, Sequence, runtime_checkable
from typing import Protocol

from pytavlo import _core
from pytavlo.native import Tavlo_Native_Impl_Backend
from pytavlo.native.autograd import Tavlo_Native_Autograd_Impl_Backend
from pytavlo.torch import TorchWrapperBackend as torch_backend
from pytavlo._typecheck import typechecked


class Backend(Protocol):
    """Structural interface for Tavlo computation backends.

    A backend must implement every method listed here.  Additional methods
    beyond this protocol are permitted and will be accessible via
    ``global_backend.<name>`` without type-checker complaints.
    """

    @typechecked
    def create_new_qtensor(cls, t: "Any") -> "Any":
        ...

    @typechecked
    def create_tensor(self, data: "Any", device: "Any", dtype: "Any") -> "Any":
        ...

    @typechecked
    def zeros(self, shape: "Any", device: "Any" = None, dtype: "Any" = None) -> "Any":
        ...

    @typechecked
    def ones(self, shape: "Any", device: "Any" = None, dtype: "Any" = None) -> "Any":
        ...

    @typechecked
    def full(self, shape: "Any", value: "Any", device: "Any" = None, dtype: "Any" = None) -> "Any":
        ...

    @typechecked
    def empty(self, shape: "Any", device: "Any" = None, dtype: "Any" = None) -> "Any":
        ...

    @typechecked
    def eye(self, n: "int", dtype: "Any" = None) -> "Any":
        ...

    @typechecked
    def arange(
        self,
        start: "Any",
        end: "Any",
        step: "Any" = None,
        device: "Any" = None,
        dtype: "Any" = None,
        requires_grad: "bool" = None,
    ) -> "Any":
        ...

    @typechecked
    def linspace(
        self,
        start: "Any",
        end: "Any",
        nums: "int",
        device: "Any" = None,
        dtype: "Any" = None,
    ) -> "Any":
        ...

    @typechecked
    def randn(
        self,
        shape: "Any",
        mean: "Any" = None,
        std: "Any" = None,
        device: "Any" = None,
        dtype: "Any" = None,
        requires_grad: "bool" = None,
    ) -> "Any":
        ...

    @typechecked
    def randu(
        self,
        shape: "Any",
        min: "Any" = None,
        max: "Any" = None,
        device: "Any" = None,
        dtype: "Any" = None,
        requires_grad: "bool" = None,
    ) -> "Any":
        ...

    @typechecked
    def zeros_like(self, t: "Any", device: "Any" = None, dtype: "Any" = None) -> "Any":
        ...

    @typechecked
    def ones_like(self, t: "Any", device: "Any" = None, dtype: "Any" = None) -> "Any":
        ...

    @typechecked
    def full_like(self, t: "Any", value: "Any", device: "Any" = None, dtype: "Any" = None) -> "Any":
        ...

    @typechecked
    def empty_like(self, t: "Any", device: "Any" = None, dtype: "Any" = None) -> "Any":
        ...

    @typechecked
    def abs(self, t: "Any") -> "Any":
        ...

    @typechecked
    def exp(self, t: "Any") -> "Any":
        ...

    @typechecked
    def log(self, t: "Any") -> "Any":
        ...

    @typechecked
    def sqrt(self, t: "Any") -> "Any":
        ...

    @typechecked
    def sin(self, t: "Any") -> "Any":
        ...

    @typechecked
    def cos(self, t: "Any") -> "Any":
        ...

    @typechecked
    def tan(self, t: "Any") -> "Any":
        ...

    @typechecked
    def asin(self, t: "Any") -> "Any":
        ...

    @typechecked
    def acos(self, t: "Any") -> "Any":
        ...

    @typechecked
    def atan(self, t: "Any") -> "Any":
        ...

    @typechecked
    def sigmoid(self, t: "Any") -> "Any":
        ...

    @typechecked
    def relu(self, t: "Any") -> "Any":
        ...

    @typechecked
    def silu(self, t: "Any") -> "Any":
        ...

    @typechecked
    def tanh(self, t: "Any") -> "Any":
        ...

    @typechecked
    def ceil(self, t: "Any") -> "Any":
        ...

    @typechecked
    def floor(self, t: "Any") -> "Any":
        ...

    @typechecked
    def round(self, t: "Any") -> "Any":
        ...

    @typechecked
    def sign(self, t: "Any") -> "Any":
        ...

    @typechecked
    def neg(self, t: "Any") -> "Any":
        ...

    @typechecked
    def reciprocal(self, t: "Any") -> "Any":
        ...

    @typechecked
    def square(self, t: "Any") -> "Any":
        ...

    @typechecked
    def conj(self, t: "Any") -> "Any":
        ...

    @typechecked
    def real(self, t: "Any") -> "Any":
        ...

    @typechecked
    def imag(self, t: "Any") -> "Any":
        ...

    @typechecked
    def adjoint(self, t: "Any") -> "Any":
        ...

    @typechecked
    def nonzero(self, t: "Any") -> "Any":
        ...

    @typechecked
    def add(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def sub(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def mul(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def divide(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def matmul(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def bmm(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def mv(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def outer(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def maximum(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def minimum(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def pow(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def kron(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def einsum(self, equation: "str", operands: "Any") -> "Any":
        ...

    @typechecked
    def equal(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def not_equal(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def greater(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def greater_equal(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def less(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def less_equal(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def logical_and(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def logical_or(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def logical_xor(self, t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def logical_not(self, t: "Any") -> "Any":
        ...

    @typechecked
    def where(self, condition: "Any", t1: "Any", t2: "Any") -> "Any":
        ...

    @typechecked
    def sums(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None) -> "Any":
        ...

    @typechecked
    def mean(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None) -> "Any":
        ...

    @typechecked
    def max(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None) -> "Any":
        ...

    @typechecked
    def min(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None) -> "Any":
        ...

    @typechecked
    def median(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None) -> "Any":
        ...

    @typechecked
    def std(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None, unbiased: "bool" = None) -> "Any":
        ...

    @typechecked
    def var(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None, unbiased: "bool" = None) -> "Any":
        ...

    @typechecked
    def frobenius_norm(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None) -> "Any":
        ...

    @typechecked
    def argmax(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None) -> "Any":
        ...

    @typechecked
    def argmin(self, t: "Any", dim: "Any" = None, keepdim: "bool" = None) -> "Any":
        ...

    @typechecked
    def all(self, t: "Any") -> "Any":
        ...

    @typechecked
    def any(self, t: "Any") -> "Any":
        ...

    @typechecked
    def sort(self, t: "Any", dim: "int" = None, descending: "bool" = None, stable: "bool" = None) -> "Any":
        ...

    @typechecked
    def argsort(self, t: "Any", dim: "int" = None, descending: "bool" = None, stable: "bool" = None) -> "Any":
        ...

    @typechecked
    def topk(self, t: "Any", k: "int", dim: "int" = None, if_descent: "bool" = None) -> "Any":
        ...

    @typechecked
    def argtopk(self, t: "Any", k: "int", dim: "int" = None, if_descent: "bool" = None) -> "Any":
        ...

    @typechecked
    def cumsum(self, t: "Any", dim: "int" = None) -> "Any":
        ...

    @typechecked
    def softmax(self, t: "Any", dim: "Any" = None) -> "Any":
        ...

    @typechecked
    def log_softmax(self, t: "Any", dim: "int" = None) -> "Any":
        ...

    @typechecked
    def multinomial(self, t: "Any", num_samples: "int") -> "Any":
        ...

    @typechecked
    def reshape(self, t: "Any", shape: "Any") -> "Any":
        ...

    @typechecked
    def reshape_(self, t: "Any", new_shape: "Any") -> "None":
        ...

    @typechecked
    def view(self, t: "Any", shape: "Any") -> "Any":
        ...

    @typechecked
    def flatten(self, t: "Any", start: "int" = None, end: "int" = None) -> "Any":
        ...

    @typechecked
    def squeeze(self, t: "Any", dim: "Any" = None) -> "Any":
        ...

    @typechecked
    def unsqueeze(self, t: "Any", dim: "int" = None) -> "Any":
        ...

    @typechecked
    def swapaxis(self, t: "Any", dim1: "int", dim2: "int") -> "Any":
        ...

    @typechecked
    def permute(self, t: "Any", dims: "Any") -> "Any":
        ...

    @typechecked
    def transpose(self, t: "Any", dim: "Any") -> "Any":
        ...

    @typechecked
    def moveaxis(self, t: "Any", src: "Any", dst: "Any") -> "Any":
        ...

    @typechecked
    def flip(self, t: "Any", dims: "Any") -> "Any":
        ...

    @typechecked
    def roll(self, t: "Any", shifts: "Any", dims: "Any") -> "Any":
        ...

    @typechecked
    def tile(self, t: "Any", reps: "Any") -> "Any":
        ...

    @typechecked
    def narrow(self, t: "Any", dim: "int", start: "int", length: "int") -> "Any":
        ...

    @typechecked
    def unbind(self, t: "Any", dim: "int" = None) -> "Any":
        ...

    @typechecked
    def broadcast_to(self, t: "Any", ref: "Any") -> "Any":
        ...

    @typechecked
    def cat(self, tensors: "Any", dim: "int" = None) -> "Any":
        ...

    @typechecked
    def stack(self, tensors: "Any", dim: "int" = None) -> "Any":
        ...

    @typechecked
    def getitem(self, t: "Any", item: "Any") -> "Any":
        ...

    @typechecked
    def setitem(self, t: "Any", key: "Any", value: "Any") -> "None":
        ...

    @typechecked
    def gather(self, t: "Any", dim: "int", index: "Any") -> "Any":
        ...

    @typechecked
    def scatter(self, t: "Any", dim: "int", index: "Any", src: "Any") -> "Any":
        ...

    @typechecked
    def index_select(self, t: "Any", dim: "int", indice: "Any") -> "Any":
        ...

    @typechecked
    def masked_fill(self, t: "Any", mask: "Any", value: "Any") -> "Any":
        ...

    @typechecked
    def masked_fill_(self, t: "Any", mask: "Any", value: "Any") -> "None":
        ...

    @typechecked
    def set_select(self, t: "Any", index: "Any", set_tensor: "Any") -> "None":
        ...

    @typechecked
    def pad(self, t: "Any", pad: "Any", value: "Any" = None) -> "Any":
        ...

    @typechecked
    def pad_sequence(
        self,
        sequences: "Any",
        batch_first: "bool" = None,
        padding_value: "Any" = None,
    ) -> "Any":
        ...

    @typechecked
    def backward(self, t: "Any", grad: "Any" = None, retain_graph: "bool" = None) -> "None":
        ...

    @typechecked
    def grad(self, t: "Any") -> "Any":
        ...

    @typechecked
    def grad_setter(self, t: "Any", new_value: "Any") -> "None":
        ...

    @typechecked
    def requires_grad_getter(self, t: "Any") -> "Any":
        ...

    @typechecked
    def requires_grad_setter(self, t: "Any", new_value: "Any") -> "None":
        ...

    @typechecked
    def zero_grad(self, t: "Any") -> "None":
        ...

    @typechecked
    def is_leaf(self, t: "Any") -> "bool":
        ...

    @typechecked
    def _register_post_accumulate_grad_hook(self, t: "Any", hook: "Any") -> "Any":
        ...

    @typechecked
    def get_tavlo_dtype(self, dtype: "Any") -> "Any":
        ...

    @typechecked
    def get_tavlo_device(self, device: "Any") -> "Any":
        ...

    @typechecked
    def astype(self, t: "Any", dtype: "Any") -> "Any":
        ...

    @typechecked
    def to_numpy(self, t: "Any", *args: "Any") -> "Any":
        ...

    @typechecked
    def toCPU(self, t: "Any") -> "Any":
        ...

    @typechecked
    def toGPU(self, t: "Any", device: "Any" = None) -> "Any":
        ...

    @typechecked
    def move_to_device(self, t: "Any", device: "Any") -> "None":
        ...

    @typechecked
    def copy_to_device(self, t: "Any", device: "Any") -> "None":
        ...

    @typechecked
    def copy_data_from(self, t: "Any", other: "Any") -> "None":
        ...

    @typechecked
    def shallow_copy_raw_data(self, t: "Any", other: "Any") -> "None":
        ...

    @typechecked
    def size(self, t: "Any") -> "Any":
        ...

    @typechecked
    def stride(self, t: "Any") -> "Any":
        ...

    @typechecked
    def is_not_dense(self, t: "Any") -> "bool":
        ...

    @typechecked
    def is_csr(self, t: "Any") -> "bool":
        ...

    @typechecked
    def fill_(self, t: "Any", v: "Any") -> "None":
        ...

    @typechecked
    def add_(self, t1: "Any", t2: "Any") -> "None":
        ...

    @typechecked
    def sub_(self, t1: "Any", t2: "Any") -> "None":
        ...

    @typechecked
    def mul_(self, t1: "Any", t2: "Any") -> "None":
        ...

    @typechecked
    def div_(self, t1: "Any", t2: "Any") -> "None":
        ...

    @typechecked
    def uniform_(self, t: "Any", a: "Any" = None, b: "Any" = None) -> "None":
        ...

    @typechecked
    def clone(self, t: "Any", *args: "Any") -> "Any":
        ...

    @typechecked
    def detach(self, t: "Any") -> "Any":
        ...

    @typechecked
    def contiguous(self, t: "Any") -> "Any":
        ...

    @typechecked
    def item(self, t: "Any") -> "Any":
        ...

    @typechecked
    def trace(self, t: "Any") -> "Any":
        ...

    @typechecked
    def diag(self, t: "Any", diagonal: "int" = None) -> "Any":
        ...

    @typechecked
    def diagonal(self, t: "Any", offset: "int" = None, dim1: "int" = None, dim2: "int" = None) -> "Any":
        ...

    @typechecked
    def tril(self, t: "Any", diagonal: "int" = None) -> "Any":
        ...

    @typechecked
    def triu(self, t: "Any", diagonal: "int" = None) -> "Any":
        ...

    @typechecked
    def dropout(self, t: "Any", p: "float" = None, training: "bool" = None) -> "Any":
        ...

    @typechecked
    def resolve_conj(self, t: "Any") -> "Any":
        ...

    @typechecked
    def view_as_complex(self, t: "Any") -> "Any":
        ...

    @typechecked
    def view_as_real(self, t: "Any") -> "Any":
        ...

    @typechecked
    def square_sum(self, a: "Any", b: "Any") -> "Any":
        ...

    @typechecked
    def as_qtensor(self, t: "Any") -> "Any":
        ...

    @typechecked
    def clip(self, t: "Any", min: "Any" = None, max: "Any" = None) -> "Any":
        ...

    @typechecked
    def clamp_(self, t: "Any", min: "Any" = None, max: "Any" = None) -> "Any":
        ...

    @typechecked
    def fill_rand_uniform_(self, t: "Any", v: "Any" = None) -> "None":
        ...

    @typechecked
    def fill_rand_signed_uniform_(self, t: "Any", v: "Any" = None) -> "None":
        ...

    @typechecked
    def fill_rand_normal_(self, t: "Any", mean: "Any" = None, std: "Any" = None) -> "None":
        ...

    @typechecked
    def fill_rand_binary_(self, t: "Any", v: "Any" = None) -> "None":
        ...

    @typechecked
    def select(self, t: "Any", dim: "int", index: "int") -> "Any":
        ...

    @typechecked
    def tensordot(self, x: "Any", y: "Any", dim1: "Any", dim2: "Any") -> "Any":
        ...

    @typechecked
    def jax_circuit_autograd(
        self,
        fun: "Callable[..., Any]",
        jit: "bool" = True,
        vmap: "bool" = False,
        vmap_in_axes: "Any" = None,
    ) -> "Callable[..., Any]":
        ...

    @typechecked
    def from_jax(self, x: "Any") -> "Any":
        ...


Backend = runtime_checkable(Backend)

global_backend_name = "pytavlo-ad"
global_backend = Tavlo_Native_Autograd_Impl_Backend()
# The tensor class's indexing and products with a number are answered by the core for plain operands
# while the native backend is the current one (pytavlo/tensor/tensor.py); set_backend keeps it so.
_core.tavlo.autograd._core_answers(True)
valid_backend = {"pytavlo", "pytavlo-ad", "torch", "torch-native"}
default_qtensor_class_tuple = (
    "<class 'pytavlo.tensor.tensor.QTensor'>",
    "<class 'pytavlo.nn.parameter.Parameter'>",
    "<class 'pytavlo._core.Tensor'>",
)
default_torch_class_tuple = ("<class 'torch.Tensor'>", "<class 'torch.nn.parameter.Parameter'>")
package_name = "pytavlo"


@typechecked
def set_backend(backend_name: "str"):
    """Switches the backend of the whole package to `backend_name`.

    Args:
        backend_name: one of the names in `valid_backend`:

            - "pytavlo" or "pytavlo-ad": the native autograd backend (the default); each call makes a
              new instance of `Tavlo_Native_Autograd_Impl_Backend`.
            - "torch" or "torch-native": the torch backend, the class `Felgrim` itself; needs torch
              installed (the extra `torch`: ``pip install -c constraints.txt ".[torch]"`` in a checkout).

            The two names of a pair select the same backend and differ only in `global_backend_name`.

    Rebinds `global_backend` and `global_backend_name` in every loaded module whose name begins with
    "pytavlo" and empties the caches registered with `cache_manager`. A torch name also has
    `torch.compile` run the package's own code eagerly, untraced (`pytavlo.torch._compile`). Returns None.

    Raises:
        TypeError: `backend_name` is not a `str`.
        ValueError: `backend_name` is not one of the names above.
        ModuleNotFoundError: a torch name is given and torch is not installed.

    A switch that fails changes nothing.

    Example:
        >>> from pytavlo.backends import set_backend, get_backend_name
        >>> set_backend("pytavlo-ad")
        >>> get_backend_name()
        'pytavlo-ad'
    """
    global global_backend, global_backend_name
    if backend_name not in valid_backend:
        raise ValueError("set_backend supports " + str(valid_backend) + ",got " + backend_name)
    if backend_name == "torch" or backend_name == "torch-native":
        try:
            import torch  # noqa: F401
        except ImportError as exc:
            from pytavlo._extras import missing_module_error

            raise missing_module_error("torch", "PyTorch is not installed") from exc
        from pytavlo._openmp import run_torch_alone_in_forked_children
        from pytavlo.torch.felgrim import Felgrim  # loaded here, so the package imports without torch

        from pytavlo.torch._compile import run_package_eagerly_when_compiled

        run_torch_alone_in_forked_children()
        run_package_eagerly_when_compiled()
        new_backend = Felgrim
    else:
        new_backend = Tavlo_Native_Autograd_Impl_Backend()
    global_backend_name = backend_name
    global_backend = new_backend
    _core.tavlo.autograd._core_answers(isinstance(new_backend, Tavlo_Native_Autograd_Impl_Backend))
    # a copy taken in one step: a finaliser run by the collector while the items are listed may import
    for name, module in sys.modules.copy().items():
        if name.startswith(package_name):
            module.global_backend = global_backend
            module.global_backend_name = global_backend_name
    cache_manager.clear_all()


def crossing_message(what, owner, way="convert with QTensor(t.to_numpy()) or save and load"):
    """The error text for a tensor or module of the `owner` backend ("native" or "torch") that is
    used after `set_backend` chose the other one; `way` says how to bring it across."""
    return f"this {what} belongs to the {owner} backend; tensors and modules do not cross set_backend: {way}"


def __getattr__(name):
    # the torch backend class is loaded on first use, so importing the package does not import torch
    if name == "Felgrim":
        from pytavlo.torch.felgrim import Felgrim

        return Felgrim
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _type_string(x):
    return str(type(x))


def check_data_type(t: "Any"):
    """Classifies data as "torch", "pytavlo" or "jax" (only the first element of a list or tuple counts);
    an object without a `data` attribute (a number) raises AttributeError, an empty list IndexError,
    and any other object (a NumPy array) NotImplementedError."""
    if isinstance(t, (list, tuple)):
        t = t[0]
    if _type_string(t) in default_torch_class_tuple:
        return "torch"
    if _type_string(t.data) in default_torch_class_tuple:
        return "torch"
    if _type_string(t.data) in default_qtensor_class_tuple:
        return "pytavlo"
    try:
        import jax
    except ImportError:
        pass
    else:
        if isinstance(getattr(t, "data", t), jax.Array):
            return "jax"
    raise NotImplementedError


def get_backend(t: "Any" = None) -> "Backend":
    """The current backend when `t` is None, else a new backend object that fits the data `t`."""
    if t is None:
        return global_backend
    if check_data_type(t) == "torch":
        return torch_backend()
    return Tavlo_Native_Impl_Backend()


def get_backend_name():
    """The name of the current backend, as given to `set_backend` ("pytavlo-ad", the native one, at
    start).
    """
    return global_backend_name


def check_uniform_type(elements: "Sequence[Any]"):
    """Raises TypeError unless all elements have the same exact class."""
    if len(elements) == 0:
        return None
    expected = type(elements[0])
    for element in elements:
        if type(element) is not expected:
            raise TypeError(
                "All tensors must be of the same type. Found " + str(type(element)) + " but expected "
                + str(expected) + "."
            )
    return None


def _current_backend_is_not_native():
    name = get_backend_name()
    return name != "pytavlo" and name != "pytavlo-ad"


def check_not_default_backend(t: "Any" = None) -> "bool":
    """True when `t` (or, without data that decide, the current backend) is not native."""
    if t is None:
        return _current_backend_is_not_native()
    if isinstance(t, (list, tuple)):
        if len(t) == 0:
            return _current_backend_is_not_native()
        check_uniform_type(t)
        t = t[0]
    if _type_string(t) not in default_qtensor_class_tuple:
        return True
    return _type_string(t.data) not in default_qtensor_class_tuple


class CacheManager:
    """Registry of memoised functions whose caches are emptied on every backend switch."""

    def __init__(self):
        self._cached_functions = []

    def register(self, func: "Callable"):
        """Registers `func` (use above a memoising decorator) and returns it unchanged."""
        self._cached_functions.append(func)
        return func

    def clear_all(self):
        for func in self._cached_functions:
            try:
                cache_clear = func.cache_clear
            except AttributeError:
                continue
            cache_clear()


cache_manager = CacheManager()
