"""The one place where the simulator changes a quantum state.

Every state update of both SDK packages goes through :func:`apply` and :func:`apply_diag`,
which call the core's in-place gate kernel (``pytavlo._core.tavlo.qapply_`` /
``qapply_diag_``).

State layout (the kernel's): a complex128 core Tensor of shape ``[B] + [2] * n``; axis 1 is
kernel wire 0, the most significant bit of the flat index. The engine maps its little-endian
qubit ``q`` to kernel wire ``n - 1 - q``, so the flat index of a row is the little-endian basis
index. Matrix index bit order: ``wires[0]`` is the most significant bit.

While the core kernel is not built, a NumPy stand-in of the same interface, at the end of this
module, does the work (``HAVE_CORE_KERNEL`` tells which one runs).
"""
import numpy as np

from pytavlo import _core

Tensor = _core.Tensor
_tv = _core.tavlo

HAVE_CORE_KERNEL = hasattr(_tv, "qapply_") and hasattr(_tv, "qapply_diag_")

_last_view = [None, None]


def view(state):
    """A NumPy view (no copy) of a state tensor's memory, shape [B] + [2]*n."""
    if _last_view[0] is state:
        return _last_view[1]
    v = np.asarray(state)
    _last_view[0] = state
    _last_view[1] = v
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


if HAVE_CORE_KERNEL:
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

else:
    # ---- NumPy stand-in of the core kernel: to be removed once qapply_/qapply_diag_ exist ----

    def constant(m):
        return m

    def _check(n, wires, controls, size, k):
        if not wires:
            raise ValueError("qapply: at least one wire is needed")
        for w in wires:
            if not 0 <= w < n:
                raise ValueError(f"qapply: wire {w} out of range for {n} wires")
        for w in controls:
            if not 0 <= w < n:
                raise ValueError(f"qapply: wire {w} out of range for {n} wires")
        if len(wires) + len(controls) > 1 and len(set(wires) | set(controls)) != len(wires) + len(controls):
            raise ValueError("qapply: repeated or overlapping wires")
        if size != k:
            raise ValueError("qapply: matrix of the wrong size")

    def _sub(v, n, wires, controls):
        """The view of the rows where every control is 1, and the axes of `wires` in it."""
        if not controls:
            return v, [1 + w for w in wires]
        idx = [slice(None)] * (n + 1)
        for c in controls:
            idx[1 + c] = 1
        axes = [1 + w - sum(1 for c in controls if c < w) for w in wires]
        return v[tuple(idx)], axes

    def _prep(state, data, wires, controls, dagger, diag):
        """(view, wire count, gate data with dagger applied), after the interface's checks."""
        v = view(state)
        d = np.asarray(data)
        _check(v.ndim - 1, wires, controls, d.shape[-1], 1 << len(wires))
        if dagger:
            d = d.conj() if diag else d.conj().T
        return v, v.ndim - 1, d

    def apply(state, matrix, wires, controls=(), dagger=False):
        v, n, m = _prep(state, matrix, wires, controls, dagger, False)
        k = len(wires)
        if k == 1:
            if not controls:
                x = v.reshape(v.shape[0] << wires[0], 2, -1)
                x[...] = np.matmul(m, x)
                return state
            sub, axes = _sub(v, n, wires, controls)
            x = np.moveaxis(sub, axes[0], -2)
            x[...] = np.matmul(m, x)
            return state
        sub, axes = _sub(v, n, wires, controls)
        t = m.reshape((2,) * (2 * k))
        out = np.tensordot(t, sub, axes=(list(range(k, 2 * k)), axes))
        sub[...] = np.moveaxis(out, list(range(k)), axes)
        return state

    def apply_diag(state, diag, wires, controls=(), dagger=False):
        v, n, d = _prep(state, diag, wires, controls, dagger, True)
        k = len(wires)
        if k == 1 and not controls:
            x = v.reshape(v.shape[0] << wires[0], 2, -1)
            x *= d[:, None]
            return state
        sub, axes = _sub(v, n, wires, controls)
        order = np.argsort(axes)
        d = np.transpose(d.reshape((2,) * k), order)
        shape = [1] * sub.ndim
        for a in axes:
            shape[a] = 2
        sub *= d.reshape(shape)
        return state
