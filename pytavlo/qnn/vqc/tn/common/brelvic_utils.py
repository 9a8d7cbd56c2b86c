"""Gate dispatch onto a machine's tensor-network circuit, and the recording context.

A machine whose `_tn_cir` is set hands every gate to `quantum_gate_op_tn`. The circuit is either a
`JAXCircuit` (gates are applied at once) or a recording circuit (it has `_gates`; gates are noted
with integer tags in place of their parameters and compiled later with the real values), in circuit
mode, or a matrix-product-state circuit when the machine's `use_mps` is set.

JAX, the native core and the tensor-network utility modules are imported only by the functions that
need them.
"""
from contextvars import ContextVar
from typing import Dict, Optional

import numpy as np

from pytavlo.backends import global_backend
from pytavlo.tensor import QTensor
from pytavlo._extras import needs_extra

_current_ctx = ContextVar("recording_ctx", default=None)


class RecordingContext:
    """Context manager for JIT gate recording.

    The active context lives in a context variable, so tracking is thread-safe and nestable: each
    thread or task sees its own innermost context. During the recording pass `quantum_gate_op_tn`
    intercepts the gates and tags their differentiable parameters in this context's registry.
    """

    def __init__(self, module):
        self.module = module
        self.registry = _ParameterRegistry()
        self._token = None

    def __enter__(self):
        self._token = _current_ctx.set(self)
        return self

    def __exit__(self, *args):
        _current_ctx.reset(self._token)
        self._token = None
        return None

    @classmethod
    def current(cls) -> "Optional['RecordingContext']":
        return _current_ctx.get()


class _ParameterRegistry:
    """One negative tag per distinct parameter of a recording pass: -10000, -10001, ..."""

    def __init__(self):
        self._tag_to_param: Dict = {}
        self._tag_counter = -10000

    def assign_tag(self, params) -> int:
        key = _param_identity(params)
        if key not in self._tag_to_param:
            self._tag_to_param[key] = self._tag_counter
            self._tag_counter -= 1
        return int(self._tag_to_param[key])


def _param_identity(params):
    """(storage address, dtype, element count): values sharing all three are one parameter."""
    dtype = params.dtype if hasattr(params, "dtype") else None
    count = params.numel() if hasattr(params, "numel") else 1
    if hasattr(params, "data"):
        address = params.data.data_ptr()
    elif hasattr(params, "data_ptr"):
        address = params.data_ptr()
    else:
        address = id(params)
    return (address, dtype, count)


def _is_grad_param(params):
    if isinstance(params, QTensor):
        return params.requires_grad
    from pytavlo import _core

    if isinstance(params, _core.Tensor):
        return params.requires_grad
    if hasattr(params, "requires_grad"):
        return params.requires_grad
    return False


op_map = {"u1": "u", "cu1": "cu", "controlledphaseshift": "cphase"}


def _get_ts():
    import pytavlo.qnn.vqc.tn.tn_core as ts

    return ts


def forward_tn_wrapper(silbane, q_machine, unsqueeze_params):
    silbane._exec_op_decomposed(q_machine, unsqueeze_params)
    return None


_JAX_GATE_MAP = {
    "hadamard": "h", "paulix": "x", "pauliy": "y", "pauliz": "z", "cnot": "cnot", "cy": "cy", "cz": "cz",
    "swap": "swap", "toffoli": "toffoli", "cswap": "cswap", "rx": "rx", "ry": "ry", "rz": "rz", "crx": "crx",
    "cry": "cry", "crz": "crz", "s": "s", "t": "t", "i": "i", "u1": "u1", "u2": "u2", "u3": "u3", "tdg": "tdg",
    "sdg": "sdg", "phaseshift": "phase_shift", "controlledphaseshift": "controlled_phase_shift", "rxx": "rxx",
    "ryy": "ryy", "rzz": "rzz", "rzx": "rzx", "isingxx": "isingxx", "isingyy": "isingyy", "isingzz": "isingzz",
    "isingxy": "isingxy", "multirz": "multirz",
}


def _to_jax_param(p):
    return global_backend.convert_to_jax(p)


def _call_gate(silbane_func, wires, is_jax):
    if is_jax:
        silbane_func(wires)
    else:
        silbane_func(*wires)
    return None


def _normalize_jax_param(params, is_jax):
    with needs_extra:
        import jax.numpy as jnp

    if params is None:
        return None
    p = _to_jax_param(params.data if isinstance(params, QTensor) else params)
    p = jnp.asarray(p)
    if is_jax:
        p = jnp.squeeze(p)
    return p


def _in_machine_precision(p, complex_dtype):
    """Real angles `p` (a JAX array) widened to double precision in a complex128 circuit, as the
    state-vector machine takes them: a float32 angle (a Python int arrives as one) would give gates
    computed in single precision. Angles of a complex64 circuit, whose gates are narrowed anyway, and
    integer arrays (the recording's tags) pass unchanged, as does everything where JAX's 64-bit mode
    is off (no double there to widen to)."""
    with needs_extra:
        import jax
        import jax.numpy as jnp

    if (jnp.dtype(complex_dtype) != jnp.complex128 or not jnp.issubdtype(p.dtype, jnp.floating)
            or not jax.config.jax_enable_x64):
        return p
    return p if p.dtype == jnp.float64 else p.astype(jnp.float64)


def _bare_tag(q_machine, params):
    """The machine's tag for the `QTensor` `params`, made on its first use."""
    data = params.data if hasattr(params, "data") else params
    key = id(data)
    if key not in q_machine._bare_param_tags:
        tag = q_machine._next_tag
        q_machine._bare_param_tags[key] = tag
        q_machine._tag_to_param[tag] = params
        q_machine._next_tag = tag + 1
    return q_machine._bare_param_tags[key]


def quantum_gate_op_tn(q_machine, params, wires, name, use_dagger, mat=None):
    """Applies the gate `name` on `wires` (with `params`, its adjoint when `use_dagger`) to the
    machine's tensor-network circuit; returns None."""
    cir = getattr(q_machine, "_tn_cir", None)
    records = cir is not None and hasattr(cir, "_gates")
    use_mps = bool(getattr(q_machine, "use_mps", False))

    # a parameter that is to be recorded becomes a tag; a circuit that computes gets the values
    ctx = RecordingContext.current()
    bare_tag = None
    if ctx is not None:
        if _is_grad_param(params):
            params = ctx.registry.assign_tag(params)
    elif records and isinstance(params, QTensor):
        bare_tag = _bare_tag(q_machine, params)
        params = bare_tag

    cir = q_machine._tn_cir
    if use_mps:
        local = name if name in dir(cir) else op_map.get(name, name)
        method = getattr(cir, local)
    else:
        local = _JAX_GATE_MAP.get(name, name)
        method = getattr(cir, local, None)
    if isinstance(wires, int):
        wires = [wires]
    p = _normalize_jax_param(params, False)
    if p is not None:
        from pytavlo.qnn.vqc.tn.torch.utils import jnp_dtype

        p = _in_machine_precision(p, jnp_dtype(q_machine.dtype))
    if p is not None and not use_mps:
        _refuse_batch(p, name)
        p = _normalize_jax_param(p, True)

    if mat is not None and p is None and records:
        from pytavlo.qnn.vqc.tn.common.utils import _get_native_methods, gate_has_matrix_function

        mapped = _JAX_GATE_MAP.get(name, name)
        if mapped not in _get_native_methods() and not gate_has_matrix_function(mapped):
            m = global_backend.convert_to_jax(mat.data if hasattr(mat, "data") else mat)
            cir.apply_gate(m, wires, name=mapped, use_dagger=use_dagger, unitary=m)
            return None

    # the direct road carries no adjoint: every adjoint gate goes through its matrix
    if method is None or use_dagger:
        _matrix_road(q_machine, cir, p, wires, name, local, use_dagger, records, bare_tag)
        return None
    _direct_road(method, p, wires, name, use_mps, records)
    return None


def _refuse_batch(p, name):
    """ValueError for parameters of several rows (a batch) on a circuit, which holds one state: squeezed,
    their first row alone would be taken for some gates (u1) and the others' dropped silently."""
    if p.ndim >= 2 and p.shape[0] > 1:
        raise ValueError("%s: a tensor-network circuit holds one state, but the parameters hold %d rows (shape %s); "
                         "give one row, or map the circuit over the batch (jax.vmap)"
                         % (name, p.shape[0], list(p.shape)))


def _matrix_road(q_machine, cir, p, wires, name, local, use_dagger, records, bare_tag):
    with needs_extra:
        import jax.numpy as jnp

    from pytavlo.qnn.vqc.tn.torch.utils import _compute_gate_matrix, jnp_dtype

    mat_name = _JAX_GATE_MAP.get(name, local)
    dtype = jnp_dtype(q_machine.dtype)
    is_tag = p is not None and jnp.issubdtype(p.dtype, jnp.integer)
    if records and is_tag:
        matrix = jnp.eye(2 ** len(wires), dtype=dtype)
        p = None
    else:
        matrix = _compute_gate_matrix(mat_name, None if p is None else jnp.squeeze(p), dtype, len(wires))
    if records:
        const_vals = None if p is None or is_tag else [float(v) for v in np.asarray(jnp.atleast_1d(p)).reshape(-1)]
        cir.apply_gate(matrix, wires, name=mat_name, use_dagger=use_dagger, const_vals=const_vals,
                       param_tag=bare_tag)
    else:
        cir.apply_gate(matrix, wires, name=mat_name, use_dagger=use_dagger)


def _direct_road(method, p, wires, name, use_mps, records):
    if p is None:
        _call_gate(method, wires, not use_mps)
        return
    if records:
        method(wires, theta=p)
        return
    if not use_mps:
        if name in ("u3", "crot", "rot"):
            method(wires, theta=p[0], phi=p[1], lamda=p[2])
        elif name == "u2":
            method(wires, phi=p[0], lamda=p[1])
        elif name in ("u1", "cu1"):
            method(wires, lamda=p if p.ndim == 0 else p[0])
        else:
            method(wires, theta=p)
        return
    if name in ("u3", "crot", "rot"):
        method(*wires, theta=p[:, 0], phi=p[:, 1], lbd=p[:, 2])
    elif name == "u2":
        method(*wires, theta=np.pi / 2, phi=p[:, 0], lbd=p[:, 1])
    elif name in ("u1", "cu1"):
        method(*wires, phi=p[:, 0])
    else:
        with needs_extra:
            import jax.numpy as jnp

        method(*wires, theta=jnp.squeeze(p) if p.ndim > 1 else p)
