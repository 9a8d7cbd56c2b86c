"""The user tensor's tensor-core side: construction, gradients, data access, moves, hooks, pickling."""
import copy
import pickle

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.dtype import kcomplex64, kfloat32, kfloat64
from pytavlo.tensor import QTensor, no_grad, to_tensor


def test_construction_fields_and_copies():
    a = QTensor([[1.0, 2.0]], requires_grad=True)
    assert a.shape == [1, 2] and a.dtype == kfloat32 and a.device == DEV_CPU and a.requires_grad and a.is_leaf
    assert a.grad is None and a.is_dense
    b = QTensor(a, dtype=kfloat64)
    assert b.dtype == kfloat64 and b.data.data_ptr() != a.data.data_ptr() and not b.requires_grad
    np.testing.assert_array_equal(np.array(a), [[1.0, 2.0]])
    assert to_tensor(_core.Tensor()) is None
    with pytest.raises(AssertionError):
        QTensor(None)



@pytest.mark.parametrize("requires_grad", [False, True])
def test_to_tensor_wraps_the_core_tensor_itself(requires_grad):
    a = QTensor(np.arange(6.0).reshape(2, 3), requires_grad=requires_grad)
    core = _core.tavlo.autograd.mul(a.data, a.data)
    t = to_tensor(core)
    # the same core tensor, in a plain QTensor that holds nothing else (no __init__ ran)
    assert type(t) is QTensor and t.data is core and vars(t).keys() == {"data"}
    assert t.requires_grad == requires_grad and t.is_leaf == (not requires_grad)
    np.testing.assert_array_equal(t.to_numpy(), np.arange(6.0).reshape(2, 3) ** 2)
    assert to_tensor(t) is t and to_tensor(_core.Tensor()) is None
    with pytest.raises(TypeError, match="takes 2 arguments"):
        _core.tavlo.autograd._wrap_tensor(QTensor)
    with pytest.raises(TypeError, match="must be a core tensor"):
        _core.tavlo.autograd._wrap_tensor(QTensor, np.zeros(2))

def test_backward_grad_zero_grad_and_item():
    x = QTensor([1.0, 2.0, 3.0], requires_grad=True)
    loss = to_tensor(_core.tavlo.autograd.sum(x.data * x.data))
    loss.backward(retain_graph=True)
    np.testing.assert_array_equal(x.grad.getdata(), [2.0, 4.0, 6.0])
    loss.backward()
    np.testing.assert_array_equal(x.grad.getdata(), [4.0, 8.0, 12.0])
    x.zero_grad()
    assert not np.any(x.grad.getdata())
    x.grad = None
    assert x.grad is None
    assert loss.item() == 14.0 and not loss.is_leaf
    with pytest.raises(RuntimeError, match="one-element"):
        (x * 2.0).backward()
    x.requires_grad = False
    assert not x.requires_grad


def test_moves_clone_detach_and_hooks():
    x = QTensor([1.0, 2.0], requires_grad=True)
    assert x.toCPU() is x
    with pytest.raises(RuntimeError):
        x.toGPU()
    with pytest.raises(RuntimeError):
        x.GPU(DEV_GPU_0)
    c = x.CPU()
    assert c is not x and c.requires_grad
    d = x.detach()
    assert not d.requires_grad
    seen = []
    handle = x._register_post_accumulate_grad_hook(lambda p: seen.append(p.data_ptr()))
    y = x.clone() * 3.0
    to_tensor(_core.tavlo.autograd.sum(y.data)).backward()
    assert seen == [x.data.data_ptr()]
    np.testing.assert_array_equal(x.grad.getdata(), [3.0, 3.0])
    handle.remove()
    to_tensor(_core.tavlo.autograd.sum(x.data)).backward()
    assert len(seen) == 1


@pytest.mark.parametrize("proto", [2, pickle.HIGHEST_PROTOCOL])
def test_pickling_keeps_values_type_and_flag(proto):
    p = QTensor(np.array([1 + 2j, 3j], dtype=np.complex64), requires_grad=True)
    q = pickle.loads(pickle.dumps(p, proto))
    assert q.dtype == kcomplex64 and q.requires_grad and q.grad is None and q.is_leaf
    np.testing.assert_array_equal(q.getdata(), p.getdata())
    assert q.data.data_ptr() != p.data.data_ptr()


def test_size_and_stride_read_the_core_tensor():
    from pytavlo import backends

    t = QTensor(np.zeros((2, 3)))
    assert t.size == 6 and t.numel() == 6
    assert backends.global_backend.stride(t.data) == [3, 1]


@pytest.mark.parametrize("kind", ["creation", "elementwise", "reductions", "logic", "shape", "linalg", "sequence"])
def test_every_tensor_function_is_bound_by_the_package_and_the_tensor_module(kind):
    import importlib
    import inspect

    import pytavlo.tensor as package
    from pytavlo.tensor import tensor

    module = importlib.import_module("pytavlo.tensor." + kind)
    names = [n for n, o in vars(module).items() if not n.startswith("_")
             and (inspect.isfunction(o) or inspect.isclass(o)) and o.__module__ == module.__name__]
    assert names
    for name in names:
        assert getattr(package, name) is getattr(module, name), name
        assert getattr(tensor, name) is getattr(module, name), name


@pytest.fixture(params=["pytavlo-ad", "torch"])
def backend(request):
    """Each backend in turn; the native one is back afterwards, also on failure."""
    from pytavlo.backends import set_backend

    if request.param == "torch":
        pytest.importorskip("torch")
    set_backend(request.param)
    try:
        yield request.param
    finally:
        set_backend("pytavlo-ad")


def test_dim_with_an_axis_gives_its_extent(backend):
    x = QTensor(np.zeros((5, 2, 3)))
    assert x.dim() == 3
    assert [x.dim(a) for a in (0, 1, 2, -1, -3)] == [5, 2, 3, 3, 5]
    assert x.dim(np.int64(1)) == 2
    for axis, error in ((3, IndexError), (-4, IndexError), (1.0, TypeError), ("1", TypeError), (True, TypeError)):
        with pytest.raises(error):
            x.dim(axis)
    with pytest.raises(IndexError, match="0-d tensor"):
        x.sum().dim(0)


@pytest.mark.parametrize("source", ["tensor", "backend tensor"])
def test_a_tensor_of_complex_values_is_not_made_into_a_real_one(backend, source):
    # refused as complex arrays, lists and numbers are: a real dtype would drop the imaginary parts
    z = QTensor(np.array([1 + 2j, 3 - 1j]))
    data = z if source == "tensor" else z.data
    for real in (kfloat32, kfloat64):
        with pytest.raises(ValueError, match="^Can not convert complex to non-complex.$"):
            QTensor(data, dtype=real)
    np.testing.assert_array_equal(QTensor(data, dtype=kcomplex64).to_numpy(), [1 + 2j, 3 - 1j])


@pytest.mark.parametrize("target", [kfloat32, kcomplex64, kfloat64])
def test_to_a_data_type_is_a_converted_copy(backend, target):
    x = QTensor(np.array([1.5, -2.0]), requires_grad=True)
    y = x.to(target)
    assert y is not x and y.dtype == target and y.shape == [2]
    np.testing.assert_allclose(y.to_numpy(), [1.5, -2.0])
    if target != kcomplex64:
        (y * y).sum().backward()
        np.testing.assert_allclose(x.grad.to_numpy(), [3.0, -4.0])
    with no_grad():
        y[0] = 7.0  # a copy: the source keeps its values, also when the type is its own
    np.testing.assert_array_equal(x.to_numpy(), [1.5, -2.0])
    assert x.to(DEV_CPU) is x  # the device form is as it was


@pytest.mark.parametrize("sizes,dim,shapes", [
    (2, 0, [[2, 3], [2, 3], [1, 3]]),
    (5, 0, [[5, 3]]),
    (9, 0, [[5, 3]]),
    (1, -1, [[5, 1], [5, 1], [5, 1]]),
    (np.int64(2), 1, [[5, 2], [5, 1]]),
    ([2, 3], 0, [[2, 3], [3, 3]]),
    ((1, 2), -1, [[5, 1], [5, 2]]),
    (np.array([2, 3]), 0, [[2, 3], [3, 3]]),
    (np.array(2), 1, [[5, 2], [5, 1]]),
])
def test_split_by_a_piece_size_or_by_sizes(backend, sizes, dim, shapes):
    from pytavlo import tensor

    values = np.arange(15.0).reshape(5, 3)
    x = QTensor(values)
    parts = tensor.split(x, sizes, dim)
    assert [p.shape for p in parts] == shapes
    np.testing.assert_array_equal(np.concatenate([p.to_numpy() for p in parts], axis=dim % 2), values)


@pytest.mark.parametrize("sizes,dim,error", [
    (0, 0, ValueError), (-2, 0, ValueError), (True, 0, TypeError), (2, 2, IndexError), ([1, 1], 2, IndexError),
    ([1, 1], -3, IndexError),
])
def test_split_refuses_sizes_and_axes_that_do_not_fit(sizes, dim, error):
    from pytavlo import tensor

    with pytest.raises(error):
        tensor.split(QTensor(np.zeros((5, 3))), sizes, dim)
    with pytest.raises(ValueError, match="0-d tensor"):
        tensor.split(QTensor(np.zeros(3)).sum(), 1)


@pytest.mark.parametrize("sizes,dim,error,match", [
    ([1, 1], 0, ValueError, r"the piece sizes \[1, 1\] add up to 2 but axis 0 has size 5"),
    ([3, 3], 0, ValueError, r"the piece sizes \[3, 3\] add up to 6 but axis 0 has size 5"),
    ([-1, 6], 0, ValueError, "a piece size must not be negative, got -1"),
    ([1, 2], -1, ValueError, "add up to 3 but axis 1 has size 2"),
    ([True, 4], 0, TypeError, "the piece size must be an integer, got bool"),
    (2, True, TypeError, "an axis must be an integer, got bool"),
])
def test_split_refuses_piece_sizes_that_do_not_cover_the_axis(backend, sizes, dim, error, match):
    from pytavlo import tensor

    with pytest.raises(error, match=match):
        tensor.split(QTensor(np.zeros((5, 2))), sizes, dim)


def test_split_of_an_empty_axis_by_a_piece_size_gives_one_empty_piece(backend):
    from pytavlo import tensor

    assert [p.shape for p in tensor.split(QTensor(np.zeros((3, 0))), 2, 1)] == [[3, 0]]


@pytest.fixture(params=["pytavlo-ad", "torch"])
def either_backend(request):
    """The test once per backend; the native backend is back afterwards, also on failure."""
    from pytavlo.backends import set_backend

    set_backend(request.param)
    try:
        yield request.param
    finally:
        set_backend("pytavlo-ad")


def test_assigning_a_gradients_data_replaces_the_gradient(either_backend):
    p = QTensor(np.array([1.0, 2.0]), requires_grad=True)
    (p * p).sum().backward()
    p.grad.data = QTensor(np.array([5.0, 6.0])).data  # a backend tensor, as older loops clip one
    np.testing.assert_array_equal(p.grad.to_numpy(), [5.0, 6.0])
    p.grad.data = QTensor(np.array([7.0, 8.0]))  # or a tensor
    np.testing.assert_array_equal(p.grad.to_numpy(), [7.0, 8.0])
    g = p.grad
    cases = [(QTensor(np.array([1.0, 2.0], dtype=np.float32)), TypeError, "assigned grad has data type kfloat32"),
             (QTensor(np.array([1.0, 2.0, 3.0])), ValueError, r"shape \[3\], but the tensor expects"),
             (np.array([1.0, 2.0]), TypeError, r"takes a tensor, got ndarray; .*assign p.grad = QTensor")]
    for value, kind, text in cases:
        with pytest.raises(kind, match=text):
            g.data = value
    np.testing.assert_array_equal(p.grad.to_numpy(), [7.0, 8.0])  # a refused value changes nothing
    # a view read before the tensor got another gradient only rebinds itself
    p.grad = QTensor(np.zeros(2))
    g.data = QTensor(np.array([9.0, 9.0])).data
    np.testing.assert_array_equal(p.grad.to_numpy(), [0.0, 0.0])
    np.testing.assert_array_equal(g.to_numpy(), [9.0, 9.0])
    # a gradient copied or pickled is a plain tensor of its values
    for copied in (pickle.loads(pickle.dumps(p.grad)), copy.deepcopy(p.grad)):
        assert type(copied) is QTensor
        np.testing.assert_array_equal(copied.to_numpy(), [0.0, 0.0])


def test_a_gradient_is_a_native_tensor_to_the_backend_checks():
    """The backend and communication checks tell a tensor by its printed class: a gradient read from
    `p.grad` passes them as a tensor of the native backend (an all-reduce of it in place runs on it)."""
    from pytavlo.backends import check_not_default_backend

    p = QTensor(np.array([1.0, 2.0]), requires_grad=True)
    (p * p).sum().backward()
    g = p.grad
    assert str(type(g)) == str(QTensor) and not check_not_default_backend(g)
    g.data = QTensor(np.array([3.0, 4.0])).data
    np.testing.assert_array_equal(p.grad.to_numpy(), [3.0, 4.0])


@pytest.mark.parametrize("shape, value, want", [
    ((), 0.5, 0.5),  # a number into a tensor of no axes
    ((), np.array(-1.5), -1.5),  # an array of no axes
    ((), QTensor(np.array(2.0, dtype=np.float32)), 2.0),
    ((), [3.0], 3.0),  # one value read in order
    ((1,), np.array(4.0), [4.0]),  # broadcast
    ((2, 2), 1.0, [[1.0, 1.0], [1.0, 1.0]]),
    ((2, 2), [1.0, 2.0, 3.0, 4.0], [[1.0, 2.0], [3.0, 4.0]]),  # read in row-major order
])
def test_copy_value_from_keeps_the_tensors_shape(shape, value, want):
    t = QTensor(np.zeros(shape, dtype=np.float32), requires_grad=True)
    t.copy_value_from(value)
    assert t.shape == list(shape)
    np.testing.assert_array_equal(t.to_numpy(), np.array(want, dtype=np.float32))
    with pytest.raises(ValueError, match=r"^copy_value_from: cannot copy \[3\] values into "):
        t.copy_value_from(np.ones(3))


@pytest.mark.parametrize("values,want", [
    (np.array(False), False), (np.array(0.0), False), (np.array(2.5), True), (np.array([False]), False),
    (np.array([0.0]), False), (np.array([-1]), True), (np.array([[0]]), False), (np.array([[True]]), True),
    (np.array([0j]), False), (np.array([1j]), True),
    (np.array([True, False]), "ambiguous"), (np.array([0, 0]), "ambiguous"), (np.zeros(0), "ambiguous"),
    (np.zeros((2, 0)), "ambiguous"),
], ids=lambda v: repr(v).replace(" ", "") if isinstance(v, np.ndarray) else str(v))
def test_the_truth_of_a_tensor_is_that_of_its_one_element(backend, values, want):
    # as NumPy and torch give it, not the tensor's length; more or fewer elements have no truth value
    x = QTensor(values)
    if want == "ambiguous":
        with pytest.raises(ValueError, match="truth value of a tensor of .* elements is ambiguous"):
            bool(x)
    else:
        assert bool(x) is want


def test_a_comparison_of_one_element_takes_the_branch_of_its_value(backend):
    x = QTensor(np.array([3.0]), requires_grad=True)
    assert not (x > 5) and (x < 5) and not (x.sum() > 5)
    steps = 0
    while QTensor(np.array([0.5 ** steps])) > 0.1:  # a stopping test on a one-element tensor
        steps += 1
    assert steps == 4
