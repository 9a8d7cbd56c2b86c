"""Bridge between JAX functions and the native autograd.

`jax_circuit_tavlo_autograd` turns a pure JAX function into an operation of the native autograd:
the forward runs the (batched, compiled) function on JAX arrays that share the core tensors'
memory, and the backward asks `jax.vjp` for the vector-Jacobian product.

Batching: by default the first argument (the data, when it is an array) is mapped over its leading
axis and every later argument (weights, settings) is shared by the batch; `vmap_in_axes` states the
axes explicitly instead.

Complex convention: the core's gradients are conjugate Wirtinger derivatives, JAX's cotangents are
not conjugated; a core gradient g becomes the cotangent conj(g), and the vjp result r comes back as
conj(r). For real functions both agree.

Precision: loading this module applies the tensor-network package's x64 policy (JAX's 64-bit mode on,
unless JAX_ENABLE_X64 in the environment decides otherwise). Where the mode is off, a double input
is refused instead of being narrowed to single precision.

The backward computes on the very memory of the inputs (JAX views of the core tensors): an in-place
write into an input between the forward and the backward is refused there, as the core's own
operations refuse it.
"""
import threading
from typing import Any, Callable, Optional, Tuple

import numpy as np

from pytavlo import device as _device
from pytavlo import dtype as _dtype
from pytavlo._core import Tensor as CoreTensor
from pytavlo._core import tavlo as _tavlo_core
from pytavlo._typecheck import _as_int
from pytavlo.native.autograd import Function
from pytavlo.qnn.vqc.tn.tn_core import jax_tn as _x64_policy  # JAX's 64-bit mode, its runtime's start
from pytavlo.utils.dlpack import from_dlpack
from pytavlo._extras import needs_extra

_tavlo_ad = _tavlo_core.autograd

try:
    import jax
    import jax.numpy as jnp
    import jax.dlpack as jax_dlpack
    from jax.tree_util import tree_map
except ImportError:
    from pytavlo.backends_mock import JaxMock

    jax = JaxMock()
    jax_dlpack = JaxMock()
    jnp = JaxMock()
    tree_map = JaxMock()

_DIFF_DTYPES = frozenset({_dtype.kfloat32, _dtype.kfloat64, _dtype.kcomplex64, _dtype.kcomplex128})
_DTYPE_NAMES = {_dtype.kfloat64: "kfloat64", _dtype.kcomplex128: "kcomplex128"}
# the container type (list or tuple) of the latest forward's result, per thread, for the wrapper
_RESULT_KIND = threading.local()


def _double_name(a):
    return _DTYPE_NAMES.get(a.dtype) if isinstance(a, CoreTensor) else None


def _check_versions(saved):
    """RuntimeError when an input kept for the backward was written in place after the forward."""
    for i, t, version in saved:
        now = t._version
        if now != version:
            raise RuntimeError(
                "one of the values needed for gradient computation has been modified by an in-place operation: "
                "argument " + str(i) + " (a tensor of shape " + str(list(t.shape)) + ") of a JAX function is at "
                "version " + str(now) + "; expected version " + str(version)
                + ". Write into a clone() instead, or make the write after the backward pass.")


def _has_dlpack(x):
    return hasattr(x, "__dlpack__")


def _to_jax_array(x: Any) -> "jax.Array":
    if isinstance(x, jax.Array):
        return x
    if isinstance(x, np.ndarray):
        return jnp.array(x)
    if isinstance(x, (int, float)):
        return jnp.array(x)
    if isinstance(x, CoreTensor):
        x = _tavlo_ad.contiguous(x)
    if _has_dlpack(x):
        return jax_dlpack.from_dlpack(x)
    raise TypeError("Cannot convert " + str(type(x)) + " to jax.Array")


def _imported(x):
    t = from_dlpack(x)
    return t if isinstance(t, CoreTensor) else t.data


def _to_core_tensor(x: Any) -> CoreTensor:
    if isinstance(x, CoreTensor):
        return x
    if isinstance(x, np.ndarray):
        return CoreTensor(x)
    if isinstance(x, (int, float)):
        return CoreTensor([x])
    if isinstance(x, jax.Array):
        return _imported(x)
    if _has_dlpack(x):
        return _imported(x)
    raise TypeError("Cannot convert " + str(type(x)) + " to CoreTensor")


def _tree_to_jax(tree):
    return tree_map(lambda leaf: _to_jax_array(leaf) if isinstance(leaf, CoreTensor) else leaf, tree)


def _tree_to_core(tree):
    return tree_map(lambda leaf: _to_core_tensor(leaf) if isinstance(leaf, jax.Array) else leaf, tree)


def _auto_axes(args):
    """Axis 0 for every array-like argument, None for the others."""
    return tuple(0 if isinstance(a, (jax.Array, np.ndarray, CoreTensor)) or _has_dlpack(a) else None
                 for a in args)


def _conj(x):
    return jnp.conj(x) if isinstance(x, jax.Array) and jnp.iscomplexobj(x) else x


def _align(r, ref):
    """`r` in the reference real dtype `ref` when it is a real floating core tensor of another."""
    if isinstance(r, CoreTensor) and r.dtype != ref and _is_floating(r.dtype):
        return _tavlo_ad.astype(r, ref)
    return r


def jax_circuit_tavlo_autograd(fun: "Callable[..., Any]", jit: "bool" = True, vmap: "bool" = True,
                               vmap_in_axes: "Any" = None) -> "Callable[..., CoreTensor]":
    """Wraps the JAX function `fun` as a differentiable operation on core tensors.

    With `vmap_in_axes` given, the function is `jax.vmap(fun, in_axes=vmap_in_axes)`; otherwise the
    first argument is mapped over its leading axis and the others are shared.
    With `jit` the batched function is compiled. The returned callable takes positional arguments
    (core tensors, package tensors, arrays, numbers) and returns core tensors, or package tensors
    when it was given package tensors.
    """
    _orig_fun = fun

    def _vmap_wrapper(*args):
        with needs_extra:
            from jax import vmap as _vmap

        # the data is the first argument; weights and settings after it are shared by the batch
        _axes = _auto_axes(args[:1]) + (None,) * (len(args) - 1)
        return _vmap(_orig_fun, in_axes=_axes)(*args)

    if vmap_in_axes is not None:
        _target = jax.vmap(fun, in_axes=vmap_in_axes)
    elif vmap:
        _target = _vmap_wrapper
    else:
        raise ValueError("vmap=False is not supported; vmap must be True (the vmap=False is deprecated). Use "
                         "vmap_in_axes to control batching, or rely on the default auto-vmap.")
    if jit:
        _target = jax.jit(_target)

    def _vjp_fn(x, v):
        _, pullback = jax.vjp(_target, *x)
        return pullback(v)

    class _TavloJaxFunction(Function):
        @staticmethod
        def forward(ctx, *args: "Any") -> "Any":
            total_args = len(args)
            diff_tensor_indices = []
            devices = set()
            for i, a in enumerate(args):
                if isinstance(a, CoreTensor):
                    devices.add(a.device)
                    if a.dtype in _DIFF_DTYPES and a.requires_grad:
                        diff_tensor_indices.append(i)
            ctx.diff_tensor_indices = set(diff_tensor_indices)
            ctx.total_args = total_args
            ctx._input_dtypes = {i: args[i].dtype for i in diff_tensor_indices}
            _x64_policy.refuse_narrowing(args, "jax_circuit_tavlo_autograd", _double_name)
            _x64_policy.start_runtime("jax_circuit_tavlo_autograd")
            # the backward reads the inputs' memory again: their write counters now
            ctx._saved_versions = [(i, a, a._version) for i, a in enumerate(args) if isinstance(a, CoreTensor)]
            jax_args = [_to_jax_array(a) if isinstance(a, CoreTensor) else a for a in args]
            from pytavlo.qnn.vqc.tn.common.utils import cast_jax_args

            cast_jax_args(jax_args, total_args, diff_tensor_indices)
            if len(devices) > 1:
                raise RuntimeError("All tensor inputs must be on the same device, got devices: "
                                   + str(set(int(d) for d in devices)))
            dev = devices.pop() if devices else _device.DEV_CPU
            if dev == _device.DEV_CPU:
                ctx._jax_dev = jax.devices("cpu")[0]
            else:
                ctx._jax_dev = jax.devices("cuda")[dev - _device.DEV_GPU_0]
            with jax.default_device(ctx._jax_dev):
                y_jax = _target(*jax_args)
            ctx.jax_args = jax_args
            ctx._output_is_pytree = isinstance(y_jax, (tuple, list))
            ctx._jax_out_dtype = (y_jax.dtype if isinstance(y_jax, jax.Array)
                                  and jnp.issubdtype(y_jax.dtype, jnp.floating) else None)
            # a structured result's cotangents take the dtypes of its leaves, as a single result's does
            ctx._out_leaf_dtypes = [getattr(leaf, "dtype", None) for leaf in jax.tree_util.tree_leaves(y_jax)]
            ctx._ref_float_dtype = None
            for i in range(total_args):
                if i in ctx.diff_tensor_indices and _is_floating(args[i].dtype):
                    ctx._ref_float_dtype = args[i].dtype
                    break
            result = _tree_to_core(y_jax)
            # JAX buffers are immutable: the results are the core's own copies
            result = tree_map(lambda r: _tavlo_ad.contiguous(r.toDtype(None)) if isinstance(r, CoreTensor) else r,
                              result)
            ref = ctx._ref_float_dtype
            if ref is not None:
                if isinstance(result, CoreTensor):
                    result = _align(result, ref)
                elif isinstance(result, (tuple, list)):
                    result = type(result)(_align(r, ref) for r in result)
            _RESULT_KIND.kind = type(result)
            return result

        @staticmethod
        def backward(ctx, *grad_outputs: "Any") -> "Tuple[Optional[CoreTensor], ...]":
            diff, total_args, jax_args = ctx.diff_tensor_indices, ctx.total_args, ctx.jax_args
            _check_versions(ctx._saved_versions)
            if not getattr(ctx, "_output_is_pytree", False) and len(grad_outputs) == 1 \
                    and isinstance(grad_outputs[0], CoreTensor):
                ct = _to_jax_array(grad_outputs[0])
            else:
                ct = _tree_to_jax(grad_outputs)
                if not getattr(ctx, "_output_is_pytree", False) and len(ct) == 1:
                    ct = ct[0]
            out_dtype = getattr(ctx, "_jax_out_dtype", None)
            if out_dtype is not None and isinstance(ct, jax.Array):
                ct = ct.astype(out_dtype)
            if getattr(ctx, "_output_is_pytree", False):
                ct = tuple(ct)
                leaves, tree = jax.tree_util.tree_flatten(ct)
                dtypes = getattr(ctx, "_out_leaf_dtypes", [])
                if len(dtypes) == len(leaves):
                    leaves = [leaf.astype(d) if isinstance(leaf, jax.Array) and d is not None else leaf
                              for leaf, d in zip(leaves, dtypes, strict=False)]
                    ct = jax.tree_util.tree_unflatten(tree, leaves)
            ct = tree_map(_conj, ct)
            dev = getattr(ctx, "_jax_dev", None)
            if dev is not None:
                with jax.default_device(dev):
                    all_grads = _vjp_fn(jax_args, ct)
            else:
                all_grads = _vjp_fn(jax_args, ct)
            if not isinstance(all_grads, tuple):
                all_grads = (all_grads,)
            full_grads = []
            for i in range(total_args):
                g = all_grads[i] if i in diff else None
                if g is None or not hasattr(g, "shape"):
                    full_grads.append(None)
                    continue
                g = _to_core_tensor(_conj(g))
                # the gradient has its input's dtype (the function may compute in another precision)
                if g.dtype != ctx._input_dtypes[i]:
                    g = _tavlo_ad.astype(g, ctx._input_dtypes[i])
                full_grads.append(g)
            return tuple(full_grads)

    def wrapper(*args):
        from pytavlo.tensor import QTensor, to_tensor

        packaged = any(isinstance(a, QTensor) for a in args)
        _RESULT_KIND.kind = None
        out = _TavloJaxFunction.apply(*Function.preprocess(*args))
        if _RESULT_KIND.kind is list and isinstance(out, tuple):
            out = list(out)  # the autograd hands several results back as a tuple
        if not packaged:
            return out
        return tree_map(lambda r: to_tensor(r) if isinstance(r, CoreTensor) else r, out)

    wrapper._TavloJaxFunction = _TavloJaxFunction
    return wrapper


tavlo_interface = jax_circuit_tavlo_autograd


def _is_floating(dtype: int) -> bool:
    if type(dtype) is not int:
        dtype = _as_int(dtype, "dtype")
    return dtype == _dtype.kfloat32 or dtype == _dtype.kfloat64
