"""Core tensor: copies, storage sharing, pickling, DLPack, Python-callback nodes, hooks, random."""
import gc
import pickle

import numpy as np
import pytest

from pytavlo import _core
from tests.gradcheck import check_grad

T = _core.Tensor
tv = _core.tavlo
ad = tv.autograd
D = _core.QTensorDtype


def core(a, dtype=-1):
    return T(np.asarray(a), 0, dtype)


# ---- differentiable copies -------------------------------------------------------------------

def test_clone_formats_and_contiguous_copy_values_and_layout():
    view = ad.reshape(core(np.arange(12.0).reshape(3, 4)), [4, 3])  # contiguous
    # a transposed view through DLPack import of a numpy transpose keeps its strides
    src = np.arange(12.0).reshape(3, 4).T
    t = tv.from_dlpack(src)
    assert not t.is_contiguous() and t.stride == [1, 4]
    c0 = ad.clone(t)
    c1 = ad.clone(t, 1)
    assert c0.is_contiguous() and c0.stride == [3, 1]
    assert c1.stride == [1, 4]
    for c in (c0, c1, ad.contiguous(t)):
        np.testing.assert_array_equal(np.array(c), src)
        assert c.data_ptr() != t.data_ptr()
    same = ad.contiguous(view)
    assert same is not view and same.data_ptr() == view.data_ptr()
    with pytest.raises(ValueError, match="memory format"):
        ad.clone(t, 2)


def test_gradients_flow_through_clone_contiguous_and_astype():
    def f(a, b):
        at = ad.reshape(a, [3, 2])
        return ad.clone(ad.contiguous(at), 1) * ad.astype(b, D.kcomplex128) + ad.conj(ad.clone(b))
    rng = np.random.default_rng(0)
    check_grad(f, [rng.standard_normal((2, 3)), rng.standard_normal((3, 2)) + 1j * rng.standard_normal((3, 2))])
    check_grad(lambda x: ad.sum(ad.clone(x) * ad.contiguous(x), [0], False), [rng.standard_normal((3, 2))])


def test_shallow_copy_raw_data_shares_numbers_not_history():
    a = core([1.0, 2.0])
    a.requires_grad = True
    b = core([5.0, 6.0, 7.0])
    a.set_grad(core([1.0, 1.0]))
    a.shallow_copy_raw_data(b)
    assert a.shape == [3] and a.data_ptr() == b.data_ptr() and a.requires_grad
    assert a.grad.is_undefined()  # a gradient of the old shape no longer fits
    b.add_(1.0)
    np.testing.assert_array_equal(np.array(a), [6.0, 7.0, 8.0])
    assert not b.requires_grad


# ---- pickling ----------------------------------------------------------------------------------

@pytest.mark.parametrize("code", range(11))
def test_pickle_round_trip_keeps_values_type_and_shape(code):
    src = core(np.arange(6.0).reshape(2, 3) / 4 - 0.5).toDtype(code)
    for proto in (0, 2, pickle.HIGHEST_PROTOCOL):
        back = pickle.loads(pickle.dumps(src, proto))
        assert type(back) is T and back.dtype == code and back.shape == [2, 3] and back.device == 0
        a = np.array(src.toDtype(D.kcomplex128)) if code != 10 else np.array(src.toDtype(D.kfloat32))
        b = np.array(back.toDtype(D.kcomplex128)) if code != 10 else np.array(back.toDtype(D.kfloat32))
        np.testing.assert_array_equal(a, b)


def test_pickle_rebuilds_through_the_class_and_checks_the_state():
    t = ad.conj(core(np.array([1 + 2j, 3 - 1j])))
    fn, args = t.__reduce__()
    assert fn is T and isinstance(args[0], bytes) and args[1:] == ((2,), 8 + 1, 0)
    np.testing.assert_array_equal(np.array(pickle.loads(pickle.dumps(t))), [1 - 2j, 3 + 1j])
    assert pickle.loads(pickle.dumps(T())).is_undefined()
    assert pickle.loads(pickle.dumps(core(np.zeros((0, 3))))).shape == [0, 3]
    with pytest.raises(ValueError, match="needs 16"):
        T(b"\0" * 8, (2,), 7, 0)
    with pytest.raises(ValueError):
        T(b"", (2,), 11, 0)
    with pytest.raises(ValueError):
        T(b"", (-1,), 6, 0)
    for make in (lambda: T(b"", (2 ** 62, 4), 6, 0), lambda: T.zeros([2 ** 62, 4], 0, None)):
        with pytest.raises(ValueError, match="too large"):  # the element count would overflow
            make()
    with pytest.raises(RuntimeError, match="GPU"):
        T(b"\0" * 4, (1,), 6, tv.DEV_GPU_0)


@pytest.mark.parametrize("shape,want", [
    (np.array([2, 3]), [2, 3]),  # an integer array: its elements
    (np.int64(4), [4]),
    ([np.int32(2), 3], [2, 3]),
    (np.zeros((1, 1)), TypeError),  # arrays that are no integers: refused, never read as one
    (np.zeros(2), TypeError),
    (np.array([[2, 3]]), TypeError),
    (np.array(2.5), TypeError),
])
def test_shapes_given_as_arrays_are_read_or_refused(shape, want):
    for make in (lambda: T.zeros(shape, 0, None), lambda: T.randn(shape, 0.0, 1.0, 0, None)):
        if want is TypeError:
            with pytest.raises(TypeError):
                make()
        else:
            assert make().shape == want


# ---- DLPack ----------------------------------------------------------------------------------------

def test_dlpack_exchange_with_numpy_shares_memory_both_ways():
    t = core(np.arange(6.0, dtype=np.float32).reshape(2, 3))
    view = np.from_dlpack(t)
    view[0, 0] = 42.0
    assert np.array(t)[0, 0] == 42.0
    assert t.__dlpack_device__() == (1, 0)
    src = np.arange(4, dtype=np.int16)
    back = tv.from_dlpack(src)
    src[1] = 9
    assert back.dtype == D.kint16 and np.array(back)[1] == 9
    assert tv.from_dlpack(src.__dlpack__()).shape == [4]  # a capsule is accepted as well
    del view, src
    gc.collect()
    np.testing.assert_array_equal(np.array(back), [0, 9, 2, 3])


def test_dlpack_export_keeps_its_memory_when_the_tensor_takes_another():
    """The tensor is the only owner of its storage and then takes another tensor's data in place; the
    exported view still reads its values (it read freed memory, refilled by later tensors)."""
    n = 1 << 16
    t = core(np.arange(n, dtype=np.float64))
    view = np.from_dlpack(t)
    t.shallow_copy_raw_data(core(np.full(n, 5.0)))
    gc.collect()
    refill = [core(np.full(n, 9.0)) for _ in range(16)]
    np.testing.assert_array_equal(view, np.arange(n, dtype=np.float64))
    assert np.array(t)[0] == 5.0 and len(refill) == 16


def test_dlpack_export_resolves_conjugation_and_copies_on_request():
    z = core(np.array([1 + 1j, 2 - 3j]))
    zc = ad.conj(z)
    np.testing.assert_array_equal(np.from_dlpack(zc), [1 - 1j, 2 + 3j])
    # strided views: the exported layout is the resolved copy's, not the view's
    base = np.arange(6.0).reshape(2, 3) + 1j * np.arange(6.0).reshape(2, 3)
    for view in (base.reshape(-1)[::2], base.T):
        np.testing.assert_array_equal(np.from_dlpack(ad.conj(tv.from_dlpack(view))), np.conj(view))
    with pytest.raises(BufferError):
        zc.__dlpack__(copy=False)
    cap = z.__dlpack__(copy=True, max_version=(1, 0))
    t = tv.from_dlpack(cap)
    assert t.data_ptr() != z.data_ptr()
    with pytest.raises(ValueError, match="unused"):
        tv.from_dlpack(cap)
    with pytest.raises(TypeError, match="__dlpack__"):
        tv.from_dlpack([1, 2])


# ---- nodes that call back into Python -------------------------------------------------------------

def _square_function(x):
    """y = x * x as a user-defined function whose backward runs in Python."""
    y = core(np.array(x) ** 2)
    calls = []

    def backward(grads):
        calls.append(len(grads))
        (g,) = grads
        return [core(2.0 * np.array(x) * np.array(g))]

    (out,) = ad.record_function(backward, [x], [y], "SquareBackward")
    return out, calls


def test_python_function_node_gives_gradients_and_supports_retained_passes():
    x = core([1.0, -2.0, 3.0])
    x.requires_grad = True
    y, calls = _square_function(x)
    assert y.grad_fn_name == "SquareBackward" and not y.is_leaf
    loss = ad.sum(y * 3.0)
    ad.backward([loss], [core(1.0)], True, False, [])
    ad.backward([loss], [core(1.0)], False, False, [])
    np.testing.assert_allclose(np.array(x.grad), 2 * 6.0 * np.array([1.0, -2.0, 3.0]))
    assert calls == [1, 1]
    with pytest.raises(RuntimeError, match="retain_graph"):
        ad.backward([loss], [core(1.0)], False, False, [])


def test_a_leaf_never_takes_over_a_gradient_someone_else_can_reach():
    # the seed the caller passed, returned unchanged by add's backward
    x = core([1.0, 2.0])
    x.requires_grad = True
    seed = core([5.0, 7.0])
    ad.backward([ad.add(x, 0.0)], [seed], False, False, [])
    np.from_dlpack(seed)[0] = -1.0
    np.testing.assert_array_equal(np.array(x.grad), [5.0, 7.0])
    # a NumPy array handed back without a copy by a Python backward
    held = np.array([3.0, 4.0])
    y = core([0.0, 0.0])
    (out,) = ad.record_function(lambda grads: [tv.from_dlpack(held)], [x], [y], "SharedBackward")
    x.set_grad(T())
    ad.backward([out], [core([1.0, 1.0])], False, False, [])
    held[0] = 99.0
    np.testing.assert_array_equal(np.array(x.grad), [3.0, 4.0])


def test_gradients_of_several_uses_add_up_and_stay_writable():
    x = core([1.0, -2.0, 3.0])
    x.requires_grad = True
    for _ in range(2):  # the second pass adds into the gradient the first one left
        loss = ad.add(ad.sum(x), ad.sum(ad.mul(x, x)))
        ad.backward([loss], [core(1.0)], False, False, [])
    np.testing.assert_allclose(np.array(x.grad), 2 * (1 + 2 * np.array([1.0, -2.0, 3.0])))
    x.set_grad(T())
    ad.backward([ad.sum(x)], [core(1.0)], False, False, [])
    g = x.grad
    assert g.is_contiguous()  # the sum's broadcast gradient was copied into the leaf's own memory
    x.zero_grad()
    np.testing.assert_array_equal(np.array(x.grad), [0.0, 0.0, 0.0])


def test_python_function_node_checks_what_backward_returns():
    x = core([1.0, 2.0])
    x.requires_grad = True
    for bad, exc in [(lambda g: [core([1.0, 2.0, 3.0])], ValueError), (lambda g: [], ValueError),
                     (lambda g: ["x"], TypeError), (lambda g: 5, TypeError)]:
        (y,) = ad.record_function(bad, [x], [core([0.0, 0.0])])
        with pytest.raises(exc):
            ad.backward([y], [core([1.0, 1.0])], False, False, [])

    def fails(g):
        raise KeyError("inside backward")
    (y,) = ad.record_function(fails, [x], [core([0.0, 0.0])])
    with pytest.raises(KeyError, match="inside backward"):
        ad.backward([y], [core([1.0, 1.0])], False, False, [])


class _Grads:
    """A sequence of gradients that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("form", [list, tuple, _Grads])
def test_python_function_node_reads_any_sequence_of_gradients(form):
    x, z = core([1.0, 2.0]), core([3.0])
    x.requires_grad = z.requires_grad = True
    seen = []

    def backward(grads):
        seen.append(type(grads[0]))
        return form([ad.mul(grads[0], 2.0), None, core([5.0])])

    w = core([0.0])
    w.requires_grad = True
    (y,) = ad.record_function(backward, [x, w, z], [core([0.0, 0.0])])
    ad.backward([y], [core([1.0, 3.0])], False, False, [])
    np.testing.assert_array_equal(np.array(x.grad), [2.0, 6.0])
    np.testing.assert_array_equal(np.array(z.grad), [5.0])
    assert not np.array(w.grad).any() and seen == [T]  # no gradient: zeros reach the leaf
    (y,) = ad.record_function(lambda g: form([None, None, "z"]), [x, w, z], [core([0.0, 0.0])])
    with pytest.raises(TypeError, match="gradient 2 must be a core tensor or None"):
        ad.backward([y], [core([1.0, 1.0])], False, False, [])


def test_python_function_node_takes_inputs_of_any_sequence():
    x, z = core([1.0, 2.0]), core([3.0])
    x.requires_grad = z.requires_grad = True
    for inputs in ([x, z], (x, z), _Grads([x, z])):
        (y,) = ad.record_function(lambda g: [g[0], core([1.0])], inputs, (core([0.0, 0.0]),))
        x.set_grad(T())
        ad.backward([y], [core([1.0, 3.0])], False, False, [])
        np.testing.assert_array_equal(np.array(x.grad), [1.0, 3.0])
    for bad in ([x, np.zeros(2)], (x, "z")):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            ad.record_function(lambda g: [None, None], bad, [core([0.0])])


def test_python_function_outputs_without_float_type_or_recording_get_no_history():
    x = core([1.0, 2.0])
    idx, val = ad.record_function(lambda g: [None], [x], [core([1, 0]), core([3.0, 4.0])])
    assert not val.requires_grad  # no input requires gradients: nothing is recorded
    x.requires_grad = True
    idx, val, same = ad.record_function(lambda g: [None], [x], [core([1, 0]), core([3.0, 4.0]), x])
    assert not idx.requires_grad and val.requires_grad and same is not x and x.is_leaf


# ---- post-accumulate hooks ---------------------------------------------------------------------------

def test_hooks_fire_once_per_accumulation_with_the_tensor_and_can_be_removed():
    x = core([1.0, 2.0])
    x.requires_grad = True
    seen_a, seen_b = [], []
    first = {0: lambda t: seen_a.append((t.data_ptr(), np.array(t.grad).copy()))}
    second = {1: lambda t: seen_b.append(t is x)}
    x.set_post_accumulate_grad_hooks(first)
    x.set_post_accumulate_grad_hooks(second)
    loss = ad.sum(x * x + x)  # x reaches the loss twice, the hook runs once per pass
    ad.backward([loss], [core(1.0)], True, False, [])
    ad.backward([loss], [core(1.0)], False, False, [])
    assert [p for p, _ in seen_a] == [x.data_ptr()] * 2
    np.testing.assert_allclose(seen_a[0][1], [3.0, 5.0])
    np.testing.assert_allclose(seen_a[1][1], [6.0, 10.0])
    assert seen_b == [True, True]
    del first[0]
    ad.backward([ad.sum(x)], [core(1.0)], False, False, [])
    assert len(seen_a) == 2 and len(seen_b) == 3
    x.set_post_accumulate_grad_hooks(None)
    ad.backward([ad.sum(x)], [core(1.0)], False, False, [])
    assert len(seen_b) == 3


def test_hook_cycles_are_collected_once_no_graph_holds_the_tensor():
    import weakref

    class Owner:
        pass

    def make(with_graph):
        o = Owner()
        o.t = core([1.0, 2.0])
        o.t.requires_grad = True
        fired = []
        o.t.set_post_accumulate_grad_hooks({0: lambda t: fired.append(o)})  # refers back to its tensor's owner
        return weakref.ref(o), (ad.sum(o.t * 2.0) if with_graph else None), fired

    ref, _, _ = make(False)
    gc.collect()
    assert ref() is None
    ref, out, fired = make(True)
    gc.collect()
    assert ref() is not None  # the graph still holds the tensor: its hook stays
    ad.backward([out], [core(1.0)], False, False, [])
    assert len(fired) == 1
    fired.clear()
    del out
    gc.collect()
    assert ref() is None


def test_hook_errors_reach_the_caller_of_backward():
    x = core([1.0])
    x.requires_grad = True

    def hook(t):
        raise ValueError("hook failed")
    x.set_post_accumulate_grad_hooks({0: hook})
    with pytest.raises(ValueError, match="hook failed"):
        ad.backward([ad.sum(x)], [core(1.0)], False, False, [])


def test_find_leaf_tensors_lists_the_leaves_requiring_gradients():
    a, b, c = core([1.0]), core([2.0]), core([3.0])
    a.requires_grad = True
    b.requires_grad = True
    out = ad.sum(a * b + c * a)
    for flag in (True, False):
        leaves = ad.find_leaf_tensors(out, flag)
        assert sorted(id(t) for t in leaves) == sorted([id(a), id(b)])
    assert ad.find_leaf_tensors(c, True) == []
    assert ad.find_leaf_tensors(a, True)[0] is a


# ---- random ------------------------------------------------------------------------------------------

def _draws():
    return [np.array(T.randn([100], 0.0, 1.0, 0, D.kfloat64)), np.array(T.randu([50], -1.0, 2.0, 0, None)),
            np.array(T.binomial(core(np.full(20, 7.0)), core(np.full(20, 0.3))))]


def test_the_seed_makes_every_draw_reproducible():
    tv.set_random_seed(1234)
    first = _draws()
    assert tv.get_random_seed() == 1234
    tv.set_random_seed(1234)
    for a, b in zip(first, _draws(), strict=False):
        np.testing.assert_array_equal(a, b)
    tv.set_random_seed(4321)
    assert not np.array_equal(first[0], _draws()[0])
    with pytest.raises(ValueError):
        tv.set_random_seed(-1)
    with pytest.raises(TypeError):
        tv.set_random_seed(1.5)


@pytest.mark.parametrize("dtype", [D.kfloat32, D.kfloat64])
def test_random_moments_are_loosely_right(dtype):
    tv.set_random_seed(7)
    n = 20000
    z = np.array(T.randn([n], 2.0, 3.0, 0, dtype))
    assert abs(z.mean() - 2.0) < 0.1 and abs(z.std() - 3.0) < 0.1
    u = np.array(T.randu([n], -1.0, 3.0, 0, dtype))
    assert u.min() >= -1.0 and u.max() < 3.0 and abs(u.mean() - 1.0) < 0.05 and abs(u.var() - 16 / 12) < 0.05
    t = T.zeros([n], 0, dtype)
    T.fill_rand_binary_(t, 0.25)
    b = np.array(t)
    assert set(np.unique(b)) <= {0.0, 1.0} and abs(b.mean() - 0.25) < 0.02
    T.fill_rand_signed_uniform_(t, 2)
    s = np.array(t)
    assert s.min() >= -2 and s.max() < 2 and abs(s.mean()) < 0.05
    T.fill_rand_normal_(t, 1, 0.5, False)
    assert abs(np.array(t).mean() - 1) < 0.02
    k = np.array(T.binomial(core(np.full(n, 10.0)), core(np.full(n, 0.3))))
    assert abs(k.mean() - 3.0) < 0.05 and abs(k.var() - 2.1) < 0.1 and k.min() >= 0 and k.max() <= 10


def _as_float64(t):
    return np.array(tv.autograd.astype(t, D.kfloat64)) if t.dtype == D.kbfloat16 else np.array(t)


# (dtype, low, high): intervals where low + (high - low) * u, rounded to the type, lands on `high`
# for a sizeable share of the draws (1/512, 1/32, 1/8 of them)
@pytest.mark.parametrize("dtype, low, high", [
    (D.kbfloat16, 0.0, 1.0),
    (D.kfloat32, 1e6, 1e6 + 1),
    (D.kcomplex64, 1e6, 1e6 + 1),
    (D.kfloat64, 1.0, 1.0 + 2.0 ** -50),
])
def test_uniform_draws_stay_below_the_upper_bound(dtype, low, high):
    real = D.kfloat32 if dtype == D.kcomplex64 else dtype
    top = _as_float64(T.full([1], high, 0, real))[0]
    tv.set_random_seed(21)
    n = 1 << 16
    u = T.randu([n], low, high, 0, dtype)
    parts = [np.array(u).real, np.array(u).imag] if dtype == D.kcomplex64 else [_as_float64(u)]
    for x in parts:
        assert x.min() >= low and x.max() < top
    # the values drawn again belong to the seeded stream
    tv.set_random_seed(21)
    np.testing.assert_array_equal(np.array(tv.autograd.astype(T.randu([n], low, high, 0, dtype), D.kcomplex128)),
                                  np.array(tv.autograd.astype(u, D.kcomplex128)))
    t = T.zeros([n], 0, real)
    T.fill_rand_uniform_withbound_(t, low, high)
    assert _as_float64(t).max() < top


@pytest.mark.parametrize("dtype", [D.kcomplex64, D.kcomplex128])
def test_complex_normal_draws_have_the_real_mean_and_half_the_variance_in_each_part(dtype):
    tv.set_random_seed(5)
    n = 1 << 16
    t = T.zeros([n], 0, dtype)
    T.fill_rand_normal_(t, 2.0, 3.0, False)
    for z in (np.array(T.randn([n], 2.0, 3.0, 0, dtype)), np.array(t)):
        tol = 4 * 3.0 / np.sqrt(2 * n)
        assert abs(z.real.mean() - 2.0) < tol and abs(z.imag.mean()) < tol
        assert abs(z.real.var() - 4.5) < 0.1 and abs(z.imag.var() - 4.5) < 0.1


def test_the_same_seed_gives_the_same_numbers_in_another_process():
    import subprocess
    import sys

    script = ("import numpy as np; from pytavlo import _core as c; c.tavlo.set_random_seed(99); "
              "print(np.array(c.Tensor.randn([5], 0.0, 1.0, 0, c.QTensorDtype.kfloat64)).tolist())")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    tv.set_random_seed(99)
    np.testing.assert_array_equal(eval(out), np.array(T.randn([5], 0.0, 1.0, 0, D.kfloat64)))


def test_hooks_and_python_nodes_run_when_backward_is_started_from_another_thread():
    import threading

    x = core([1.0, 2.0])
    x.requires_grad = True
    seen = []
    x.set_post_accumulate_grad_hooks({0: lambda t: seen.append(threading.get_ident())})
    y, calls = _square_function(x)
    errors = []

    def run():
        try:
            ad.backward([ad.sum(y)], [core(1.0)], False, False, [])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    worker = threading.Thread(target=run)
    worker.start()
    worker.join(10)
    assert not worker.is_alive() and errors == []
    assert calls == [1] and seen == [worker.ident]
    np.testing.assert_array_equal(np.array(x.grad), [2.0, 4.0])
