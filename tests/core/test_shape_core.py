"""Core shape ops and indexing: values against NumPy, storage sharing, gradients, index safety."""
import numpy as np
import pytest

from pytavlo import _core
from tests.gradcheck import check_grad

T = _core.Tensor
ad = _core.tavlo.autograd


def A(t):
    return np.array(t, copy=True)


def t_(a):
    return T(np.asarray(a), None, -1)


X = np.arange(24.0).reshape(2, 3, 4)


@pytest.mark.parametrize(
    "f, ref",
    [
        (lambda t: ad.reshape(t, [4, -1]), lambda a: a.reshape(4, -1)),
        (lambda t: ad.view(t, [6, 4]), lambda a: a.reshape(6, 4)),
        (lambda t: ad.permute(t, [2, 0, 1]), lambda a: a.transpose(2, 0, 1)),
        (lambda t: ad.swapaxis(t, 0, -1), lambda a: a.swapaxes(0, -1)),
        (lambda t: ad.expand(ad.reshape(t, [2, 1, 12]), [3, 2, 5, 12]),
         lambda a: np.broadcast_to(a.reshape(2, 1, 12), (3, 2, 5, 12))),
        (lambda t: ad.squeeze(ad.reshape(t, [1, 2, 1, 12]), []), lambda a: a.reshape(2, 12)),
        (lambda t: ad.squeeze(ad.reshape(t, [1, 2, 1, 12]), [2, 1]), lambda a: a.reshape(1, 2, 12)),
        (lambda t: ad.unsqueeze(t, -1), lambda a: a[..., None]),
        (lambda t: ad.narrow(t, 2, -3, 2), lambda a: a[:, :, 1:3]),
        (lambda t: ad.select_1dim(t, 1, -1), lambda a: a[:, -1]),
        (lambda t: ad.flatten(t, 1, -1), lambda a: a.reshape(2, 12)),
        (lambda t: ad.flip(t, [0, 2]), lambda a: a[::-1, :, ::-1]),
        (lambda t: ad.roll(t, [1, -5], [0, 2]), lambda a: np.roll(a, (1, -5), (0, 2))),
        (lambda t: ad.roll(t, [7], []), lambda a: np.roll(a, 7)),
        (lambda t: ad.tile(t, [2, 1, 1, 3]), lambda a: np.tile(a, (2, 1, 1, 3))),
        (lambda t: ad.tile(t, [2]), lambda a: np.tile(a, 2)),
        (lambda t: ad.constant_pad_nd(t, [1, 2, -1, 0], 0), lambda a: np.pad(a[:, 1:, :], ((0, 0), (0, 0), (1, 2)))),
        (lambda t: ad.cat([t, t], 1), lambda a: np.concatenate([a, a], 1)),
        (lambda t: ad.stack([t, t, t], -1), lambda a: np.stack([a, a, a], -1)),
        (lambda t: ad.gather(t, t_(np.array([[[0, 2], [1, -1]]] * 2)), 2),
         lambda a: np.take_along_axis(a[:, :2, :], np.array([[[0, 2], [1, 3]]] * 2), 2)),
        (lambda t: ad.index_select(t, 1, t_(np.array([2, 0, 2]))), lambda a: a[:, [2, 0, 2]]),
        (lambda t: ad.bool_mask_select(t, t_(X[:, :, 0] > 5)), lambda a: a[X[:, :, 0] > 5]),
        (lambda t: ad.select_ndim(t, ["1", "::-2", "0,3,"], True), lambda a: a[1, ::-2][:, [0, 3]]),
        (lambda t: ad.select_ndim(t, [":", "-1"], False), lambda a: a[:, -1]),
    ],
)
def test_values_against_numpy(f, ref):
    np.testing.assert_array_equal(A(f(t_(X))), ref(X))


def test_views_share_storage_and_reshape_copies_only_when_needed():
    t = t_(X)
    for v in (ad.reshape(t, [6, 4]), ad.view(t, [24]), ad.permute(t, [1, 0, 2]), ad.select_1dim(t, 0, 1),
              ad.narrow(t, 1, 1, 2), ad.expand(t, [5, 2, 3, 4]), ad.squeeze(t, []), ad.unsqueeze(t, 0)):
        assert v.data_ptr() == t.data_ptr()
    p = ad.permute(t, [2, 1, 0])
    with pytest.raises(RuntimeError):
        ad.view(p, [24])
    r = ad.reshape(p, [24])
    np.testing.assert_array_equal(A(r), X.transpose(2, 1, 0).reshape(24))
    assert not ad.flip(t, [0]).data_ptr() == t.data_ptr()


def test_split_and_unbind():
    parts = ad.split(t_(X), [1, 3], 2)
    np.testing.assert_array_equal(A(parts[1]), X[:, :, 1:])
    assert [p.shape for p in ad.split(t_(X), 3, 2)] == [[2, 3, 3], [2, 3, 1]]
    assert [A(u).tolist() for u in ad.unbind(t_(X), 0)] == [X[0].tolist(), X[1].tolist()]
    with pytest.raises(ValueError):
        ad.split(t_(X), [1, 2], 2)


R = np.random.default_rng(3).standard_normal((3, 4))
C = R + 1j * np.random.default_rng(4).standard_normal((3, 4))
IDX = T(np.array([[0, 2, 0], [1, 1, 1], [2, 0, 0]]), None, -1)
I1 = T(np.array([[0, 1], [0, 2], [1, 3]]), None, -1)


@pytest.mark.parametrize("x", [R, C], ids=["real", "complex"])
@pytest.mark.parametrize(
    "f",
    [
        lambda t: ad.permute(ad.unsqueeze(t, 1), [2, 1, 0]),
        lambda t: ad.expand(ad.reshape(t, [3, 1, 4]), [2, 3, 5, 4]),
        lambda t: ad.reshape(ad.permute(t, [1, 0]), [2, 6]),
        lambda t: ad.narrow(ad.select_1dim(t, 1, 2), 0, 1, 2),
        lambda t: ad.flip(t, [1]),
        lambda t: ad.roll(t, [1, 2], [0, 1]),
        lambda t: ad.tile(t, [2, 1, 2]),
        lambda t: ad.constant_pad_nd(t, [1, -1, 2, 0], 1.5),
        lambda t: ad.cat([t, ad.narrow(t, 0, 1, 2)], 0),
        lambda t: ad.stack([t, t], 1),
        lambda t: ad.gather(t, IDX, 0),
        lambda t: ad.index_select(t, 1, T(np.array([3, 3, 0]), None, -1)),
        lambda t: ad.bool_mask_select(t, T(R > 0, None, -1)),
        lambda t: ad.select_ndim(t, ["2,0,2,", "::-1"], True),
        lambda t: ad.adv_indexing_helper(t, 2, 2, 1, [3, 4], [4, 1], T(np.array([[0, 0], [1, 1]]), None, -1), [2]),
        lambda t: ad.split(t, [1, 3], 1)[1],
    ],
)
def test_gradients(f, x):
    check_grad(f, [x])


@pytest.mark.parametrize("x", [R, C], ids=["real", "complex"])
def test_scatter_gradients_and_last_write_wins(x):
    src = np.arange(6.0).reshape(2, 3) + 10
    idx = T(np.array([[0, 0, 2], [0, 1, 2]]), None, -1)
    out = A(ad.scatter(t_(x), idx, t_(src), 0))
    want = x.copy()
    for i in range(2):  # row-major order: later writes win
        for j in range(3):
            want[idx_np(idx)[i, j], j] = src[i, j]
    np.testing.assert_array_equal(out, want)
    check_grad(lambda t, s: ad.scatter(t, idx, s, 0), [x, src + 0 * x[:2, :3]])


def idx_np(t):
    return np.array(t, copy=True)


def _nonleaf(a):
    leaf = t_(a)
    leaf.requires_grad = True
    return leaf, ad.mul(leaf, 1.0)


@pytest.mark.parametrize(
    "write, region",
    [
        (lambda t, v: ad.set_select_ndim(t, ["0,2,0,", "1:3"], v, True),
         (np.array([0, 2, 0])[:, None], np.arange(1, 3))),
        (lambda t, v: ad.set_adv_indexing_helper(t, 3, 1, 4, [3], [4], T(np.array([[2, 0, 2]]), None, -1), v),
         (np.array([2, 0, 2]),)),
        (lambda t, v: ad.set_bool_mask_select(t, T(R > 0, None, -1), v), (R > 0,)),
    ],
)
def test_writes_in_place_with_gradients(write, region):
    leaf, y = _nonleaf(R)
    vshape = np.empty_like(R)[region].shape
    v = t_(np.random.default_rng(0).standard_normal(vshape))
    v.requires_grad = True
    write(y, v)
    want = R.copy()
    want[region] = A(v)
    np.testing.assert_array_equal(A(y), want)
    w = np.random.default_rng(1).standard_normal(R.shape)
    ad.backward([y], [t_(w)], False, False, [])
    # the target's gradient is zero where it was overwritten; each value element gets the gradient
    # of the position it wrote when it was the last writer there
    gl = w.copy()
    gl[region] = 0
    np.testing.assert_allclose(A(leaf.grad), gl)
    flat_pos = np.arange(R.size).reshape(R.shape)[region].reshape(-1)
    last = {p: i for i, p in enumerate(flat_pos)}
    gv = np.array([w.reshape(-1)[p] if last[p] == i else 0.0 for i, p in enumerate(flat_pos)]).reshape(vshape)
    np.testing.assert_allclose(A(v.grad), gv)


def test_write_into_a_leaf_that_requires_grad_is_refused_while_recording():
    leaf = t_(R)
    leaf.requires_grad = True
    with pytest.raises(RuntimeError, match="leaf"):
        ad.set_select_ndim(leaf, ["0"], t_(np.zeros(4)), False)
    _core.tavlo.set_grad_enabled(False)
    try:
        ad.set_select_ndim(leaf, ["0"], t_(np.zeros(4)), False)
    finally:
        _core.tavlo.set_grad_enabled(True)
    assert A(leaf)[0].tolist() == [0, 0, 0, 0]


def test_write_into_non_contiguous_view_reaches_the_base():
    base = t_(np.zeros((3, 4)))
    view = ad.permute(base, [1, 0])
    ad.set_select_ndim(view, ["1", "0,2,"], t_(np.array([5.0, 6.0])), True)
    want = np.zeros((3, 4))
    want[[0, 2], 1] = [5, 6]
    np.testing.assert_array_equal(A(base), want)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda: ad.gather(t_(R), T(np.array([[3]]), None, -1), 0), "index 3 is out of bounds for axis 0 with size 3"),
        (lambda: ad.gather(t_(R), T(np.array([[-4]]), None, -1), 0),
         "index -4 is out of bounds for axis 0 with size 3"),
        (lambda: ad.scatter(t_(R), T(np.array([[0, 9]]), None, -1), t_(R), 1),
         "index 9 is out of bounds for axis 1 with size 4"),
        (lambda: ad.index_select(t_(R), 0, T(np.array([1, 3]), None, -1)), "axis 0 with size 3"),
        (lambda: ad.select_ndim(t_(R), ["1", "4"], False), "index 4 is out of bounds for axis 1 with size 4"),
        (lambda: ad.select_ndim(t_(R), ["0,-5,"], True), "index -5 is out of bounds for axis 0 with size 3"),
        (lambda: ad.select_ndim(t_(R), ["0", "0", "0"], False), "too many indices"),
        (lambda: ad.set_select_ndim(t_(R), ["3"], t_(np.zeros(1)), False), "axis 0 with size 3"),
        (lambda: ad.adv_indexing_helper(t_(R), 1, 2, 1, [3, 4], [4, 1], T(np.array([[0], [4]]), None, -1), [1]),
         "index 4 is out of bounds for axis 1 with size 4"),
        (lambda: ad.set_adv_indexing_helper(t_(R), 1, 1, 4, [3], [4], T(np.array([[-9]]), None, -1), t_(np.zeros(4))),
         "index -9 is out of bounds for axis 0"),
        (lambda: ad.select_1dim(t_(R), 0, 3), "axis 0 with size 3"),
        (lambda: ad.narrow(t_(R), 1, 1, 2**63 - 1), "exceeds axis 1 with size 4"),
        (lambda: ad.gather(t_(R), T(np.array([[0.0]]), None, -1), 0), "integer type"),
        (lambda: ad.bool_mask_select(t_(R), T(np.ones(4, bool), None, -1)), "boolean index did not match"),
    ],
)
def test_user_indices_are_bounds_checked(call, match):
    with pytest.raises(IndexError, match=match):
        call()


def _adv(n, m, k, mshape, strides, oshape):
    return ad.adv_indexing_helper(t_(R), n, m, k, mshape, strides, T(np.array([[0]]), None, -1), oshape)


@pytest.mark.parametrize(
    "args",
    [
        (1, 1, 4, [3], [8], [1, 4]),      # strides that would read past the end
        (1, 1, 40, [3], [4], [1, 40]),    # slab larger than the tensor allows
        (2, 1, 4, [3], [4], [2, 4]),      # n larger than the index tensor
        (1, 1, 4, [9], [4], [1, 4]),      # wrong mshape
        (1, 1, 4, [3], [4], [5]),         # wrong output shape
        (1, 3, 4, [3], [4], [1, 4]),      # more indexed axes than the tensor has
    ],
)
def test_advanced_gather_validates_the_geometry_it_is_given(args):
    np.testing.assert_array_equal(A(_adv(1, 1, 4, [3], [4], [1, 4])), R[[0]])
    with pytest.raises((ValueError, IndexError)):
        _adv(*args)


def test_gather_backward_accumulates_repeated_positions():
    x = t_(np.array([1.0, 2.0, 3.0]))
    x.requires_grad = True
    y = ad.gather(x, T(np.array([2, 2, 0, 2]), None, -1), 0)
    ad.backward([y], [t_(np.ones(4))], False, False, [])
    assert A(x.grad).tolist() == [1.0, 0.0, 3.0]


def test_nonzero_and_reshape_in_place():
    m = X % 5 == 0
    nz = T.nonzero(t_(m))
    np.testing.assert_array_equal(A(nz), np.argwhere(m))
    t = ad.permute(t_(X), [2, 0, 1])
    T.reshape_(t, [4, -1])
    np.testing.assert_array_equal(A(t), X.transpose(2, 0, 1).reshape(4, 6))
    with pytest.raises(ValueError):
        T.reshape_(t, [5, 5])


@pytest.mark.parametrize(
    "call",
    [
        lambda: ad.cat([], 0),
        lambda: ad.cat([t_(R), t_(R.T)], 0),
        lambda: ad.stack([t_(R), t_(R.T)], 0),
        lambda: ad.expand(t_(R), [3, 5]),
        lambda: ad.constant_pad_nd(t_(R), [1], 0),
        lambda: ad.constant_pad_nd(t_(R), [-3, -2], 0),
        lambda: ad.permute(t_(R), [0, 0]),
        lambda: ad.flip(t_(R), [1, -1]),
        lambda: ad.constant_pad_nd(t_(R), [2**63 - 1, 2**63 - 1], 0),
        lambda: ad.constant_pad_nd(t_(R), [-(2**63), 2**63 - 1], 0),
        lambda: ad.expand(ad.reshape(t_(R), [1, 12]), [2**62, 12]),
        lambda: ad.reshape(t_(R), [2**63 - 1, 2**63 - 1, 12]),
        lambda: ad.view(t_(R), [2**63 - 1, -1, 2**63 - 1, 12]),
        lambda: T.reshape_(t_(R), [2**63 - 1, 2**63 - 1, 12]),
    ],
)
def test_bad_shapes_raise_value_errors(call):
    with pytest.raises(ValueError):
        call()


def test_sizes_past_int64_are_refused_not_wrapped():
    """Joined, tiled, multiplied or flattened sizes beyond int64 wrapped to small ones: four views of
    2**62 bools were joined into a tensor of no element and written past its end (the child crashed),
    and tensors without elements came back with a wrapped size. A child process, so that a crash fails the test."""
    import pathlib
    import subprocess
    import sys

    code = """
import numpy as np
from pytavlo import _core
ad = _core.tavlo.autograd
view = ad.expand(_core.Tensor(np.zeros(1, dtype=np.bool_), None, -1), [2**62])
empty = ad.reshape(_core.Tensor(np.zeros(0, dtype=np.bool_), None, -1), [2**62, 0])
cases = [
    lambda: ad.cat([view] * 4, 0),
    lambda: ad.cat([view] * 2, 0),  # was refused, as a negative size
    lambda: ad.cat([empty] * 4, 0),
    lambda: ad.tile(ad.permute(empty, [1, 0]), [1, 4]),
    lambda: ad.kron(empty, ad.reshape(empty, [2**62, 0])),
    lambda: ad.flatten(ad.reshape(empty, [0, 2**62, 4]), 1, 2),
]
for i, case in enumerate(cases):
    try:
        print(i, "made", case().shape)
    except ValueError as e:
        print(i, e)
"""
    root = pathlib.Path(__file__).resolve().parents[2]
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=root, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert [line.split()[0] for line in lines] == [str(i) for i in range(6)], out.stdout
    want = ["cat: the joined size along dimension 0 is too large (entry 1)"] * 3 + [
        "tile: the tiled size along dimension 1 is too large", "kron: the size along dimension 0 is too large",
        "flatten: the flattened size of dimensions 1 to 2 is too large"]
    assert [line.split(" ", 1)[1] for line in lines] == want, out.stdout


def test_cat_refuses_mixed_dtypes():
    with pytest.raises(TypeError):
        ad.cat([t_(R), t_(R.astype(np.float32))], 0)


def test_reshape_in_place_keeps_gradients_right():
    x = t_(R)
    x.requires_grad = True
    y = ad.mul(x, 2.0)
    T.reshape_(y, [12])
    ad.backward([y], [t_(np.arange(12.0))], False, False, [])
    np.testing.assert_array_equal(A(x.grad), 2 * np.arange(12.0).reshape(3, 4))
    T.reshape_(x, [2, 6])  # a leaf: its gradient follows
    assert x.grad.shape == [2, 6]


def test_random_geometry_and_texts_never_escape_the_tensor():
    """Whatever the caller passes, the core either computes or raises a Python error."""
    rng = np.random.default_rng(7)
    data = t_(np.arange(60.0).reshape(3, 4, 5))
    texts = ["", ":", "::", "1", "-1", "7", "-9", "0,1,", "2,-1", "0,,1", "1:3", "::-1", "5:-9:-2", "a", "1:2:0",
             "True", " 2 "]
    for _ in range(300):
        n, m, k = (int(v) for v in rng.integers(-2, 8, size=3))
        mshape = [int(v) for v in rng.integers(-1, 6, size=int(rng.integers(0, 4)))]
        strides = [int(v) for v in rng.integers(-5, 40, size=int(rng.integers(0, 4)))]
        rows = int(rng.integers(1, 4))
        idx = T(rng.integers(-10, 10, size=(rows, int(rng.integers(0, 4)))), None, -1)
        oshape = [int(v) for v in rng.integers(0, 6, size=int(rng.integers(0, 3)))]
        for fn, args in (
            (ad.adv_indexing_helper, (data, n, m, k, mshape, strides, idx, oshape)),
            (ad.set_adv_indexing_helper, (data, n, m, k, mshape, strides, idx, t_(np.ones(max(n * k, 1))))),
        ):
            try:
                fn(*args)
            except (IndexError, ValueError):
                pass
        entries = [str(rng.choice(texts)) for _ in range(int(rng.integers(0, 5)))]
        for fn, args in (
            (ad.select_ndim, (data, entries, bool(rng.integers(0, 2)))),
            (ad.set_select_ndim, (data, entries, t_(np.ones(1)), bool(rng.integers(0, 2)))),
        ):
            try:
                fn(*args)
            except (IndexError, ValueError):
                pass


# Selections whose tail is a contiguous block (copied as one slab) next to ones that are not: each
class _Text(str):
    pass


# entry list with the NumPy key it means, on a [3, 4, 2, 5] tensor.
_BLOCK_SELECTIONS = [
    ([":", "1"], (slice(None), 1)),
    (["1", "1:3", ":", ":"], (1, slice(1, 3))),
    (["0:3:1", "0:4:1", "0:2:1", "0:5:1"], (slice(None),) * 4),
    ([":", "2", "1", "1:4"], (slice(None), 2, 1, slice(1, 4))),
    (["2", "1,2,3,", ":", ":"], (2, [1, 2, 3])),
    (["::-1", "3:0:-1", "1"], (slice(None, None, -1), slice(3, 0, -1), 1)),
    ([":", "0:4:2", ":"], (slice(None), slice(0, 4, 2))),
    ([":", "3:1", ":"], (slice(None), slice(3, 1))),
    (["2:", ":", ":", "4"], (slice(2, None), slice(None), slice(None), 4)),
]
_BLOCK_DTYPES = [np.bool_, np.int8, np.uint8, np.int16, np.int32, np.int64, np.float32, np.float64, np.complex64,
                 np.complex128]


def _block_inputs(dtype):
    """(core tensor, its NumPy value) for a contiguous tensor, a view at an offset into a bigger one
    and a transposed (non-contiguous) one, all [3, 4, 2, 5]."""
    base = (np.arange(2 * 3 * 4 * 2 * 5) % 7 - 3).astype(dtype).reshape(2, 3, 4, 2, 5)
    a = base[1]
    inputs = [(t_(a.copy()), a), (ad.select_1dim(t_(base), 0, 1), a)]
    tr = np.ascontiguousarray(a.transpose(3, 2, 1, 0))
    inputs.append((ad.permute(t_(tr), [3, 2, 1, 0]), a))
    if np.iscomplexobj(a):  # a pending conjugation: the copy must resolve it
        inputs.append((ad.conj(t_((a + 1j).conj())), a + 1j))
    return inputs


@pytest.mark.parametrize("dtype", _BLOCK_DTYPES, ids=lambda d: np.dtype(d).name)
def test_selection_copies_match_numpy_for_views_and_strided_inputs(dtype):
    for t, a in _block_inputs(dtype):
        for entries, key in _BLOCK_SELECTIONS:
            out = ad.select_ndim(t, entries, "," in "".join(entries))
            want = a[key]
            assert out.shape == list(want.shape), entries
            np.testing.assert_array_equal(A(out), want, err_msg=str(entries))
        np.testing.assert_array_equal(A(ad.contiguous(ad.narrow(t, 1, 1, 2))), a[:, 1:3])
        np.testing.assert_array_equal(A(ad.clone(ad.narrow(t, 0, 1, 2))), a[1:3])
        # the copy owns its memory: writing the input afterwards leaves it alone
        out = ad.select_ndim(t, ["1"], False)
        ad.set_select_ndim(t, ["1"], t_(np.zeros((), dtype)), False)
        np.testing.assert_array_equal(A(out), a[1])
        np.testing.assert_array_equal(A(t)[1], np.zeros((4, 2, 5), dtype))


@pytest.mark.parametrize(
    "entries, key",
    [
        ((":", "1"), (slice(None), 1)),
        ([_Text("1"), "1:3"], (1, slice(1, 3))),
        ([b"2", b"::2"], (2, slice(None, None, 2))),
    ],
    ids=["tuple", "str subclass", "bytes"],
)
def test_selection_reads_every_sequence_of_texts(entries, key):
    a = np.arange(60.0).reshape(3, 4, 5)
    np.testing.assert_array_equal(A(ad.select_ndim(t_(a), entries, False)), a[key])
    t = t_(a.copy())
    ad.set_select_ndim(t, entries, t_(np.array(-1.0)), False)
    want = a.copy()
    want[key] = -1.0
    np.testing.assert_array_equal(A(t), want)


@pytest.mark.parametrize("n_entries", [8, 9, 11])
def test_selection_over_more_axes_than_held_in_place(n_entries):
    # past eight axes the per-axis selections and their strides live on the heap
    shape = (2, 3, 1, 2, 2, 3, 1, 2, 2, 3, 2)
    a = np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape)
    texts = ["1", "::2", ":", "0:2", "-1", "2:0:-1", "0", ":", "1", "1:", "0:1"][:n_entries]
    key = (1, slice(None, None, 2), slice(None), slice(0, 2), -1, slice(2, 0, -1), 0, slice(None), 1,
           slice(1, None), slice(0, 1))[:n_entries]
    for entries in (texts, tuple(texts)):
        np.testing.assert_array_equal(A(ad.select_ndim(t_(a), entries, False)), a[key])
    x = np.random.default_rng(3).standard_normal(shape[:-1] + (1,))
    check_grad(lambda t: ad.select_ndim(t, texts, False), [x])


# the ids written out: an iterator's repr holds its address, which differs between processes
@pytest.mark.parametrize("entries", ["1", [1, ":"], [":", None], None, iter(["0"])],
                         ids=["'1'", "[1, ':']", "[':', None]", "None", "iter(['0'])"])
def test_selection_refuses_what_is_no_sequence_of_texts(entries):
    with pytest.raises(TypeError):
        ad.select_ndim(t_(X), entries, False)
    with pytest.raises(TypeError):
        ad.set_select_ndim(t_(X), entries, t_(np.array(0.0)), False)


@pytest.mark.parametrize(
    "shape, entries, key",
    [
        ((0, 3), [":"], (slice(None),)),
        ((3, 0), ["1"], (1,)),
        ((3, 0, 2), [":", ":", "1"], (slice(None), slice(None), 1)),
        ((3, 4), ["1:1"], (slice(1, 1),)),
        ((3, 4), [":", "4:"], (slice(None), slice(4, None))),
        ((2, 3), ["", ":"], ([],)),
    ],
)
def test_selection_of_nothing_has_numpy_shape(shape, entries, key):
    a = np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape)
    out = ad.select_ndim(t_(a), entries, entries[0] == "")
    assert out.shape == list(a[key].shape)
    assert A(out).size == 0


@pytest.mark.parametrize(
    "shape, dim, start, length",
    [((3, 0, 2), 0, 1, 2), ((3, 4), 1, 4, 0), ((0, 5), 1, 2, 3), ((3, 4, 2), 0, -1, 1), ((2, 3, 4), 2, 1, 3)],
)
def test_narrow_copies_of_empty_and_transposed_inputs_match_numpy(shape, dim, start, length):
    a = np.arange(int(np.prod(shape)), dtype=np.complex128).reshape(shape) * (1 + 1j)
    rev = list(range(len(shape)))[::-1]
    transposed = ad.permute(t_(np.ascontiguousarray(a.transpose(rev))), rev)
    s = start % shape[dim] if start < 0 else start
    key = (slice(None),) * dim + (slice(s, s + length),)
    for t in (t_(a), transposed, ad.conj(t_(a.conj()))):
        got = ad.clone(ad.narrow(t, dim, start, length))
        assert got.shape == list(a[key].shape) and got.is_contiguous()
        np.testing.assert_array_equal(A(got), a[key])
        texts = [":"] * dim + ["%d:%d" % (s, s + length)]
        np.testing.assert_array_equal(A(ad.select_ndim(t, texts, False)), a[key])


@pytest.mark.parametrize("entries, key", [([":", "1"], (slice(None), 1)), (["1:3", ":"], (slice(1, 3),)),
                                          (["2", "0:2"], (2, slice(0, 2)))])
def test_block_selection_gradients_and_writes(entries, key):
    x = np.arange(12.0).reshape(3, 4) + 1j
    check_grad(lambda t: ad.select_ndim(t, entries, False), [x])
    t = t_(x.copy())
    ad.set_select_ndim(t, entries, t_(np.full(x[key].shape, 7.0 + 0j)), False)
    want = x.copy()
    want[key] = 7.0
    np.testing.assert_array_equal(A(t), want)
