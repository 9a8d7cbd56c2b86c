"""The one place where the simulator changes a quantum state.

Every state update of both SDK packages goes through :func:`apply` and :func:`apply_diag`,
which call the core's in-place gate kernel (``pytavlo._core.tavlo.qapply_`` /
``qapply_diag_``).

State layout (the kernel's): a complex128 core Tensor of shape ``[B] + [2] * n``; axis 1 is
kernel wire 0, the most significant bit of the flat index. The engine maps its little-endian
qubit ``q`` to kernel wire ``n - 1 - q``, so the flat index of a row is the little-endian basis
index. Matrix index bit order: ``wires[0]`` is the most significant bit.

Sums over a state's amplitudes (:func:`ordered_dot`, :func:`ordered_vdot`) are NumPy's pairwise
reductions of the elementwise products, never ``np.dot``/``np.vdot``: those go to NumPy's own BLAS,
whose threads split a long vector and add the parts in an order that follows their count, so an
expectation would change its last bits with ``OMP_NUM_THREADS`` or the machine's cores.
"""
import numpy as np

from pytavlo import _core

Tensor = _core.Tensor
_tv = _core.tavlo

_last_view = (None, None)   # (state, its view), replaced as one tuple so threads never mix them


def view(state):
    """A NumPy view (no copy) of a state tensor's memory, shape [B] + [2]*n."""
    global _last_view
    last = _last_view
    if last[0] is state:
        return last[1]
    v = np.asarray(state)
    _last_view = (state, v)
    return v


def zero_state(n, batch=1):
    """|0...0> in every one of `batch` rows."""
    a = np.zeros((batch,) + (2,) * n, dtype=np.complex128)
    a.reshape(batch, -1)[:, 0] = 1.0
    return Tensor(a)


def from_array(a):
    """A state tensor holding a copy of `a` (complex128, shape [B] + [2]*n)."""
    return Tensor(np.ascontiguousarray(a, dtype=np.complex128))


def copy(state):
    return Tensor(np.array(view(state), dtype=np.complex128))


_qapply_ = _tv.qapply_
_qapply_diag_ = _tv.qapply_diag_
_mat_cache = {}


def _as_tensor(m):
    key = id(m)
    hit = _mat_cache.get(key)
    if hit is not None and hit[0] is m:
        return hit[1]
    return Tensor(np.ascontiguousarray(m, dtype=np.complex128))


def constant(m):
    """Marks a matrix that lives for the whole process, so its tensor is made once."""
    _mat_cache[id(m)] = (m, Tensor(np.ascontiguousarray(m, dtype=np.complex128)))
    return m


def apply(state, matrix, wires, controls=(), dagger=False):
    _qapply_(state, _as_tensor(matrix), list(wires), list(controls), bool(dagger))
    return state


def apply_diag(state, diag, wires, controls=(), dagger=False):
    _qapply_diag_(state, _as_tensor(diag), list(wires), list(controls), bool(dagger))
    return state


def ordered_dot(a, b):
    """sum_i a[i] b[i] of two flat real vectors, in an order fixed by their length alone."""
    return np.add.reduce(np.multiply(a, b))


def ordered_vdot(a, b):
    """sum_i conj(a[i]) b[i] of two flat complex vectors, in an order fixed by their length alone."""
    return complex(np.add.reduce(np.multiply(np.conj(a), b)))
