"""Exact tensor-network simulation on JAX: the gate matrices (`wendral`) and `JAXCircuit` (`circuit`).

Double precision. JAX computes in single precision unless its x64 mode is on; a circuit of
complex128, a float64 angle or a float64 tensor handed over from the native core would then be
narrowed to 32 bits (with a warning) instead of computed as asked. Loading this package therefore
turns the x64 mode on, for the whole process, once and here only. Nothing else changes with it: every
array this package makes names its own dtype (complex64 unless a caller asks otherwise), so
single-precision circuits stay single precision. A user who set JAX_ENABLE_X64 in the environment
keeps that choice.

Under an address-space limit (`ulimit -v`) loading it also caps the allocator's arenas, before JAX's
runtime starts its threads, and the simulator and the bridges start that runtime through
`start_runtime`, which refuses with a MemoryError naming the limit when its threads would not fit
(`_address_space`).
"""
import os
from pytavlo._extras import needs_extra
from pytavlo.qnn.vqc.tn.tn_core.jax_tn import _address_space
from pytavlo.qnn.vqc.tn.tn_core.jax_tn._address_space import start_runtime  # noqa: F401

if _address_space.limit() is not None:  # before JAX's runtime starts its threads
    _address_space.cap_arenas(_address_space.limit())


def _use_double_precision():
    """Turns JAX's x64 mode on unless the environment already decides it; returns the mode in force."""
    try:
        import jax
    except ImportError:
        return False
    if "JAX_ENABLE_X64" not in os.environ:
        jax.config.update("jax_enable_x64", True)
    return bool(jax.config.jax_enable_x64)


X64_ENABLED = _use_double_precision()


def refuse_narrowing(args, what, double_name):
    """TypeError for the first of `args` that `double_name` names (it returns the name of a
    double-precision tensor, None for anything else) when JAX's 64-bit mode is off, where JAX would
    compute it in single precision; `what` names the caller."""
    with needs_extra:
        import jax

    if bool(jax.config.jax_enable_x64):
        return
    for i, a in enumerate(args):
        name = double_name(a)
        if name is not None:
            raise TypeError(what + ": argument " + str(i) + " is " + name + " but JAX's 64-bit mode is off "
                            "(JAX_ENABLE_X64 in the environment), so JAX would compute it in single precision; "
                            "leave JAX_ENABLE_X64 unset or true for double precision, or pass single-precision "
                            "tensors")
