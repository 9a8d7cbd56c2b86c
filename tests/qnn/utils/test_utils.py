"""Host conversions of the SDK circuit layers' data."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kbfloat16
from pytavlo.qnn.utils.utils import _to_numpy_maybe_b16, _validate_tavlo_grad, _validate_tavlo_input, \
    _validate_tavlo_weights
from pytavlo.tensor import QTensor

CoreTensor = _core.Tensor


@pytest.mark.parametrize("make", [lambda a: a, lambda a: CoreTensor(a), lambda a: QTensor(a), lambda a: a.tolist()])
def test_conversions_copy_and_shape(make):
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    x = make(a)
    w = _validate_tavlo_weights(x)
    w[0] = 99.0
    assert w.shape == (4,) and float(np.asarray(_to_numpy_maybe_b16(x)).reshape(-1)[0]) == 1.0
    assert _validate_tavlo_input(x).shape == (2, 2)
    assert _validate_tavlo_grad(x).shape == (2, 2)


def test_one_row_and_low_dimensional_gradients():
    assert _validate_tavlo_input(np.array([[1.0, 2.0, 3.0]])).shape == (3,)
    assert _validate_tavlo_grad(np.array(2.0)).shape == (1, 1)
    assert _validate_tavlo_grad(np.array([1.0, 2.0])).shape == (1, 2)
    assert _validate_tavlo_grad(np.zeros((2, 3, 1))).shape == (2, 3, 1)  # left for the shape check to refuse


def test_bfloat16_becomes_float32():
    t = QTensor(np.array([1.5, -2.0], dtype=np.float32), dtype=kbfloat16)
    a = _validate_tavlo_weights(t)
    assert a.dtype == np.float32 and a.tolist() == [1.5, -2.0]


_SHAPES_AND_DTYPES = [((5, 5), np.float64), ((7, 3), np.float32), ((3, 7), np.complex128), ((200, 200), np.complex64),
                      ((160, 160), np.float64)]


def _random(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(shape)
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 1j * rng.standard_normal(shape)
    return a.astype(dtype)


@pytest.mark.parametrize("shape, dtype", _SHAPES_AND_DTYPES, ids=[f"{s[0]}x{s[1]}-{np.dtype(d).name}"
                                                                   for s, d in _SHAPES_AND_DTYPES])
def test_core_solve_qr_and_svd_give_numpys_bits_on_one_blas_thread(shape, dtype):
    # the same LAPACK routines on one thread: NumPy's results bit for bit, in NumPy's dtypes (single
    # precision computed in double, as NumPy does)
    from threadpoolctl import threadpool_limits

    from pytavlo.qnn.utils.utils import core_qr, core_solve, core_svd

    a = _random(shape, dtype, 1)
    with threadpool_limits(1):
        pairs = list(zip(core_qr(a), np.linalg.qr(a), strict=True))
        pairs += list(zip(core_svd(a), np.linalg.svd(a, full_matrices=False), strict=True))
        for got, want in pairs:
            assert got.dtype == want.dtype and got.shape == want.shape
            np.testing.assert_array_equal(got, want)
        if shape[0] == shape[1]:
            for b in (_random(shape[0], dtype, 2), _random((shape[0], 3), dtype, 3)):
                got, want = core_solve(a, b), np.linalg.solve(a, b)
                assert got.dtype == want.dtype and got.shape == want.shape
                np.testing.assert_array_equal(got, want)


def test_core_solve_refuses_a_singular_matrix_and_takes_integers_as_float64():
    from pytavlo.qnn.utils.utils import core_solve

    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        core_solve(np.ones((3, 3)), np.ones(3))
    x = core_solve(np.diag([2, 4, 8]), np.array([1, 1, 1]))
    assert x.dtype == np.float64
    np.testing.assert_array_equal(x, [0.5, 0.25, 0.125])
    with pytest.raises(ValueError, match="does not fit"):
        core_solve(np.eye(3), np.ones(4))


def test_the_cores_linear_algebra_keeps_its_bits_when_the_process_raises_the_blas_threads():
    # a thread-pool limit over every BLAS of the process (as scikit-learn's estimators set one) reaches
    # the core's OpenBLAS too; its products and solvers must still run on one thread
    from threadpoolctl import threadpool_limits

    from pytavlo.qnn.utils.utils import core_eigh, core_eigvalsh, core_product, core_qr, core_solve, core_svd

    a, h = _random((300, 300), np.float64, 4), _random((300, 300), np.complex128, 5)
    h = h + h.conj().T
    rows = _random((64, 1 << 14), np.complex128, 6)
    roads = [lambda: core_product(rows, rows.conj().T), lambda: core_eigh(h), lambda: core_eigvalsh(h),
             lambda: core_solve(a, a[:, 0]), lambda: core_qr(h), lambda: core_svd(h)]

    def bits():
        out = [road() for road in roads]
        return [np.ascontiguousarray(x).tobytes() for r in out for x in (r if isinstance(r, tuple) else (r,))]

    with threadpool_limits(1):
        one = bits()
    with threadpool_limits(8):
        eight = bits()
    assert [x == y for x, y in zip(one, eight, strict=True)] == [True] * len(one)
