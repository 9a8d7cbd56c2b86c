"""Broadcasting, views and reorderings, permutations, unbinding, joins of the native backend."""
import inspect

import numpy as np
import pytest

from pytavlo.native.autograd import _dornath
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.tensor import QTensor


X = np.arange(24.0).reshape(2, 3, 4)


def q(a=X):
    return QTensor(np.array(a))


class S:
    def __init__(self, shape):
        self.shape = shape


@pytest.mark.parametrize(
    "s1, s2, want",
    [((2, 3), (2, 3), (2, 3)), ([2, 1], [1, 3], (2, 3)), ((5, 1, 4), (3, 1), (5, 3, 4)), ((0,), (1,), (0,)),
     ((), (4,), (4,))],
)
def test_get_broadcast_shape(s1, s2, want):
    r = _dornath._get_broadcast_shape(s1, s2)
    assert r == want
    if s1 == s2:
        assert r is s1


def test_broadcast_shape_errors_name_the_shapes():
    with pytest.raises(ValueError, match=r"^shape1=\[2, 3\] is not broadcastable to shape2=\(4,\)$"):
        _dornath._get_broadcast_shape([2, 3], (4,))
    with pytest.raises(ValueError, match=r"^shape1=\(2, 3\) is not broadcastable to shape2=\[5\]$"):
        _dornath._broadcast_shapes([S([2, 1]), S([3]), S([5])])
    assert _dornath._broadcast_shapes([]) == ()
    assert _dornath._broadcast_shapes([S([0]), S([1])]) == (0,)
    with pytest.raises(ValueError):
        _dornath._get_broadcast_shape((0,), (5,))


def test_broadcast_ops():
    a, b = B.broadcast(q(np.ones((2, 1))), q(np.ones(3)))
    assert a.shape == [2, 3] and b.shape == [2, 3]
    t1, t2 = q(), q()
    assert _dornath._broadcast_function_before_binary_op(t1, t2) == (t1, t2)
    r1, r2 = _dornath._broadcast_function_before_binary_op(q(np.ones((2, 1))), q(np.ones(3)))
    assert r1.shape == r2.shape == [2, 3]
    np.testing.assert_array_equal(B.broadcast_to(q(np.arange(3.0)), [2, 3]).to_numpy(),
                                  np.broadcast_to(np.arange(3.0), (2, 3)))
    with pytest.raises(ValueError):
        B.broadcast_to(q(np.arange(3.0)), (2, 4))


@pytest.mark.parametrize(
    "call, core, passed",
    [
        (lambda t: B.squeeze(t), "squeeze", ([],)),
        (lambda t: B.squeeze(t, None), "squeeze", ([],)),
        (lambda t: B.squeeze(t, 0), "squeeze", ([0],)),
        (lambda t: B.squeeze(t, (0, 2)), "squeeze", ((0, 2),)),
        (lambda t: B.squeeze(t, True), "squeeze", ([True],)),
        (lambda t: B.roll(t, 1, 0), "roll", ([1], [0])),
        (lambda t: B.roll(t, [1, 2], [0, 1]), "roll", ([1, 2], [0, 1])),
        (lambda t: B.flip(t, 0), "flip", (0,)),
        (lambda t: B.pad(t, [1, 1]), "constant_pad_nd", ([1, 1], 0)),
        (lambda t: B.pad(t, [1, 1], 2.5), "constant_pad_nd", ([1, 1], 2.5)),
        (lambda t: B.transpose(t, [2, 0, 1]), "permute", ([2, 0, 1],)),
        (lambda t: B.transpose(t, (2, 0, 1)), "permute", ((2, 0, 1),)),
        (lambda t: B.tile(t, [2, 1, 1]), "tile", ([2, 1, 1],)),
    ],
)
def test_argument_normalisation(core_spy, call, core, passed):
    call(q())
    assert core_spy.args_of(core) == [passed]
    assert all(type(a) is type(b) for a, b in zip(core_spy.args_of(core)[0], passed, strict=False))


@pytest.mark.parametrize(
    "call, ref",
    [
        (lambda t: B.view(t, [6, 4]), lambda a: a.reshape(6, 4)),
        (lambda t: B.reshape(t, (4, -1)), lambda a: a.reshape(4, -1)),
        (lambda t: B.squeeze(B.reshape(t, [1, 2, 1, 12])), lambda a: a.reshape(2, 12)),
        (lambda t: B.unsqueeze(t, 1), lambda a: a[:, None]),
        (lambda t: B.flip(t, [1, 2]), lambda a: a[:, ::-1, ::-1]),
        (lambda t: B.roll(t, 1, 0), lambda a: np.roll(a, 1, 0)),
        (lambda t: B.roll(t, [2, -1], [2, 1]), lambda a: np.roll(a, (2, -1), (2, 1))),
        (lambda t: B.pad(t, [1, 2], 7), lambda a: np.pad(a, ((0, 0), (0, 0), (1, 2)), constant_values=7)),
        (lambda t: B.tile(t, [2, 1]), lambda a: np.tile(a, (2, 1))),
        (lambda t: B.transpose(t, [2, 0, 1]), lambda a: a.transpose(2, 0, 1)),
        (lambda t: B.permute(t, [1, 0, 2]), lambda a: a.transpose(1, 0, 2)),
        (lambda t: B.swapaxis(t, 0, 2), lambda a: a.swapaxes(0, 2)),
        (lambda t: B.select_1dim(t, 1, 2), lambda a: a[:, 2]),
        (lambda t: B.stack([t, t], 1), lambda a: np.stack([a, a], 1)),
        (lambda t: B.stack([t], 3), lambda a: a[..., None]),
        (lambda t: B.concatenate((x for x in [t, t]), 2), lambda a: np.concatenate([a, a], 2)),
        (lambda t: B.flatten(t), lambda a: a.reshape(24)),
        (lambda t: B.flatten(t, 1), lambda a: a.reshape(2, 12)),
        (lambda t: B.flatten(t, 0, 1), lambda a: a.reshape(6, 4)),
        (lambda t: B.narrow(t, 2, 1, 3), lambda a: a[:, :, 1:4]),
        (lambda t: B.narrow(t, -1, -3, 2), lambda a: a[:, :, 1:3]),
        (lambda t: B.moveaxis(t, 1, 0), lambda a: np.moveaxis(a, 1, 0)),
        (lambda t: B.moveaxis(t, 0, -1), lambda a: np.moveaxis(a, 0, -1)),
        (lambda t: B.moveaxis(t, [], []), lambda a: a),
        (lambda t: B.gather(t, 2, q(np.array([[[3, 0]] * 3] * 2))),
         lambda a: np.take_along_axis(a, np.array([[[3, 0]] * 3] * 2), 2)),
        (lambda t: B.scatter(t, 0, q(np.array([[[1, 0, 1, 0]]])), q(-np.ones((1, 1, 4)))), lambda a: _scatter_ref(a)),
    ],
)
def test_values(call, ref):
    t = q()
    r = call(t)
    np.testing.assert_array_equal(r.to_numpy(), ref(X))
    assert t.shape == [2, 3, 4]


def _scatter_ref(a):
    out = a.copy()
    for j, i in enumerate([1, 0, 1, 0]):
        out[i, 0, j] = -1.0
    return out


def test_moveaxis_worked_example():
    t = q(np.zeros((2, 3, 4, 5, 6)))
    assert B.moveaxis(t, [0, 1], [2, 4]).shape == [4, 5, 2, 6, 3]


@pytest.mark.parametrize(
    "src, dst, exc, msg",
    [
        ([0, 1], 2, AssertionError, "Source and destination must have the same length"),
        ([1, -1], [0, 1], ValueError, "movedim: repeated dim in `source` ([1, -1])"),
        ((0, 1), (1, 1), ValueError, "movedim: repeated dim in `destination` ((1, 1))"),
    ],
)
def test_moveaxis_errors(src, dst, exc, msg):
    with pytest.raises(exc) as e:
        B.moveaxis(q(np.zeros((2, 3))), src, dst)
    assert str(e.value) == msg


def test_moveaxis_of_a_scalar_tensor_is_the_tensor():
    t = q(np.array(1.0))
    assert B.moveaxis(t, [], []) is t


def test_unbind(core_spy):
    parts = B.unbind(q(np.zeros((2, 3))), -1)
    assert core_spy.args_of("select_1dim") == [(1, 0), (1, 1), (1, 2)]
    assert isinstance(parts, list) and [p.shape for p in parts] == [[2]] * 3
    core_spy.calls.clear()
    assert B.unbind(q(np.zeros((0, 3)))) == []
    assert core_spy.calls == []


def test_tile_of_a_scalar_tensor_goes_through_one_dimension(core_spy):
    r = B.tile(q(np.array(5.0)), [3])
    assert core_spy.args_of("tile")[0][0] == [3]
    np.testing.assert_array_equal(r.to_numpy(), [5.0, 5.0, 5.0])


def test_reshape_in_place(core_spy):
    t = q(np.arange(6.0))
    core_data = t.data
    assert B.reshape_(t, [6]) is None
    assert B.reshape_(t, [2, 3]) is None
    assert t.data is core_data and t.shape == [2, 3]
    np.testing.assert_array_equal(t.to_numpy(), np.arange(6.0).reshape(2, 3))
    assert B.reshape_(q(np.zeros(0)), [0, 3]) is None


@pytest.mark.parametrize(
    "shape, msg",
    [("23", "second para should be list or tuple"), ([-2, 3], "dim should > 0"),
     ([2, 4], "new size 8 not equal to old size 6")],
)
def test_reshape_in_place_checks(shape, msg):
    t = q(np.arange(6.0))
    with pytest.raises(AssertionError) as e:
        B.reshape_(t, shape)
    assert str(e.value) == msg and t.shape == [6]


@pytest.mark.parametrize("shape, out", [([-1], [6]), ([-1, 2], [3, 2]), ((3, -1), [3, 2]), ([1, -1, 3], [1, 2, 3])])
def test_reshape_in_place_infers_a_minus_one_as_reshape_does(shape, out):
    t = q(np.arange(6.0))
    assert B.reshape_(t, shape) is None and t.shape == out
    np.testing.assert_array_equal(t.to_numpy(), np.arange(6.0).reshape(out))
    z = q(np.zeros(0))
    B.reshape_(z, [-1, 3])
    assert z.shape == [0, 3]


@pytest.mark.parametrize("shape, msg", [([-1, -1], "reshape_: only one dimension can be inferred"),
                                        ([4, -1], r"reshape_: shape \[4, -1\] is invalid for input of size 6"),
                                        ([0, -1], r"reshape_: shape \[0, -1\] is invalid for input of size 6")])
def test_reshape_in_place_refuses_a_minus_one_it_cannot_infer(shape, msg):
    t = q(np.arange(6.0))
    with pytest.raises(ValueError, match=msg):
        B.reshape_(t, shape)
    assert t.shape == [6]


def _through_a_machine(w):
    from pytavlo.qnn.vqc import Corvane, Orvalith, vqc_angle_embedding

    qm = Corvane(2)
    qm.reset_states(4)
    vqc_angle_embedding(w.reshape([4, 2]), [0, 1], qm, "X")
    return Orvalith(obs={"Z0": 1.0})(q_machine=qm).sum()


@pytest.mark.parametrize("forward", [lambda w: (w * w).sum(), lambda w: (w[2:6] * 3.0).sum(), _through_a_machine],
                         ids=["product", "slice", "machine"])
def test_backward_refuses_a_leaf_reshaped_in_place_after_the_forward_pass(forward):
    from pytavlo.tensor import no_grad

    w = QTensor(np.linspace(0.1, 0.8, 8), requires_grad=True)
    y = forward(w)
    with no_grad():
        w.reshape_([2, 4])
    with pytest.raises(RuntimeError, match=r"changed its shape in place: the graph recorded it with shape \[8\], "
                                           r"it has shape \[2, 4\] now"):
        y.backward()
    assert w.grad is None  # refused before any gradient reached it
    (w * w).sum().backward()  # a graph recorded after the reshape takes the leaf as it is now
    np.testing.assert_allclose(w.grad.to_numpy(), 2 * np.linspace(0.1, 0.8, 8).reshape(2, 4))


def test_stack_errors_and_copy():
    with pytest.raises(ValueError, match=r"^input of stack\(\) should not be empty\.$"):
        B.stack([])
    t = q(np.ones((2, 3)))
    s = B.stack([t], 0)
    assert s.shape == [1, 2, 3] and t.shape == [2, 3]
    s[0] = 5.0
    assert t.to_numpy().sum() == 6.0


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: B.unsqueeze(q(), "a"), "dim"),
        (lambda: B.swapaxis(q(), "a", 0), "dim1"),
        (lambda: B.gather(q(), "1", q(np.zeros((2, 3, 4), int))), "dim"),
        (lambda: B.scatter(q(), "1", q(np.zeros((2, 3, 4), int)), q()), "dim"),
        (lambda: B.stack([q(), q()], "1"), "dim"),
        (lambda: B.index_select(q(), "1", [0]), "dim"),
    ],
)
def test_integer_arguments_are_checked(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected int, got str\\)"):
        call()


def test_integer_arguments_are_truncated():
    assert B.unsqueeze(q(), 1.7).shape == [2, 1, 3, 4]
    assert B.swapaxis(q(), 1.9, 0).shape == [3, 2, 4]
    assert B.stack([q(), q()], 1.7).shape == [2, 2, 3, 4]


def test_second_names_are_the_same_operations():
    assert inspect.getattr_static(B, "permute") is inspect.getattr_static(B, "transpose")
    assert inspect.getattr_static(B, "cat") is inspect.getattr_static(B, "concatenate")
