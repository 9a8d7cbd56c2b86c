import sys
import types

import numpy as np
import pytest

import pytavlo.backends as backends
import pytavlo.qnn.vqc as vqc
import pytavlo.qnn.vqc.common.utils as vqc_utils
from pytavlo import _core
from pytavlo.device import DEV_CPU, DEV_GPU_0
from pytavlo.dtype import kbfloat16, kcomplex64, kcomplex128, kfloat32, kfloat64, kint32
from pytavlo.native import _cobbleth
from pytavlo.native._cobbleth import Tavlo_Native_Impl_Backend as Base
from pytavlo.native._cobbleth import _product
from pytavlo.native.autograd import Tavlo_Native_Autograd_Impl_Backend as Autograd
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor, to_tensor


def qt(values, dtype=None):
    return QTensor(np.asarray(values), dtype=dtype)


# ---- host arrays -----------------------------------------------------------------------------

def test_to_numpy_copies_by_default():
    t = qt(np.arange(6, dtype=np.float32).reshape(2, 3))
    a = Base.to_numpy(t)
    np.testing.assert_array_equal(a, np.arange(6).reshape(2, 3))
    assert a.dtype == np.float32 and not np.shares_memory(a, np.array(t.data, copy=False))
    shared = Base.to_numpy(t, copy=False)
    assert np.shares_memory(shared, np.array(t.data, copy=False))


def test_to_numpy_resolves_a_conjugated_view():
    t = qt(np.array([1 + 2j, 3 - 1j], np.complex64))
    view = to_tensor(_core.tavlo.autograd.conj(t.data))
    np.testing.assert_array_equal(Base.to_numpy(view), [1 - 2j, 3 + 1j])
    assert view.data.is_conj()


def test_to_numpy_copies_device_data_to_host_without_moving_the_tensor():
    host = qt([1.0, 2.0]).data
    calls = []

    class OnGpu:
        device = DEV_GPU_0

        def is_conj(self):
            return False

        def CPU(self):
            calls.append("CPU")
            return host

    t = types.SimpleNamespace(is_dense=True, dtype=kfloat32, data=OnGpu())
    np.testing.assert_array_equal(Base.to_numpy(t), [1.0, 2.0])
    assert calls == ["CPU"] and isinstance(t.data, OnGpu)


def test_to_numpy_refusals():
    sparse = types.SimpleNamespace(is_dense=False, dtype=kbfloat16)
    with pytest.raises(ValueError) as info:
        Base.to_numpy(sparse)
    assert str(info.value) == "Not support non-dense QTensor to numpy."
    bf16 = to_tensor(_core.Tensor.zeros([2], DEV_CPU, kbfloat16))
    with pytest.raises(AssertionError) as info:
        Base.to_numpy(bf16)
    assert str(info.value) == "Not support kbfloat16 QTensor to numpy"


# ---- checks, conversion, masked fill, simulator class -----------------------------------------

def test_same_device_and_dtype_checks():
    a, b = types.SimpleNamespace(device=DEV_CPU), types.SimpleNamespace(device=DEV_GPU_0)
    assert Base.check_same_device(a, b) is False and Base.check_same_device(a, a) is True
    assert Base.check_same_dtype(qt([1.0], kfloat32), qt([1.0], kfloat64)) is False
    assert Base.check_same_dtype(qt([1.0], kfloat32), qt([2.0], kfloat32)) is True
    with pytest.raises(AttributeError):
        Base.check_same_device(a, 1)


def test_convert_to_device_dtype_makes_a_new_tensor():
    t = qt([1.0, 2.0], kfloat32)
    c = Base.convert_to_device_dtype(t, DEV_CPU, kcomplex64)
    assert c is not t and c.dtype == kcomplex64 and t.dtype == kfloat32
    np.testing.assert_array_equal(c.to_numpy(), [1, 2])
    from_array = Base.convert_to_device_dtype(np.ones(2), device=DEV_CPU, dtype=kint32)
    assert from_array.dtype == kint32


def test_masked_fill_in_place_returns_the_tensor():
    t = qt([1.0, 2.0, 3.0], kfloat32)
    mask = qt([True, False, True])
    assert Base.masked_fill_(t, mask, 2.5) is t
    np.testing.assert_array_equal(t.to_numpy(), [2.5, 2.0, 2.5])
    assert Base.masked_fill_(self=t, mask=mask, value=0) is t


def test_get_corvane_returns_the_class():
    assert Base.get_corvane() is Corvane is Base.get_corvane()


def test_product():
    assert _product(()) == 1 and _product([2, 3, 4]) == 24
    assert _product(iter([2.0, 3])) == 6.0


# ---- loaded state into parameters ---------------------------------------------------------------

def test_state_dict_copy_helper_converts_arrays_to_the_target():
    param = qt(np.zeros(3), kfloat32)
    assert Base._state_dict_copy_helper(param, np.array([1, 2, 3], np.int64)) is None
    assert param.dtype == kfloat32
    np.testing.assert_array_equal(param.to_numpy(), [1, 2, 3])
    Base._state_dict_copy_helper(param, qt([4.0, 5.0, 6.0], kfloat32))
    np.testing.assert_array_equal(param.to_numpy(), [4, 5, 6])


def test_state_dict_copy_helper_turns_failures_into_runtime_error():
    class Target:
        def _copy_c_data_from(self, other):
            raise ValueError("shape mismatch")

    with pytest.raises(RuntimeError) as info:
        Base._state_dict_copy_helper(Target(), qt([1.0]))
    assert str(info.value) == "('shape mismatch',)"


# ---- gate-name table ---------------------------------------------------------------------------

KEYS = ["ring_cnot", "iswap", "multicontrolledx", "single_excitation", "double_excitation", "x1", "y1", "z1",
        "hadamard", "h", "paulix", "x", "pauliy", "y", "pauliz", "z", "X", "Y", "Z", "i", "I", "s", "t", "cx",
        "cnot", "cz", "crx", "cry", "crz", "rx", "ry", "rz", "rxx", "xx", "ryy", "yy", "rzz", "zz", "rzx", "zx",
        "swap", "toffoli", "ccx", "phaseshift", "isingxx", "isingyy", "isingzz", "isingxy", "multirz", "sdg",
        "tdg", "controlledphaseshift", "singleexcitation", "doubleexcitation", "u1", "p", "u2", "u3", "cu1",
        "rot", "cr", "cswap", "cy", "ccz"]
# names the gate functions record beyond the aliases: every recorded op can be rebuilt
RECORDED_KEYS = ["CCZ", "CH", "crot", "qft", "unitary", "multi_control_rz"]


@pytest.fixture
def empty_tables():
    saved = {cls: vars(cls).get("_op_class_dict", "absent") for cls in (Base, Autograd)}
    Base._op_class_dict = None
    if "_op_class_dict" in vars(Autograd):
        del Autograd._op_class_dict
    yield
    for cls, value in saved.items():
        if value == "absent":
            if "_op_class_dict" in vars(cls):
                delattr(cls, "_op_class_dict")
        else:
            cls._op_class_dict = value


def test_table_keys_values_and_aliases(empty_tables):
    table = backends.global_backend.op_class_dict()
    assert list(table) == KEYS + RECORDED_KEYS
    assert len(set(table[k] for k in KEYS)) == 46
    assert len(set(table.values())) == 51
    assert all(isinstance(cls, type) and cls is getattr(vqc, cls.__name__) for cls in
               (table[k] for k in KEYS + ["CH", "crot", "qft"]))
    assert table["p"] is table["u1"] is vqc.U1
    assert table["cu1"] is table["cr"] is vqc.CR and table["controlledphaseshift"] is vqc.ControlledPhaseShift
    assert table["ccx"] is vqc.Toffoli and table["x1"] is vqc.X1 is not vqc.PauliX
    assert table["X"] is table["x"] is vqc.PauliX and table["I"] is vqc.I
    assert "RX" not in table and "U1" not in table
    table["rx"](has_params=True, trainable=True, wires=0)  # the readers instantiate the classes


def test_table_is_cached_on_the_class_of_the_call(empty_tables):
    first = backends.global_backend.op_class_dict()
    assert backends.global_backend.op_class_dict() is first
    assert Base._op_class_dict is None
    base_table = Base().op_class_dict()
    assert base_table == first and base_table is not first


def test_table_built_on_the_base_first_is_inherited(empty_tables):
    base_table = Base.op_class_dict()
    assert Autograd.op_class_dict() is base_table


def test_missing_gate_class_raises_and_keeps_the_cache_empty(empty_tables, monkeypatch):
    monkeypatch.delattr(vqc, "CCZ")
    with pytest.raises(ImportError):
        Base.op_class_dict()
    assert Base._op_class_dict is None
    monkeypatch.undo()
    assert len(Base.op_class_dict()) == len(KEYS + RECORDED_KEYS)


# ---- gate application and replay ---------------------------------------------------------------

@pytest.fixture
def recorded_apply(monkeypatch):
    calls = []
    result = object()

    def fake(*args):
        calls.append(args)
        return result

    monkeypatch.setattr(vqc_utils, "_default_apply_operation", fake)
    return calls, result


def test_apply_operation_passes_everything_through(recorded_apply):
    calls, result = recorded_apply
    args = [object() for _ in range(7)]
    assert Base._apply_operation(*args) is result
    (passed,) = calls
    assert passed[0] is backends.global_backend
    assert all(a is b for a, b in zip(passed[1:], args, strict=False)) and len(passed) == 8
    Base._apply_operation(name="rx", mat=1, q_machine=2, wires=3, params=4, use_dagger=False, state=5)
    assert calls[1][1:] == ("rx", 1, 2, 3, 4, False, 5)


def test_apply_operation_uses_the_backend_bound_now(recorded_apply, monkeypatch):
    calls, _ = recorded_apply
    import pytavlo.torch.felgrim  # noqa: F401  (loaded before torch is faked below)

    monkeypatch.setitem(sys.modules, "torch", types.ModuleType("torch"))
    backends.set_backend("torch")
    try:
        Base._apply_operation("rx", None, None, [0], None, False, None)
    finally:
        backends.set_backend("pytavlo-ad")
    assert calls[0][0] is backends.Felgrim


def test_apply_operation_hands_the_gate_to_the_shared_routine():
    from pytavlo.qnn.vqc.common.tymbrel import paulix_matrix
    from pytavlo.qnn.vqc.sv.native.corvane import Corvane
    from pytavlo.dtype import kfloat32

    qm = Corvane(2)
    out = Base._apply_operation("paulix", paulix_matrix(kfloat32), qm, [1], None, False, qm.states)
    np.testing.assert_array_equal(out.to_numpy().reshape(-1), [0, 1, 0, 0])


def test_init_zero_state_writes_index_zero_only():
    state = np.zeros(8, np.complex64)
    assert Base._init_zero_state(state) is state
    np.testing.assert_array_equal(state, np.eye(8)[0])
    batched = np.full((3, 2), 0.5 + 0.5j)
    Base._init_zero_state(batched)
    np.testing.assert_array_equal(batched, [[1, 1], [0.5 + 0.5j, 0.5 + 0.5j], [0.5 + 0.5j, 0.5 + 0.5j]])


def test_save_op_history_params_detaches_then_moves_to_cpu():
    log = []

    class Params:
        def __init__(self, tag):
            self.tag = tag

        def detach(self):
            log.append(("detach", self.tag))
            return Params("detached")

        def cpu(self):
            log.append(("cpu", self.tag))
            return Params("host")

    original = Params("gpu")
    out = Base._save_op_history_params(original)
    assert out.tag == "host" and original.tag == "gpu"
    assert log == [("detach", "gpu"), ("cpu", "detached")]
    t = qt([1.0, 2.0])
    t.requires_grad = True
    saved = Base._save_op_history_params(params=t)
    assert saved.requires_grad is False and t.requires_grad is True


class Op:
    def __init__(self, log, name, backend=0):
        self.log, self.name, self.backend = log, name, backend

    def to(self, device):
        self.log.append(("to", self.name, device))
        self.backend = device
        return self

    def __call__(self, **kwargs):
        self.log.append(("call", self.name, kwargs))
        if self.name == "bad":
            raise RuntimeError("bad op")


def test_execute_ops_from_history_replays_in_order():
    log = []
    machine = types.SimpleNamespace(backend=DEV_GPU_0)
    ops = [Op(log, "a", DEV_GPU_0), Op(log, "b", 0)]
    assert Base._execute_ops_from_history(None, ops, machine) is None
    assert log == [("call", "a", {"q_machine": machine}), ("to", "b", DEV_GPU_0),
                   ("call", "b", {"q_machine": machine})]
    log.clear()
    assert Base._execute_ops_from_history(["anything"], (), machine, obs={"Z0": 1}) is None
    assert log == []


def test_execute_ops_from_history_stops_at_a_failing_module():
    log = []
    machine = types.SimpleNamespace(backend=0)
    with pytest.raises(RuntimeError):
        Base._execute_ops_from_history([], iter([Op(log, "a"), Op(log, "bad"), Op(log, "c")]), machine)
    assert [entry[1] for entry in log] == ["a", "bad"]


# ---- fast-path predicates ----------------------------------------------------------------------

SINGLE = ["ry", "rx", "rz", "crx", "cry", "crz"]
GOOD = dict(dtype=kcomplex64, device_is_gpu=True, param_shape=(1,), use_dagger=False, param_is_gpu=True,
            kittering="", has_params=True)


def single(word):
    return getattr(Base, "_can_use_bs1p_" + word)


@pytest.mark.parametrize("word", SINGLE)
@pytest.mark.parametrize(
    "change, answer",
    [
        ({}, True),
        ({"param_shape": ()}, True),
        ({"param_shape": (1, 1)}, True),
        ({"param_shape": (2,)}, False),
        ({"param_shape": (0,)}, False),
        ({"param_shape": (1, 3)}, False),
        ({"use_dagger": True}, False),
        ({"kittering": "adjoint"}, False),
        ({"has_params": False}, False),
        ({"param_is_gpu": False}, False),
        ({"device_is_gpu": 0}, False),
        ({"dtype": kcomplex128}, False),
        ({"dtype": kfloat32}, False),
        ({"param_is_gpu": 1}, True),
    ],
)
def test_single_parameter_predicates(word, change, answer):
    args = {**GOOD, **change}
    result = single(word)(word, args["dtype"], args["device_is_gpu"], args["param_shape"], args["use_dagger"],
                          args["param_is_gpu"], args["kittering"], args["has_params"])
    assert result is answer


@pytest.mark.parametrize("word", SINGLE)
def test_single_parameter_predicates_check_the_gate_word(word):
    others = [w for w in SINGLE if w != word] + [word.upper()]
    for other in others:
        assert single(word)(other, kcomplex64, True, (1,), False, True, "", True) is False


@pytest.mark.parametrize("fused", ["crz", "crx", "cry"])
@pytest.mark.parametrize(
    "params, wires, answer",
    [(64, 64, True), (1, 1, True), (65, 65, False), (0, 0, False), (3, 4, False), (2.0, 2, True)],
)
def test_fused_rotation_predicates(fused, params, wires, answer):
    pred = getattr(Base, "_can_use_bs1p_fused_" + fused)
    assert pred(kcomplex64, True, params, wires) is answer
    assert pred(kcomplex128, True, 1, 1) is False and pred(kcomplex64, False, 1, 1) is False


@pytest.mark.parametrize("wires, answer", [(1, True), (64, True), (0, False), (65, False)])
def test_fused_cnot_predicate(wires, answer):
    assert Base._can_use_bs1p_fused_cnot(kcomplex64, True, wires) is answer
    assert Base._can_use_bs1p_fused_cnot(kcomplex64, False, 1) is False


@pytest.mark.parametrize(
    "dtype, gpu, answer", [(kcomplex64, True, True), (kcomplex128, True, False), (kfloat32, True, False),
                           (kcomplex64, False, False), (kcomplex64, 1, True)]
)
def test_cnot_predicate(dtype, gpu, answer):
    assert Base._can_use_cnot(dtype, gpu) is answer


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Base._can_use_bs1p_ry(1, kcomplex64, True, (1,), False, True, "", True),
         "Argument 'name' has incorrect type (expected str, got int)"),
        (lambda: Base._can_use_bs1p_ry("ry", kcomplex64, True, (1,), False, True, None, True),
         "Argument 'kittering' has incorrect type (expected str, got NoneType)"),
        (lambda: Base._can_use_bs1p_rx("rx", kcomplex64, True, [1], False, True, "", True), None),
        (lambda: Base._can_use_bs1p_rz("rz", kcomplex64, True, "1", False, True, "", True),
         "Argument 'param_shape' has incorrect type (expected tuple, got str)"),
        (lambda: Base._can_use_bs1p_fused_crz(kcomplex64, True, "2", 2),
         "Argument 'param_count' has incorrect type (expected int, got str)"),
        (lambda: Base._can_use_bs1p_fused_cnot(kcomplex64, True, None),
         "Argument 'wire_count' has incorrect type (expected int, got NoneType)"),
        (lambda: Base._can_use_cnot(kcomplex64), None),
    ],
)
def test_predicate_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_predicates_are_shared_memos():
    assert Base._can_use_bs1p_ry is _cobbleth._can_use_bs1p_ry_impl
    assert Autograd._can_use_cnot is _cobbleth._can_use_cnot_impl
    pred = _cobbleth._can_use_bs1p_fused_cnot_impl
    pred.cache_clear()
    assert pred(kcomplex64, True, 3) is True
    assert pred(kcomplex64, True, 3) is True
    assert pred(dtype=kcomplex64, device_is_gpu=True, wire_count=3) is True  # keywords: a separate key
    info = pred.cache_info()
    assert (info.hits, info.misses, info.maxsize) == (1, 2, 128)
    with pytest.raises(TypeError):
        pred(kcomplex64, True, 1, 2)
    assert pred.cache_info().currsize == 2
