"""Tensors of every rank, around the count of dims a tensor holds in place (six) and past it: shapes,
strides, values and gradients of the core's roads against NumPy, with empty axes and rank 0."""
import numpy as np
import pytest

from pytavlo import _core
from tests.gradcheck import check_grad

T = _core.Tensor
ad = _core.tavlo.autograd


def t_(a):
    return T(np.asarray(a), None, -1)


def A(t):
    return np.array(t, copy=True)


SHAPES = [(), (3,), (2, 1, 3, 1, 2, 2), (2, 1, 3, 1, 2, 1, 2), (1, 2, 1, 2, 1, 2, 1, 2, 3),
          (2, 0, 1, 3, 1, 1, 2), (0,), (3, 0, 2, 1, 1, 1)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_numpy_and_dlpack_round_trips_keep_shape_strides_and_values(shape):
    a = np.arange(float(np.prod(shape))).reshape(shape)
    t = t_(a)
    assert t.shape == list(shape)
    assert t.stride == [s // 8 for s in a.strides] or a.size == 0
    np.testing.assert_array_equal(A(t), a)
    back = np.from_dlpack(t)
    assert back.shape == shape
    np.testing.assert_array_equal(back, a)
    # a transposed view keeps its strides across the boundary as well
    if a.ndim > 1:
        v = ad.permute(t, list(range(a.ndim))[::-1])
        np.testing.assert_array_equal(A(v), a.transpose())
        np.testing.assert_array_equal(np.from_dlpack(v), a.transpose())


X6 = np.arange(2.0 * 3 * 2 * 2 * 1 * 2).reshape(2, 3, 2, 2, 1, 2)
X8 = np.arange(2.0 * 1 * 3 * 2 * 1 * 2 * 2 * 2).reshape(2, 1, 3, 2, 1, 2, 2, 2)


@pytest.mark.parametrize(
    "x, f, ref",
    [
        # six dims to seven and back
        (X6, lambda t: ad.unsqueeze(t, 3), lambda a: np.expand_dims(a, 3)),
        (X6, lambda t: ad.squeeze(ad.unsqueeze(t, -1), [6]), lambda a: a),
        (X6, lambda t: ad.reshape(t, [2, 3, 2, 2, 1, 1, 2]), lambda a: a.reshape(2, 3, 2, 2, 1, 1, 2)),
        (X8, lambda t: ad.squeeze(t, []), lambda a: a.squeeze()),
        (X8, lambda t: ad.reshape(t, [6, -1]), lambda a: a.reshape(6, -1)),
        (X8, lambda t: ad.flatten(t, 2, 5), lambda a: a.reshape(2, 1, 12, 2, 2)),
        (X8, lambda t: ad.permute(t, [7, 0, 6, 1, 5, 2, 4, 3]), lambda a: a.transpose(7, 0, 6, 1, 5, 2, 4, 3)),
        (X8, lambda t: ad.expand(t, [2, 4, 3, 2, 3, 2, 2, 2]), lambda a: np.broadcast_to(a, (2, 4, 3, 2, 3, 2, 2, 2))),
        (X8, lambda t: ad.sum(t, [1, 3, 6], False), lambda a: a.sum((1, 3, 6))),
        (X8, lambda t: ad.sum(t, [0, 7], True), lambda a: a.sum((0, 7), keepdims=True)),
        (X8, lambda t: ad.cat([t, t], 6), lambda a: np.concatenate([a, a], 6)),
        (X6, lambda t: ad.stack([t, t, t], 2), lambda a: np.stack([a, a, a], 2)),
        (X8, lambda t: ad.add(t, t_(np.arange(2.0))), lambda a: a + np.arange(2.0)),
        (X6, lambda t: ad.mul(t, t_(np.ones((3, 1, 1, 1, 1, 1, 1)))), lambda a: a * np.ones((3, 1, 1, 1, 1, 1, 1))),
        (X8, lambda t: ad.select_ndim(t, ["1", ":", "::-2", "0", ":", "1:", ":", "0"], False),
         lambda a: a[1, :, ::-2, 0, :, 1:, :, 0]),
        (X8, lambda t: ad.tile(t, [2, 1, 1, 1, 1, 1, 1, 1, 2]), lambda a: np.tile(a, (2, 1, 1, 1, 1, 1, 1, 1, 2))),
        (X8, lambda t: ad.flip(t, [0, 7]), lambda a: a[::-1, ..., ::-1]),
        (X6, lambda t: ad.reshape(ad.narrow(t, 1, 1, 0), [2, 0, 4, 1, 1, 1, 1]),
         lambda a: a[:, 1:1].reshape(2, 0, 4, 1, 1, 1, 1)),
    ],
)
def test_shape_ops_across_the_in_place_count_match_numpy(x, f, ref):
    got, want = A(f(t_(x))), ref(x)
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize(
    "f, inputs",
    [
        (lambda a, b: ad.sum(ad.mul(ad.unsqueeze(a, 2), b), [0, 5], False),
         [np.linspace(-1, 1, 48).reshape(2, 3, 1, 2, 2, 2), np.linspace(0.5, 2, 4).reshape(1, 1, 4, 1, 1, 1, 1)]),
        (lambda a: ad.permute(ad.reshape(a, [1, 2, 1, 3, 1, 2, 1, 2]), [7, 6, 5, 4, 3, 2, 1, 0]),
         [np.linspace(-2, 2, 24).reshape(4, 6)]),
        (lambda a: ad.squeeze(ad.expand(a, [2, 3, 1, 2, 1, 2, 2]), []),
         [np.linspace(-1, 1, 2).reshape(1, 1, 1, 1, 1, 1, 2)]),
    ],
)
def test_gradients_of_tensors_past_six_dims(f, inputs):
    check_grad(f, inputs)


def test_a_broadcast_gradient_takes_the_input_shape_past_six_dims():
    a = t_(np.ones((1, 2, 1, 1, 3, 1, 2)))
    a.requires_grad = True
    bv = np.arange(4.0 * 2 * 5 * 3 * 2).reshape(4, 2, 5, 1, 3, 1, 2)
    out = ad.sum(ad.mul(a, t_(bv)), None, False)
    ad.backward([out], [t_(np.array(1.0))], False, False, [])
    assert a.grad.shape == [1, 2, 1, 1, 3, 1, 2]
    np.testing.assert_allclose(A(a.grad), bv.sum(axis=(0, 2), keepdims=True))


@pytest.mark.parametrize("positions", [[2], [0, -1, 2, 2, 1, 0], [1, 1, 0, 2, -3, 2, 0, 1, 2]], ids=len)
@pytest.mark.parametrize("shape, dim", [((1, 3), 1), ((4, 3, 2), 1), ((3, 2), 0)])
def test_row_selection_holds_few_and_many_offsets(positions, shape, dim):
    x = np.linspace(-1, 1, int(np.prod(shape))).reshape(shape)
    idx = np.array(positions) % shape[dim]
    got = ad.index_select(t_(x), dim, t_(np.array(positions)))
    np.testing.assert_array_equal(A(got), np.take(x, idx, axis=dim))
    check_grad(lambda a: ad.index_select(a, dim, t_(np.array(positions))), [x])
