import copy
import pickle

import numpy as np
import pytest

import pytavlo.backends as backends
import pytavlo.nn.parameter as parameter_module
from pytavlo import _core
from pytavlo.device import DEV_CPU
from pytavlo.dtype import get_default_dtype, kfloat32, kfloat64, kint64, set_default_dtype
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter
from pytavlo.tensor import QTensor
from pytavlo.utils.initializer import normal

CoreTensor = _core.Tensor


class SpyInitializer:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return CoreTensor.ones(list(args[0]), DEV_CPU, kfloat32)


@pytest.fixture(autouse=True)
def default_dtype_back():
    saved = get_default_dtype()
    yield
    set_default_dtype(saved)


def test_defaults():
    p = Parameter()
    assert str(type(p)) == "<class 'pytavlo.nn.parameter.Parameter'>"
    assert p.shape == [1, 1] and p.dtype == kfloat32 and p.device == DEV_CPU
    assert p.requires_grad is True and p.is_leaf and p.grad is None
    big = Parameter((200, 200)).to_numpy()
    assert abs(big.mean()) < 0.05 and abs(big.std() - 1) < 0.05


def test_default_initializer_is_normal_bound_at_import():
    import inspect

    assert inspect.signature(Parameter.__init__).parameters["initializer"].default is normal


def test_native_backend_calls_initializer_with_shape_alone():
    spy = SpyInitializer()
    p = Parameter((2, 3), spy, dtype=kfloat64)
    assert spy.calls == [((2, 3),)]
    assert p.dtype == kfloat64 and p.shape == [2, 3]
    np.testing.assert_array_equal(p.to_numpy(), np.ones((2, 3)))


def test_other_backend_passes_the_default_dtype_to_the_initializer(monkeypatch):
    monkeypatch.setattr(backends, "global_backend_name", "torch")
    spy = SpyInitializer()
    Parameter([4], spy)
    assert spy.calls == [([4], kfloat32)]


def test_default_dtype_is_read_at_construction():
    before = Parameter([2])
    set_default_dtype(kfloat64)
    after = Parameter([2])
    assert before.dtype == kfloat32 and after.dtype == kfloat64


def test_constructor_argument_errors():
    with pytest.raises(TypeError):
        Parameter((1,), normal, None, None, "extra")
    with pytest.raises(TypeError):
        Parameter((1,), requires_grad=False)


def test_getstate():
    p = Parameter([3])
    state = p.__getstate__()
    assert list(state) == ["data", "dtype", "device", "shape", "grad", "requires_grad"]
    assert state["data"] is p.data and state["grad"] is None and state["requires_grad"] is True
    assert (state["dtype"], state["device"], state["shape"]) == (kfloat32, DEV_CPU, [3])
    p.grad = QTensor(np.ones(3, np.float32))
    np.testing.assert_array_equal(p.__getstate__()["grad"].to_numpy(), np.ones(3))


def test_setstate_restores_values_and_flag_but_not_grad():
    values = np.arange(6, dtype=np.float64).reshape(2, 3)
    state = {"data": values, "dtype": kfloat64, "device": DEV_CPU, "shape": [2, 3], "grad": QTensor(np.ones((2, 3)))}
    # a state without the flag (written before it was kept) gives a trainable parameter
    for flag in (True, False, None):
        p = Parameter.__new__(Parameter)
        p.__setstate__(state if flag is None else dict(state, requires_grad=flag))
        assert p.dtype == kfloat64 and p.shape == [2, 3] and p.device == DEV_CPU
        assert p.requires_grad is (flag is not False) and p.grad is None
        np.testing.assert_array_equal(p.to_numpy(), values)
    q = Parameter.__new__(Parameter)
    q.__setstate__({"data": values, "dtype": kfloat64, "device": DEV_CPU, "shape": [2, 3]})  # no "grad"
    assert q.shape == [2, 3]
    with pytest.raises(ValueError, match="'requires_grad' must be a bool"):
        Parameter.__new__(Parameter).__setstate__(dict(state, requires_grad=0))


@pytest.mark.parametrize("missing", ["shape", "device", "dtype", "data"])
def test_setstate_missing_keys(missing):
    state = {"data": np.zeros(2), "dtype": kfloat32, "device": DEV_CPU, "shape": [2]}
    del state[missing]
    p = Parameter.__new__(Parameter)
    with pytest.raises(KeyError):
        p.__setstate__(state)
    # the state is checked whole before anything is made, "data" included
    assert not hasattr(p, "data")


def _core_tensor_pickles():
    try:
        pickle.dumps(CoreTensor.zeros([1], DEV_CPU, kfloat32))
    except Exception:
        return False
    return True


def _storage_round_trip(p):
    import io

    from pytavlo.utils import storage

    buf = io.BytesIO()
    storage.save_parameters({"p": p}, buf)
    buf.seek(0)
    return storage.load_parameters(buf)["p"]


_COPY_ROADS = {
    "deepcopy": copy.deepcopy,
    "deepcopy-of-module": lambda p: copy.deepcopy(_Holder(p)).p,
    "storage": _storage_round_trip,
    **{"pickle-{}".format(proto): (lambda p, proto=proto: pickle.loads(pickle.dumps(p, protocol=proto)))
       for proto in range(pickle.HIGHEST_PROTOCOL + 1)},
}


class _Holder(Module):
    def __init__(self, p):
        super().__init__()
        self.p = p


@pytest.mark.skipif(not _core_tensor_pickles(), reason="core tensors do not pickle in this build")
@pytest.mark.parametrize("road", list(_COPY_ROADS))
@pytest.mark.parametrize("trainable", [True, False])
def test_copies_keep_values_and_the_gradient_flag(road, trainable):
    # a frozen parameter (a fine-tuned model's backbone) stays frozen in its copy, as it trains when not
    p = Parameter([2, 2], dtype=kfloat64)
    p.requires_grad = trainable
    q = _COPY_ROADS[road](p)
    assert type(q) is Parameter and q is not p and q.data is not p.data
    assert q.requires_grad is trainable
    assert (q.shape, q.dtype, q.device) == (p.shape, p.dtype, p.device)
    np.testing.assert_array_equal(q.to_numpy(), p.to_numpy())


@pytest.mark.skipif(not _core_tensor_pickles(), reason="core tensors do not pickle in this build")
def test_pickle_drops_the_gradient():
    p = Parameter([2, 2], dtype=kfloat64)
    p.backward(QTensor(np.ones((2, 2))))
    q = pickle.loads(pickle.dumps(p))
    assert q.requires_grad is True and q.grad is None


def test_init_from_tensor_converts_and_copies_in_place():
    p = Parameter([3], dtype=kfloat32)
    data_before = p
    other = QTensor(np.array([1.5, 2.5, 3.5]), dtype=kfloat64)
    assert p.init_from_tensor(other) is None
    assert p is data_before and p.dtype == kfloat64 and p.requires_grad is True
    np.testing.assert_array_equal(p.to_numpy(), [1.5, 2.5, 3.5])
    p.requires_grad = False
    p.init_from_tensor(QTensor(np.zeros(3), dtype=kfloat64))
    assert p.requires_grad is False


def test_init_from_tensor_refuses_integer_tensors():
    p = Parameter([2])
    before = p.to_numpy()
    with pytest.raises(ValueError) as info:
        p.init_from_tensor(QTensor(np.array([1, 2]), dtype=kint64))
    assert str(info.value) == "init_from_tensor() only accepts float or complex data type."
    np.testing.assert_array_equal(p.to_numpy(), before)
    assert p.dtype == kfloat32


def test_init_from_tensor_goes_through_the_bound_backend(monkeypatch):
    calls = []

    class Spy:
        @staticmethod
        def init_from_other_tensor(self_t, other):
            calls.append((self_t, other))
            return "ignored"

    monkeypatch.setattr(parameter_module, "global_backend", Spy)
    p, other = Parameter([1]), object()
    assert p.init_from_tensor(other) is None
    assert calls == [(p, other)]


def test_backend_classifies_parameters_as_native_tensors():
    p = Parameter([2])
    assert backends.check_data_type(p) == "pytavlo"
    assert backends.check_not_default_backend(p) is False
    with pytest.raises(TypeError) as info:
        backends.check_uniform_type([QTensor(np.zeros(1)), p])
    assert str(info.value) == (
        "All tensors must be of the same type. Found <class 'pytavlo.nn.parameter.Parameter'> "
        "but expected <class 'pytavlo.tensor.tensor.QTensor'>."
    )
