"""Tensor core of the native backend: creation, conversion, devices, data access, gradients, hooks,
random fills and JAX interchange.
"""
import numbers
import threading

from ._backend_common import *  # noqa: F401,F403
from ._shape_ops import _check_scalar_fits
from pytavlo._extras import needs_extra
from pytavlo.dtype import default_dtype_of_number

# The composed backend class; `_dornath` binds it here once it exists, so that operations of
# this family can call operations of the others through it.
Tavlo_Native_Autograd_Impl_Backend = None
# QTensor, bound by the tensor module once it is loaded (it imports this backend)
_QTensor = None
_GradientView = None  # the class of `grad`'s result (pytavlo.tensor.tensor binds both)
_grad_of = tavlo_core._grad_of
_backward_seed = tavlo_ad._backward_seed
# the empty tensor that `set_grad` takes for "no gradient": it drops the gradient and keeps nothing of
# the tensor it is given, so one serves every call (making one costs more than the drop)
_NO_GRAD = CoreTensor()


class _BackwardPasses(threading.local):
    """The backward pass each Python thread runs: the (callback, on_failure) pairs queued for its end
    by gradient hooks (see _queue_after_backward) and its depth (a backward run inside a hook leaves
    the callbacks to the outer pass). One per thread, so that a pass in one thread neither runs nor
    drops the callbacks of a pass running in another."""

    def __init__(self):
        self.callbacks = []
        self.depth = 0


_passes = _BackwardPasses()


def _floating(dtype):
    """The dtype of a new floating tensor: `dtype`, or the default data type when it is None."""
    return get_default_dtype() if dtype is None else dtype


def _run_failure_callbacks(queued):
    """The failure callbacks of a backward pass that raised, each run even when an earlier one raises
    (each may have to take part in an exchange with the other processes); the first error among them
    is raised, with the pass's own error as its context."""
    error = None
    for _, on_failure in queued:
        if on_failure is None:
            continue
        try:
            on_failure()
        except BaseException as e:  # noqa: BLE001  (kept for after the others)
            error = error or e
    if error is not None:
        raise error


# the NumPy dtypes a tensor is made from, as the refusal of another one lists them
_TAKEN = ", ".join(np.dtype(t).name for t in (np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64, np.float32,
                                              np.float64, np.complex64, np.complex128))


def _number_kind(value):
    """NumPy's kind letter of a factory argument that is a number: "f" for a Python or NumPy float or
    a 0-d floating array, "c" for a complex one, None for anything else (integers, bools, tensors)."""
    if isinstance(value, float):
        return "f"
    if isinstance(value, complex):
        return "c"
    if isinstance(value, (bool, int)):
        return None
    kind = getattr(getattr(value, "dtype", None), "kind", None)
    return kind if kind in ("f", "c") else None


def _check_fill_value(op, value, dtype):
    """Refuses a complex `value` for a tensor of the real or integer type `dtype`: the conversion
    would drop its imaginary part (as a fill of such a tensor refuses it)."""
    if dtype is not None and _number_kind(value) == "c" and dtype not in tavlo_complex_dtypes:
        raise TypeError(op + ": a complex value cannot be stored in a tensor of type "
                        + str(getattr(dtype, "name", dtype)))


def check_tensor_data(data, array, dtype):
    """Refuses what no tensor holds, for the `create_tensor` of either backend: `array` (NumPy's
    array of `data`, in native byte order) of an element type outside the core's ten, and Python
    integers that the integer type `dtype` cannot hold (a NumPy array is cast as it is)."""
    if array.dtype not in _NUMPY_ELEMENT_TYPES:
        raise TypeError("source_array " + str(array) + " should be a NumPy array of numeric scalar type: its dtype "
                        + str(array.dtype) + " is not one a tensor holds (" + _TAKEN + "; convert the array with "
                        "astype, e.g. astype(np.float32))")
    if array.dtype.kind in "iu" and array.size and not isinstance(data, np.ndarray):
        _check_scalar_fits(int(array.min()), dtype)
        _check_scalar_fits(int(array.max()), dtype)


def _checked_seed(self_tensor, grad):
    """The first gradient of a backward pass from `self_tensor` (the given `grad` cast to its type, or
    the implicit 1 of a one-element output), after the pass's checks of both."""
    out_dtype = self_tensor.dtype
    requires_grad = self_tensor.requires_grad
    if out_dtype not in tavlo_complex_dtypes and out_dtype not in tavlo_float_dtypes:
        raise ValueError("Only Float or Complex tensor can calculate gradient,Got output's dtype = "
                         + str(get_readable_dtype_str(out_dtype)) + ".")
    if grad is not None:
        if out_dtype in tavlo_float_dtypes and grad.dtype in tavlo_complex_dtypes:
            raise ValueError("Only Float input gradient is accepted by Float output.")
        if out_dtype in tavlo_complex_dtypes and grad.dtype in tavlo_float_dtypes:
            raise ValueError("Complex tensor output's gradient should be explicit defined as Complex.")
    if not requires_grad:
        raise RuntimeError(
            "The output tensor does not require gradients (output.requires_grad == False). This may occur "
            "if you used a non-autograd function in the forward pass. To enable gradient computation, ensure "
            "that all operations are performed on tensors with requires_grad=True, or use autograd-compatible "
            "functions.")
    if grad is None:
        # the implicit gradient of a one-element output is 1; a larger output needs an explicit one
        core = self_tensor.data
        if core.size != 1:
            raise RuntimeError("grad can be implicitly created only for a one-element output, "
                               "got an output of shape " + str(list(core.shape)) + "; pass grad explicitly")
        grad_core = CoreTensor.ones(core.shape, core.device, out_dtype)
    else:
        grad_core = grad.astype(out_dtype).data
    return grad_core


class TensorCoreOps:
    # ======================================================================================
    # tensor core: creation, conversion, devices, data access, gradients, hooks, random, JAX
    # ======================================================================================
    @staticmethod
    def is_leaf(t):
        return t.data.is_leaf

    @staticmethod
    def create_new_qtensor(cls, t):
        return cls(data=t, requires_grad=False, nodes=None)

    @staticmethod
    def inplace_requires_grad(self):
        return self.requires_grad

    @staticmethod
    def toCPU(self):
        if self.device == DEV_CPU:
            return self
        self.data.toCPU(DEV_CPU)
        if self.requires_grad and self.grad is not None:
            self.grad.data.toCPU(DEV_CPU)
        return self

    to_cpu = toCPU

    @staticmethod
    def GPU(self, device=DEV_GPU_0):
        if device < DEV_GPU_0:
            raise ValueError("device should be DEV_GPU_0,DEV_GPU_1,... for GPU")
        result = to_tensor(self.data.gpu_raii(device))
        result.requires_grad = self.requires_grad
        if self.requires_grad and self.is_leaf and self.grad is not None:
            result.grad = to_tensor(self.grad.data.gpu_raii(device))
        return result

    @staticmethod
    def CPU(self):
        result = to_tensor(self.data.cpu_raii(DEV_CPU))
        result.requires_grad = self.requires_grad
        if self.requires_grad and self.is_leaf and self.grad is not None:
            result.grad = to_tensor(self.grad.data.cpu_raii(DEV_CPU))
        return result

    @staticmethod
    def convert_to_jax(tensor):
        import numpy
        with needs_extra:
            import jax.numpy as jnp

        try:
            import jax

            if isinstance(tensor, jax.Array):
                return tensor
        except ImportError:
            pass
        if isinstance(tensor, numpy.ndarray):
            return jnp.array(tensor)
        from pytavlo import _core as core_module

        if isinstance(tensor, core_module.Tensor):
            dense = tavlo_ad.contiguous(tensor)
            with needs_extra:
                import jax.dlpack

            return jax.dlpack.from_dlpack(dense)
        return tensor

    @staticmethod
    def jax_circuit_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
        from pytavlo.qnn.vqc.tn.native.zelkora import jax_circuit_tavlo_autograd

        return jax_circuit_tavlo_autograd(fun, jit=jit, vmap=vmap, vmap_in_axes=vmap_in_axes)

    @staticmethod
    def from_jax(x):
        from pytavlo.qnn.vqc.tn.native.zelkora import _to_core_tensor
        return to_tensor(_to_core_tensor(x))

    @staticmethod
    def copy_to_device(self, device):
        if device == DEV_CPU:
            return Tavlo_Native_Autograd_Impl_Backend.CPU(self)
        if device >= DEV_GPU_0:
            return Tavlo_Native_Autograd_Impl_Backend.GPU(self, device)
        raise NotImplementedError()

    @staticmethod
    def contiguous(t):
        return to_tensor(tavlo_ad.contiguous(t.data))

    @staticmethod
    def item(self_tensor):
        if self_tensor.data.size != 1:
            _refuse_torch_operands(self_tensor)  # a torch tensor's `size` is a method
            raise RuntimeError("Cannot call item() on QTensor has more than one element!")
        return self_tensor.getdata().item()

    @staticmethod
    def getdata(self_tensor):
        data = self_tensor.data
        if data.device >= DEV_GPU_0:
            data = data.CPU(DEV_CPU)
        if data.size == 0:
            # an empty array of the tensor's own shape (numpy has no bfloat16: float32 stands in)
            np_type = np.float32 if data.dtype == kbfloat16 else dtype_map[str(int(data.dtype))]
            return np.array([], dtype=np_type).reshape(data.shape)
        if not self_tensor.is_dense:
            raise ValueError("getdata() does not support non-dense QTensor.")
        if data.dtype == kbfloat16:
            # numpy has no bfloat16: hand out the (exact) float32 values
            data = data.toDtype(kfloat32)
        elif data.is_conj():
            data = data.resolve_conj()
        return np.array(data, copy=False)

    @staticmethod
    def as_qtensor(x):
        return x

    @staticmethod
    def set_random_seed(seed):
        tavlo_core.set_random_seed(seed)

    @staticmethod
    def get_random_seed():
        return tavlo_core.get_random_seed()

    @staticmethod
    @typechecked
    def randn(shape, mean=0.0, std=1.0, device=0, dtype=None, requires_grad: bool = False):
        dtype = _floating(dtype)
        return _own_grad_flag(to_tensor(CoreTensor.randn(shape, mean, std, device, dtype)), requires_grad)

    @staticmethod
    @typechecked
    def randu(shape, min=0.0, max=1.0, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        dtype = _floating(dtype)
        return _own_grad_flag(to_tensor(CoreTensor.randu(shape, min, max, device, dtype)), requires_grad)

    @staticmethod
    def default_if_grad_enabled():
        """get default pytavlo if_grad_enabled"""
        return tavlo_core.is_grad_enabled()

    get_grad_enabled = default_if_grad_enabled

    @staticmethod
    def set_default_if_grad_enabled(flag):
        """set default pytavlo value of if_grad_enabled"""
        tavlo_core.set_grad_enabled(flag)

    set_grad_enabled = set_default_if_grad_enabled

    @staticmethod
    def grad_setter(t, new_value):
        if new_value is None:
            t.data.set_grad(_NO_GRAD)
        else:
            t.data.set_grad(new_value.data)  # the core refuses a gradient of another type or shape

    @staticmethod
    def fill_(t, v):
        _check_scalar_fits(v, t.dtype)
        CoreTensor.fill_(t.data, v)

    @staticmethod
    def csr_members(data):
        raise NotImplementedError()

    @staticmethod
    def full(shape, value, device=DEV_CPU, dtype=None):
        if dtype is None:
            dtype = default_dtype_of_number(value)
        _check_scalar_fits(value, dtype)
        _check_fill_value("full", value, dtype)
        return to_tensor(CoreTensor.full(shape, value, device, dtype))

    @staticmethod
    def shallow_copy_raw_data(self, other):
        self.data.shallow_copy_raw_data(other.data)

    @staticmethod
    def zeros_like(t, device=None, dtype=None):
        if dtype is None:
            dtype = t.dtype
        if device is None:
            device = t.device
        return _copied_grad_flag(to_tensor(CoreTensor.zeros(t.shape, device, dtype)), t)

    @staticmethod
    def grad(t):
        # what to_tensor(t.data.grad) gives (None for no gradient), in one core call: every training
        # step reads every parameter's gradient
        data = t.data
        if type(data) is CoreTensor:
            # a view whose data assignment replaces t's gradient (the wrap writes its data past the
            # view's own __setattr__)
            g = _grad_of(_GradientView, data)
            if g is not None:
                g.__dict__["_grad_owner"] = t
            return g
        return to_tensor(data.grad)

    @staticmethod
    def create_tensor(data, device, dtype):
        if isinstance(data, CoreTensor):
            if dtype is not None and data.dtype in tavlo_complex_dtypes and dtype not in tavlo_complex_dtypes:
                # refused as for an array: a real type would silently drop the imaginary parts
                raise ValueError("Can not convert complex to non-complex.")
            return _core_tensor_on(data, device, dtype)
        assert data is not None, "Can not create QTensor from None."
        if isinstance(data, np.ndarray) and np.iscomplexobj(data) and dtype not in tavlo_complex_dtypes + (None,):
            raise ValueError("Can not convert complex to non-complex.")
        # the core copies an array's values into a block of its own: copying here as well would
        # make every tensor from a NumPy batch pay two copies
        array = data if isinstance(data, np.ndarray) else np.array(data, copy=True)
        if np.iscomplexobj(array) and dtype not in tavlo_complex_dtypes + (None,):
            # lists and scalars holding complex numbers are refused like complex arrays: a real
            # type would silently drop their imaginary parts
            raise ValueError("Can not convert complex to non-complex.")
        if dtype is None:
            if isinstance(data, np.ndarray):
                dtype = -1
            elif array.dtype == np.float64:
                dtype = get_default_dtype()
            elif array.dtype == np.complex128:
                dtype = kcomplex64 if get_default_dtype() == kfloat32 else kcomplex128
            else:
                dtype = -1
        if not array.dtype.isnative:
            array = array.astype(array.dtype.newbyteorder("="))  # big-endian input: native byte order
        check_tensor_data(data, array, dtype)
        return CoreTensor(array, device, dtype)

    @staticmethod
    def backward(self_tensor, grad=None, retain_graph: bool = False):
        # the conversion of `typechecked` written out, without its wrapper's frame on every backward pass
        retain_graph = True if retain_graph else False
        grad_core = None
        if type(self_tensor) is _QTensor and (grad is None or type(grad) is _QTensor):
            # the usual call (a tensor's own backward, with no gradient or a tensor's): the first gradient
            # made by the core, which gives None wherever the checks below must decide
            grad_core = _backward_seed(self_tensor.data, None if grad is None else grad.data)
        if grad_core is None:
            grad_core = _checked_seed(self_tensor, grad)
        # this thread's fields of `_passes`, found once: each attribute of a thread-local object looks
        # its thread's fields up anew
        passes = _passes.__dict__
        passes["depth"] += 1
        failed = True
        try:
            tavlo_ad.backward([self_tensor.data], [grad_core], retain_graph, False, [])
            failed = False
        finally:
            depth = passes["depth"] = passes["depth"] - 1
            queued = passes["callbacks"]
            if depth or not queued:
                queued = ()  # an inner pass leaves its callbacks to the outer one
            else:
                passes["callbacks"] = []
            if failed:
                _run_failure_callbacks(queued)
        for callback, _ in queued:
            callback()

    @staticmethod
    def _queue_after_backward(callback, on_failure=None):
        """Runs `callback()` once, when the backward pass now running (or the next one) has ended
        (after every gradient is accumulated); a pass that raises runs `on_failure()` instead, if
        given, while its error propagates. Returns whether `callback` was newly queued (False when it
        already waits for this pass)."""
        queued = _passes.callbacks
        if any(c is callback for c, _ in queued):
            return False
        queued.append((callback, on_failure))
        return True

    @staticmethod
    def astype(self_tensor, dtype):
        try:
            return to_tensor(tavlo_ad.astype(self_tensor.data, dtype))
        except TypeError:
            _refuse_torch_operands(self_tensor)
            raise

    @staticmethod
    def full_like(t, value, device=None, dtype=None):
        _check_scalar_fits(value, t.dtype if dtype is None else dtype)
        _check_fill_value("full_like", value, dtype)
        return _copied_grad_flag(to_tensor(CoreTensor.full(t.shape, value, device, dtype)), t)

    @staticmethod
    def zero_grad(t):
        if t.requires_grad is False:
            raise ValueError("Running zero_grad(), while Tensor's requires_grad is False ")
        current = t.grad
        if current is None:
            from pytavlo.tensor import QTensor

            zeros = CoreTensor.zeros(t.data.shape, t.device, t.dtype)
            t.grad = QTensor(data=zeros, device=t.device, dtype=t.dtype)
        else:
            CoreTensor.fill_(current.data, 0)

    @staticmethod
    def init_from_other_tensor(self_tensor, other_tensor):
        if not valid_param_dtype(other_tensor.dtype):
            raise ValueError("init_from_tensor() only accepts float or complex data type.")
        from pytavlo.tensor import no_grad

        requires_grad = self_tensor.requires_grad
        with no_grad():
            if self_tensor.dtype != other_tensor.dtype:
                self_tensor.data = self_tensor.data.toDtype(other_tensor.dtype)
            tavlo_core.copyTensor(other_tensor.data, self_tensor.data)
        self_tensor.requires_grad = requires_grad

    @staticmethod
    def clone(t, mem_formate=0):
        return to_tensor(tavlo_ad.clone(t.data, mem_formate))

    @staticmethod
    def uniform_(self, min_value, max_value):
        CoreTensor.fill_rand_uniform_withbound_(self.data, min_value, max_value)

    @staticmethod
    def fill_rand_uniform_(self, v=1):
        CoreTensor.fill_rand_uniform_(self.data, v)

    @staticmethod
    def fill_rand_signed_uniform_(self, v=1):
        CoreTensor.fill_rand_signed_uniform_(self.data, v)

    @staticmethod
    @typechecked
    def fill_rand_normal_(self, m=0, s=1, fast_math: bool = True):
        CoreTensor.fill_rand_normal_(self.data, m, s, bool(fast_math))

    @staticmethod
    def fill_rand_binary_(self, v=0.5):
        CoreTensor.fill_rand_binary_(self.data, v)

    @staticmethod
    def detach(t):
        return to_tensor(t.data.detach())

    @staticmethod
    def is_not_dense(self):
        try:
            return not self.data.is_dense()
        except AttributeError:
            _refuse_torch_operands(self)
            raise

    @staticmethod
    def zeros(shape, device=DEV_CPU, dtype=None):
        if isinstance(shape, int):
            shape = (shape,)
        return to_tensor(CoreTensor.zeros(shape, device, _floating(dtype)))

    @staticmethod
    def is_csr(self):
        return self.data.is_csr()

    @staticmethod
    def move_to_device(self, device):
        if device == DEV_CPU:
            Tavlo_Native_Autograd_Impl_Backend.toCPU(self)
        elif device >= DEV_GPU_0:
            Tavlo_Native_Autograd_Impl_Backend.toGPU(self, device)
        else:
            # neither the host nor a GPU: report it instead of leaving the tensor where it is
            raise NotImplementedError()

    @staticmethod
    def toGPU(self, device=DEV_GPU_0):
        if device == self.device:
            return self
        if device < DEV_GPU_0:
            raise ValueError("device should be DEV_GPU,DEV_GPU_1,... for GPU")
        self.data.toGPU(device)
        if self.requires_grad and self.grad is not None:
            self.grad.data.toGPU(device)
        return self

    @staticmethod
    def requires_grad_getter(t):
        return t.data.requires_grad

    @staticmethod
    def requires_grad_setter(t, new_value):
        t.data.requires_grad = new_value

    @staticmethod
    @typechecked
    def multinomial(t, num_samples: int):
        shape = t.shape
        if len(shape) not in (1, 2):
            raise ValueError("input should be 1 dim or 2dim")
        if num_samples < 0:
            raise ValueError("num_samples should be non-negative")
        if t.dtype in tavlo_complex_dtypes:
            # the draw would rank the real parts alone
            raise TypeError("multinomial weights should be real, got " + str(getattr(t.dtype, "name", t.dtype)))
        weights = np.asarray(t.getdata())
        if not np.all(np.isfinite(weights)):
            raise ValueError("multinomial weights should be finite")
        if np.any(weights < 0):
            raise ValueError("multinomial weights should be non-negative")
        rows = weights.reshape(-1, shape[-1])
        nonzero = np.count_nonzero(rows, axis=1)
        if len(shape) == 1:
            if nonzero[0] < num_samples:
                raise ValueError("num_samples should be lower than number of non-zero elements")
        else:
            for i in range(shape[0]):
                if nonzero[i] < num_samples:
                    raise ValueError("num_samples should be lower than number of non-zero elements in row " + str(i))
        # uniforms of bfloat16 tie one pair in 400, and a tie goes to the lower index: float32 ones for it
        dtype = kfloat32 if t.dtype == kbfloat16 else t.dtype
        uniform = Tavlo_Native_Autograd_Impl_Backend.randu(shape, 0, 1, t.device, dtype, False)
        return _weighted_draw_without_replacement(uniform, weights, num_samples, t.device)

    @staticmethod
    def FLOAT_2_COMPLEX(param):
        dtype = param.dtype
        if dtype == kfloat32 or dtype == kbfloat16:
            return param.astype(kcomplex64)
        if dtype == kfloat64:
            return param.astype(kcomplex128)
        if dtype in tavlo_complex_dtypes:
            return param
        raise ValueError("data type of complex or float is supported,got " + str(get_readable_dtype_str(dtype)))

    @staticmethod
    def size(data):
        return data.size

    @staticmethod
    def stride(data):
        return data.stride

    @staticmethod
    def get_tavlo_device(device):
        return device

    get_tavlo_dtype = staticmethod(_get_tavlo_dtype_impl)

    @staticmethod
    def copy_data_from(dst, src):
        # a write into the raw storage (as a loaded state or an initial value into a parameter):
        # not recorded, but it still moves the version that saved values are checked against
        if src.data.dtype in tavlo_complex_dtypes and dst.data.dtype not in tavlo_complex_dtypes:
            # refused like the constructor does: a real tensor would silently lose the imaginary parts
            raise ValueError("Can not convert complex to non-complex.")
        enabled = tavlo_core.is_grad_enabled()
        try:  # (switched inside: an interrupt raised as the switch returns still puts the mode back)
            tavlo_core.set_grad_enabled(False)
            tavlo_core.copyTensor(src.data, dst.data)
        finally:
            tavlo_core.set_grad_enabled(enabled)

    copy_ = copy_data_from

    @staticmethod
    @typechecked
    def arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        if dtype is None and not all(isinstance(v, numbers.Integral) for v in (start, end, step)):
            dtype = get_default_dtype()
        return _own_grad_flag(to_tensor(CoreTensor.arange(start, end, step, device, dtype)), requires_grad)

    @staticmethod
    def empty(shape, device=0, dtype=None):
        return to_tensor(CoreTensor.empty(shape, device, _floating(dtype)))

    @staticmethod
    def empty_like(t, device=None, dtype=None):
        return _copied_grad_flag(to_tensor(CoreTensor.empty(t.shape, device, dtype)), t)

    @staticmethod
    def ones_like(input):
        return CoreTensor.ones(input.shape, input.device, input.dtype)

    @staticmethod
    def ones(shape, device=DEV_CPU, dtype=None):
        if device is None:
            device = DEV_CPU
        if dtype is None:
            dtype = get_default_dtype()
        return to_tensor(CoreTensor.ones(shape, device, dtype))

    @staticmethod
    @typechecked
    def linspace(start, end, nums: int, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        dtype = _floating(dtype)
        return _own_grad_flag(to_tensor(CoreTensor.linspace(start, end, nums, device, dtype)), requires_grad)

    @staticmethod
    @typechecked
    def logspace(start, end, nums: int, base, device=DEV_CPU, dtype=None, requires_grad: bool = False):
        dtype = _floating(dtype)
        return _own_grad_flag(to_tensor(CoreTensor.logspace(start, end, nums, base, device, dtype)), requires_grad)

    @staticmethod
    @typechecked
    def eye(size: int, offset: int = 0, device=0, dtype=None, requires_grad: bool = False):
        dtype = _floating(dtype)
        return _own_grad_flag(to_tensor(CoreTensor.eye(size, offset, device, dtype)), requires_grad)

    @staticmethod
    def binomial(total_counts, probs):
        dtype = probs.dtype
        device = probs.device
        shape = probs.shape
        if isinstance(total_counts, int):
            counts = Tavlo_Native_Autograd_Impl_Backend.full(shape, total_counts, device=device, dtype=dtype)
        else:
            counts = total_counts.astype(dtype)
            if counts.shape != shape:
                counts = _broadcast_counts(counts, shape)
        return to_tensor(CoreTensor.binomial(counts.data, probs.data))

    @staticmethod
    def find_nodes_without_post(node):
        leaves = tavlo_ad.find_leaf_tensors(node.data, True)
        return [to_tensor(leaf) for leaf in leaves]

    @staticmethod
    def zero_graph_grad(node):
        for leaf in tavlo_ad.find_leaf_tensors(node.data, False):
            leaf.zero_grad()

    @staticmethod
    def _register_all_reduce_do_grad_hook(self):
        """after gradient calculated, use all reduce to accumlate gradients."""
        module = self

        def all_grad_hook(param, i):
            grad = module._module_parameters[i].grad
            module.Comm_OP.all_reduce(grad, "sum")

        for i, param in enumerate(self._module_parameters):
            if param.requires_grad:
                hooks = self._accum_grad_hooks
                handle = param._register_post_accumulate_grad_hook(functools.partial(all_grad_hook, i=i))
                hooks.append(handle)

    @staticmethod
    @typechecked
    def _register_bucket_all_reduce_cpp(self, comm, bucket_bytes_cap: int = 26214400,
                                        first_bucket_bytes_cap: int = 1048576,
                                        find_unused_parameters: bool = False,
                                        gradient_as_bucket_view: bool = False):
        find_unused_parameters = bool(find_unused_parameters)
        gradient_as_bucket_view = bool(gradient_as_bucket_view)
        from pytavlo.yomberlin import Reducer as _Reducer

        params = [p for p in self._module_parameters if p.requires_grad]
        expect_sparse = [False for _ in params]
        cpp_comm = comm.get_cpp_communicator() if hasattr(comm, "get_cpp_communicator") else comm
        bucket_size_limits = [first_bucket_bytes_cap] + [bucket_bytes_cap] * 1000
        # buckets filled in reverse registration order: backward makes the last parameters' gradients
        # ready first, so the first buckets can be reduced while backward still runs
        bucket_indices, bucket_sizes = _Reducer.compute_bucket_assignment_by_size(
            [p.data for p in params], bucket_size_limits, expect_sparse, list(range(len(params) - 1, -1, -1)))
        reducer = _Reducer([p.data for p in params], bucket_indices, cpp_comm, expect_sparse, bucket_bytes_cap,
                           find_unused_parameters, gradient_as_bucket_view, first_bucket_bytes_cap)
        self._reducer = reducer
        # hooks of an earlier registration (per parameter or bucketed) would reduce the gradients
        # a second time: remove them before installing the bucket hooks
        for handle in getattr(self, "_accum_grad_hooks", None) or ():
            handle.remove()
        self._accum_grad_hooks = []

        module = self

        # which gradients arrived in this pass: the data-parallel wrappers agree on it over the
        # processes before finalising, so that a gradient missing on one process is seen by all
        self._grad_ready = [False] * len(params)

        def bucket_grad_hook(param, index):
            # the position in `params`, bound at registration: parameters that share storage
            # (and so a data pointer) keep their own variable index; noted once the reducer took it
            try:
                module._reducer.autograd_hook(index)
            except RuntimeError:
                refused = getattr(module, "_on_hook_refused", None)
                if refused is not None:  # the wrapper's note of a refused pass, for its next exchange
                    refused(index)
                raise
            module._grad_ready[index] = True

        for index, param in enumerate(params):
            handle = param._register_post_accumulate_grad_hook(functools.partial(bucket_grad_hook, index=index))
            self._accum_grad_hooks.append(handle)
        return self._reducer

    @staticmethod
    def _prepare_bucket_backward(self, outputs):
        if hasattr(self, "_reducer"):
            self._reducer.prepare_for_backward([o.data for o in outputs])

    @staticmethod
    def _finalize_bucket_backward(self):
        if hasattr(self, "_reducer"):
            self._reducer.finalize_backward()

    @staticmethod
    def _register_post_accumulate_grad_hook(self, hook: Callable):
        from pytavlo.tensor.hooks import RemovableHandle

        if not self.requires_grad:
            raise RuntimeError("cannot register a hook on a tensor that doesn't require gradient")
        post_accumulate_grad_hooks = OrderedDict()
        handle = RemovableHandle(post_accumulate_grad_hooks)
        post_accumulate_grad_hooks[handle.id] = hook
        self.data.set_post_accumulate_grad_hooks(post_accumulate_grad_hooks)
        return handle
