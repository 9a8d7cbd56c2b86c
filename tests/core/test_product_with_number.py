"""A core tensor times a Python number, the product that makes a model's gate angles, against the
general road it stands for: the product with the number as a 0-d tensor of the type the number takes
beside the tensor (`ad.mul(t, number)`). Values to the bit, dtypes, gradients, the refusal of a
backward after a write into the tensor, and small results (whose memory sits inside its storage)."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.tensor import QTensor, no_grad

T = _core.Tensor
ad = _core.tavlo.autograd
K = _core.QTensorDtype

MODIFIED = "needed for gradient computation has been modified by an in-place operation"


def core(values, dtype=None):
    return T(np.asarray(values), None, dtype)


def leaf(values, dtype=None):
    t = core(values, dtype)
    t.requires_grad = True
    return t


def bits(t):
    """The stored bytes of a core tensor (signs of zero and NaN payloads included)."""
    a = np.ascontiguousarray(np.array(ad.astype(t, K.kfloat32) if t.dtype == K.kbfloat16 else t))
    return a.reshape(-1).view(np.uint8)


def one_call(t, number):
    return ad._mul_number(t, number, QTensor).data


def outcome(f, *args):
    try:
        return f(*args)
    except Exception as e:  # noqa: BLE001 - both roads must fail alike
        return e


def same_tensor(got, want):
    if isinstance(want, Exception):
        assert type(got) is type(want) and str(got) == str(want)
        return
    assert got.dtype == want.dtype and list(got.shape) == list(want.shape)
    np.testing.assert_array_equal(bits(got), bits(want))


# the tensor's values and type, and the number: the vector kernel's road (contiguous float32 and
# float64 times a number of the tensor's type) and the others (promotion, complex, integers, views)
VALUES = [
    ([[0.3, -1.25, 2.0]], K.kfloat64, 2.6),
    ([[0.3, -1.25, 2.0]], K.kfloat32, 0.1),  # 0.1 rounded to float32 first, as the 0-d tensor holds it
    ([[0.3, -1.25, 2.0]], K.kfloat32, -3),
    (np.linspace(-4, 4, 67), K.kfloat64, 1.0 / 3.0),  # past the vector width, with a tail
    (np.linspace(-4, 4, 67), K.kfloat32, 7),
    ([[np.nan, np.inf, -0.0, 0.0, -np.inf]], K.kfloat64, -0.0),
    ([[np.nan, np.inf, -0.0, 0.0]], K.kfloat32, np.inf),
    (3.5, K.kfloat64, 2),  # 0-d
    (np.zeros((0, 3)), K.kfloat32, 2.0),  # no elements
    (np.zeros((2, 0)), K.kfloat64, 2.0),
    ([[0.3, -1.25]], K.kfloat32, 1.5 - 2j),  # a complex number: a complex64 result
    ([[0.3, -1.25]], K.kfloat64, 2j),
    ([[1 + 2j, -0.5j, -0.0]], K.kcomplex128, 0.5),
    ([[1 + 2j, -0.5j]], K.kcomplex64, 2j),
    ([[0.5, -1.75, 3.0]], K.kbfloat16, 2.6),  # the number rounded to bfloat16, the product in float32
    ([[1, -7, 3]], K.kint64, 1.5),  # an integer tensor times a float: float32
    ([[1, -7, 3]], K.kint32, -4),
    ([[100, -3]], K.kint8, 2),  # wraps as the type does
    ([[100, -3]], K.kint8, 300),  # OverflowError: the type cannot hold the number
    ([True, False], K.kbool, 3),
]


@pytest.mark.parametrize("values,dtype,number", VALUES)
def test_product_matches_the_general_road(values, dtype, number):
    t = core(values, dtype)
    want = outcome(ad.mul, t, number)
    same_tensor(outcome(one_call, t, number), want)
    same_tensor(outcome(lambda: t * number), want)


@pytest.mark.parametrize("view", [
    lambda t: ad.permute(t, [1, 0]),  # not contiguous
    lambda t: ad.select_ndim(t, ["0:3:1", "1:4:2"], False),  # strided
    lambda t: ad.expand(ad.select_ndim(t, ["0:1:1", ":"], False), [4, 4]),  # broadcast rows
    lambda t: ad.expand(ad.select_ndim(t, ["1:2:1", "2:3:1"], False), [4, 4]),  # one value at an offset
])
@pytest.mark.parametrize("dtype", [K.kfloat32, K.kfloat64, K.kcomplex64])
def test_product_of_views_matches_the_general_road(view, dtype):
    base = core(np.arange(16.0).reshape(4, 4) * 0.37 - 2.0, dtype)
    before = np.array(base)
    v = view(base)
    same_tensor(one_call(v, 1.7), ad.mul(v, 1.7))
    # the product is new memory: the viewed tensor is not written
    out = one_call(v, 1.7)
    out.fill_(5.0)
    np.testing.assert_array_equal(np.array(base), before)


@pytest.mark.parametrize("dtype", [K.kfloat32, K.kfloat64])
@pytest.mark.parametrize("value", [-1.3, -0.0, np.nan, np.inf, 5e-324])
@pytest.mark.parametrize("number", [1.7, -3, 0.0, np.inf])
def test_product_of_one_broadcast_value_matches_the_general_road(dtype, value, number):
    # one value read by every element, as the gradient of a sum comes back (every stride 0), over
    # more elements than one thread's share
    v = ad.expand(core([[value]], dtype), [300, 400])
    same_tensor(one_call(v, number), ad.mul(v, number))


def test_product_of_a_conjugate_view_matches_the_general_road():
    z = ad.conj(core([[1 + 2j, -3 - 0.5j]], K.kcomplex128))
    same_tensor(one_call(z, 2.0), ad.mul(z, 2.0))
    same_tensor(one_call(z, 2.0 - 1j), ad.mul(z, 2.0 - 1j))


def _grads(road, dtype, number, upstream, shape=(2, 3)):
    values = np.arange(np.prod(shape)).reshape(shape) * 0.61 - 1.4
    x = leaf(values + 0.3j if dtype in (K.kcomplex64, K.kcomplex128) else values, dtype)
    y = road(x, number)
    ad.backward([y], [core(upstream(y), y.dtype)], False, False, [])
    return x, y


@pytest.mark.parametrize("dtype,number", [
    (K.kfloat64, 2.6), (K.kfloat32, 0.7), (K.kfloat32, -3), (K.kfloat64, -0.0),
    (K.kfloat32, 1.5 - 2j),  # a real tensor's gradient is the real part
    (K.kcomplex64, 1.5), (K.kcomplex128, 0.5 - 2j), (K.kcomplex64, -0.0),
])
@pytest.mark.parametrize("upstream", [
    lambda y: np.ones(y.shape),
    lambda y: np.array([[-0.0, 1e-3, np.inf], [2.5, -7.25, 0.0]]),
    lambda y: np.array([[1 - 1j, -0.0j, 3j], [2.5, -7.25 + 1j, -0.0]]) if y.dtype in (K.kcomplex64, K.kcomplex128)
    else np.array([[1.0, -0.0, 3.0], [2.5, -7.25, 0.0]]),
])
def test_gradient_matches_the_general_road(dtype, number, upstream):
    x, y = _grads(one_call, dtype, number, upstream)
    rx, ry = _grads(ad.mul, dtype, number, upstream)
    assert y.grad_fn_name == ry.grad_fn_name == "mul_backward"
    np.testing.assert_array_equal(bits(x.grad), bits(rx.grad))
    assert x.grad.dtype == rx.grad.dtype == dtype


@pytest.mark.parametrize("road", [one_call, ad.mul], ids=["one call", "general"])
@pytest.mark.parametrize("write", [
    lambda x, y: x.add_(1.0),  # the tensor itself, under no_grad (a parameter's update)
    lambda x, y: ad.set_select_ndim(x, ["0:1:1"], core([9.0]), False),  # through a view of it
])
def test_backward_after_a_write_into_the_tensor_is_refused(road, write):
    def run(road):
        x = leaf([1.0, 2.0, 3.0])
        y = road(x, 2.0)
        with no_grad():
            write(x, y)
        with pytest.raises(RuntimeError, match=MODIFIED) as info:
            ad.backward([y], [core(np.ones(3))], False, False, [])
        assert x.grad.is_undefined()
        return str(info.value)

    assert run(road) == run(ad.mul)  # the same message: value, shape, node and versions


def test_write_into_a_recorded_product_input_rebases_it_and_refuses_the_old_graph():
    x = leaf([1.0, 2.0, 3.0])
    h = ad.mul(x, 1.0)
    y = one_call(h, 3.0)
    h.mul_(2.0)  # a recorded in-place write into the product's input
    with pytest.raises(RuntimeError, match=MODIFIED):
        ad.backward([y], [core(np.ones(3))], False, False, [])
    # the rewritten tensor's own graph still runs
    ad.backward([one_call(h, 3.0)], [core(np.ones(3))], False, False, [])
    np.testing.assert_array_equal(np.array(x.grad), [6.0, 6.0, 6.0])


def test_graph_is_freed_by_a_backward_and_kept_with_retain_graph():
    x = leaf([1.0, -2.0])
    y = one_call(x, 4.0)
    ad.backward([y], [core(np.ones(2))], True, False, [])
    ad.backward([y], [core(np.ones(2))], False, False, [])
    np.testing.assert_array_equal(np.array(x.grad), [8.0, 8.0])
    with pytest.raises(RuntimeError, match="freed by an earlier backward"):
        ad.backward([y], [core(np.ones(2))], False, False, [])


def test_product_of_a_view_sends_its_gradient_to_the_base():
    x = leaf(np.arange(6.0).reshape(2, 3))
    v = ad.select_ndim(x, [":", "1:3:1"], False)
    ad.backward([one_call(v, -2.0)], [core(np.ones((2, 2)))], False, False, [])
    np.testing.assert_array_equal(np.array(x.grad), [[0.0, -2.0, -2.0], [0.0, -2.0, -2.0]])


def test_product_is_not_recorded_without_grad_mode_or_a_tensor_needing_one():
    x = leaf([1.0, 2.0])
    with no_grad():
        y = one_call(x, 2.0)
    assert not y.requires_grad and y.grad_fn_name is None
    z = one_call(core([1.0, 2.0]), 2.0)
    assert not z.requires_grad and z.grad_fn_name is None
    # a recorded product is no leaf and its values are the product's
    w = one_call(x, 2.0)
    assert w.requires_grad and not w.is_leaf and np.array(w).tolist() == [2.0, 4.0]


@pytest.mark.parametrize("n", [1, 7, 8, 9, 31, 32, 33, 64, 65])
def test_small_results_own_their_memory(n):
    # small results keep their memory inside their storage: neighbouring results must not share it,
    # a freed one must not be written through another, and an accumulated gradient stays its own
    a = [one_call(core(np.arange(n, dtype=np.float64)), float(k)) for k in range(1, 5)]
    for k, t in enumerate(a, start=1):
        np.testing.assert_array_equal(np.array(t), np.arange(n, dtype=np.float64) * k)
    a[0].fill_(-1.0)
    del a[1]
    b = one_call(core(np.ones(n)), 9.0)
    np.testing.assert_array_equal(np.array(a[1]), np.arange(n) * 3.0)
    np.testing.assert_array_equal(np.array(b), np.full(n, 9.0))
    x = leaf(np.ones(n))
    g = core(np.full(n, 0.5))
    ad.backward([one_call(x, 2.0)], [g], False, False, [])
    g.fill_(7.0)  # the seed gradient is the caller's: the leaf's gradient is not it
    np.testing.assert_array_equal(np.array(x.grad), np.full(n, 1.0))
    # NumPy reads the memory, and keeps it alive after the tensor is gone
    arr = np.asarray(b)
    del b
    np.testing.assert_array_equal(arr, np.full(n, 9.0))


@pytest.mark.parametrize("shape,key", [
    ((1, 6), (slice(None), [2])),  # a gate angle's column
    ((3, 4), (slice(None), [3, 0, 3])),  # several rows, a repeated position
    ((2, 3, 4), (slice(None), [-1, 1])),  # rows of more than one element
    ((2, 3, 4), (slice(None), [0, 1, 2, 0, 1, 2, 2, 1, 0, -1])),  # more positions than the stack holds
    ((0, 6), (slice(None), [2])),  # no row
    ((5, 2), ([4, -5], slice(None))),  # along the first axis
])
def test_column_read_by_a_list_matches_numpy(shape, key):
    # values, and the gradient with repeated positions adding up
    a = np.arange(int(np.prod(shape)), dtype=np.float64).reshape(shape) * 0.5 - 1.0
    x = leaf(a)
    got = ad._select_plain_key(x, key, QTensor).data
    np.testing.assert_array_equal(np.array(got), a[key])
    g = np.arange(int(np.prod(a[key].shape)), dtype=np.float64).reshape(a[key].shape) + 1.0
    ad.backward([got], [core(g)], False, False, [])
    want = np.zeros(shape)
    np.add.at(want, key, g)
    np.testing.assert_array_equal(np.array(x.grad), want)


def test_column_read_out_of_range_is_refused_also_without_rows():
    for shape in ((2, 3), (0, 3)):
        t = core(np.zeros(shape))
        with pytest.raises(IndexError, match="out of bounds"):
            ad.index_select(t, 1, core(np.array([3], dtype=np.int64)))
        # the plain-key road hands a position out of range to the general road, which names it
        assert ad._select_plain_key(t, (slice(None), [3]), QTensor) is None


@pytest.mark.parametrize("n", [3, 400])
def test_gradients_of_many_products_of_one_slice_and_of_a_long_chain_add_in_the_passs_order(n):
    # a slice of a parameter scaled n times (a gate angle per edge), and a chain of n products: the
    # gradients that reach the slice are added as the pass runs the products (the latest recorded
    # first), and the chain's gradient is the numbers' product taken from the end; both to the bit,
    # for a graph of a few nodes and one of hundreds
    rng = np.random.default_rng(n)
    numbers = [float(v) for v in rng.uniform(-2.0, 2.0, n)]
    p = QTensor(rng.uniform(-1.0, 1.0, (1, 6)), requires_grad=True)
    s = p[:, [2]]
    outs = [s * c for c in numbers]
    total = outs[0]
    for o in outs[1:]:
        total = total + o
    total.backward(retain_graph=True)
    want = numbers[-1]
    for c in reversed(numbers[:-1]):
        want += c
    grad = p.grad.to_numpy()
    assert grad[0, 2] == want and np.count_nonzero(grad) == 1
    total.backward()  # the kept graph again: the same gradient added to the first
    assert p.grad.to_numpy()[0, 2] == want + want

    x = QTensor(np.array([0.75]), requires_grad=True)
    y = x
    for c in numbers:
        y = y * c
    y.backward()
    want = 1.0
    for c in reversed(numbers):
        want *= c
    assert x.grad.to_numpy()[0] == want
