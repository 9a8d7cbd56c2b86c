"""Gate matrices by gate name, for the matrix road of the tensor-network dispatch."""
from pytavlo._extras import needs_extra


def jnp_dtype(dtype):
    """The JAX complex dtype of a machine dtype (a package dtype, a torch dtype or a JAX/NumPy dtype)."""
    with needs_extra:
        import jax.numpy as jnp

    from pytavlo.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64

    if dtype in (kcomplex128, kfloat64):
        return jnp.complex128
    if dtype in (kcomplex64, kfloat32):
        return jnp.complex64
    text = str(dtype).replace("torch.", "")
    if text in ("complex128", "float64"):
        return jnp.complex128
    if text in ("complex64", "float32"):
        return jnp.complex64
    raise ValueError("no tensor-network data type for " + str(dtype))


def _controlled_phase_shift(phi, dtype):
    with needs_extra:
        import jax.numpy as jnp

    phase = jnp.exp(1j * jnp.asarray(phi))
    one = jnp.ones_like(phase)
    zero = jnp.zeros_like(phase)
    return jnp.stack([one, zero, zero, zero, zero, one, zero, zero, zero, zero, one, zero,
                      zero, zero, zero, phase]).reshape(4, 4).astype(dtype)


_FLAT = {"u2": "u2_matrix_from_flat", "u3": "u3_matrix_from_flat", "rot": "tavlo_rot_matrix_from_flat",
         "crot": "tavlo_crot_matrix_from_flat"}
_ALIASES = {"phase_shift": "u1", "p": "u1"}


def _builder(name):
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn import wendral

    if name == "i":
        return lambda dtype: __import__("jax.numpy", fromlist=["eye"]).eye(2, dtype=dtype)
    if name in ("controlled_phase_shift", "cu1"):
        return _controlled_phase_shift
    name = _ALIASES.get(name, name)
    return getattr(wendral, _FLAT.get(name, name + "_matrix"), None)


def gate_matrix_known(name):
    return _builder(name) is not None


def _compute_gate_matrix(name, param, dtype, nwires=None):
    """The matrix of gate `name` (with the angle(s) `param`, or None) as a JAX array of `dtype`;
    `nwires` sizes the gates of any wire count (MultiRZ)."""
    build = _builder(name)
    if build is None:
        raise ValueError("no gate matrix for gate " + repr(name))
    if name == "multirz" and nwires is not None:
        return build(param, dtype, nwires)
    if param is None:
        return build(dtype)
    return build(param, dtype)
