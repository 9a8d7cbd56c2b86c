"""Reduction kernels: float32 sums as accurate as float64 ones, every axis layout, NaN in max/min."""
import numpy as np
import pytest

from pytavlo import _core

ad = _core.tavlo.autograd
ISAS = [isa for isa in ("avx512", "avx2", "sse2", "scalar") if _core.tavlo._set_simd_isa(isa)]
_core.tavlo._set_simd_isa(ISAS[0])


@pytest.fixture(params=ISAS)
def isa(request):
    assert _core.tavlo._set_simd_isa(request.param)
    yield request.param
    _core.tavlo._set_simd_isa(ISAS[0])


def ct(a):
    return _core.Tensor(np.ascontiguousarray(a), None, -1)


@pytest.mark.parametrize("offset", [0.0, 100.0])
def test_float32_sum_of_ten_million_matches_float64(isa, offset):
    x = (np.random.default_rng(0).standard_normal(10**7) + offset).astype(np.float32)
    exact = x.astype(np.float64).sum()
    got = float(np.array(ad.sum(ct(x))))
    # float32 has a relative precision of 6e-8: the sum must be that good, not drift with n
    assert abs(got - exact) <= 1e-6 * np.abs(x.astype(np.float64)).sum() / np.sqrt(x.size) + 1e-7 * abs(exact)
    rows = x.reshape(1000, 10**4)
    for axis in (0, 1):
        want = rows.astype(np.float64).sum(axis=axis)
        got = np.array(ad.sum(ct(rows), [axis], False))
        np.testing.assert_allclose(got, want, rtol=2e-6, atol=2e-6 * np.abs(rows).max() * np.sqrt(rows.shape[axis]))


SHAPES = [((1024, 1024), (0,)), ((1024, 1024), (1,)), ((3, 5, 7), (0, 1)), ((3, 5, 7), (1,)), ((3, 5, 7), (0, 2)),
          ((100, 3), (0,)), ((2, 1, 6), (0,)), ((1, 9), (0,)), ((17,), (0,))]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape,dims", SHAPES)
def test_reductions_over_any_axes(isa, shape, dims, dtype):
    x = np.random.default_rng(1).standard_normal(shape).astype(dtype)
    t = ct(x)
    x64 = x.astype(np.float64)
    n = np.prod([shape[d] for d in dims])
    tol = (1e-6 if dtype == np.float32 else 1e-14) * np.sqrt(n)  # relative to the sum of magnitudes
    scale = np.abs(x64).sum(axis=dims)
    np.testing.assert_array_less(np.abs(np.array(ad.sum(t, list(dims), False)) - x64.sum(axis=dims)),
                                 tol * scale + 1e-30)
    np.testing.assert_array_less(np.abs(np.array(ad.mean(t, list(dims), False)) - x64.mean(axis=dims)),
                                 tol * scale / n + 1e-30)
    rtol = 1e-6 if dtype == np.float32 else 1e-14
    np.testing.assert_array_equal(np.array(ad.max(t, list(dims), False)), x.max(axis=dims))
    np.testing.assert_array_equal(np.array(ad.min(t, list(dims), False)), x.min(axis=dims))
    if len(dims) == 1:
        np.testing.assert_allclose(np.array(ad.l2_norm(t, dims[0], False)), np.sqrt((x64**2).sum(axis=dims)),
                                   rtol=rtol * np.sqrt(n))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_a_sum_over_rows_adds_them_in_order(isa, dtype):
    # up to 32 rows are one piece: each column adds its rows one after the other, as NumPy's sum over
    # the leading axis does, whatever the kernel holds in registers (few columns, many, vector tails,
    # row counts off the kernel's groups)
    rng = np.random.default_rng(3)
    for rows, cols in [(2, 3), (13, 8), (9, 16), (29, 17), (8, 40), (31, 300), (32, 1037)]:
        x = (rng.standard_normal((rows, cols)) * 10.0 ** rng.integers(-8, 8, (rows, cols))).astype(dtype)
        want = x[0].copy()
        for r in range(1, rows):
            want += x[r]
        np.testing.assert_array_equal(np.array(ad.sum(ct(x), [0], False)), want, err_msg=f"{rows}x{cols}")


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("where", [0, 5, 63, 64, 700, 1023])
def test_max_min_propagate_nan_from_any_position(isa, dtype, where):
    x = np.random.default_rng(2).standard_normal((1024, 3)).astype(dtype)
    x[where, 1] = np.nan
    x[where, 2] = np.inf
    for dims, view in (([0], x), ([1], np.ascontiguousarray(x.T))):
        t = ct(view)
        np.testing.assert_array_equal(np.array(ad.max(t, dims, False)), view.max(axis=dims[0]))
        np.testing.assert_array_equal(np.array(ad.min(t, dims, False)), view.min(axis=dims[0]))
