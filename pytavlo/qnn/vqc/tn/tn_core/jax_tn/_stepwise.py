"""The array functions of jax.numpy that opt_einsum calls, each returning only once its result is
computed: the backend of a large contraction run one step at a time.

JAX computes asynchronously, so a contraction whose steps are only dispatched may run independent
steps at once and frees an operand only some time after the step that read it; the address space
such a contraction holds is then more than its steps need one after the other, which is what the
memory check counts. Waiting for each result keeps the steps in order, and the operands that
opt_einsum drops after a step are freed at once. Under jax.vmap and eager differentiation a result
is a tracer, and the wait is for the array it carries."""
from pytavlo._extras import needs_extra
from pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit import _array_of

with needs_extra:
    import jax
    import jax.numpy as jnp


def _done(x):
    jax.block_until_ready(_array_of(x))
    return x


def tensordot(a, b, axes):
    return _done(jnp.tensordot(a, b, axes=axes))


def transpose(a, axes):
    return _done(jnp.transpose(a, axes))


def einsum(*operands, **kwargs):
    return _done(jnp.einsum(*operands, **kwargs))
