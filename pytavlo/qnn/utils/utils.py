"""Host conversions of the data of the SDK circuit layers: inputs, weights and incoming gradients.

Each takes a package tensor, a core tensor, an array, a list or a number and returns a new NumPy
array on the host; the caller may change it without touching its argument. Single and double
precision are kept; bfloat16 becomes float32 (NumPy has no such type). `core_product`, `core_eigh`,
`core_eigvalsh`, `core_solve`, `core_qr` and `core_svd` compute with the core's product and LAPACK on one thread.
"""
import numpy as np

from pytavlo import _core

CoreTensor = _core.Tensor


def _on_core(a, dtype=None):
    """A core tensor of the values of the host array `a` (in `dtype` when given), for the core's solvers."""
    return CoreTensor(np.ascontiguousarray(a, dtype=dtype), None, -1)


def core_product(a, b):
    """a @ b of two host arrays of one float or complex dtype, by the core's product, whose bits follow
    the shapes alone: NumPy's BLAS shares a product of few rows and columns over a long inner axis (a
    covariance or a reduced density matrix over 2^n amplitudes) among its threads, and gives other bits
    on one thread than on several."""
    return np.asarray(_core.tavlo.autograd.matmul(_on_core(a), _on_core(b)))


def host_matmul(a, b):
    """a @ b of two 2-D host arrays, of NumPy's dtype for the two: float and complex ones by the core's
    product (`core_product`), others (which NumPy multiplies in its own loops, not in its BLAS) by NumPy."""
    t = np.result_type(a, b)
    if t in (np.float32, np.float64, np.complex64, np.complex128):
        return core_product(np.asarray(a, dtype=t), np.asarray(b, dtype=t))
    return a @ b


def core_eigh(a):
    """(eigenvectors as columns, eigenvalues ascending) of a Hermitian host array by the core's solver,
    whose bits follow the shape alone."""
    u, d = _core.tavlo.autograd.eigh(_on_core(a))
    return np.asarray(u), np.asarray(d)


def core_eigvalsh(a):
    """The eigenvalues, ascending, of a Hermitian host array by the core's solver, whose bits follow the
    shape alone (NumPy's gives a matrix of some hundred rows other bits on one thread than on several)."""
    return np.asarray(_core.tavlo.autograd.eigvalsh(_on_core(a)))


def _lapack_dtypes(*arrays):
    """(the dtype a result of the arrays is computed in, the dtype it is returned in), as NumPy's linear
    algebra has them: float64 or complex128 computed, returned in single precision when every array is
    single precision (integers and booleans become float64)."""
    t = np.result_type(*arrays)
    if np.issubdtype(t, np.complexfloating):
        return np.dtype(np.complex128), np.dtype(np.complex64 if t == np.complex64 else np.complex128)
    return np.dtype(np.float64), np.dtype(np.float32 if t == np.float32 else np.float64)


def core_solve(a, b):
    """x with a @ x = b, as np.linalg.solve gives it for a square matrix and a vector or matrix of its
    rows (and of its dtype), by the core's LAPACK on one thread, whose bits follow the shapes alone
    (NumPy's and SciPy's give a matrix of a hundred rows other bits on one thread than on several). A
    singular matrix raises np.linalg.LinAlgError."""
    a, b = np.asarray(a), np.asarray(b)
    t, out = _lapack_dtypes(a, b)
    x = _core.tavlo.autograd.solve(_on_core(a, t),
                                   _on_core(b, t))
    if x is None:
        raise np.linalg.LinAlgError("Singular matrix")
    return np.asarray(x).astype(out, copy=False)


def core_qr(a):
    """The reduced factors (q, r) of a matrix, as np.linalg.qr gives them (and of its dtype), by the
    core's LAPACK on one thread, whose bits follow the shape alone."""
    a = np.asarray(a)
    t, out = _lapack_dtypes(a)
    q, r = _core.tavlo.autograd.qr(_on_core(a, t))
    return np.asarray(q).astype(out, copy=False), np.asarray(r).astype(out, copy=False)


def core_svd(a):
    """The reduced factors (u, s, vh) of a matrix, as np.linalg.svd(a, full_matrices=False) gives them (and
    of its dtypes), by the core's LAPACK on one thread, whose bits follow the shape alone."""
    a = np.asarray(a)
    t, out = _lapack_dtypes(a)
    u, s, vh = _core.tavlo.autograd.svd(_on_core(a, t))
    real = np.float32 if out in (np.float32, np.complex64) else np.float64
    return np.asarray(u).astype(out, copy=False), np.asarray(s).astype(real, copy=False), \
        np.asarray(vh).astype(out, copy=False)


def _to_numpy_maybe_b16(x):
    """The values of `x` as a new host array; bfloat16 tensors come back as float32."""
    from pytavlo.tensor.tensor import QTensor

    if isinstance(x, QTensor):
        x = x.data
    if isinstance(x, CoreTensor):
        if x.device != _core.tavlo.DEV_CPU:
            x = x.cpu_raii()
        if int(x.dtype) == 10:  # kbfloat16
            x = _core.tavlo.autograd.astype(x, 6)
        return np.array(x, copy=True)
    return np.array(x, copy=True)


def _validate_tavlo_input(x):
    """A layer input as a host array: one row of features (1-dimensional) for an input of one row,
    else the [batch, features] array."""
    a = _to_numpy_maybe_b16(x)
    if a.ndim == 2 and a.shape[0] == 1:
        a = a.reshape(a.shape[1])
    return a


def _validate_tavlo_weights(weights):
    """The weights as a new 1-dimensional host array."""
    return _to_numpy_maybe_b16(weights).reshape(-1)


def _validate_tavlo_grad(g):
    """The incoming gradient of a layer output as [batch, outputs]; a gradient of more than two
    dimensions is returned as it is, for the caller's shape check to refuse."""
    a = _to_numpy_maybe_b16(g)
    if a.ndim == 0:
        return a.reshape(1, 1)
    if a.ndim == 1:
        return a.reshape(1, -1)
    return a


_SINGLE_ROT_NAMES = ("rx", "ry", "rz")


def _check_single_rot_gate_list(single_rot_gate_list):
    """Refuses a rotation list of the hardware-efficient ansatz that is not a non-empty list/tuple of
    the names "rx", "ry", "rz" (any letter case)."""
    if not isinstance(single_rot_gate_list, (list, tuple)) or len(single_rot_gate_list) == 0:
        raise ValueError("single_rot_gate_list should be a non-empty list of 'rx', 'ry' or 'rz', but get "
                         + str(single_rot_gate_list))
    for name in single_rot_gate_list:
        if not isinstance(name, str) or name.lower() not in _SINGLE_ROT_NAMES:
            raise ValueError("single_rot_gate_list only supports 'rx', 'ry' and 'rz', but get " + str(name))


def _convert_maybe_b16_qtensor_to_np(x):
    """A package tensor (bfloat16 included) or core tensor as a host array; anything else as it is."""
    from pytavlo.tensor.tensor import QTensor

    if isinstance(x, (QTensor, CoreTensor)):
        return _to_numpy_maybe_b16(x)
    return x


def unique_wires(wires, all_wires):
    """The wires of `all_wires` that are not in `wires`, in the order of `all_wires`."""
    taken = {int(w) for w in np.asarray(wires).reshape(-1)}
    return [w for w in all_wires if w not in taken]
