"""The torch backend: the class `Felgrim`, a namespace of static operations over torch tensors.

`set_backend("torch")` installs the class object itself as `global_backend`. The operations are
generated from one table, `_OPERATIONS` below: one row per operation with its parameters, their
defaults and declared types, its target and how the result is handed back. A generated operation
converts its declared `int`, `float`, `bool`, `str` parameters (and the few exact-type ones), looks
its target up in this module's namespace at every call, passes the arguments positionally in its own
order and returns the target's result unchanged. The quantum hooks, the graph utilities and the JAX
interchange are the module functions named as targets in the table.

Loading this module imports no GPU operator package, no gate library and not `pytavlo.backends`;
those are imported by the operations that need them, when they run.
"""
check_any = any  # bound before every import, so that no star import can replace it

from typing import List, Optional, Union  # noqa: E402,F401  (names of declared types)
from functools import lru_cache  # noqa: E402

from pytavlo.device import DEV_CPU, DEV_GPU_0  # noqa: E402
from pytavlo.types import _axis_type, _scalar_type, _shape_type, _size_type  # noqa: E402,F401
from pytavlo.torch._distributed import (  # noqa: E402
    all_gather_to_tensor, all_reduce, barrier, check_comm, distributed_broadcast, get_device_num,
    get_local_rank, get_rank, get_size, init_groups, init_process_group, is_available, is_initialized, recv,
    reduce, send, send_recv,
)
from pytavlo.torch._tensor import *  # noqa: E402,F401,F403
from pytavlo.torch._tensor import abs as _abs  # noqa: E402
from pytavlo.torch._tensor import dropout as _tensor_dropout  # noqa: E402
from pytavlo.torch._tensor import all as _all  # noqa: E402
from pytavlo.torch._tensor import any as _any  # noqa: E402
from pytavlo.torch._tensor import max as _max  # noqa: E402
from pytavlo.torch._tensor import min as _min  # noqa: E402
from pytavlo.torch._tensor import pow as _pow  # noqa: E402
from pytavlo.torch._tensor import round as _round  # noqa: E402
from pytavlo.torch.initializer import he_normal_, he_uniform_, xavier_normal_, xavier_uniform_  # noqa: E402
from pytavlo.torch._quantum_hooks import *  # noqa: E402,F401,F403
from pytavlo.torch._layers import *  # noqa: E402,F401,F403
from pytavlo.torch import _quantum_hooks as _hooks  # noqa: E402
from pytavlo.torch._native_answers import CAUGHT as _CAUGHT, answer as _answer  # noqa: E402

TRITON_AVAILABLE = _hooks.TRITON_AVAILABLE

try:
    import torch
    _torch_complex64 = torch.complex64
except ImportError:
    torch = None
    from pytavlo.backends_mock import TorchMock

    _torch_complex64 = TorchMock()


# ---- fast-path predicates of the fused GPU gate kernels (memoised for the process) ------------------
def _make_single_param_predicate(func_name, gate):
    @lru_cache(maxsize=128)
    def answer(name, dtype, device_is_gpu, param_shape, use_dagger, param_is_gpu, kittering, has_params):
        if name != gate or use_dagger or kittering == "adjoint" or not has_params:
            return False
        if not TRITON_AVAILABLE or not device_is_gpu or not dtype == _torch_complex64:
            return False
        if _product(param_shape) != 1:
            return False
        return bool(param_is_gpu)

    def predicate(name: str, dtype, device_is_gpu: bool, param_shape: tuple, use_dagger: bool,
                  param_is_gpu: bool, kittering: str, has_params: bool):
        # exact types are checked before the memo, which would take a torch shape for an equal tuple
        if name.__class__ is not str:
            _require(name, "name", str)
        if param_shape.__class__ is not tuple:
            _require(param_shape, "param_shape", tuple)
        if kittering.__class__ is not str:
            _require(kittering, "kittering", str)
        return answer(name, dtype, device_is_gpu, param_shape, use_dagger, param_is_gpu, kittering, has_params)

    predicate.__name__ = predicate.__qualname__ = func_name
    predicate.cache_info, predicate.cache_clear = answer.cache_info, answer.cache_clear
    return predicate


def _require(value, name, kind):
    if type(value) is not kind:
        from pytavlo._typecheck import require_exact

        require_exact(value, name, kind)


def _count(value, name):
    if type(value) is int:
        return value
    from pytavlo._typecheck import _as_int

    return _as_int(value, name)


@lru_cache(maxsize=128)
def _torch_can_use_cnot_impl(dtype, device_is_gpu: bool):
    return bool(TRITON_AVAILABLE and device_is_gpu and dtype == _torch_complex64)


@lru_cache(maxsize=128)
def _torch_can_use_bs1p_fused_crz_impl(dtype, device_is_gpu: bool, param_count: int, wire_count: int):
    param_count, wire_count = _count(param_count, "param_count"), _count(wire_count, "wire_count")
    if not TRITON_AVAILABLE or not device_is_gpu or not dtype == _torch_complex64:
        return False
    return param_count == wire_count and wire_count <= 64


def _product(t):
    result = 1
    for item in t:
        result = result * item
    return result


_torch_can_use_bs1p_ry_impl = _make_single_param_predicate("_torch_can_use_bs1p_ry_impl", "ry")
_torch_can_use_bs1p_rx_impl = _make_single_param_predicate("_torch_can_use_bs1p_rx_impl", "rx")
_torch_can_use_bs1p_rz_impl = _make_single_param_predicate("_torch_can_use_bs1p_rz_impl", "rz")
_torch_can_use_bs1p_crx_impl = _make_single_param_predicate("_torch_can_use_bs1p_crx_impl", "crx")
_torch_can_use_bs1p_cry_impl = _make_single_param_predicate("_torch_can_use_bs1p_cry_impl", "cry")
_torch_can_use_bs1p_crz_impl = _make_single_param_predicate("_torch_can_use_bs1p_crz_impl", "crz")

# the PyTorch version the GPU operator libraries were built against
_TORCH_BUILD_VERSION = "2.11.0+cu126"


@lru_cache(maxsize=128)
def _torch_extension_available():
    """True only with CUDA and the exact PyTorch version the operator libraries were built for;
    a mismatch warns once per process (the answer is memoised)."""
    import warnings

    import torch as _torch

    if not _torch.cuda.is_available():
        return False
    version = _torch.__version__
    if version != _TORCH_BUILD_VERSION:
        warnings.warn(
            "High-performance torch CUDA extensions (ostrakin, bellamond) were compiled against PyTorch "
            + _TORCH_BUILD_VERSION + ", but the current runtime is " + version
            + ". Falling back to native torch implementation. Rebuild with matching torch version to restore "
            "CUDA acceleration.", RuntimeWarning, stacklevel=2)
        return False
    return True


from pytavlo.torch.utils import (  # noqa: E402
    _binary_operators_preprocess, _multi_operators_preprocess, _qtensor_class, _unary_operators_preprocess,
    device_map_torch, dtype_map_torch, get_grad_enabled, get_random_seed, get_tavlo_device, get_tavlo_dtype,
    requires_grad_getter, requires_grad_setter, set_grad_enabled, set_random_seed,
)

unary_operators_preprocess = _unary_operators_preprocess


# ---- operations computed here --------------------------------------------------------------------------
def _tile(data, reps):
    return torch.tile(_unary_operators_preprocess(data), reps)


def _zeros(shape, device, dtype):
    if dtype is None:
        from pytavlo.dtype import get_default_dtype

        dtype = get_default_dtype()
    return torch.zeros(shape, device=device_map_torch(device), dtype=dtype_map_torch(dtype))


def _is_leaf(t):
    return _unary_operators_preprocess(t).is_leaf


def _check_same_device(t1, t2):
    return _unary_operators_preprocess(t1).device == _unary_operators_preprocess(t2).device


def _check_same_dtype(t1, t2):
    return _unary_operators_preprocess(t1).dtype == _unary_operators_preprocess(t2).dtype


def _select(t, index):
    raise NotImplementedError


def _dropout(self, p, training):
    # a package tensor comes back as one, a torch tensor as a torch tensor
    return _tensor_dropout(self, p, training)


# The in-place fills below write into parameters too, so they run without recording: a leaf that
# requires gradients may only be written that way. A torch tensor names the zero fill `zero_`. Any
# other object is asked for its own method of the fill's name, so a list or an array raises the
# AttributeError of the missing method instead of a new tensor being filled and dropped.
def _fill_target(w):
    """The torch tensor that an in-place fill writes (`w` itself, or a package tensor's data), or
    None when `w` is neither."""
    if isinstance(w, (torch.Tensor, _qtensor_class())):
        return _unary_operators_preprocess(w)  # a tensor of the native backend is refused
    return None


def _zeros_method(w):
    t = _fill_target(w)
    if t is None:
        return w.zeros_()
    with torch.no_grad():
        t.zero_()


def _ones_method(w):
    t = _fill_target(w)
    if t is None:
        return w.ones_()
    with torch.no_grad():
        t.fill_(1)


def _normal_method(w, m, s):
    t = _fill_target(w)
    if t is None:
        return w.normal_(m, s)
    with torch.no_grad():
        t.normal_(m, s)


# ---- the operation table ----------------------------------------------------------------------------------
# One row per operation: "name(parameters) -> target", "!" at the end when the result is dropped.
# A parameter is "name", "name=default" or "name:type=default"; the declared types enforced are int,
# float, bool, str, list, tuple, oint (an int or None) and obool (a bool or None). A row without a
# target forwards to the module-level function of its own name. "alias = name" repeats an operation.
# Operations carry no docstring, except those of _DOCUMENTED, which carry their target's.
_OPERATIONS = """
# functions of one tensor
floor(t)
ceil(t)
sign(t)
neg(t)
reciprocal(t)
square(t)
sqrt(t)
exp(t)
log(t)
sin(t)
cos(t)
tan(t)
sinh(t)
cosh(t)
tanh(t)
acos(t)
asin(t)
atan(t)
real(t)
imag(t)
conj(t)
adjoint(t)
resolve_conj(t)
view_as_real(t)
view_as_complex(t)
eigh(t)
eigvalsh(t)
logical_not(t)
nonzero(t)
is_nonzero(t)
isfinite(t)
isinf(t)
isnan(t)
isneginf(t)
isposinf(t)
clone(t)
detach(t)
contiguous(t)
grad(t)
zero_grad(t)
inplace_requires_grad(t)
CPU(t)
abs(t) -> _abs
round(t) -> _round
any(t) -> _any
all(t) -> _all
relu(x)
as_qtensor(x)
csr_to_dense(x)
dense_to_csr(x)
sigmoid(input)
silu(input)
item(self_tensor)
size(data)
stride(data)
csr_members(data)
is_csr(self)
is_not_dense(self)
toCPU(self)
FLOAT_2_COMPLEX(param)
# functions of two tensors
add(t1, t2)
sub(t1, t2)
mul(t1, t2)
divide(t1, t2)
rdivide(t1, t2)
maximum(t1, t2)
minimum(t1, t2)
matmul(t1, t2)
bmm(t1, t2)
mv(t1, t2)
outer(t1, t2)
kron(t1, t2)
broadcast(t1, t2)
equal(t1, t2)
not_equal(t1, t2)
greater(t1, t2)
greater_equal(t1, t2)
less(t1, t2)
less_equal(t1, t2)
logical_and(t1, t2)
logical_or(t1, t2)
logical_xor(t1, t2)
bitwise_and(t1, t2)
pow(t1, t2) -> _pow
default_matmul2d(t1, t2) -> matmul
# other arithmetic
atan2(y, x)
swiglu(gate, up)
add_scalar(t1, val)
mul_scalar(data1, data2)
rsub_scalar(t, scalar)
pow_scalar(t1, scalar_exp)
rpow_scalar(t1, base)
where(condition, t1, t2)
tensordot(x, y, dim1, dim2)
binomial(total_counts, probs)
functional_linear(x, weight, bias)
# in place
add_(self_t, t)
sub_(self_t, t)
mul_(self_t, t)
div_(self_t, t)
fill_(t, v)
clamp_(self, min, max)
masked_fill_(t, mask, value)
copy_data_from(dst, src)
copy_ = copy_data_from
grad_setter(t, new_value)
# reductions, sorting, normalised exponentials
median(t, dim, keepdim)
cumsum(t, dim:int=-1)
topk(t, k:int, dim:int=-1, if_descent:bool=True)
argtopk(t, k:int, dim:int=-1, if_descent:bool=True)
sort(t, dim:int, descending:bool=False, stable:bool=True)
argsort(t, dim:int, descending:bool=False, stable=True)
softmax(t, dim)
log_softmax(t, dim)
scaled_softmax(input, scale:float)
scaled_masked_softmax(input, mask, scale:float)
scaled_upper_triang_masked_softmax(input, scale:float)
trace(t, k:int=0)
diag(t, k:int=0)
diagonal(t, offset:int=0, dim1:int=0, dim2:int=1)
triu(t, diagonal)
tril(t, diagonal)
argmax(self_tensor, dim=None, keepdim:bool=False)
argmin(self_tensor, dim=None, keepdim:bool=False)
max(self_tensor, dim=None, keepdim:obool=None) -> _max
min(self_tensor, dim=None, keepdim:obool=None) -> _min
mean(t, dim=None, keepdim:bool=False)
sums(t, dim=None, keepdim:bool=False)
var(t, dim=None, keepdim:bool=False, unbiased=True)
std(t, dim=None, keepdim:bool=False, unbiased=True)
frobenius_norm(t, dim:oint=None, keepdim:obool=False)
gather(t, dim:int, index)
index_select(t, dim:int, indice)
scatter(t, dim:int, index, src)
select(t, index:list) -> _select
# losses
mse_loss(output, target)
softmax_cross_entropy(output, target)
binary_cross_entropy(output, target)
nll_loss(output, target)
cross_entropy(output, target)
# shape and indexing
reshape(t, shape)
view(self_tensor, shape)
flatten(t, start:int=0, end:int=-1)
squeeze(t, dim)
unsqueeze(t, dim:int)
transpose(t, dim) -> permute
permute = transpose
swapaxis(data, ax1, ax2)
moveaxis(data, src, dst)
flip(t, flip_dims)
roll(t, shifts, dims)
broadcast_to(t, ref)
cat(tensors, dim)
stack(tensors, dim:int=0)
narrow(input, dim, start, length)
unbind(t, dim=0)
select_1dim(t, dim, index)
getitem(data, key)
setitem(self_tensor, key, value)
masked_fill(t, mask, value)
pad(t, pad_list, value=0)
tile(data, reps) -> _tile
# creation and conversion
zeros(shape, device, dtype) -> _zeros
linspace(start, end, nums:int, device=DEV_CPU, dtype=None, requires_grad:bool=False)
logspace(start, end, nums:int, base, device=0, dtype=None, requires_grad:bool=False)
eye(size:int, offset:int=0, device=0, dtype=None, requires_grad:bool=False)
create_tensor(data, device, dtype)
create_new_qtensor(cls, t) -> {t}
init_from_other_tensor(self_tensor, other_tensor)
astype(self_tensor, dtype)
to_numpy(t, copy=True)
convert_to_device_dtype(t, device, dtype)
full(shape, value, device=DEV_CPU, dtype=None)
empty(shape, device=0, dtype=None)
ones(shape, device=None, dtype=None)
full_like(data, value, device=None, dtype=None)
zeros_like(t, device=None, dtype=None)
empty_like(t, device=None, dtype=None)
arange(start, end, step=1, device=DEV_CPU, dtype=None, requires_grad:bool=False)
randn(shape, m=0.0, s=1.0, device=0, dtype=None, requires_grad:bool=False)
randu(shape, min, max, device=DEV_CPU, dtype=None, requires_grad=False)
multinomial(t, num_samples:int)
clip(t, min_val=None, max_val=None)
# random fills and initializers
fill_rand_uniform_(self, v=1)
fill_rand_signed_uniform_(self, v=1)
fill_rand_binary_(self, v=0.5)
fill_rand_normal_(self, m=0, s=1, fast_math:bool=True)
zeros_(w) -> _zeros_method !
ones_(w) -> _ones_method !
normal_(w, m=0, s=1) -> _normal_method !
uniform_(w, a=0, b=1)
xavier_uniform_(w, gain=1)
xavier_normal_(w, gain=1)
he_normal_(w, a, mode, nonlinearity)
he_uniform_(w, a=2.23606797749979, mode='fan_in', nonlinearity='leaky_relu') !
initializer_empty(shape, dtype)
initializer_he_normal(shape, dtype, a, mode, nonlinearity)
initializer_he_uniform(shape, dtype, a, mode, nonlinearity)
initializer_xavier_uniform(shape, tavlo_dtype, gain=1)
initializer_xavier_normal(shape, dtype=None, gain=1)
initializer_normal(shape, dtype=None, m=0, s=1)
initializer_uniform(shape, tavlo_dtype, a=0, b=1)
initializer_ones(shape, tavlo_dtype)
initializer_zeros(shape, tavlo_dtype)
# gradient switch, random seed, data types and devices
requires_grad_getter(t)
requires_grad_setter(self, new_value)
set_grad_enabled(flag) -> {set_grad_enabled(flag=flag)}
get_grad_enabled()
set_random_seed(seed)
get_random_seed()
get_tavlo_dtype(dtype)
get_tavlo_device(device)
unary_operators_preprocess(t)
is_leaf(t) -> _is_leaf
check_same_device(t1, t2) -> _check_same_device
check_same_dtype(t1, t2) -> _check_same_dtype
# devices
toGPU(self, device=DEV_GPU_0)
GPU(self, device=DEV_GPU_0)
move_to_device(self, device)
copy_to_device(self, device)
# autograd
backward(self_tensor, grad=None, retain_graph:bool=False) !
# distributed helpers
init_process_group(backend, rank, world_size)
get_local_rank()
get_rank(group=None)
get_size(group=None)
get_world_size = get_size
all_reduce(t, c_op, group=None)
reduce(t, dst, c_op, group=None) !
send(t, dst, group=None)
recv(t, src, group=None)
send_recv(send, dst, recv, src, group=None) !
distributed_broadcast(t, dst, group=None)
all_gather_to_tensor(t, group=None)
check_comm(comm)
barrier(group=None)
init_groups(rank_lists)
get_device_num()
is_initialized()
is_available()
# optimizer steps
sgd(params, grads, ms, lr, momentum, nesterov)
sgd_init_params(self, group, params_with_grad, grads, ms, state_steps)
rmsprop(params, grads, E, state_steps, lr, beta, epsilon)
rmsprop_init_params(self, group, params_with_grad, grads, E, state_steps)
adagrad(params, grads, G, state_steps, lr, epsilon)
adagrad_init_params(self, group, params_with_grad, grads, G, state_steps)
adadelta(params, grads, E, A, state_steps, lr, beta, epsilon)
adadelta_init_params(self, group, params_with_grad, grads, E, A, state_steps)
adam(params, grads, ms, vs, max_vcaps, state_steps, weight_decay, lr, beta1, beta2, epsilon, amsgrad)
adam_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)
adamax(params, grads, ms, vs, state_steps, lr, beta1, beta2, epsilon)
adamax_init_params(self, group, params_with_grad, grads, ms, vs, state_steps)
adamw(params, grads, ms, vs, max_vcaps, state_steps, lr, beta1, beta2, epsilon, weight_decay, amsgrad)
adamw_init_params(self, group, params_with_grad, grads, ms, vs, max_vcaps, state_steps)
# network and sequence operations
functional_conv2d(x, weight, bias, stride, padding, dilation, groups)
conv1d_forward(self, x)
conv2d_forward(self, x)
convt2d_forward(self, x)
mp1d_forward(self, x)
mp2d_forward(self, x)
ap1d_forward(self, x)
ap2d_forward(self, x)
bn_forward(self, x, momentum=None)
ln1d_forward(self, x)
ln2d_forward(self, x)
lnnd_forward(self, x)
gn_forward(self, x)
embedding(self, x)
rms_norm_forward(self, x)
brackwell(self, x)
pixel_unshuffle(self, x)
adaptive_avg_pool2d(t, size)
dropout(self, p:float=0.5, training:bool=True) -> _dropout
pack_padded_sequence(input, lengths:list, batch_first:bool=False, enforce_sorted:bool=True)
pad_packed_sequence(data, batch_sizes, sort_indice, unsorted_indices, batch_first, padding_value, total_length)
pad_sequence(qtensor_list, batch_first:bool=False, padding_value=0)
einsum(equation:str, operands)
# gate application, fused kernels and the single-qubit path
_apply_operation(name, mat, q_machine, wires, params, use_dagger, state)
_init_zero_state(state)
_apply_unitary_bmm(mat, state, permute_to, permute_back, original_shape, name)
bs_1p_ry_forward(t, theta, obj_qubit, ctrls)
bs_1p_rx_forward(t, theta, obj_qubit, ctrls)
bs_1p_rz_forward(t, theta, obj_qubit, ctrls)
bs_1p_crz_forward(t, theta, obj_qubit, ctrls)
bs_1p_crx_forward(t, theta, obj_qubit, ctrls)
bs_1p_cry_forward(t, theta, obj_qubit, ctrls)
bs_1p_fused_linear_crz_forward(t, thetas, obj_qubits, ctrls)
bs_1p_fused_crx_forward(t, thetas, obj_qubits, ctrls)
bs_1p_fused_cry_forward(t, thetas, obj_qubits, ctrls)
cnot_forward(t, obj_qubit, ctrls)
bs_fused_cnot_forward(t, obj_qubits, ctrls)
apply_1q_gate_forward(t, gate, obj_qubit, ctrls)
_apply_1q_gate(state, mat, qubit)
# measurements and matrix builders
probs(q_state, num_wires, wires)
marginal_prob(prob, num_wires, wires)
expval_pauli(measurements, q_machine, obs)
exp_pauli(reshape_qstates, obs, q_machine=None, measurements=None)
ry_matrix(params)
crz_matrix(params)
# op history and machine hooks
get_corvane()
qadjoint_forward(self, common_func, x, *args, **kwargs)
_save_op_history_params(params)
_execute_ops_from_history(op_history, module_list, q_machine, obs=None)
# autograd graph and JAX interchange
_state_dict_copy_helper(param, input_param)
find_nodes_without_post(node)
zero_graph_grad(node)
convert_to_jax(tensor)
jax_circuit_autograd(fun, jit=True, vmap=True, vmap_in_axes=None)
from_jax(x)
# operations the earlier layers call that the list above lacks
sub_scalar(t1, val)
div_scalar(t1, val)
linear_forward(self, x)
nll_loss_forward(self, target, output)
sce_forward(self, target, output, smoothing=0.0)
cce_forward(self, target, output)
mse_forward(self, target, output)
bce_forward(self, target, output)
concatenate(operands, dim:int=0)
act_relu(t, self)
gelu(x, self)
hard_sigmoid(t, self)
softsign(t, self)
softplus(t, self)
leakyrelu(t, self)
elu(t, self)
getdata(self_tensor)
rsqrt(t)
"""

_DOCUMENTED = ("convert_to_jax", "jax_circuit_autograd", "from_jax")

# The sections of the table whose operations answer a mistake as the native backend does: when torch
# fails, the same operation runs on the native backend over copies of the arguments, and its refusal
# is raised instead (`_native_answers`). The other sections (gradients, devices, random fills,
# distributed helpers, optimizer steps, gates and measurements) keep their own errors.
_ANSWERED = frozenset((
    "functions of one tensor", "functions of two tensors", "other arithmetic", "in place",
    "reductions, sorting, normalised exponentials", "losses", "shape and indexing", "creation and conversion",
    "network and sequence operations", "operations the earlier layers call that the list above lacks",
))

_CONVERT = {
    "int": "    if {p}.__class__ is not int: {p} = _to_int({p}, {q})\n",
    "oint": "    if {p} is not None and {p}.__class__ is not int: {p} = _to_int({p}, {q})\n",
    "float": "    if {p}.__class__ is not float: {p} = _to_float({p}, {q})\n",
    "bool": "    {p} = True if {p} else False\n",
    "obool": "    if {p} is not None and {p}.__class__ is not bool: raise _incorrect({q}, 'bool', {p})\n",
    "str": "    if {p}.__class__ is not str: _require({p}, {q}, str)\n",
    "list": "    if {p}.__class__ is not list: _require({p}, {q}, list)\n",
    "tuple": "    if {p}.__class__ is not tuple: _require({p}, {q}, tuple)\n",
}


def _to_int(value, name):
    from pytavlo._typecheck import _as_int

    return _as_int(value, name)


def _to_float(value, name):
    from pytavlo._typecheck import _as_float

    return _as_float(value, name)


def _incorrect(name, kind, value):
    from pytavlo._typecheck import _incorrect as make

    return make(name, kind, value)


def _parse_row(row):
    """(name, [(parameter, declared type or None, default text or None)], target, drop result)."""
    drop = row.endswith("!")
    row = row.rstrip("!").strip()
    head, _, target = row.partition("->")
    name, _, rest = head.strip().partition("(")
    params = []
    for part in rest.rstrip().rstrip(")").split(","):
        part = part.strip()
        if not part:
            continue
        decl, _, default = part.partition("=")
        pname, _, kind = decl.partition(":")
        params.append((pname.strip(), kind.strip() or None, default.strip() or None))
    return name.strip(), params, target.strip() or name.strip(), drop


def _operation_source(name, params, target, drop, answered):
    sig, call, body = [], [], ""
    for pname, kind, default in params:
        sig.append(pname if default is None else f"{pname}={default}")
        call.append(pname)
        if kind is not None:
            body += _CONVERT[kind].format(p=pname, q=repr(pname))
    if target.startswith("{"):
        expr = target[1:-1]
    else:
        expr = f"{target}({', '.join(call)})"
    run = f"{expr}\n{{i}}return None\n" if drop else f"return {expr}\n"
    if answered:
        # a failed call is asked of the native backend, whose refusal is raised instead (costs nothing
        # while the call succeeds)
        args = "".join(p + ", " for p in call)
        body += (f"    try:\n        {run.format(i='        ')}    except _CAUGHT as e:\n"
                 f"        _answer(e, {name!r}, ({args}))\n        raise\n")
    else:
        body += "    " + run.format(i="    ")
    return f"def {name}({', '.join(sig)}):\n{body}"


def _build_operations(table, namespace):
    """The operations of `table` as functions whose globals are this module's namespace, in order."""
    import linecache

    ops = {}
    section, seen = None, set()
    for line in table.splitlines():
        line = line.strip()
        if not line:
            continue
        if line.startswith("#"):
            section = line.lstrip("# ")
            seen.add(section)
            continue
        if "=" in line and "(" not in line:
            alias, _, original = line.partition("=")
            ops[alias.strip()] = ops[original.strip()]
            continue
        name, params, target, drop = _parse_row(line)
        source = _operation_source(name, params, target, drop, section in _ANSWERED)
        filename = f"<torch backend operation {name}>"
        linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
        local = {}
        exec(compile(source, filename, "exec"), namespace, local)
        fn = local[name]
        fn.__qualname__ = "Felgrim." + name
        fn.__module__ = __name__
        if name in _DOCUMENTED:
            fn.__doc__ = namespace[target].__doc__
        ops[name] = fn
    missing = set(_ANSWERED) - seen
    if missing:
        raise AssertionError("sections missing from the operation table: " + ", ".join(sorted(missing)))
    return ops


def _op_class_dict(cls):
    """The table from gate names to the gate classes of the torch gate package, built once."""
    if cls._op_class_dict is None:
        cls._op_class_dict = _hooks._build_op_class_dict()
    return cls._op_class_dict


def _make_class():
    ns = {"__module__": __name__, "__qualname__": "Felgrim"}
    if torch is not None:
        ns.update(tc64=torch.complex64, tc128=torch.complex128, tf32=torch.float32, tf64=torch.float64)
    else:
        from pytavlo.backends_mock import TorchMock as _Mock

        ns["TorchMock"] = _Mock
        ns.update(tc64=_Mock(), tc128=_Mock(), tf32=_Mock(), tf64=_Mock())
    ns["tavlo_complex_dtypes"] = {ns["tc64"]: ns["tc64"], ns["tc128"]: ns["tc128"]}
    ns["tavlo_float_dtypes"] = {ns["tc64"]: ns["tf32"], ns["tc128"]: ns["tf64"]}
    ns["_op_class_dict"] = None
    for op_name, fn in _build_operations(_OPERATIONS, globals()).items():
        ns[op_name] = staticmethod(fn)
    ns["op_class_dict"] = classmethod(_op_class_dict)
    for alias, fn in (
        ("_can_use_cnot", _torch_can_use_cnot_impl),
        ("_can_use_bs1p_fused_crz", _torch_can_use_bs1p_fused_crz_impl),
        ("_can_use_bs1p_ry", _torch_can_use_bs1p_ry_impl),
        ("_can_use_bs1p_rx", _torch_can_use_bs1p_rx_impl),
        ("_can_use_bs1p_rz", _torch_can_use_bs1p_rz_impl),
        ("_can_use_bs1p_crx", _torch_can_use_bs1p_crx_impl),
        ("_can_use_bs1p_cry", _torch_can_use_bs1p_cry_impl),
        ("_can_use_bs1p_crz", _torch_can_use_bs1p_crz_impl),
        ("_can_use_torch_extension", _torch_extension_available),
    ):
        ns[alias] = staticmethod(fn)
    return type("Felgrim", (), ns)


Felgrim = _make_class()


def find_leaf_tensors(tensor, only_leaf=True):
    return _hooks._find_leaf_tensors(tensor, only_leaf)
