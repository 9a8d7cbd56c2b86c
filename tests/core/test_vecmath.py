"""Vector math kernels: accuracy in ulps on dense sweeps, special values, every instruction set."""

import mpmath
import numpy as np
import pytest
import scipy.special

from pytavlo import _core

tv = _core.tavlo
ad = tv.autograd
ISAS = [isa for isa in ("avx512", "avx2", "sse2", "scalar") if tv._set_simd_isa(isa)]
tv._set_simd_isa(ISAS[0])  # the widest, as at load


@pytest.fixture(params=ISAS)
def isa(request):
    assert tv._set_simd_isa(request.param)
    yield request.param
    tv._set_simd_isa(ISAS[0])


def run(name, x):
    return np.array(getattr(ad, name)(_core.Tensor(np.ascontiguousarray(x), None, -1)))


def _mp(fn, x):
    """fn on 40 digits, as long doubles (through text: a float() would round to float64)."""
    with mpmath.workdps(40):
        return np.array([np.longdouble(mpmath.nstr(fn(mpmath.mpf(float(v))), 30)) for v in x])


def _erf(x):
    return _mp(mpmath.erf, x)


def _gelu(x):
    return _mp(lambda v: v * mpmath.ncdf(v), x)


LD = np.longdouble  # x86 extended precision: a reference with 11 more bits than float64
# name -> (reference on long double or float64 arrays, float32 domain, float64 domain, log-spaced)
REF = {
    "exp": (np.exp, (-103.0, 88.7), (-745.0, 709.7), False),
    "log": (np.log, (1e-38, 3e38), (1e-307, 1e308), True),
    "log1p": (np.log1p, (-0.999999, 1e30), (-0.999999999, 1e300), False),
    "expm1": (np.expm1, (-20.0, 88.7), (-40.0, 709.7), False),
    "sin": (np.sin, (-1e4, 1e4), (-1e4, 1e4), False),
    "cos": (np.cos, (-1e4, 1e4), (-1e4, 1e4), False),
    "tan": (np.tan, (-1e4, 1e4), (-1e4, 1e4), False),
    "tanh": (np.tanh, (-12.0, 12.0), (-22.0, 22.0), False),
    "sinh": (np.sinh, (-89.4, 89.4), (-709.7, 709.7), False),
    "cosh": (np.cosh, (-89.4, 89.4), (-709.7, 709.7), False),
    "asin": (np.arcsin, (-1.0, 1.0), (-1.0, 1.0), False),
    "acos": (np.arccos, (-1.0, 1.0), (-1.0, 1.0), False),
    "atan": (np.arctan, (-1e4, 1e4), (-1e4, 1e4), False),
    "sqrt": (np.sqrt, (1e-38, 3e38), (1e-307, 1e308), True),
    "rsqrt": (lambda x: 1 / np.sqrt(x), (1e-37, 3e38), (1e-307, 1e308), True),
    "sigmoid": (lambda x: 1 / (1 + np.exp(-x)), (-100.0, 100.0), (-700.0, 700.0), False),
    "silu": (lambda x: x / (1 + np.exp(-x)), (-100.0, 100.0), (-700.0, 700.0), False),
    "erf": (_erf, (-6.0, 6.0), (-6.0, 6.0), False),
    "gelu": (_gelu, (-12.0, 12.0), (-12.0, 12.0), False),
}
SLOW = {"erf", "gelu"}  # references through mpmath: fewer points


def sweep(lo, hi, n, log, dtype, rng):
    """n points across [lo, hi] (log-spaced for positive ranges) plus as many random ones, and the
    small arguments near zero."""
    if log:
        grid = np.geomspace(lo, hi, n)
        rand = np.exp(rng.uniform(np.log(lo), np.log(hi), n))
    else:
        grid = np.linspace(lo, hi, n)
        rand = rng.uniform(lo, hi, n)
        if lo < 0 < hi:
            tiny = np.geomspace(1e-30 if dtype == np.float32 else 1e-300, 1.0, n // 4)
            rand = np.concatenate([rand, tiny, -tiny])
    x = np.concatenate([grid, rand]).astype(dtype)
    return x[(x >= lo) & (x <= hi)]


def ulp_error(got, ref, dtype):
    """|got - ref| in units of the last place of ref rounded to dtype."""
    ref_d = ref.astype(dtype)
    spacing = np.spacing(np.abs(ref_d)).astype(LD)
    return np.abs(got.astype(LD) - ref.astype(LD)) / spacing


def reference(name, x, dtype):
    fn = REF[name][0]
    if name in SLOW:
        return fn(x).astype(LD)
    return fn(x.astype(np.float64 if dtype == np.float32 else LD)).astype(LD)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", list(REF))
def test_within_one_ulp_on_a_dense_sweep(isa, name, dtype):
    rng = np.random.default_rng(7)
    _, d32, d64, log = REF[name]
    lo, hi = d32 if dtype == np.float32 else d64
    n = 1500 if name in SLOW else (1 << 16 if isa == ISAS[0] else 1 << 13)
    x = sweep(lo, hi, n, log, dtype, rng)
    got = run(name, x)
    assert got.dtype == dtype
    err = ulp_error(got, reference(name, x, dtype), dtype)
    worst = int(np.argmax(err))
    # the reference's own error: float64 for float32 results, long double (11 more bits) for float64
    bound = 1.0 + (1e-6 if dtype == np.float32 else 1e-3)
    if dtype == np.float64 and name in ("sigmoid", "silu", "gelu"):
        bound = 3.0  # composed of a 1-ulp (1.5 for erfc) kernel and float64 rounding steps
    assert err[worst] <= bound, f"{name}({x[worst]!r}) = {got[worst]!r}: {float(err[worst]):.3f} ulp"


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_pow_within_one_ulp(isa, dtype):
    rng = np.random.default_rng(3)
    n = 1 << 14
    a = np.exp(rng.uniform(np.log(1e-3), np.log(1e3), n)).astype(dtype)
    b = rng.uniform(-10, 10, n).astype(dtype)
    got = np.array(ad.pow_tensor(_core.Tensor(a, None, -1), _core.Tensor(b, None, -1)))
    wide = np.float64 if dtype == np.float32 else LD
    ref = np.power(a.astype(wide), b.astype(wide)).astype(LD)
    assert ulp_error(got, ref, dtype).max() <= 1.0
    e = dtype(2.5)  # one exponent for the whole array
    got = np.array(ad.pow_scalar(_core.Tensor(a, None, -1), 2.5))
    ref = np.power(a.astype(wide), wide(e)).astype(LD)
    assert ulp_error(got, ref, dtype).max() <= 1.0


SPECIAL = [np.inf, -np.inf, np.nan, 0.0, -0.0, 1.0, -1.0]
EDGES = {  # arguments where the result overflows, underflows or turns subnormal, and huge ones
    np.float32: [88.72, 88.73, -87.3, -103.9, -104.0, 89.4, -89.4, 89.5, 1e-45, 1.2e-38, 3.4e38, 1e30, -1e30],
    np.float64: [709.78, 709.79, -708.3, -745.1, -745.2, 710.4, -710.4, 710.5, 5e-324, 2.3e-308, 1.7e308,
                 1e300, -1e300],
}
# the exact value a correct function takes at a special argument (the C library's, through NumPy)
EXACT = {
    "exp": np.exp, "log": np.log, "log1p": np.log1p, "expm1": np.expm1, "sin": np.sin, "cos": np.cos,
    "tan": np.tan, "tanh": np.tanh, "sinh": np.sinh, "cosh": np.cosh, "asin": np.arcsin, "acos": np.arccos,
    "atan": np.arctan, "sqrt": np.sqrt, "erf": scipy.special.erf,
}


def same_values(got, want):
    """Equal as numbers, NaN where the other is NaN and zeros of the same sign."""
    np.testing.assert_array_equal(got, want)
    zero = want == 0
    np.testing.assert_array_equal(np.signbit(got[zero]), np.signbit(want[zero]))


def exact_or_within_one_ulp(got, want, ref, dtype):
    """Results that are infinite, NaN, zero or +-1 must be exactly those; the others within 1 ulp of ref."""
    exact = np.isinf(want) | np.isnan(want) | (want == 0) | (np.abs(want) == 1)
    same_values(got[exact], want[exact])
    if (~exact).any():
        assert ulp_error(got[~exact], ref[~exact], dtype).max() <= 1.0 + 1e-3


def wide(x, dtype):
    return x.astype(np.float64 if dtype == np.float32 else LD)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("name", list(EXACT))
def test_special_values_and_range_edges(isa, name, dtype):
    x = np.array(SPECIAL + EDGES[dtype], dtype)
    with np.errstate(all="ignore"):
        want = EXACT[name](x)
        ref = (_erf(x) if name == "erf" else EXACT[name](wide(x, dtype))).astype(LD)
    exact_or_within_one_ulp(run(name, x), want, ref, dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_activation_special_values(isa, dtype):
    x = np.array([np.inf, -np.inf, np.nan, 0.0, -0.0, 1e4, -1e4], dtype)
    same_values(run("sigmoid", x), np.array([1, 0, np.nan, 0.5, 0.5, 1, 0], dtype))
    # x * sigmoid(x) and x * Phi(x) tend to -0 at -inf
    same_values(run("gelu", x), np.array([np.inf, -0.0, np.nan, 0, -0.0, 1e4, -0.0], dtype))
    same_values(run("silu", x), np.array([np.inf, -0.0, np.nan, 0, -0.0, 1e4, -0.0], dtype))
    # far out, where erfc has underflowed to 0 and the first-order correction's factor overflows
    m = float(np.finfo(dtype).max)
    big = np.array([m, -m, m**0.6, -(m**0.6)], dtype)
    same_values(run("gelu", big), np.array([big[0], -0.0, big[2], -0.0], dtype))
    same_values(run("rsqrt", np.array([np.inf, 0.0, -0.0, -1.0, np.nan], dtype)),
                np.array([0, np.inf, -np.inf, np.nan, np.nan], dtype))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_pow_special_values(isa, dtype):
    vals = np.array([np.inf, -np.inf, np.nan, 0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, 3.0, -3.0, 1e30, -1e-30], dtype)
    a, b = (g.ravel() for g in np.meshgrid(vals, vals))
    got = np.array(ad.pow_tensor(_core.Tensor(a, None, -1), _core.Tensor(b, None, -1)))
    with np.errstate(all="ignore"):
        exact_or_within_one_ulp(got, np.power(a, b), np.power(wide(a, dtype), wide(b, dtype)).astype(LD), dtype)


@pytest.mark.parametrize("n", [1, 7, 16, 17, 33, 1000, 70001])
def test_every_length_and_the_tails(isa, n):
    """Lengths around the vector widths and the thread split: every element computed, none past the end."""
    x = np.linspace(-3, 3, n + 1).astype(np.float32)
    got = run("exp", x[:n])
    np.testing.assert_allclose(got, np.exp(x[:n].astype(np.float64)), rtol=2e-7)
    m = np.linspace(-3, 3, 2 * n).reshape(2, n)  # a transposed view goes through a contiguous copy
    view = ad.adjoint(_core.Tensor(m, None, -1))
    assert not view.is_contiguous() or n == 1
    np.testing.assert_allclose(np.array(ad.tanh(view)), np.tanh(m.T), rtol=1e-15, atol=0)


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("name", ["exp", "sin", "cos"])
def test_complex_exp_sin_cos(isa, name, dtype):
    rng = np.random.default_rng(5)
    z = (rng.uniform(-20, 20, 5000) + 1j * rng.uniform(-20, 20, 5000)).astype(dtype)
    got = run(name, z)
    ref = getattr(np, name)(z.astype(np.complex256))
    tol = 4 * np.finfo(dtype).eps
    np.testing.assert_allclose(got.real, ref.real.astype(np.float64), rtol=tol, atol=tol * np.abs(ref).max() * 1e-6)
    np.testing.assert_allclose(got.imag, ref.imag.astype(np.float64), rtol=tol, atol=tol * np.abs(ref).max() * 1e-6)
    # rotations exp(i theta) as the gate builders make them: cos and sin to 1 ulp
    real = np.float32 if dtype == np.complex64 else np.float64
    theta = np.linspace(-10, 10, 101).astype(real)
    rot = run("exp", (1j * theta).astype(dtype))
    assert ulp_error(rot.real, np.cos(wide(theta, real)).astype(LD), real).max() <= 1.0 + 1e-3
    assert ulp_error(rot.imag, np.sin(wide(theta, real)).astype(LD), real).max() <= 1.0 + 1e-3
    # and a zero imaginary part kept exact
    edge = np.array([complex(np.inf, 0.0), complex(-np.inf, 0.0), complex(1.0, -0.0), complex(-1.0, 0.0)], dtype)
    with np.errstate(all="ignore"):
        want = np.exp(edge)
    got = run("exp", edge)
    np.testing.assert_array_equal(got[:2], want[:2])
    same_values(got.imag, want.imag)


def test_isa_names():
    assert tv._simd_isa() == ISAS[0]
    assert not tv._set_simd_isa("no such set")
    assert "scalar" in ISAS


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_range_edges_inside_long_arrays(isa, dtype):
    """The rare results recomputed past the kernels' range are found in any block of a long array."""
    big = {np.float32: 3.4e38, np.float64: 1.7e308}[dtype]
    x = np.linspace(0.1, 5.0, 5000).astype(dtype)
    x[3001] = big
    got = run("log1p", x)
    assert np.isfinite(got).all()
    assert ulp_error(got[3001:3002], np.log(wide(x[3001:3002], dtype)).astype(LD), dtype).max() <= 1.0 + 1e-3
    if dtype == np.float64:
        x = np.linspace(-5.0, 5.0, 5000)
        x[4500], x[10] = 710.3, -710.3
        for name in ("sinh", "cosh"):
            got = run(name, x)
            ref = getattr(np, name)(x.astype(LD))
            assert np.isfinite(got).all()
            assert ulp_error(got, ref, dtype).max() <= 1.0 + 1e-3


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n", [1, 7, 17, 70001])
def test_arithmetic_of_arrays_and_single_values_is_exact(isa, dtype, n):
    """+ - * / of two arrays, an array and one value (either side), and in place: the IEEE result of
    every element, tails and thread split included."""
    rng = np.random.default_rng(n)
    a, b = rng.standard_normal(n).astype(dtype), rng.standard_normal(n).astype(dtype)
    a[0], b[-1] = -0.0, np.inf
    s = np.array(dtype(1.5))
    A, B, S = (_core.Tensor(v, None, -1) for v in (a, b, s))
    wide = ad.expand(_core.Tensor(s.reshape(1), None, -1), [n])  # one value seen through a broadcast view
    for name, f in (("add", np.add), ("sub", np.subtract), ("mul", np.multiply), ("div", np.divide)):
        op = getattr(ad, name)
        with np.errstate(all="ignore"):
            for x, y, want in ((A, B, f(a, b)), (A, S, f(a, s)), (S, B, f(s, b)), (wide, A, f(s, a))):
                np.testing.assert_array_equal(np.array(op(x, y)), want, err_msg=name)
    acc = _core.Tensor(a.copy(), None, -1)
    acc.add_(B)
    np.testing.assert_array_equal(np.array(acc), a + b)
