"""`Function`: user-defined differentiable operations on core tensors."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.native.autograd import Function, no_grad
from pytavlo.tensor import QTensor, to_tensor
from tests.gradcheck import check_grad

CoreTensor = _core.Tensor


class Scale(Function):
    """y = k * x * w (elementwise), k a plain number."""

    @staticmethod
    def forward(ctx, x, w, k):
        ctx.save_for_backward(x, w)
        ctx.k = k
        return CoreTensor(k * np.array(x) * np.array(w))

    @staticmethod
    def backward(ctx, g):
        x, w = ctx.saved_tensors
        g = np.array(g)
        return CoreTensor(ctx.k * g * np.array(w)), CoreTensor(ctx.k * g * np.array(x)), None


def test_gradients_of_every_tensor_input(rng):
    check_grad(lambda x, w: Scale.apply(x, w, 3.0), [rng.standard_normal(4), rng.standard_normal(4)])


def test_preprocess_and_recording_rules():
    x = QTensor(np.ones(2), requires_grad=True)
    xc, w, k = Scale.preprocess(x, None, 2.0)
    assert xc is x.data and w is None and k == 2.0
    y = Scale.apply(xc, CoreTensor(np.ones(2)), 2.0)
    assert y.requires_grad and y.grad_fn_name == "ScaleBackward"
    with no_grad():
        assert not Scale.apply(xc, CoreTensor(np.ones(2)), 2.0).requires_grad
    assert not Scale.apply(CoreTensor(np.ones(2)), CoreTensor(np.ones(2)), 2.0).requires_grad


def test_backward_must_answer_every_input():
    class Short(Scale):
        @staticmethod
        def backward(ctx, g):
            return (g,)

    x = CoreTensor(np.ones(2))
    x.requires_grad = True
    y = Short.apply(x, CoreTensor(np.ones(2)), 1.0)
    with pytest.raises(ValueError, match="Short.backward returned 1 gradients for 3 inputs of forward"):
        _core.tavlo.autograd.backward([y], [CoreTensor(np.ones(2))], False, False, [])


def _write_input(x, w):
    x.add_(CoreTensor(np.ones(2)))


def _write_through_a_view(x, w):
    v = _core.tavlo.autograd.reshape(x, [2, 1])
    v.mul_(CoreTensor(np.array(2.0)))


def _write_under_no_grad(x, w):
    with no_grad():
        w.fill_(5.0)


class ScaleSavingQTensors(Scale):
    """Scale, its values saved as the package's tensors (a forward written with them)."""

    @staticmethod
    def forward(ctx, x, w, k):
        y = Scale.forward(ctx, x, w, k)
        ctx.save_for_backward(to_tensor(x), to_tensor(w))
        return y

    @staticmethod
    def backward(ctx, g):
        ctx.saved_tensors = tuple(t.data for t in ctx.saved_tensors)
        return Scale.backward(ctx, g)


@pytest.mark.parametrize("fn", [Scale, ScaleSavingQTensors], ids=["core-tensors", "qtensors"])
@pytest.mark.parametrize("write", [_write_input, _write_through_a_view, _write_under_no_grad],
                         ids=["input", "view-of-input", "no-grad"])
def test_a_saved_tensor_written_after_the_forward_is_refused(write, fn):
    # the backward reads x and w again: a write between forward and backward would give the
    # gradient of other numbers, so it is refused as a core node refuses it
    x = CoreTensor(np.array([1.0, 2.0]))
    x.requires_grad = True
    w = CoreTensor(np.array([3.0, 4.0]))
    saved_x = _core.tavlo.autograd.mul(x, CoreTensor(np.array(1.0)))  # not a leaf: it may be written
    y = fn.apply(saved_x, w, 1.0)
    write(saved_x, w)
    with pytest.raises(RuntimeError, match="modified by an in-place operation.*" + fn.__name__ + "Backward"):
        _core.tavlo.autograd.backward([y], [CoreTensor(np.ones(2))], False, False, [])


def test_writes_that_the_backward_does_not_read_are_allowed():
    class Double(Function):
        @staticmethod
        def forward(ctx, x, w):
            ctx.save_for_backward(w)
            return CoreTensor(2 * np.array(x) * np.array(w))

        @staticmethod
        def backward(ctx, g):
            (w,) = ctx.saved_tensors
            return CoreTensor(2 * np.array(g) * np.array(w)), None

    x = CoreTensor(np.array([1.0, 2.0]))
    x.requires_grad = True
    unsaved = _core.tavlo.autograd.mul(x, CoreTensor(np.array(1.0)))
    w = CoreTensor(np.array([3.0, 4.0]))
    y = Double.apply(unsaved, w)
    unsaved.add_(CoreTensor(np.ones(2)))  # not saved: the backward does not read it
    _core.tavlo.autograd.backward([y], [CoreTensor(np.ones(2))], True, False, [])
    np.testing.assert_array_equal(np.array(x.grad), [6.0, 8.0])
    w.fill_(0.0)  # after the backward the graph kept reads w again: refused
    with pytest.raises(RuntimeError, match="modified by an in-place operation"):
        _core.tavlo.autograd.backward([y], [CoreTensor(np.ones(2))], False, False, [])


def test_a_tensor_that_requires_grad_is_refused_unless_handed_over_as_its_core_tensor():
    # apply records the core tensors among its arguments: a QTensor would get no gradient at all
    class Identity(Function):
        @staticmethod
        def forward(ctx, x):
            return _core.tavlo.autograd.mul(x.data if isinstance(x, QTensor) else x, CoreTensor(np.array(1.0)))

        @staticmethod
        def backward(ctx, g):
            return g

    x = QTensor(np.array([1.0, 3.0]), requires_grad=True)
    with pytest.raises(TypeError, match=r"argument 0 .*QTensor that requires grad.*Function.preprocess"):
        Identity.apply(x)
    with no_grad():
        assert not Identity.apply(x).requires_grad
    assert not Identity.apply(QTensor(np.array([1.0, 3.0]))).requires_grad  # no gradient asked for
    y = Identity.apply(*Function.preprocess(x))
    _core.tavlo.autograd.backward([y], [CoreTensor(np.array([2.0, 5.0]))], False, False, [])
    np.testing.assert_array_equal(x.grad.to_numpy(), [2.0, 5.0])


# (input values, the gradient backward returns, x.grad expected or None for a refusal)
_GRADIENT_TYPES = [
    (np.array([1.0, 2.0], np.float32), np.array([0.5, 3.0]), np.array([0.5, 3.0], np.float32)),
    (np.array([1.0, 2.0]), np.array([0.5, 3.0], np.float32), np.array([0.5, 3.0])),
    (np.array([1.0 + 1j, 2.0]), np.array([0.5, 3.0]), np.array([0.5, 3.0], np.complex128)),
    (np.array([1.0 + 1j, 2.0]), np.array([0.5 + 2j, 3.0], np.complex64), np.array([0.5 + 2j, 3.0])),
    (np.array([1.0, 2.0]), np.array([0.5 + 2j, 3.0]), None),
    (np.array([1.0, 2.0], np.float32), np.array([0.5, 3.0], np.complex64), None),
]


@pytest.mark.parametrize("x0, returned, expected", _GRADIENT_TYPES,
                         ids=["f64-into-f32", "f32-into-f64", "real-into-complex", "c64-into-c128",
                              "complex-into-f64", "complex-into-f32"])
def test_a_gradient_of_another_type_is_cast_to_its_input_but_never_loses_an_imaginary_part(x0, returned, expected):
    class Given(Function):
        @staticmethod
        def forward(ctx, x, bystander):
            return _core.tavlo.autograd.mul(x, CoreTensor(np.array(1.0, x0.dtype)))

        @staticmethod
        def backward(ctx, g):
            return CoreTensor(returned), CoreTensor(returned)

    x = CoreTensor(x0)
    x.requires_grad = True
    bystander = CoreTensor(np.zeros(2))  # real, needs no gradient: what is returned for it is dropped
    y = Given.apply(x, bystander)
    seed = CoreTensor(np.ones(2, x0.dtype))
    if expected is None:
        # the cast would keep the real part only: a gradient of other numbers, so it is refused
        with pytest.raises(TypeError, match="GivenBackward: gradient 0 is complex .* input is real"):
            _core.tavlo.autograd.backward([y], [seed], False, False, [])
        assert x.grad.is_undefined()
        return
    _core.tavlo.autograd.backward([y], [seed], False, False, [])
    got = np.array(x.grad)
    assert got.dtype == expected.dtype
    np.testing.assert_allclose(got, expected, rtol=1e-6)


@pytest.mark.parametrize("written, read", [(0, 0), (0, 1), (1, 0), (1, 1)])
def test_a_tensor_returned_twice_keeps_both_outputs_histories_through_a_write(written, read):
    # forward hands the same tensor back twice: both outputs hold the same memory, so a write into one
    # is seen by the other, whose gradient must then go through the write as well
    class Twice(Function):
        @staticmethod
        def forward(ctx, x):
            y = _core.tavlo.autograd.mul(x, CoreTensor(np.array(2.0)))
            return y, y

        @staticmethod
        def backward(ctx, ga, gb):
            return _core.tavlo.autograd.mul(_core.tavlo.autograd.add(ga, gb), CoreTensor(np.array(2.0)))

    x = CoreTensor(np.array([1.0, 2.0]))
    x.requires_grad = True
    outputs = Twice.apply(x)
    outputs[written].mul_(CoreTensor(np.array(10.0)))
    np.testing.assert_array_equal(np.array(outputs[read]), [20.0, 40.0])
    _core.tavlo.autograd.backward([outputs[read]], [CoreTensor(np.ones(2))], False, False, [])
    np.testing.assert_array_equal(np.array(x.grad), [20.0, 20.0])  # d(20 x)/dx


_ad = _core.tavlo.autograd


def _reversed(forward):
    """A Function whose forward is `forward` (the input handed back, or a view of it) and whose backward
    is its own, the gradient reversed: a gradient that went around the node would show as the wrong sign."""

    class Reversed(Function):
        @staticmethod
        def forward(ctx, x):
            return forward(x)

        @staticmethod
        def backward(ctx, g):
            return _ad.reshape(_ad.mul(g, -1.0), [2])

    return Reversed


_SHARING = {"as-is": lambda x: x, "view": lambda x: _ad.reshape(x, [2, 1])}


def _shared_output(returned):
    x = CoreTensor(np.array([1.0, 2.0]))
    x.requires_grad = True
    h = _ad.mul(x, CoreTensor(np.array(1.0)))  # not a leaf: it may be written in place
    return x, h, _reversed(_SHARING[returned]).apply(h)


# (what is written, what is read afterwards); "view" is a view taken of the output before the write
_WRITES = [("input", "output"), ("input", "view"), ("output", "input"), ("output", "output"), ("view", "output")]


@pytest.mark.parametrize("returned", list(_SHARING))
@pytest.mark.parametrize("written, read", _WRITES, ids=["-".join(w) for w in _WRITES])
def test_an_output_that_shares_an_input_memory_refuses_writes_that_would_bypass_the_backward(returned, written, read):
    # the output's history is the function's node, yet it holds the input's memory: after a write
    # into either one, the gradient of what is read would go around the node (or miss the write), so
    # both orders are refused, and the refusal holds at every later use too
    x, h, out = _shared_output(returned)
    tensors = {"input": h, "output": out, "view": _ad.reshape(out, [2])}
    with pytest.raises(RuntimeError, match="output of a user-defined function"):
        tensors[written].mul_(CoreTensor(np.array(10.0)))
        _ad.mul(tensors[read], CoreTensor(np.array(1.0)))
    if written != "input":  # the refused write changed nothing: the node's backward, the old values
        _ad.backward([out], [CoreTensor(np.ones(out.shape))], False, False, [])
        np.testing.assert_array_equal(np.array(x.grad), [-1.0, -1.0])
        np.testing.assert_array_equal(np.array(h), [1.0, 2.0])
        return
    for _ in range(2):
        with pytest.raises(RuntimeError, match="output of a user-defined function"):
            _ad.backward([out], [CoreTensor(np.ones(out.shape))], False, False, [])
    assert x.grad.is_undefined()


@pytest.mark.parametrize("returned", list(_SHARING))
def test_an_output_that_shares_an_input_memory_keeps_the_backward_while_nothing_is_written(returned):
    x, h, out = _shared_output(returned)
    with no_grad():
        out.mul_(CoreTensor(np.array(10.0)))  # a write that records nothing is not refused
    y = _ad.mul(out, CoreTensor(np.array(3.0)))
    _ad.backward([y], [CoreTensor(np.ones(y.shape))], False, False, [])
    np.testing.assert_array_equal(np.array(x.grad), [-3.0, -3.0])  # through the node's own backward
    np.testing.assert_array_equal(np.array(h), [10.0, 20.0])


def test_outputs_of_their_own_memory_stay_writable():
    # a clone of an input, an integer input handed back (it has no history) and a fresh output beside
    # an input handed back: writes into these record as writes into any result do
    class Several(Function):
        @staticmethod
        def forward(ctx, x, index):
            return _ad.clone(x), index, x

        @staticmethod
        def backward(ctx, g_clone, g_index, g_x):
            return _ad.add(_ad.mul(g_clone, -1.0), g_x), None

    x = CoreTensor(np.array([1.0, 2.0]))
    x.requires_grad = True
    h = _ad.mul(x, CoreTensor(np.array(1.0)))
    index = CoreTensor(np.array([0, 1]))
    copy, same_index, same = Several.apply(h, index)
    copy.mul_(CoreTensor(np.array(10.0)))
    same_index.add_(CoreTensor(np.array(1)))
    np.testing.assert_array_equal(np.array(index), [1, 2])
    with pytest.raises(RuntimeError, match="output of a user-defined function"):
        same.mul_(CoreTensor(np.array(10.0)))
    h.mul_(CoreTensor(np.array(4.0)))  # the input itself, while the output that shares it is not used
    y = _ad.add(_ad.mul(copy, CoreTensor(np.array(1.0))), _ad.mul(h, CoreTensor(np.array(2.0))))
    _ad.backward([y], [CoreTensor(np.ones(2))], False, False, [])
    # d(10 * clone)/dx through the reversed backward, plus d(2 * 4 h)/dx
    np.testing.assert_array_equal(np.array(x.grad), [-10.0 + 8.0, -10.0 + 8.0])


# (pass freeing the graph, pass started by the backward freeing it, backward raising after that pass):
# the inner pass runs through the function's own node, which the outer pass is running; then whether
# the inner pass ran, the leaf's gradient, and whether a third backward runs
_PASSES_THROUGH_THEIR_OWN_NODE = [
    ((True, False, False), True, 6.0, False),
    ((False, True, False), True, 3.0, False),  # the inner pass freed what the outer one runs next
    ((False, True, True), True, 3.0, False),
    ((False, False, True), True, 3.0, True),
]


@pytest.mark.parametrize("frees, inner_ran, grad, third_runs", _PASSES_THROUGH_THEIR_OWN_NODE,
                         ids=["outer-frees", "inner-frees", "inner-frees-outer-raises", "none-frees-outer-raises"])
def test_a_pass_started_by_a_backward_through_its_own_node(frees, inner_ran, grad, third_runs):
    # the node runs in the inner pass as it would between the outer pass's start of it and its end (the
    # outer pass frees it after). A node that the inner pass freed loses its saved values once the outer
    # pass leaves it, also when the outer pass leaves it by an error. Before, an inner pass that kept the
    # graph was refused as a pass through a freed graph when the outer one would free it, and a node left
    # by an outer pass's error kept its saved values (the function's context) after the inner pass freed it.
    import gc
    import weakref

    outer_frees, inner_frees, outer_raises = frees
    seen = {}

    class Triple(Function):
        @staticmethod
        def forward(ctx, x):
            seen["ctx"] = weakref.ref(ctx)
            return _ad.mul(x, CoreTensor(np.array(3.0)))

        @staticmethod
        def backward(ctx, g):
            if "inner" not in seen:
                seen["inner"] = None
                try:
                    y.backward(QTensor(np.ones(2)), retain_graph=not inner_frees)
                    seen["inner"] = True
                except RuntimeError as e:
                    assert "freed" in str(e)
                    seen["inner"] = False
                if outer_raises:
                    raise ValueError("outer")
            return (_ad.mul(g, CoreTensor(np.array(3.0))),)

    w = QTensor(np.array([1.0, 2.0]), requires_grad=True)
    y = to_tensor(Triple.apply(*Function.preprocess(w * 1.0)))
    loss = y.sum()
    try:
        loss.backward(retain_graph=not outer_frees)
    except (RuntimeError, ValueError):
        pass
    gc.collect()
    assert seen["inner"] is inner_ran
    np.testing.assert_array_equal(w.grad.to_numpy(), [grad, grad])
    assert (seen["ctx"]() is None) is (outer_frees or inner_frees)
    try:
        loss.backward()
        assert third_runs
    except RuntimeError as e:
        assert not third_runs and "freed" in str(e)
