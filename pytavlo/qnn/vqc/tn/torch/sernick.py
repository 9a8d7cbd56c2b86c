"""Bridge between JAX functions and torch autograd, and the torch/JAX value converters.

Tensors cross by DLPack (shared memory, same device) and fall back to a copy through host memory
when the exchange refuses them. `jax_circuit_torch_autograd` makes a JAX function one node of torch's
autograd graph whose gradients come from `jax.vjp`.

Loading this module applies the tensor-network package's x64 policy (JAX's 64-bit mode on, unless
JAX_ENABLE_X64 in the environment decides otherwise); where the mode is off, a double input is
refused instead of being narrowed to single precision. The tensors that the backward reads again are
saved with torch's version check, so an in-place write into one of them after the forward is refused.
"""
import logging
import warnings
from typing import Any, Callable, Optional, Tuple

import numpy as np

try:
    import torch
    import torch.utils.dlpack as torch_dlpack
except ImportError:
    torch = None
    torch_dlpack = None

try:
    import jax
    import jax.numpy as jnp
    import jax.dlpack as jax_dlpack
    from jax.tree_util import tree_map
except ImportError:
    from pytavlo.backends_mock import JaxMock

    jax = JaxMock()
    jnp = JaxMock()
    jax_dlpack = JaxMock()
    tree_map = JaxMock()

from pytavlo.qnn.vqc.tn.tn_core import jax_tn as _x64_policy  # noqa: E402  # JAX's 64-bit mode, its runtime's start
from pytavlo.torch.utils import first_derivative_only  # noqa: E402


def _double_name(a):
    return str(a.dtype) if isinstance(a, torch.Tensor) and a.dtype in (torch.float64, torch.complex128) else None


def _to_jax(x: Any) -> "jax.Array":
    """Convert torch.Tensor / ndarray / scalar to jax.Array.

    The result lies on the input tensor's device (DLPack, zero copy); for numerical consistency with
    pure JAX code, keep input torch tensors on the same device as the caller's JAX arrays.
    """
    if isinstance(x, jax.Array):
        return x
    if isinstance(x, np.ndarray):
        return jnp.array(x)
    if isinstance(x, (int, float)):
        return jnp.array(x)
    if torch is not None and isinstance(x, torch.Tensor):
        x = x.contiguous()
        try:
            return jax_dlpack.from_dlpack(x)
        except (TypeError, RuntimeError, BufferError):
            return jnp.array(x.detach().cpu().numpy())
    raise TypeError("Cannot convert " + str(type(x)) + " to jax.Array")


def _to_torch(x: Any) -> "torch.Tensor":
    """Convert jax.Array / ndarray / scalar to torch.Tensor."""
    if torch is not None and isinstance(x, torch.Tensor):
        return x
    if isinstance(x, np.ndarray):
        return torch.from_numpy(x)
    if isinstance(x, (int, float)):
        return torch.tensor(x)
    if isinstance(x, jax.Array):
        try:
            return torch_dlpack.from_dlpack(x)
        except TypeError:
            return torch.tensor(np.asarray(x))
        except RuntimeError:
            return torch.tensor(np.asarray(x))
    raise TypeError("Cannot convert " + str(type(x)) + " to torch.Tensor")


def _tree_to_jax(tree):
    """Convert torch.Tensor leaves in a pytree to jax.Array."""
    return tree_map(lambda leaf: _to_jax(leaf) if isinstance(leaf, torch.Tensor) else leaf, tree)


def _tree_to_torch(tree):
    """Convert jax.Array leaves in a pytree to torch.Tensor."""
    return tree_map(lambda leaf: _to_torch(leaf) if isinstance(leaf, jax.Array) else leaf, tree)


def _conj(x):
    return jnp.conj(x) if isinstance(x, jax.Array) and jnp.iscomplexobj(x) else x


def jax_circuit_torch_autograd(fun: "Callable[..., Any]", jit: bool = True, vmap: bool = True,
                               vmap_in_axes=None) -> "Callable[..., 'torch.Tensor']":
    """Wraps the JAX function `fun` as a torch autograd operation.

    With `vmap_in_axes` given the function is `jax.vmap(fun, in_axes=vmap_in_axes)`; otherwise `fun`
    handles its batch itself. With `jit` the function and its vector-Jacobian product are compiled.
    Real floating and complex tensors are differentiable (complex ones with torch's conjugate
    convention); every gradient comes back in its input's
    dtype, on its input's device where possible.
    """
    _DIFF_DTYPES = (torch.float32, torch.float64, torch.complex64, torch.complex128)
    torch.autograd.graph.set_warn_on_accumulate_grad_stream_mismatch(False)
    if vmap_in_axes is not None:
        _jax_vmap = jax.vmap(fun, in_axes=vmap_in_axes)
    elif vmap:
        _jax_vmap = fun
    else:
        raise ValueError("vmap=False is not supported; vmap must be True (the vmap=False is deprecated). "
                         "Pass vmap_in_axes to control batching.")
    _target = jax.jit(_jax_vmap) if jit else _jax_vmap

    def _vjp_fn(x, v):
        _, pullback = jax.vjp(_target, *x)
        return pullback(v)

    _jit_vjp = jax.jit(_vjp_fn) if jit else _vjp_fn

    class _TavloJaxFunction(torch.autograd.Function):
        @staticmethod
        def forward(ctx, *args):
            total_args = len(args)
            diff_tensor_indices, all_tensor_indices = [], []
            non_tensor_values, input_devices = {}, {}
            for i, a in enumerate(args):
                if isinstance(a, torch.Tensor):
                    all_tensor_indices.append(i)
                    input_devices[i] = a.device
                    if a.dtype in _DIFF_DTYPES:
                        diff_tensor_indices.append(i)
                else:
                    non_tensor_values[i] = a
            ctx.diff_tensor_indices = set(diff_tensor_indices)
            ctx.total_args = total_args
            ctx.non_tensor_values = non_tensor_values
            ctx.input_devices = input_devices
            ctx._input_dtypes = {i: args[i].dtype for i in diff_tensor_indices}
            _x64_policy.refuse_narrowing(args, "jax_circuit_torch_autograd", _double_name)
            _x64_policy.start_runtime("jax_circuit_torch_autograd")
            # the backward reads these tensors' memory again: torch checks their versions on access
            ctx.save_for_backward(*[args[i] for i in all_tensor_indices])
            jax_args = [_to_jax(a.detach()) if isinstance(a, torch.Tensor) else non_tensor_values[i]
                        for i, a in enumerate(args)]
            from pytavlo.qnn.vqc.tn.common.utils import cast_jax_args

            cast_jax_args(jax_args, total_args, diff_tensor_indices)
            _dev_counts = {}
            for a in jax_args:
                if isinstance(a, jax.Array):
                    _dev_counts[a.device] = _dev_counts.get(a.device, 0) + 1
            if len(_dev_counts) > 1:
                _majority_dev = max(_dev_counts, key=_dev_counts.get)
                warnings.warn("JAX arrays are on " + str(len(_dev_counts)) + " different devices ("
                              + str(_dev_counts) + "); normalising to " + str(_majority_dev)
                              + ".  Use torch tensors on a single device for best performance.", stacklevel=1)
                for i in range(total_args):
                    if isinstance(jax_args[i], jax.Array) and jax_args[i].device != _majority_dev:
                        jax_args[i] = jax.device_put(jax_args[i], _majority_dev)
            y_jax = _target(*jax_args)
            ctx.jax_args = jax_args
            ctx._output_is_pytree = isinstance(y_jax, (tuple, list))
            ctx._jax_out_dtype = (y_jax.dtype if isinstance(y_jax, jax.Array)
                                  and jnp.issubdtype(y_jax.dtype, jnp.floating) else None)
            ctx._ref_float_dtype = None
            for i in range(total_args):
                if i in ctx.diff_tensor_indices and args[i].dtype.is_floating_point:
                    ctx._ref_float_dtype = args[i].dtype
                    break
            result = _tree_to_torch(y_jax)
            if ctx._ref_float_dtype is not None and isinstance(result, torch.Tensor) and result.is_floating_point():
                result = result.to(ctx._ref_float_dtype)
            return result

        @staticmethod
        @first_derivative_only
        def backward(ctx, *grad_output) -> "Tuple[Optional['torch.Tensor'], ...]":
            diff, total_args, input_devices, jax_args = (ctx.diff_tensor_indices, ctx.total_args,
                                                         ctx.input_devices, ctx.jax_args)
            ctx.saved_tensors  # noqa: B018  # raises when an input was written in place since the forward
            if getattr(ctx, "_output_is_pytree", False):
                ct = _tree_to_jax(tuple(grad_output))
            elif len(grad_output) == 1 and isinstance(grad_output[0], torch.Tensor):
                ct = _to_jax(grad_output[0])
            else:
                ct = _tree_to_jax(grad_output)
            out_dtype = getattr(ctx, "_jax_out_dtype", None)
            if out_dtype is not None and isinstance(ct, jax.Array):
                ct = ct.astype(out_dtype)
            # torch's complex gradients are conjugate derivatives, JAX's cotangents are not
            all_grads = tree_map(_conj, _jit_vjp(jax_args, tree_map(_conj, ct)))
            if not isinstance(all_grads, tuple):
                all_grads = (all_grads,)
            input_dtypes = getattr(ctx, "_input_dtypes", {})
            full_grads = []
            for i in range(total_args):
                if i not in diff:
                    full_grads.append(None)
                    continue
                g = all_grads[i]
                if g is None or not hasattr(g, "shape"):
                    full_grads.append(None)
                    continue
                g = _to_torch(g)
                orig_device = input_devices[i]
                if g.device != orig_device:
                    try:
                        g = g.to(orig_device)
                    except RuntimeError as exc:
                        logging.getLogger("pytavlo.tn").warning("Gradient device transfer failed: %s", exc)
                if i in input_dtypes:
                    g = g.to(input_dtypes[i])
                full_grads.append(g)
            return tuple(full_grads)

    def wrapper(*args):
        return _TavloJaxFunction.apply(*args)

    return wrapper


torch_interface = jax_circuit_torch_autograd
