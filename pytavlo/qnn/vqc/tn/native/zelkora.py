"""Bridge between JAX functions and the native autograd.

`jax_circuit_tavlo_autograd` turns a pure JAX function into an operation of the native autograd:
the forward runs the (batched, compiled) function on JAX arrays that share the core tensors'
memory, and the backward asks `jax.vjp` for the vector-Jacobian product.

Complex convention: the core's gradients are conjugate Wirtinger derivatives, JAX's cotangents are
not conjugated; a core gradient g becomes the cotangent conj(g), and the vjp result r comes back as
conj(r). For real functions both agree.
"""
import numpy as np

from pytavlo import _core

CoreTensor = _core.Tensor
_tavlo_ad = _core.tavlo.autograd


def _to_core_tensor(x):
    """A core tensor for `x`: a core tensor itself, a numpy array (copied), a number, or a DLPack array (shared)."""
    if isinstance(x, CoreTensor):
        return x
    if isinstance(x, np.ndarray):
        return CoreTensor(x, _core.tavlo.DEV_CPU, -1)
    if isinstance(x, (int, float)):
        return CoreTensor([x], _core.tavlo.DEV_CPU, -1)
    from pytavlo.utils.dlpack import from_dlpack

    try:
        import jax

        if isinstance(x, jax.Array):
            return from_dlpack(x)
    except ImportError:
        pass
    if hasattr(x, "__dlpack__"):
        return from_dlpack(x)
    raise TypeError("Cannot convert " + str(type(x)) + " to CoreTensor")


def _is_differentiable(core):
    from pytavlo.dtype import tavlo_complex_dtypes, tavlo_float_dtypes

    return core.dtype in tavlo_float_dtypes or core.dtype in tavlo_complex_dtypes


def _first_argument_axes(args):
    """The automatic batching: axis 0 of the first argument is the batch, the others are shared."""
    return (0,) + (None,) * (len(args) - 1)


def jax_circuit_tavlo_autograd(fun, jit=True, vmap=True, vmap_in_axes=None):
    """Wraps the JAX function `fun` as a differentiable operation on the package's tensors.

    Batching: with `vmap_in_axes` given, `jax.vmap(fun, in_axes=vmap_in_axes)`; otherwise the
    automatic batching maps axis 0 of the first argument and shares the other arguments. With `jit`
    the batched function is compiled with `jax.jit`. The returned callable takes tensors (user or
    core) and plain values and returns a tensor, or a tuple of tensors for a tuple of outputs.
    """
    jit = bool(jit)
    vmap = bool(vmap)
    if vmap_in_axes is None and not vmap:
        raise ValueError(
            "vmap=False is not supported; vmap must be True (the vmap=False is deprecated). Use vmap_in_axes to "
            "control batching, or rely on the default auto-vmap.")
    import jax
    import jax.numpy as jnp

    compiled = {}

    def batched(n_args):
        if n_args not in compiled:
            axes = vmap_in_axes
            if axes is None:
                axes = _first_argument_axes(range(n_args))
            f = jax.vmap(fun, in_axes=axes)
            compiled[n_args] = jax.jit(f) if jit else f
        return compiled[n_args]

    def call(*args):
        from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as backend
        from pytavlo.tensor import QTensor, to_tensor

        cores = [a.data if isinstance(a, QTensor) else a for a in args]
        devices = []
        for c in cores:
            if isinstance(c, CoreTensor) and c.device not in devices:
                devices.append(c.device)
        if len(devices) > 1:
            raise RuntimeError("All tensor inputs must be on the same device, got devices: " + str(devices))
        jax_args = [backend.convert_to_jax(c) for c in cores]
        diff = [i for i, c in enumerate(cores) if isinstance(c, CoreTensor) and _is_differentiable(c)]
        f = batched(len(jax_args))
        if not diff or not _core.tavlo.is_grad_enabled() or not any(cores[i].requires_grad for i in diff):
            # nothing to differentiate: a plain call
            out = f(*jax_args)
            if isinstance(out, (tuple, list)):
                return tuple(to_tensor(_to_core_tensor(o).toDtype(None)) for o in out)
            return to_tensor(_to_core_tensor(out).toDtype(None))

        def on_diff(*xs):
            full = list(jax_args)
            for i, x in zip(diff, xs):
                full[i] = x
            return f(*full)

        out, vjp_fn = jax.vjp(on_diff, *[jax_args[i] for i in diff])
        single = not isinstance(out, (tuple, list))
        outs = [out] if single else list(out)
        # the outputs are the core's own copies: JAX buffers stay immutable
        out_cores = [_to_core_tensor(o).toDtype(None) for o in outs]

        def backward(grads):
            cts = []
            for g, o in zip(grads, outs):
                ct = backend.convert_to_jax(g).astype(o.dtype)
                cts.append(jnp.conj(ct) if jnp.iscomplexobj(ct) else ct)
            res = vjp_fn(cts[0] if single else type(out)(cts))
            result = []
            for i, r in zip(diff, res):
                r = jnp.conj(r) if jnp.iscomplexobj(r) else r
                result.append(_to_core_tensor(jnp.asarray(r)))
            return result

        recorded = _tavlo_ad.record_function(backward, [cores[i] for i in diff], out_cores, "JaxFunctionBackward")
        wrapped = tuple(to_tensor(c) for c in recorded)
        return wrapped[0] if single else wrapped

    return call
