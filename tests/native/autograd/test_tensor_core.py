"""The tensor-core operations of the native autograd backend."""
import inspect
import sys

import numpy as np
import pytest

import pytavlo.native.autograd._dornath as dornath
from tests.native.autograd.spy import patch_backend_global
from pytavlo import _core
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.dtype import (get_default_dtype, kbfloat16, kbool, kcomplex64, kcomplex128, kfloat32, kfloat64,
                           kint8, kint16, kint32, kint64, kuint8, set_default_dtype)
from pytavlo.native.autograd import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.native.autograd import _tensor_core_ops
from pytavlo.tensor import QTensor, to_tensor
from tests.gradcheck import check_grad

CoreTensor = _core.Tensor
ad = _core.tavlo.autograd
TYPE_MSG = "Argument '{}' has incorrect type (expected int, got {})"


@pytest.fixture
def default_dtype():
    saved = get_default_dtype()
    yield set_default_dtype
    set_default_dtype(saved)


def leaf(values, dtype=None):
    return QTensor(values, requires_grad=True, dtype=dtype)


# ---- module and class ---------------------------------------------------------------------------------

def test_module_constants_and_second_names():
    assert dornath.MIN_FLOAT == -1.7976931348623157e+308 and dornath.MAX_FLOAT == sys.float_info.max
    assert len(dornath.integer_types) == 4 and dornath.integer_types[:2] == (int, int)
    assert dornath.tavlo_ad is _core.tavlo.autograd and dornath.CoreTensor is CoreTensor
    pairs = [("to_cpu", "toCPU"), ("get_grad_enabled", "default_if_grad_enabled"),
             ("set_grad_enabled", "set_default_if_grad_enabled"), ("copy_", "copy_data_from"), ("sum", "sums"),
             ("div", "divide")]
    for second, first in pairs:
        assert inspect.getattr_static(B, second) is inspect.getattr_static(B, first)
    assert issubclass(B, dornath.Tavlo_Native_Impl_Backend)
    assert B.get_tavlo_dtype(6) is dornath._get_tavlo_dtype_impl(6.0) is kfloat32
    with pytest.raises(KeyError):
        B.get_tavlo_dtype(11)
    t = QTensor([1.0])
    assert B().item(t) == B.item(t) == 1.0


def test_grad_enabled_switches():
    assert B.default_if_grad_enabled.__doc__ == "get default pytavlo if_grad_enabled"
    try:
        B.set_default_if_grad_enabled(False)
        assert B.get_grad_enabled() is False
        B.set_grad_enabled(True)
        assert B.default_if_grad_enabled() is True
    finally:
        B.set_default_if_grad_enabled(True)


# ---- creation and conversion -------------------------------------------------------------------------

@pytest.mark.parametrize("data,want", [
    ([1.0, 2.0], kfloat32), (np.array([1.0]), kfloat64), (np.float64(2.0), kfloat32), (np.float32(2.0), kfloat32),
    ([1j], kcomplex64), (np.array([1j], dtype=np.complex64), kcomplex64), ([1, 2], kint64), ([True], kbool),
    (3, kint64),
    (np.array([1], dtype=np.int8), kint8), (np.array([1], dtype=np.uint8), kuint8),
    (np.array([1], dtype=np.int16), kint16), (np.array([1], dtype=np.int32), kint32)])
def test_create_tensor_chooses_the_type(data, want):
    assert B.create_tensor(data, DEV_CPU, None).dtype == want


def test_create_tensor_follows_the_default_type(default_dtype):
    for dflt, real, cplx in [(kfloat64, kfloat64, kcomplex128), (kbfloat16, kbfloat16, kcomplex128)]:
        default_dtype(dflt)
        assert B.create_tensor([1.0, 2.0], DEV_CPU, None).dtype == real
        assert B.create_tensor([1j], DEV_CPU, None).dtype == cplx


@pytest.mark.parametrize("data", [np.array([1j]), [1 + 2j, 3.0], 2j])
def test_create_tensor_refuses_complex_data_for_a_real_type(data):
    with pytest.raises(ValueError, match="^Can not convert complex to non-complex.$"):
        B.create_tensor(data, DEV_CPU, kfloat32)
    assert B.create_tensor(data, DEV_CPU, kcomplex128).dtype == kcomplex128


@pytest.mark.parametrize("data", [np.ones(2, np.float16), np.ones(2, np.uint16), np.ones(2, np.uint32),
                                  np.ones(2, np.uint64), "abc"])
def test_create_tensor_refuses_other_element_types(data):
    with pytest.raises(TypeError) as e:
        B.create_tensor(data, DEV_CPU, None)
    text = str(e.value)
    # the array, then its dtype and the ones a tensor holds
    assert text.startswith("source_array " + str(np.array(data)) + " should be a NumPy array of numeric scalar type: ")
    assert "its dtype " + str(np.array(data).dtype) + " is not one" in text and "float32, float64" in text


def test_create_tensor_copies_input_and_refuses_none():
    with pytest.raises(AssertionError, match="Can not create QTensor from None."):
        B.create_tensor(None, DEV_CPU, None)
    a = np.arange(3.0)
    t = B.create_tensor(a, DEV_CPU, None)
    a[0] = 9.0
    assert np.array(t)[0] == 0.0


def test_create_tensor_from_a_core_tensor_copies_it_and_checks_the_device():
    src = CoreTensor(np.arange(3.0), DEV_CPU, -1)
    same = B.create_tensor(src, DEV_CPU, None)
    assert same.dtype == kfloat64 and same.data_ptr() != src.data_ptr()
    conv = B.create_tensor(src, DEV_CPU, kcomplex64)
    assert conv.dtype == kcomplex64 and src.dtype == kfloat64 and src.device == DEV_CPU
    with pytest.raises(ValueError) as e:
        B.create_tensor(src, -1, None)
    assert str(e.value) == ("Failed to move Create Tensor on device -1." + " " * 24 +
                            "Support CPU device is 0, GPU device is DEV_GPU,DEV_GPU_1,DEV_GPU_2,DEV_GPU_3,...")
    with pytest.raises(ValueError) as e:
        B.create_tensor(src, DEV_GPU_0, None)
    assert str(e.value) == ("Failed to move Create Tensor on GPU " + str(DEV_GPU_0) + "." + " " * 29 +
                            "Support GPU device is DEV_GPU,DEV_GPU_1,DEV_GPU_2,DEV_GPU_3,...")
    assert isinstance(e.value.__cause__, RuntimeError) and src.device == DEV_CPU


def test_astype_float_to_complex_and_new_qtensor():
    x = leaf([1.0, 2.0])
    y = B.astype(x, kcomplex128)
    assert y is not x and y.dtype == kcomplex128 and not y.is_leaf
    assert B.astype(x, kfloat32) is not x
    assert B.FLOAT_2_COMPLEX(QTensor([1.0], dtype=kbfloat16)).dtype == kcomplex64
    assert B.FLOAT_2_COMPLEX(QTensor([1.0], dtype=kfloat64)).dtype == kcomplex128
    z = QTensor([1j], dtype=kcomplex128)
    assert B.FLOAT_2_COMPLEX(z) is z
    with pytest.raises(ValueError, match="^data type of complex or float is supported,got " + str(kint64) + "$"):
        B.FLOAT_2_COMPLEX(QTensor([1]))
    n = B.create_new_qtensor(QTensor, CoreTensor(np.ones(2), DEV_CPU, -1))
    assert type(n) is QTensor and not n.requires_grad
    assert B.as_qtensor(z) is z


def test_init_from_other_tensor_overwrites_without_recording():
    p = leaf([1.0, 2.0])
    with pytest.raises(ValueError, match="^init_from_tensor\\(\\) only accepts float or complex data type.$"):
        B.init_from_other_tensor(p, QTensor([3, 4]))
    np.testing.assert_array_equal(p.getdata(), [1.0, 2.0])
    B.init_from_other_tensor(p, QTensor(np.array([5.0, 6.0])))
    assert p.dtype == kfloat64 and p.requires_grad and p.is_leaf
    np.testing.assert_array_equal(p.getdata(), [5.0, 6.0])


# ---- factories ----------------------------------------------------------------------------------------

def test_factories_defaults_and_values(default_dtype):
    assert B.zeros(3).shape == [3] and B.zeros([2, 2]).dtype == kfloat32
    default_dtype(kfloat64)
    assert B.ones([2], None, None).dtype == kfloat64
    np.testing.assert_array_equal(B.full([2], 2.5).getdata(), [2.5, 2.5])
    assert B.empty([2, 3]).shape == [2, 3]
    np.testing.assert_array_equal(B.arange(2, 11, 3).getdata(), list(range(2, 11, 3)))
    np.testing.assert_array_equal(B.arange(5, -4, -2).getdata(), list(range(5, -4, -2)))
    np.testing.assert_allclose(B.linspace(0, 1, 5.9).getdata(), np.linspace(0, 1, 5))
    np.testing.assert_allclose(B.logspace(0, 2, 3, 10).getdata(), [1, 10, 100])
    np.testing.assert_array_equal(B.eye(3.0).getdata(), np.eye(3))
    np.testing.assert_array_equal(B.eye(3, 1).getdata(), np.eye(3, k=1))


@pytest.mark.parametrize("call,name", [(lambda: B.linspace(0, 1, "5"), "nums"), (lambda: B.eye("3"), "size"),
                                       (lambda: B.eye(3, None), "offset"), (lambda: B.logspace(0, 1, [2], 10), "nums")])
def test_integer_parameters_refuse_other_objects(call, name):
    with pytest.raises(TypeError) as e:
        call()
    assert name in str(e.value) and "expected int" in str(e.value)


@pytest.mark.parametrize("make",
                         [lambda rg: B.randn([2, 3], requires_grad=rg), lambda rg: B.randu([2, 3], requires_grad=rg),
                                  lambda rg: B.arange(0.0, 3.0, requires_grad=rg),
                                  lambda rg: B.linspace(0, 1, 3, requires_grad=rg),
                                  lambda rg: B.eye(2, requires_grad=rg)])
def test_factories_with_a_flag_start_with_a_zero_gradient(make):
    t = make(True)
    assert t.requires_grad and t.grad is not None and t.grad.shape == t.shape
    assert not np.any(t.grad.getdata())
    for off in (0, None, ""):
        u = make(off)
        assert not u.requires_grad and u.grad is None
    assert make("yes").requires_grad


def test_like_factories():
    t = B.randn([2, 2], dtype=kfloat64, requires_grad=True)
    z = B.zeros_like(t)
    assert z.dtype == kfloat64 and z.requires_grad and z.grad is not None
    assert B.zeros_like(QTensor([1, 2])).dtype == kint64
    assert B.zeros_like(t, dtype=kcomplex64).device == DEV_CPU
    e = B.empty_like(t)
    assert e.dtype == kfloat32 and e.requires_grad  # None reaches the core
    f = B.full_like(QTensor([1.0, 2.0]), 7, dtype=kint32)
    assert f.dtype == kint32 and not f.requires_grad and list(f.getdata()) == [7, 7]
    o = B.ones_like(t)
    assert type(o) is CoreTensor and o.dtype == kfloat64 and not o.requires_grad
    with pytest.raises(TypeError):
        B.ones_like(t, dtype=kfloat32)


# ---- devices ---------------------------------------------------------------------------------------------

def test_moves_on_the_host_and_their_gpu_errors():
    t = leaf([1.0, 2.0])
    t.zero_grad()
    assert B.toCPU(t) is t and B.to_cpu(t) is t
    assert B.toGPU(t, DEV_CPU) is t
    with pytest.raises(RuntimeError, match="GPU"):
        B.toGPU(t)
    with pytest.raises(ValueError, match="^device should be DEV_GPU,DEV_GPU_1,... for GPU$"):
        B.toGPU(t, -1)
    with pytest.raises(ValueError, match="^device should be DEV_GPU_0,DEV_GPU_1,... for GPU$"):
        B.GPU(t, DEV_CPU)
    with pytest.raises(RuntimeError, match="GPU"):
        B.GPU(t)
    assert B.move_to_device(t, DEV_CPU) is None
    with pytest.raises(NotImplementedError):
        B.move_to_device(t, -1)
    with pytest.raises(NotImplementedError) as e:
        B.copy_to_device(t, -1)
    assert str(e.value) == ""
    marker = object()
    assert B.get_tavlo_device(marker) is marker


def test_copying_moves_keep_the_flag_and_copy_a_leaf_gradient():
    t = leaf([1.0, 2.0])
    t.grad = QTensor([3.0, 4.0])
    c = B.copy_to_device(t, DEV_CPU)
    assert c is not t and c.data is not t.data and c.requires_grad and c.is_leaf
    np.testing.assert_array_equal(c.grad.getdata(), [3.0, 4.0])
    assert c.grad.data.data_ptr() != t.grad.data.data_ptr()
    nonleaf = t * 2.0
    d = B.CPU(nonleaf)
    assert d.requires_grad and d.grad is None
    assert not B.CPU(QTensor([1.0])).requires_grad


# ---- data access -------------------------------------------------------------------------------------------

def test_getdata_views_dense_host_tensors_and_keeps_empty_shapes():
    t = QTensor(np.arange(6, dtype=np.float32).reshape(2, 3))
    a = B.getdata(t)
    assert a.shape == (2, 3) and a.dtype == np.float32
    a[0, 0] = 5.0
    assert B.getdata(t)[0, 0] == 5.0
    e = B.getdata(B.zeros([4, 0], dtype=kint64))
    assert e.shape == (4, 0) and e.dtype == np.int64
    np.testing.assert_array_equal(B.getdata(QTensor([1.5], dtype=kbfloat16)), [1.5])
    np.testing.assert_array_equal(B.getdata(B.conj(QTensor([1j])) if hasattr(B, "conj") else
                                            to_tensor(ad.conj(QTensor([1j]).data))), [-1j])


@pytest.mark.parametrize("values,dtype,kind", [([True], kbool, bool), ([3], kint32, int), ([1j], kcomplex64, complex),
                                               ([[[2.5]]], kfloat64, float)])
def test_item_gives_interpreter_scalars(values, dtype, kind):
    assert type(B.item(QTensor(values, dtype=dtype))) is kind


def test_item_and_storage_queries():
    for bad in (QTensor([1.0, 2.0]), B.zeros([0])):
        with pytest.raises(RuntimeError, match="^Cannot call item\\(\\) on QTensor has more than one element!$"):
            B.item(bad)
    t = QTensor(np.zeros((2, 3)))
    assert B.size(t.data) == 6 and B.stride(t.data) == [3, 1]
    assert B.is_not_dense(t) is False and B.is_csr(t) is False
    with pytest.raises(NotImplementedError):
        B.csr_members(t)


def test_copies_between_tensors():
    a, b = QTensor([1.0, 2.0]), QTensor([3.0, 4.0])
    for op in (B.copy_data_from, B.copy_):
        a.fill_(0)
        assert op(a, b) is None
        np.testing.assert_array_equal(a.getdata(), [3.0, 4.0])
    b.fill_(9)
    assert a.getdata()[0] == 3.0
    assert B.shallow_copy_raw_data(a, b) is None
    np.testing.assert_array_equal(a.getdata(), [9.0, 9.0])
    for op in (lambda t: B.clone(t), lambda t: B.clone(t, 1), B.contiguous, B.detach):
        c = op(a)
        assert c is not a and c.data is not a.data


def test_a_complex_tensor_is_not_copied_into_a_real_one():
    real, cplx = QTensor(np.array([1.0, 2.0])), QTensor(np.array([1 + 2j, 3 - 1j]))
    for copy in (real._copy_c_data_from, lambda t: B.copy_data_from(real, t), lambda t: B.copy_(real, t)):
        with pytest.raises(ValueError, match="^Can not convert complex to non-complex.$"):
            copy(cplx)
        np.testing.assert_array_equal(real.getdata(), [1.0, 2.0])
    # the other way keeps every number
    cplx._copy_c_data_from(QTensor(np.array([5.0, 6.0])))
    np.testing.assert_array_equal(cplx.getdata(), [5.0, 6.0])


def test_detach_and_clone_with_respect_to_the_graph():
    x = leaf([1.0, 2.0])
    d = B.detach(x)
    assert not d.requires_grad and d.data.data_ptr() == x.data.data_ptr()
    y = B.sums(B.clone(x) * B.contiguous(x))
    y.backward()
    np.testing.assert_array_equal(x.grad.getdata(), [2.0, 4.0])


# ---- backward and gradient bookkeeping ----------------------------------------------------------------------

def test_backward_checks_in_order():
    with pytest.raises(ValueError) as e:
        B.backward(QTensor([1, 2]), None)
    assert str(e.value) == ("Only Float or Complex tensor can calculate gradient,Got output's dtype = "
                            + str(kint64) + ".")
    f, c = leaf([1.0]), leaf([1j])
    with pytest.raises(ValueError, match="^Only Float input gradient is accepted by Float output.$"):
        B.backward(f * 1.0, QTensor([1j]))
    with pytest.raises(ValueError, match="^Complex tensor output's gradient should be explicit defined as Complex.$"):
        B.backward(c * 1.0, QTensor([1.0]))
    with pytest.raises(RuntimeError, match="^The output tensor does not require gradients"):
        B.backward(QTensor([1.0]), QTensor([1.0]))


def test_backward_converts_the_gradient_and_supplies_one_for_one_element_outputs():
    x = leaf([1.0, 2.0])
    B.backward(x * 3.0, QTensor(np.array([1.0, 1.0])))  # float64 gradient for a float32 output
    B.backward(x * 3.0, QTensor([1, 2]))  # an integer gradient is converted too
    np.testing.assert_array_equal(x.grad.getdata(), [6.0, 9.0])
    x.zero_grad()
    B.sums(x * x).backward()
    np.testing.assert_array_equal(x.grad.getdata(), [2.0, 4.0])
    with pytest.raises(RuntimeError, match="implicitly created only for a one-element output"):
        (x * x).backward()
    bf = leaf([1.0, 2.0], dtype=kbfloat16)
    B.backward(bf * 2.0, QTensor([1.0, 1.0]))
    assert bf.grad.dtype == kbfloat16


_SEED_DTYPES = [kfloat32, kfloat64, kbfloat16, kcomplex64, kcomplex128, kint64, kbool]


@pytest.mark.parametrize("grad_dtype", [None] + _SEED_DTYPES)
@pytest.mark.parametrize("out_dtype", _SEED_DTYPES)
@pytest.mark.parametrize("shape", [[1], [2]])
@pytest.mark.parametrize("trained", [True, False])
def test_the_cores_first_gradient_is_the_checked_one(out_dtype, grad_dtype, shape, trained):
    # backward takes its first gradient from the core where the core can make it; wherever the core
    # gives none, the checks refuse the call with their texts
    from pytavlo.native.autograd._tensor_core_ops import _checked_seed

    values = np.arange(1, 1 + shape[0])
    out = QTensor(values, dtype=out_dtype)
    if trained and out_dtype not in (kint64, kbool):
        out = leaf(values.astype(float), dtype=out_dtype) * 1.0
    grad = None if grad_dtype is None else QTensor(values[::-1].copy(), dtype=grad_dtype)
    seed = _core.tavlo.autograd._backward_seed(out.data, None if grad is None else grad.data)
    try:
        checked = _checked_seed(out, grad)
    except (ValueError, RuntimeError):
        assert seed is None
        return
    assert seed is not None and seed is not checked and (grad is None or seed is not grad.data)
    assert seed.dtype == checked.dtype == out.data.dtype and list(seed.shape) == list(checked.shape)
    def values(t):
        q = to_tensor(t)
        return (q.astype(kfloat32) if q.dtype == kbfloat16 else q).to_numpy()

    np.testing.assert_array_equal(values(seed), values(checked))
    if grad is not None:  # a new tensor object, sharing the given gradient's block as the cast does
        assert (seed.data_ptr() == grad.data.data_ptr()) == (checked.data_ptr() == grad.data.data_ptr())


def test_backward_of_other_objects_takes_the_checks():
    x = leaf([1.0, 2.0])
    with pytest.raises(TypeError, match="as a data type"):
        B.backward(x * 1.0, np.ones(2))  # an array is cast by its own astype, which takes no tensor type
    from pytavlo.nn import Parameter

    g = Parameter([2])  # a subclass of the tensor seeds the pass through its own astype
    B.backward(x * 2.0, g)
    np.testing.assert_array_equal(x.grad.getdata(), 2.0 * g.to_numpy())


def test_retained_graph_accumulates_over_repeated_passes():
    x = leaf([1.0, -1.0])
    y = B.sums(x * x * x)
    for k in range(1, 4):
        y.backward(retain_graph=1)
        np.testing.assert_allclose(x.grad.getdata(), k * 3 * np.array([1.0, 1.0]))
    B.zero_graph_grad(y)
    np.testing.assert_array_equal(x.grad.getdata(), [0.0, 0.0])
    y.backward(retain_graph=None)
    with pytest.raises(RuntimeError):
        y.backward()


def test_zero_grad_grad_setter_and_leaves():
    x = leaf([1.0, 2.0])
    with pytest.raises(ValueError, match="^Running zero_grad\\(\\), while Tensor's requires_grad is False $"):
        B.zero_grad(QTensor([1.0]))
    B.zero_grad(x)
    g = x.grad
    assert g.shape == [2] and g.dtype == kfloat32
    g.fill_(5)
    B.zero_grad(x)
    assert x.grad.data.data_ptr() == g.data.data_ptr() and not np.any(x.grad.getdata())
    B.grad_setter(x, None)
    assert x.grad is None and B.grad(x) is None
    w = leaf([3.0])
    out = B.sums(x * 2.0) + w
    leaves = B.find_nodes_without_post(out)
    assert sorted(t.data.data_ptr() for t in leaves) == sorted([x.data.data_ptr(), w.data.data_ptr()])
    assert B.find_nodes_without_post(out) is not leaves
    assert B.find_nodes_without_post(QTensor([1.0])) == []
    assert B.is_leaf(x) and not B.is_leaf(out) and B.inplace_requires_grad(x)
    B.requires_grad_setter(x, False)
    assert B.requires_grad_getter(x) is False


def test_dropped_gradients_leave_no_tie_between_tensors():
    # every `t.grad = None` hands the core one and the same empty tensor: it stays empty, and the
    # tensors whose gradients it dropped take their next gradients apart
    a, b = leaf([1.0, 2.0]), leaf([3.0])
    (a * 2.0).sum().backward()
    (b * 3.0).sum().backward()
    a.grad = None
    b.grad = None
    b.grad = None  # (a tensor that has none)
    (a * 5.0).sum().backward()
    assert b.grad is None
    np.testing.assert_array_equal(a.grad.to_numpy(), [5.0, 5.0])
    (b * 7.0).sum().backward()
    np.testing.assert_array_equal(b.grad.to_numpy(), [7.0])
    assert _tensor_core_ops._NO_GRAD.is_undefined()


def test_gradients_of_composed_expressions_real_and_complex():
    rng = np.random.default_rng(3)

    def real_expr(a, b):
        return ad.sum(ad.astype(a, _core.QTensorDtype.kfloat64) * b / (b * b + 2.0) - ad.clone(a), [1], False)

    def complex_expr(z, w):
        return ad.conj(z) * ad.contiguous(w) + ad.astype(ad.real(z), _core.QTensorDtype.kcomplex128) * w

    check_grad(real_expr, [rng.standard_normal((2, 3)), rng.standard_normal((2, 3))])
    check_grad(complex_expr, [rng.standard_normal(3) + 1j * rng.standard_normal(3),
                              rng.standard_normal(3) + 1j * rng.standard_normal(3)])


# ---- hooks --------------------------------------------------------------------------------------------------

def test_post_accumulate_hook_registration():
    with pytest.raises(RuntimeError, match="^cannot register a hook on a tensor that doesn't require gradient$"):
        B._register_post_accumulate_grad_hook(QTensor([1.0]), print)
    x = leaf([1.0, 2.0])
    seen = []
    handle = x._register_post_accumulate_grad_hook(lambda p: seen.append(p.data_ptr()))
    assert handle.id in handle.hooks_dict and len(handle.hooks_dict) == 1
    B.sums(x * x + x).backward()
    assert seen == [x.data.data_ptr()]
    handle.remove()
    B.sums(x).backward()
    assert seen == [x.data.data_ptr()]


def test_post_accumulate_hook_runs_as_soon_as_the_gradient_is_complete():
    """A leaf's accumulation (and its hooks) runs before the backward of the layers recorded ahead of
    it, also on the second pass, whose accumulators are kept from the first graph (still alive)."""
    from pytavlo.native.autograd import Function

    events = []

    class Mark(Function):
        @staticmethod
        def forward(ctx, v):
            return CoreTensor(np.array(v))

        @staticmethod
        def backward(ctx, g):
            events.append("middle")
            return CoreTensor(np.array(g))

    x = QTensor(np.arange(3.0))
    early, late = leaf(np.ones(3)), leaf(np.ones(3))
    early._register_post_accumulate_grad_hook(lambda p: events.append("early"))
    late._register_post_accumulate_grad_hook(lambda p: events.append("late"))

    def loss():
        return B.sums(to_tensor(Mark.apply((x * early).data)) * late)

    kept = loss()
    kept.backward()
    assert events == ["late", "middle", "early"]
    events.clear()
    loss().backward()
    assert events == ["late", "middle", "early"]
    np.testing.assert_array_equal(early.grad.to_numpy(), [0.0, 2.0, 4.0])
    np.testing.assert_array_equal(late.grad.to_numpy(), [0.0, 2.0, 4.0])


def test_a_backward_that_raises_runs_the_failure_callbacks_queued_for_it():
    """What waits for the end of a backward pass: the callback when it ends, the failure callback when it
    raises, while its error propagates (every failure callback runs; the first one's error wins, the
    pass's own as its context); nothing stays queued for the pass after."""
    from pytavlo.native.autograd import Function

    class Fail(Function):
        @staticmethod
        def forward(ctx, v):
            return CoreTensor(np.array(v))

        @staticmethod
        def backward(ctx, g):
            raise KeyError("in backward")

    events = []

    def failing_callback(name):
        def callback():
            events.append(name)
            raise ValueError(name)
        return callback

    x = leaf(np.ones(2))
    B._queue_after_backward(lambda: events.append("ended"), lambda: events.append("failed"))
    B._queue_after_backward(lambda: None, failing_callback("first"))
    B._queue_after_backward(lambda: None, failing_callback("second"))
    with pytest.raises(ValueError, match="first") as raised:
        B.sums(to_tensor(Fail.apply(x.data))).backward()
    assert events == ["failed", "first", "second"]
    assert isinstance(raised.value.__context__, KeyError)
    events.clear()
    B.sums(x * x).backward()  # the next pass runs none of them
    assert events == []
    B._queue_after_backward(lambda: events.append("ended"), lambda: events.append("failed"))
    B.sums(x * x).backward()
    assert events == ["ended"]

# ---- data-parallel gradient reduction --------------------------------------------------------------------------

class RecordingController:
    """A communication controller double: all_reduce multiplies by a world size, as a sum would."""

    def __init__(self, world=2, cpp=None):
        self.world = world
        self.calls = []
        self.cpp = cpp

    def all_reduce(self, tensor, c_op="avg"):
        core = tensor.data if isinstance(tensor, QTensor) else tensor
        self.calls.append((np.array(core).copy(), c_op))
        core.mul_(self.world)

    def get_cpp_communicator(self):
        return self.cpp


class Wrapper:
    def __init__(self, params, comm):
        self._module_parameters = params
        self.Comm_OP = comm
        self._accum_grad_hooks = []


def test_per_parameter_all_reduce_sums_gradients_in_place():
    p0, frozen, p2 = leaf([1.0, 2.0]), QTensor([5.0]), leaf([3.0])
    comm = RecordingController()
    w = Wrapper([p0, frozen, p2], comm)
    B._register_all_reduce_do_grad_hook(w)
    assert len(w._accum_grad_hooks) == 2
    B.sums(p0 * p0 + p2 * frozen).backward()
    np.testing.assert_array_equal(p0.grad.getdata(), [4.0, 8.0])
    np.testing.assert_array_equal(p2.grad.getdata(), [20.0])  # 2 * (5 + 5): broadcast over two entries
    assert [op for _, op in comm.calls] == ["sum", "sum"]
    empty = Wrapper([QTensor([1.0])], comm)
    B._register_all_reduce_do_grad_hook(empty)
    assert empty._accum_grad_hooks == []


class RecordingReducer:
    made = []

    def __init__(self, *args):
        self.args = args
        self.hooks, self.prepared, self.finalized = [], [], 0
        RecordingReducer.made.append(self)

    @staticmethod
    def compute_bucket_assignment_by_size(tensors, limits, sparse, tensor_indices=()):
        RecordingReducer.assign = (list(tensors), list(limits), list(sparse))
        RecordingReducer.order = list(tensor_indices)
        return [list(range(len(tensors)))], [limits[0]]

    def autograd_hook(self, index):
        self.hooks.append(index)

    def prepare_for_backward(self, outputs):
        self.prepared.append(outputs)

    def finalize_backward(self):
        self.finalized += 1


def test_bucketed_registration_replaces_earlier_hooks_and_indexes_by_position(monkeypatch):
    import pytavlo.yomberlin

    monkeypatch.setattr(pytavlo.yomberlin, "Reducer", RecordingReducer)
    p0, frozen = leaf([1.0, 2.0]), QTensor([5.0])
    shared = to_tensor(p0.data.detach())  # shares p0's storage, so the same data pointer
    shared.requires_grad = True
    comm = RecordingController(cpp="native-comm")
    w = Wrapper([p0, frozen, shared], comm)
    B._register_all_reduce_do_grad_hook(w)
    reducer = B._register_bucket_all_reduce_cpp(w, comm, 1000.7, find_unused_parameters=None)
    assert w._reducer is reducer and len(w._accum_grad_hooks) == 2
    tensors, limits, sparse = RecordingReducer.assign
    assert len(limits) == 1001 and limits[0] == 1048576 and set(limits[1:]) == {1000} and sparse == [False, False]
    params, buckets, cpp, sparse2, cap, unused, view, first = reducer.args
    assert cpp == "native-comm" and cap == 1000 and unused is False and view is False and first == 1048576
    assert tensors[0] is p0.data and params[1] is shared.data
    # buckets are filled from the last registered parameter, whose gradient backward makes first
    assert RecordingReducer.order == [1, 0]
    B._prepare_bucket_backward(w, [])
    out = B.sums(p0 * 2.0 + shared * 3.0)
    B._prepare_bucket_backward(w, [out])
    out.backward()
    B._finalize_bucket_backward(w)
    assert sorted(reducer.hooks) == [0, 1] and comm.calls == []  # the per-parameter hooks were removed
    assert reducer.prepared[0] == [] and reducer.prepared[1][0] is out.data and reducer.finalized == 1
    B._prepare_bucket_backward(object(), [out])
    B._finalize_bucket_backward(object())
    with pytest.raises(TypeError, match="bucket_bytes_cap"):
        B._register_bucket_all_reduce_cpp(w, comm, "25")
    r2 = B._register_bucket_all_reduce_cpp(Wrapper([QTensor([1.0])], object()), object())
    assert r2.args[0] == [] and RecordingReducer.assign[0] == []
    assert r2.args[4] == 26214400 and r2.args[7] == 1048576 and RecordingReducer.assign[1][1] == 26214400


class Holder:
    """The least a wrapped model offers the data-parallel set-up: its parameters."""

    def __init__(self, params):
        self.params = params

    def parameters(self):
        return list(self.params)


def test_init_helper_builds_the_native_reducer_over_the_controller_communicator():
    # the reduction itself runs under mpirun (tests/distributed/mpi); here only what needs no peers
    from pytavlo import yomberlin
    from pytavlo.distributed.dp.utils import init_helper

    params = [leaf(np.ones(300, np.float32)), leaf([1.0]), leaf(np.ones(10, np.float32))]
    comm = RecordingController(cpp=yomberlin.NCCLCommunicator("mpi"))
    w = init_helper(object.__new__(type("DP", (), {})), comm, Holder(params), use_bucket_cpp_allreduce=True,
                    first_bucket_bytes_cap=1204, bucket_bytes_cap=4)
    assert isinstance(w._reducer, yomberlin.Reducer) and len(w._accum_grad_hooks) == 3
    buckets, _ = yomberlin.Reducer.compute_bucket_assignment_by_size([p.data for p in params], [1204] + [4] * 1000)
    assert buckets == [[0, 1], [2]]
    with pytest.raises(TypeError):
        init_helper(object.__new__(type("DP", (), {})), RecordingController(cpp=object()), Holder(params),
                    use_bucket_cpp_allreduce=True)


# ---- random ------------------------------------------------------------------------------------------------------

def test_seed_and_fills_return_none_and_change_the_tensor():
    assert B.set_random_seed(11) is None and B.get_random_seed() == 11
    t = B.zeros([1000], dtype=kfloat64)
    for fill, lo, hi in [(lambda: B.fill_rand_uniform_(t), 0, 1), (lambda: B.fill_rand_signed_uniform_(t), -1, 1),
                         (lambda: B.uniform_(t, 2.0, 3.0), 2, 3),
                         (lambda: B.fill_rand_normal_(t, fast_math=None), -9, 9),
                         (lambda: B.fill_rand_binary_(t), 0, 1), (lambda: B.fill_(t, 4), 4, 4)]:
        assert fill() is None
        a = t.getdata()
        assert a.min() >= lo and a.max() <= hi and (lo == hi or a.std() > 0)
    with pytest.raises(TypeError):
        B.uniform_(t, 0.0)


@pytest.mark.parametrize("dtype", [kfloat64, kfloat32, kint64, kbool])
@pytest.mark.parametrize("value", [1 + 2j, np.complex64(0.5 - 1j), -2j], ids=["complex", "numpy-complex", "imaginary"])
def test_fill_refuses_a_complex_number_for_a_real_tensor(dtype, value):
    # the real part alone would be stored without a word, as masked_fill_ refuses to do
    t = B.zeros([3], dtype=dtype)
    with pytest.raises(TypeError, match="fill_: a complex value cannot be stored in a tensor of type"):
        B.fill_(t, value)
    np.testing.assert_array_equal(t.getdata(), np.zeros(3))
    z = B.zeros([3], dtype=kcomplex128)
    B.fill_(z, value)
    np.testing.assert_array_equal(z.getdata(), np.full(3, complex(value)))
    B.fill_(t, 3 + 0j)  # no imaginary part: the number itself
    np.testing.assert_array_equal(t.getdata(), np.full(3, 3 if dtype != kbool else True))


def test_binomial_counts_from_a_number_or_a_tensor():
    B.set_random_seed(5)
    probs = QTensor(np.full((2, 3), 0.5, np.float32))
    five = B.binomial(5, probs)
    assert five.shape == [2, 3] and five.dtype == kfloat32
    assert 0 <= five.getdata().min() and five.getdata().max() <= 5
    assert B.binomial(True, probs).getdata().max() <= 1
    counts = QTensor([0, 10, 1000])
    draws = B.binomial(counts, QTensor(np.full((2, 3), 0.25, np.float32))).getdata()
    assert draws.shape == (2, 3) and np.all(draws[:, 0] == 0) and abs(draws[:, 2].mean() - 250) < 40
    with pytest.raises(AttributeError):
        B.binomial(5.0, probs)


def test_multinomial_checks_and_draws():
    with pytest.raises(ValueError, match="^num_samples should be lower than number of non-zero elements$"):
        B.multinomial(QTensor([0.0, 0.3, 0.7]), 3)
    with pytest.raises(ValueError, match="^num_samples should be lower than number of non-zero elements in row 1$"):
        B.multinomial(QTensor([[0.0, 1.0, 1.0, 1.0], [0.0, 0.0, 1.0, 0.0]]), 2)
    for bad in (QTensor(1.0), QTensor(np.ones((2, 2, 2)))):
        with pytest.raises(ValueError, match="^input should be 1 dim or 2dim$"):
            B.multinomial(bad, 1)
    with pytest.raises(TypeError, match="num_samples"):
        B.multinomial(QTensor([1.0]), "1")
    with pytest.raises(ValueError, match="non-negative"):
        B.multinomial(QTensor([0.5, -0.1, 0.6]), 1)
    B.set_random_seed(3)
    idx = B.multinomial(B.randu([4, 10], 0.1, 1.0), 3)
    a = idx.getdata()
    assert idx.shape == [4, 3] and a.min() >= 0 and a.max() <= 9
    assert all(len(set(row)) == 3 for row in a)
    assert B.multinomial(QTensor([0.0, 0.3, 0.7]), 2.9).shape == [2]


def test_multinomial_never_draws_zero_weights_and_follows_the_weights():
    B.set_random_seed(21)
    w = QTensor(np.tile([0.0, 1.0, 3.0, 0.0], (4000, 1)).astype(np.float32))
    first = B.multinomial(w, 1).getdata()[:, 0]
    assert set(np.unique(first)) == {1, 2}
    assert abs(np.mean(first == 2) - 0.75) < 0.03
    both = B.multinomial(w, 2).getdata()
    assert set(map(tuple, np.sort(both, axis=1))) == {(1, 2)}
    B.set_random_seed(21)
    np.testing.assert_array_equal(B.multinomial(w, 1).getdata()[:, 0], first)
    # bfloat16 uniform numbers round up to 1 now and then: a positive weight still ranks first
    coarse = QTensor(np.tile([0.0, 1.0], (20000, 1)), dtype=kbfloat16)
    assert set(np.unique(B.multinomial(coarse, 1).getdata())) == {1}


# ---- exact calls into the core ---------------------------------------------------------------------------------

class RecordingCore:
    """Stands in for the core tensor class: records (name, args) and answers with a real tensor."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        real = getattr(CoreTensor, name)

        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name.startswith("fill") or name == "binomial":
                return None
            return CoreTensor.zeros([2], 0, kfloat32)
        return record if callable(real) else real


@pytest.fixture
def recording_core(monkeypatch):
    rec = RecordingCore()
    patch_backend_global(monkeypatch, "CoreTensor", rec)
    return rec


_PAIR = QTensor(np.zeros(2))


@pytest.mark.parametrize("call,name,args", [
    (lambda: B.zeros(3), "zeros", ((3,), DEV_CPU, kfloat32)),
    (lambda: B.ones([2], None, None), "ones", ([2], DEV_CPU, kfloat32)),
    (lambda: B.full([2], 5), "full", ([2], 5, DEV_CPU, None)),
    (lambda: B.empty(4), "empty", (4, 0, kfloat32)),
    (lambda: B.eye(3.0), "eye", (3, 0, 0, kfloat32)),
    (lambda: B.arange(0, 4), "arange", (0, 4, 1, DEV_CPU, None)),
    (lambda: B.linspace(0, 1, 5.9), "linspace", (0, 1, 5, DEV_CPU, kfloat32)),
    (lambda: B.logspace(0, 1, 3, 2.0), "logspace", (0, 1, 3, 2.0, DEV_CPU, kfloat32)),
    (lambda: B.randn([2]), "randn", ([2], 0.0, 1.0, 0, kfloat32)),
    (lambda: B.randu([2]), "randu", ([2], 0.0, 1.0, DEV_CPU, kfloat32)),
    (lambda: B.empty_like(_PAIR), "empty", ([2], None, None)),
    (lambda: B.full_like(_PAIR, 3), "full", ([2], 3, None, None)),
    (lambda: B.zeros_like(_PAIR), "zeros", ([2], DEV_CPU, kfloat64)),
])
def test_factories_call_the_core_positionally(recording_core, call, name, args):
    call()
    got_name, got_args, got_kwargs = recording_core.calls[0]
    assert (got_name, got_args, got_kwargs) == (name, args, {})


@pytest.mark.parametrize("call,name,args", [
    (lambda t: B.fill_rand_uniform_(t), "fill_rand_uniform_", (1,)),
    (lambda t: B.fill_rand_signed_uniform_(t), "fill_rand_signed_uniform_", (1,)),
    (lambda t: B.fill_rand_binary_(t), "fill_rand_binary_", (0.5,)),
    (lambda t: B.fill_rand_normal_(t), "fill_rand_normal_", (0, 1, True)),
    (lambda t: B.fill_rand_normal_(t, fast_math=None), "fill_rand_normal_", (0, 1, False)),
    (lambda t: B.uniform_(t, -1, 2), "fill_rand_uniform_withbound_", (-1, 2)),
    (lambda t: B.fill_(t, 3), "fill_", (3,)),
])
def test_fills_pass_their_defaults_to_the_core(recording_core, call, name, args):
    t = to_tensor(_core.Tensor.zeros([2], 0, None))
    assert call(t) is None
    got_name, got_args, _ = recording_core.calls[-1]
    assert got_name == name and got_args[0] is t.data and got_args[1:] == args
    assert all(type(a) is type(b) for a, b in zip(got_args[1:], args, strict=False))


def test_backward_hands_the_core_one_element_lists(monkeypatch):
    calls = []

    class RecordingAd:
        def __getattr__(self, name):
            return getattr(ad, name)

        def backward(self, *args):
            calls.append(args)

    patch_backend_global(monkeypatch, "tavlo_ad", RecordingAd())
    x = leaf([1.0])
    y = x * 2.0
    for flag, want in [(None, False), (1, True)]:
        B.backward(y, QTensor(np.array([1.0])), flag)
        outs, grads, retain, create, inputs = calls[-1]
        assert outs == [y.data] and len(grads) == 1 and grads[0].dtype == kfloat32
        assert retain is want and create is False and inputs == []


# ---- hostile input: counts, gradients, byte order ----------------------------------------------------
@pytest.mark.parametrize(
    "start,end,step",
    [(-2**63, 2**63 - 1, 2**62), (2**63 - 1, -2**63, -2**62), (-2**63, 2**63 - 1, 2**63 - 1),
     (2**62, -2**62, -(2**63)), (-5, 5, 3), (5, -5, -4)],
)
def test_arange_counts_without_overflow(start, end, step):
    got = B.arange(start, end, step, dtype=kint64).getdata().tolist()
    assert got == list(range(start, end, step))


def test_arange_refuses_more_elements_than_int64_counts():
    with pytest.raises(ValueError, match="too many elements"):
        B.arange(-2**63, 2**63 - 1, 1, dtype=kint64)


@pytest.mark.parametrize("start,end,count,want", [
    (-1e308, 1e308, 3, [-1e308, 0.0, 1e308]),  # the span overflows: no NaN at the start, no inf between
    (-1.5e308, 1.5e308, 5, [-1.5e308, -7.5e307, 0.0, 7.5e307, 1.5e308]),
    (0.0, np.inf, 3, [0.0, np.inf, np.inf]),
    (-np.inf, 2.0, 3, [-np.inf, -np.inf, 2.0]),
    (complex(-1e308, 0), complex(1e308, 2), 3, [complex(-1e308, 0), 1j, complex(1e308, 2)]),
])
def test_linspace_keeps_its_ends_when_the_span_overflows(start, end, count, want):
    dtype = kcomplex128 if isinstance(start, complex) else kfloat64
    np.testing.assert_allclose(B.linspace(start, end, count, dtype=dtype).getdata(), want, rtol=1e-15)


@pytest.mark.parametrize("start,end,count", [(0.0, 1.0, 7), (-3.25, 1e5, 11), (1e300, -1e300, 4), (2.0, 2.0, 3)])
def test_linspace_of_a_finite_span_is_start_plus_span_times_the_fraction(start, end, count):
    want = start + (end - start) * (np.arange(count) / (count - 1))
    want[-1] = end
    np.testing.assert_array_equal(B.linspace(start, end, count, dtype=kfloat64).getdata(), want)


def _binomial_pmf(n, p):
    import math

    return np.array([math.comb(n, k) * p**k * (1 - p) ** (n - k) for k in range(n + 1)])


@pytest.mark.parametrize("n,p", [(7, 0.3), (60, 0.4), (200, 0.9), (1000, 0.004)])
def test_binomial_draws_follow_the_distribution(n, p):
    B.set_random_seed(11)
    draws = B.binomial(n, QTensor(np.full(40000, p))).getdata().astype(int)
    freq = np.bincount(draws, minlength=n + 1) / draws.size
    assert 0.5 * np.abs(freq - _binomial_pmf(n, p)).sum() < 0.02  # total variation distance


def test_binomial_huge_counts_in_bounded_time():
    import time

    B.set_random_seed(3)
    start = time.perf_counter()
    draws = B.binomial(QTensor(np.full(1000, 1e18)), QTensor(np.array([0.5, 0.25, 1e-17, 1.0, 0.0] * 200))).getdata()
    assert time.perf_counter() - start < 1.0
    n = 1e18
    for i, p in enumerate([0.5, 0.25, 1e-17, 1.0, 0.0]):
        d = draws[i::5]
        sd = np.sqrt(n * p * (1 - p))
        assert abs(d.mean() - n * p) < 6 * sd / np.sqrt(d.size) + 1e-9 and (d >= 0).all() and (d <= n).all()
    assert (draws[3::5] == n).all() and (draws[4::5] == 0).all()


@pytest.mark.parametrize(
    "counts,probs",
    [(-1.0, 0.5), (float("inf"), 0.5), (float("nan"), 0.5), (2.5, 0.5), (5.0, -0.1), (5.0, 1.5), (5.0, float("nan"))],
)
def test_binomial_refuses_bad_counts_and_probabilities(counts, probs):
    with pytest.raises(ValueError, match="binomial: (counts|probabilities)"):
        B.binomial(QTensor(np.array([counts])), QTensor(np.array([probs])))


@pytest.mark.parametrize(
    "grad,error,given",
    [
        (np.zeros(3, np.int8), TypeError, "kint8 and shape [3]"),
        (np.zeros(3, np.complex64), TypeError, "kcomplex64 and shape [3]"),
        (np.zeros(3, np.float32), TypeError, "kfloat32 and shape [3]"),
        (np.zeros((3, 1)), ValueError, "kfloat64 and shape [3, 1]"),
    ],
)
def test_assigned_grad_must_match_dtype_and_shape(grad, error, given):
    x = QTensor(np.ones(3), requires_grad=True)
    with pytest.raises(error) as e:
        x.grad = QTensor(grad)
    assert given in str(e.value) and "expects data type kfloat64 and shape [3]" in str(e.value)
    assert x.grad is None
    x.grad = QTensor(np.full(3, 2.0))
    B.sums(x * 1.0).backward()
    assert x.grad.getdata().tolist() == [3.0, 3.0, 3.0]


@pytest.mark.parametrize("dt", [">f8", ">i4", ">c16", ">i2"])
def test_big_endian_arrays_convert_to_native_order(dt):
    from pytavlo.tensor import QTensor as QT

    a = np.arange(5, dtype=dt)
    for t in (to_tensor(a), QT(a)):
        assert t.getdata().dtype == a.dtype.newbyteorder("=")
        np.testing.assert_array_equal(t.getdata(), a)


def _base():
    return np.arange(24, dtype=np.float64).reshape(4, 6)


@pytest.mark.parametrize("make, dtype", [
    (lambda: _base(), None),
    (lambda: _base().T, None),                            # transposed view
    (lambda: _base()[::2, 1::3], None),                   # strided slice
    (lambda: np.asfortranarray(_base()), None),
    (lambda: np.ma.masked_array(_base()), None),          # a subclass
    (lambda: np.array(2.5), None),                        # 0-d
    (lambda: _base().astype(np.float32), kfloat64),       # cast on the way in
    (lambda: _base()[:, ::-1].astype(np.int32), kcomplex128),
    (lambda: np.arange(3 << 18, dtype=np.float32).reshape(3, -1), None),  # copied in by several threads
    (lambda: np.arange(3 << 18, dtype=np.float64)[::2], kfloat32),
])
def test_tensor_from_an_array_holds_its_values_in_its_own_memory(make, dtype):
    a = make()
    kinds = {None: a.dtype, kfloat32: np.float32, kfloat64: np.float64, kcomplex128: np.complex128}
    want = np.array(a).astype(kinds[dtype])
    for t in (QTensor(a, dtype=dtype), QTensor(a, requires_grad=dtype != kcomplex128 and a.dtype.kind == "f",
                                             dtype=dtype)):
        got = t.to_numpy()
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype and list(got.shape) == list(np.shape(a))
        assert not np.shares_memory(t.getdata(), np.asarray(a))
    before = np.array(a)
    np.asarray(a)[...] = -1                               # writing the source leaves the tensor alone
    np.testing.assert_array_equal(t.to_numpy(), before.astype(want.dtype))


def test_a_gradient_read_and_the_gradients_dropped_in_one_core_call():
    tv = _core.tavlo
    a, b = leaf(np.ones(3)), leaf(np.ones(2))
    assert a.grad is None and tv._grad_of(QTensor, a.data) is None
    a.grad = QTensor(np.full(3, 2.0))
    g = a.grad
    assert isinstance(g, QTensor) and g.data is a.data.grad  # the core object of the field, wrapped
    np.testing.assert_array_equal(g.to_numpy(), 2.0)
    for bad, kind in [((QTensor,), "takes 2 arguments"), ((QTensor, np.ones(2)), "expected a core tensor")]:
        with pytest.raises(TypeError, match=kind):
            tv._grad_of(*bad)
    # a refused list leaves every gradient as it was; a list of tensors with and without one drops all
    for bad in [(a.data,), ([a.data, "x"],), ()]:
        with pytest.raises(TypeError):
            tv._drop_grads(*bad)
    assert a.grad is not None
    tv._drop_grads([a.data, b.data])
    assert a.grad is None and b.grad is None
    tv._drop_grads([])
