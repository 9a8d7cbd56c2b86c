"""In-place writes under autograd: version counters catch writes into saved values, in-place ops
record themselves (also through views), and writes into aliased memory are refused."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.nn.parameter import Parameter
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.tensor import QTensor, no_grad
from tests.gradcheck import check_grad

T = _core.Tensor
tv = _core.tavlo
ad = tv.autograd

MODIFIED = "needed for gradient computation has been modified by an in-place operation"


def leaf(values, dtype=np.float64):
    t = T(np.array(values, dtype=dtype), None, -1)
    t.requires_grad = True
    return t


def backward(out):
    ad.backward([out], [T(np.ones(out.shape), None, -1)], False, False, [])


def grad(t):
    return np.array(t.grad)


# Each in-place entry point, applied to a float tensor of shape [3].
INPLACE = {
    "add_": lambda t: t.add_(1.0),
    "sub_": lambda t: t.sub_(T(np.array([1.0, 2.0, 3.0]), None, -1)),
    "mul_": lambda t: t.mul_(2.0),
    "div_": lambda t: t.div_(2.0),
    "clamp_": lambda t: t.clamp_(None, 1.5),
    "fill_": lambda t: T.fill_(t, 0.5),
    "uniform_": lambda t: T.fill_rand_uniform_(t, 1.0),
    "normal_": lambda t: T.fill_rand_normal_(t, 0.0, 1.0, True),
    "masked_fill_": lambda t: tv.masked_fill_(t, T(np.array([True, False, True])), 0.0),
    "copyTensor": lambda t: tv.copyTensor(T(np.array([4.0, 5.0, 6.0]), None, -1), t),
    "set_select_ndim": lambda t: ad.set_select_ndim(t, ["0:2:1"], T(np.array([7.0, 8.0]), None, -1), False),
}


@pytest.mark.parametrize("op", list(INPLACE), ids=list(INPLACE))
def test_write_into_a_saved_result_raises_at_backward(op):
    x = leaf([1.0, 2.0, 3.0])
    y = ad.mul(x, 1.0)
    z = ad.mul(y, y)  # saves y
    INPLACE[op](y)
    with pytest.raises(RuntimeError, match=MODIFIED) as info:
        backward(z)
    assert "mul_backward" in str(info.value) and "[3]" in str(info.value)
    assert x.grad.is_undefined()  # nothing was computed with the changed values


@pytest.mark.parametrize("op", list(INPLACE), ids=list(INPLACE))
def test_write_under_no_grad_into_a_saved_leaf_raises_at_backward(op):
    x = leaf([1.0, 2.0, 3.0])
    z = ad.mul(x, x)
    with no_grad():
        INPLACE[op](x)
    with pytest.raises(RuntimeError, match=MODIFIED):
        backward(z)


@pytest.mark.parametrize("op", list(INPLACE), ids=list(INPLACE))
def test_write_before_the_use_gives_the_gradient_of_the_new_values(op):
    x = leaf([1.0, 2.0, 3.0])
    y = ad.mul(x, 1.0)
    INPLACE[op](y)
    written = np.array(y)
    z = ad.mul(y, y)
    backward(z)
    # dz/dy = 2y at the written values, carried back through the in-place op
    probe = leaf(np.array(x))
    yy = ad.mul(probe, 1.0)
    INPLACE[op](yy)
    ad.backward([yy], [T(2 * written, None, -1)], False, False, [])
    np.testing.assert_allclose(grad(x), grad(probe))


@pytest.mark.parametrize("op", list(INPLACE), ids=list(INPLACE))
def test_write_under_no_grad_into_a_leaf_no_graph_saved_is_legal(op):
    x = leaf([1.0, 2.0, 3.0])
    with no_grad():
        INPLACE[op](x)
    assert x.is_leaf and x.requires_grad
    backward(ad.mul(x, 2.0))
    np.testing.assert_allclose(grad(x), [2.0, 2.0, 2.0])


FILLS = ["fill_", "uniform_", "normal_"]


@pytest.mark.parametrize("op", [op for op in INPLACE if op not in FILLS])
def test_write_into_a_leaf_that_requires_grad_is_refused_while_recording(op):
    x = leaf([1.0, 2.0, 3.0])
    before = np.array(x)
    with pytest.raises(RuntimeError, match="leaf tensor that requires grad"):
        INPLACE[op](x)
    np.testing.assert_array_equal(np.array(x), before)


@pytest.mark.parametrize("op", FILLS)
def test_fill_of_a_leaf_while_recording_is_a_plain_write(op):
    # parameters are initialised this way; the leaf keeps no history and later uses see the new values
    x = leaf([1.0, 2.0, 3.0])
    INPLACE[op](x)
    assert x.is_leaf and x.requires_grad
    backward(ad.mul(x, x))
    np.testing.assert_allclose(grad(x), 2 * np.array(x))


def test_fill_of_a_saved_leaf_while_recording_still_raises_at_backward():
    x = leaf([1.0, 2.0, 3.0])
    z = ad.mul(x, x)
    T.fill_(x, 0.0)
    with pytest.raises(RuntimeError, match=MODIFIED):
        backward(z)


def test_initializers_fill_parameters_while_recording():
    from pytavlo.utils import initializer

    p = Parameter((2, 3))
    initializer.constant_(p, 0.25)
    np.testing.assert_array_equal(p.to_numpy(), np.full((2, 3), 0.25, dtype=np.float32))
    initializer.xavier_normal_(p)
    initializer.he_uniform_(p)
    assert p.is_leaf and p.requires_grad


def test_writes_into_unsaved_tensors_and_after_backward_are_legal():
    x = leaf([1.0, 2.0, 3.0])
    y = ad.mul(x, 2.0)  # mul by a number saves x and the number, not y
    out = ad.add(y, 1.0)
    y.add_(5.0)
    backward(out)
    np.testing.assert_allclose(grad(x), [2.0, 2.0, 2.0])
    # the graph is done: its saved values are released and writes into them are legal
    z = ad.mul(x, x)
    backward(z)
    with no_grad():
        x.sub_(1.0)
    backward(ad.mul(x, x))


def test_retained_graph_catches_a_write_between_two_backward_passes():
    x = leaf([1.0, 2.0])
    z = ad.mul(x, x)
    ad.backward([z], [T(np.ones(2), None, -1)], True, False, [])
    with no_grad():
        x.mul_(3.0)
    with pytest.raises(RuntimeError, match=MODIFIED):
        backward(z)


def test_a_write_deep_in_the_graph_stops_the_pass_before_any_leaf_gets_a_gradient():
    x = leaf([1.0, 2.0])
    w = leaf([3.0, 4.0])
    y = ad.mul(x, 1.0)
    z = ad.mul(y, y)  # saves y, deep below the last node
    out = ad.add(ad.mul(z, 2.0), w)  # w's gradient would arrive first
    y.add_(1.0)
    with pytest.raises(RuntimeError, match=MODIFIED):
        backward(out)
    assert x.grad.is_undefined() and w.grad.is_undefined()


def test_output_saved_by_its_own_node_is_checked():
    x = leaf([0.5, 1.0])
    y = ad.exp(x)  # exp's backward reads its own result
    y.mul_(2.0)
    with pytest.raises(RuntimeError, match="exp_backward"):
        backward(y)


def test_inplace_chain_from_the_issue_gives_the_chain_rule_gradient():
    x = QTensor(np.array([1.0, 2.0, 3.0]))
    x.requires_grad = True
    y = x * 2
    y += 1
    y *= 3
    y.sum().backward()
    np.testing.assert_allclose(x.grad.to_numpy(), [6.0, 6.0, 6.0])


# In-place chains and the out-of-place chains they stand for.
CHAINS = [
    ("add_mul", lambda y, w: (y.add_(1.0), y.mul_(w)), lambda y, w: ad.mul(ad.add(y, 1.0), w)),
    ("div_sub", lambda y, w: (y.div_(w), y.sub_(w)), lambda y, w: ad.sub(ad.div(y, w), w)),
    ("self_mul", lambda y, w: y.mul_(y), lambda y, w: ad.mul(y, y)),
    ("clamp", lambda y, w: (y.mul_(w), y.clamp_(-1.0, 1.0)), lambda y, w: ad.clamp(ad.mul(y, w), -1.0, 1.0)),
    ("copy", lambda y, w: tv.copyTensor(ad.mul(w, 3.0), y), lambda y, w: ad.add(ad.mul(y, 0.0), ad.mul(w, 3.0))),
    ("masked_fill", lambda y, w: (y.mul_(w), tv.masked_fill_(y, T(np.array([False, True, False])), 2.0)),
     lambda y, w: ad.masked_fill_Scalar(ad.mul(y, w), T(np.array([False, True, False])), 2.0)),
]


@pytest.mark.parametrize("name,inplace,outofplace", CHAINS, ids=[c[0] for c in CHAINS])
def test_inplace_chain_matches_the_out_of_place_chain(name, inplace, outofplace):
    def f_inplace(x, w):
        y = ad.mul(x, 1.0)
        inplace(y, w)
        return y

    def f_out(x, w):
        return outofplace(ad.mul(x, 1.0), w)

    xs = [np.array([0.3, -1.2, 2.0]), np.array([1.5, -0.7, 0.4])]
    check_grad(f_inplace, xs)
    got, want = [], []
    for f, acc in ((f_inplace, got), (f_out, want)):
        a, b = leaf(xs[0]), leaf(xs[1])
        out = f(a, b)
        backward(ad.mul(out, out))
        acc += [np.array(out), grad(a), grad(b) if not b.grad.is_undefined() else np.zeros(3)]
    for g, w in zip(got, want, strict=False):
        np.testing.assert_allclose(g, w)


def test_complex_inplace_chain_checks_against_finite_differences():
    def f(x, w):
        y = ad.mul(x, 1.0)
        y.mul_(w)
        y.add_(w)
        return y

    check_grad(f, [np.array([1 + 2j, -0.5j]), np.array([0.3 - 1j, 2 + 0.5j])])


# ---- views -------------------------------------------------------------------------------------


def test_write_into_a_view_of_a_saved_tensor_raises():
    x = leaf([[1.0, 2.0], [3.0, 4.0]])
    y = ad.mul(x, 1.0)
    z = ad.mul(y, y)
    ad.permute(y, [1, 0]).add_(1.0)
    with pytest.raises(RuntimeError, match=MODIFIED):
        backward(z)


def test_write_into_the_base_of_a_saved_view_raises():
    x = leaf([1.0, 2.0, 3.0, 4.0])
    y = ad.mul(x, 1.0)
    v = ad.view(y, [2, 2])
    z = ad.mul(v, v)  # saves the view
    with no_grad():
        y.mul_(2.0)
    with pytest.raises(RuntimeError, match=MODIFIED):
        backward(z)


VIEWS = {
    "narrow": lambda y: ad.narrow(y, 1, 1, 1),
    "permute": lambda y: ad.permute(y, [1, 0]),
    "view_of_narrow": lambda y: ad.narrow(ad.view(y, [4]), 0, 0, 3),
    "diagonal": lambda y: ad.diagonal(y, 0, 0, 1),
}


@pytest.mark.parametrize("view", list(VIEWS), ids=list(VIEWS))
@pytest.mark.parametrize("through", ["base", "view"])
def test_write_into_a_view_rebases_the_base_and_the_view(view, through):
    def f(x, w):
        y = ad.mul(x, 1.0)
        v = VIEWS[view](y)
        v.mul_(ad.sum(w))
        v.add_(ad.mul(ad.sum(w), 2.0))
        out = y if through == "base" else v
        return ad.mul(out, out)

    check_grad(f, [np.array([[0.5, -1.0], [2.0, 0.25]]), np.array([0.7, 0.6])])


def test_view_taken_before_its_base_is_written_follows_the_new_values():
    def f(x):
        y = ad.mul(x, 1.0)
        v = ad.narrow(y, 0, 1, 2)
        y.mul_(x)
        return ad.mul(v, 3.0)

    check_grad(f, [np.array([1.0, 2.0, 3.0, 4.0])])


# writes whose new values read the old ones (and an operand that requires grad)
NO_GRAD_VIEW_WRITES = {
    "mul_": lambda v, w: v.mul_(w),
    "add_": lambda v, w: v.add_(ad.mul(w, 2.0)),
    "div_": lambda v, w: v.div_(2.0),
    "clamp_": lambda v, w: v.clamp_(-2.0, 1.0),  # -1.0 inside, 2.0 clamped
}


@pytest.mark.parametrize("op", list(NO_GRAD_VIEW_WRITES), ids=list(NO_GRAD_VIEW_WRITES))
def test_a_view_taken_under_no_grad_and_written_while_recording_reads_the_base_history(op):
    # the view itself has no history, but the old values it writes over are the base's, and the
    # gradient must reach the base's history through them
    def f(x, w):
        y = ad.mul(x, 1.0)
        with no_grad():
            v = ad.narrow(y, 0, 1, 2)
        NO_GRAD_VIEW_WRITES[op](v, w)
        return ad.mul(y, y)

    check_grad(f, [np.array([0.5, -1.0, 2.0, 0.25]), np.array([0.7, -0.6])])


def test_write_into_a_plain_tensor_from_a_differentiable_value_records():
    w = leaf([1.0, 2.0])
    base = T(np.zeros(4), None, -1)
    v = ad.narrow(base, 0, 1, 2)
    v.add_(ad.mul(w, 3.0))
    assert base.requires_grad and not base.is_leaf
    backward(ad.mul(base, base))
    np.testing.assert_allclose(np.array(base), [0.0, 3.0, 6.0, 0.0])
    np.testing.assert_allclose(grad(w), [18.0, 36.0])


def test_write_into_a_view_of_a_leaf_is_refused_while_recording():
    x = leaf([1.0, 2.0, 3.0])
    with pytest.raises(RuntimeError, match="view of a leaf tensor"):
        ad.narrow(x, 0, 0, 2).mul_(2.0)
    with no_grad():
        ad.narrow(x, 0, 0, 2).mul_(2.0)
    np.testing.assert_allclose(np.array(x), [2.0, 4.0, 3.0])


def test_write_into_a_reinterpreting_view_of_a_recorded_tensor_is_refused():
    z = leaf([1 + 2j, 3 - 1j], np.complex128)
    y = ad.mul(z, 1.0)
    with pytest.raises(RuntimeError, match="reinterprets its base's memory"):
        ad.real(y).mul_(2.0)
    np.testing.assert_allclose(np.array(y), [1 + 2j, 3 - 1j])


def test_a_reinterpreting_view_used_after_its_base_was_written_is_refused_at_every_use():
    # its history cannot be cut from the base's new one; a later use that went on with the old one
    # would give the gradient of the values before the write
    z = leaf([1 + 2j, 3 - 1j], np.complex128)
    y = ad.mul(z, 1.0)
    r = ad.view_as_real(y)
    y.mul_(3.0)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="take the view again after the write"):
            backward(ad.mul(r, 1.0))
    assert z.grad.is_undefined()
    backward(ad.mul(ad.view_as_real(y), 1.0))  # taken again, the view follows the write
    np.testing.assert_allclose(grad(z), [3 + 3j, 3 + 3j])


# calls whose argument is a number: given a tensor of one element, they read its value
NUMBER_ARGUMENTS = {
    "fill_": lambda t, s: T.fill_(t, s),
    "masked_fill_": lambda t, s: tv.masked_fill_(t, T(np.array([True, False, True])), s),
    "clamp_": lambda t, s: t.clamp_(s, None),
    "clamp": lambda t, s: ad.clamp(t, None, s),
    "pow_scalar": lambda t, s: ad.pow_scalar(t, s),
    "constant_pad_nd": lambda t, s: ad.constant_pad_nd(t, [1, 1], s),
}


@pytest.mark.parametrize("op", list(NUMBER_ARGUMENTS), ids=list(NUMBER_ARGUMENTS))
def test_a_number_argument_refuses_a_tensor_that_requires_grad_while_recording(op):
    # read as a number, its value would leave the graph: what it came from would get no gradient
    w = leaf([2.0])
    s = ad.reshape(ad.mul(w, 3.0), [])
    t = ad.mul(leaf([1.0, 2.0, 3.0]), 1.0)
    with pytest.raises(TypeError, match="core tensor that requires grad"):
        NUMBER_ARGUMENTS[op](t, s)
    np.testing.assert_array_equal(np.array(t), [1.0, 2.0, 3.0])
    with no_grad():  # nothing records: the value is a number
        NUMBER_ARGUMENTS[op](ad.mul(t, 1.0), s)
    NUMBER_ARGUMENTS[op](t, T(np.array(6.0), None, -1))  # nor does a tensor without a gradient


# ---- aliased memory ----------------------------------------------------------------------------


@pytest.mark.parametrize("op", ["add_", "mul_", "fill_", "copyTensor", "clamp_", "masked_fill_", "uniform_"])
def test_write_into_a_broadcast_view_is_refused(op):
    t = QTensor(np.array([1.0, 2.0, 3.0], dtype=np.float32))
    v = B.broadcast_to(t, [4, 3])
    writes = {
        "add_": lambda: v.__iadd__(1),
        "mul_": lambda: v.data.mul_(2.0),
        "fill_": lambda: T.fill_(v.data, 0.0),
        "copyTensor": lambda: tv.copyTensor(T(np.zeros((4, 3), dtype=np.float32)), v.data),
        "clamp_": lambda: v.data.clamp_(0.0, 1.0),
        "masked_fill_": lambda: tv.masked_fill_(v.data, T(np.ones((4, 3), dtype=bool)), 0.0),
        "uniform_": lambda: T.fill_rand_uniform_(v.data, 1.0),
    }
    with pytest.raises(RuntimeError, match="refers to a single memory location"):
        writes[op]()
    np.testing.assert_array_equal(t.to_numpy(), [1.0, 2.0, 3.0])


def test_write_into_a_size_one_broadcast_and_a_plain_view_is_allowed():
    t = QTensor(np.array([[1.0, 2.0, 3.0]], dtype=np.float32))
    v = B.broadcast_to(t, [1, 3])  # no element is aliased
    v += 1
    np.testing.assert_array_equal(t.to_numpy(), [[2.0, 3.0, 4.0]])


# ---- training ----------------------------------------------------------------------------------


def test_optimizer_pattern_trains_for_ten_steps_with_the_reference_numbers():
    rng = np.random.default_rng(3)
    xs = rng.standard_normal((8, 3)).astype(np.float32)
    ys = rng.standard_normal((8, 1)).astype(np.float32)
    w0 = rng.standard_normal((3, 1)).astype(np.float32)
    lr = np.float32(0.01)

    p = Parameter((3, 1))
    with no_grad():
        p.data.mul_(0.0)
        p.data.add_(T(w0))
    x, y = QTensor(xs), QTensor(ys)
    w_ref = w0.copy()
    losses, ref_losses = [], []
    for _ in range(10):
        diff = B.matmul(x, p) - y
        loss = (diff * diff).sum()
        loss.backward()
        with no_grad():
            p.data.sub_(T(lr * np.array(p.grad.data)))
        p.zero_grad()
        losses.append(float(loss.item()))
        d = xs @ w_ref - ys
        ref_losses.append(float(np.sum(d * d)))
        w_ref = w_ref - lr * (2 * xs.T @ d)
    np.testing.assert_allclose(losses, ref_losses, rtol=1e-5)
    np.testing.assert_allclose(p.to_numpy(), w_ref, rtol=1e-5, atol=1e-6)
    assert losses[-1] < losses[0]


def test_view_made_a_leaf_that_requires_grad_is_refused_like_any_leaf():
    base = T(np.zeros(4), None, -1)
    v = ad.narrow(base, 0, 1, 2)
    v.requires_grad = True
    with pytest.raises(RuntimeError, match="leaf tensor that requires grad"):
        v.add_(1.0)


def test_copy_of_a_differentiable_value_into_an_integer_tensor_is_a_plain_write():
    w = leaf([1.5, 2.5])
    dst = T(np.zeros(2, dtype=np.int64), None, -1)
    tv.copyTensor(ad.mul(w, 2.0), dst)
    np.testing.assert_array_equal(np.array(dst), [3, 5])
    assert not dst.requires_grad


def test_a_view_given_new_memory_is_no_longer_a_view():
    x = leaf([[1.0, 2.0], [3.0, 4.0]])
    y = ad.mul(x, 1.0)
    t = ad.permute(y, [1, 0])
    T.reshape_(t, [4])  # a transposed view cannot be flattened in place: t gets its own memory
    t.mul_(2.0)
    np.testing.assert_allclose(np.array(y), [[1.0, 2.0], [3.0, 4.0]])
    backward(ad.mul(t, 1.0))
    np.testing.assert_allclose(grad(x), [[2.0, 2.0], [2.0, 2.0]])


def test_data_replacement_leaves_the_saved_values_as_they_were_used():
    # saved values hold the memory they were computed from: replacing a tensor's memory afterwards
    # neither changes them nor counts as a write into them
    x = leaf([1.0, 2.0])
    z = ad.mul(x, x)
    x.shallow_copy_raw_data(T(np.array([10.0, 20.0]), None, -1))
    backward(z)
    np.testing.assert_allclose(grad(x), [2.0, 4.0])
    np.testing.assert_allclose(np.array(x), [10.0, 20.0])


def test_view_of_a_plain_tensor_follows_when_its_base_starts_to_need_gradients():
    w = leaf([1.0, 2.0, 3.0, 4.0])
    z = T(np.zeros(4), None, -1)
    v = ad.narrow(z, 0, 1, 2)  # taken before z has any history
    z.add_(w)
    out = ad.mul(T(np.ones(2), None, -1), v)  # v is the second input: refreshed all the same
    assert out.requires_grad
    backward(out)
    np.testing.assert_allclose(grad(w), [0.0, 1.0, 1.0, 0.0])


def test_augmented_assignment_into_a_slice_of_a_qtensor_records():
    x = QTensor(np.array([1.0, 2.0, 3.0, 4.0]))
    x.requires_grad = True
    y = x * 1
    y[0:2] *= 3
    (y * y).sum().backward()
    np.testing.assert_allclose(y.to_numpy(), [3.0, 6.0, 3.0, 4.0])
    np.testing.assert_allclose(x.grad.to_numpy(), [18.0, 36.0, 6.0, 8.0])


def _rand(*shape, low=-1.0, high=1.0):
    return np.random.default_rng(sum(shape)).uniform(low, high, shape)


# Layer ops whose backward reads operands (or the result): (name of the backward node, the op over
# leaves, the leaves' values, what is written after the forward: an operand's index or "out").
LAYER_SAVES = [
    ("linear", lambda x, w: ad.linear(x, w, T()), [_rand(2, 3), _rand(4, 3)], 0),
    ("linear", lambda x, w: ad.linear(x, w, T()), [_rand(2, 3), _rand(4, 3)], 1),
    ("conv2d", lambda x, w: ad.conv2d(x, w, T(), 3, [2, 2], [1, 1], [0, 0], 1, [1, 1]),
     [_rand(1, 2, 3, 3), _rand(3, 2, 2, 2)], 0),
    ("conv2d", lambda x, w: ad.conv2d(x, w, T(), 3, [2, 2], [1, 1], [0, 0], 1, [1, 1]),
     [_rand(1, 2, 3, 3), _rand(3, 2, 2, 2)], 1),
    ("layer_norm", lambda x, w, b: ad.ambervale(x, w, b, [4], 1e-5), [_rand(3, 4), _rand(4), _rand(4)], 0),
    ("layer_norm", lambda x, w, b: ad.ambervale(x, w, b, [4], 1e-5), [_rand(3, 4), _rand(4), _rand(4)], 1),
    ("rms_norm", lambda x, w: ad.tallisker(x, w, 1e-5), [_rand(3, 4), _rand(4)], 1),
    ("group_norm", lambda x, w, b: ad.fennimore(x, w, b, 2, 1e-5), [_rand(2, 4, 3), _rand(4), _rand(4)], 0),
    ("batch_norm", lambda x, w, b: ad.thornwick(x, w, b, T(), T(), True, 0.1, 1e-5),
     [_rand(4, 3), _rand(3), _rand(3)], 0),
    ("batch_norm", lambda x, w, b: ad.thornwick(x, w, b, T(), T(), True, 0.1, 1e-5),
     [_rand(4, 3), _rand(3), _rand(3)], 1),
    ("softplus", lambda x: ad.softplus(x), [_rand(2, 3)], 0),
    ("leakyrelu", lambda x: ad.leakyrelu(x, 0.1), [_rand(2, 3)], 0),
    ("softmax", lambda x: ad.softmax(x, 1), [_rand(2, 3)], "out"),
    ("log_softmax", lambda x: ad.log_softmax(x, 1), [_rand(2, 3)], "out"),
    ("bce_loss", lambda t, o: ad.bce_loss(t, o), [_rand(2, 3, low=0.1, high=0.9), _rand(2, 3, low=0.1, high=0.9)], 0),
    ("bce_loss", lambda t, o: ad.bce_loss(t, o), [_rand(2, 3, low=0.1, high=0.9), _rand(2, 3, low=0.1, high=0.9)], 1),
]


@pytest.mark.parametrize("name, op, values, written", LAYER_SAVES,
                         ids=[f"{c[0]}-{c[3]}" for c in LAYER_SAVES])
def test_write_into_a_value_a_layer_op_reads_raises_at_backward(name, op, values, written):
    # the backward would otherwise take the gradient of the new numbers, silently
    leaves = [leaf(v) for v in values]
    out = op(*leaves)
    with no_grad():
        (out if written == "out" else leaves[written]).add_(0.25)
    with pytest.raises(RuntimeError, match=MODIFIED + ".*saved by " + name + "_backward"):
        backward(out)


@pytest.mark.parametrize("op, shapes", [
    (lambda x, w: ad.linear(x, w, T()), ((2, 3), (4, 3))),
    (lambda x, w: ad.conv2d(x, w, T(), 3, [2, 2], [1, 1], [0, 0], 1, [1, 1]), ((1, 2, 3, 3), (3, 2, 2, 2))),
], ids=["linear", "conv2d"])
def test_a_weight_no_gradient_reads_may_be_written_between_two_backward_passes(op, shapes):
    # a first layer on data: only the input is read (for the weight's gradient), so an optimizer
    # step on the weight between two passes over a retained graph changes nothing
    x = T(_rand(*shapes[0]), None, -1)
    w = leaf(_rand(*shapes[1]))
    out = op(x, w)
    seed = T(np.ones(out.shape), None, -1)
    ad.backward([out], [seed], True, False, [])
    first = grad(w)
    with no_grad():
        w.mul_(3.0)
    ad.backward([out], [seed], False, False, [])
    np.testing.assert_allclose(grad(w), 2 * first)
