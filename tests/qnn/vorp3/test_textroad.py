"""Native circuit modules run through circuit text: `Tarrowel`, `CantrevelQVMLayer` and
`VQCMorskForwardLayer` against the same module simulated natively."""
import inspect
import threading
import warnings

import numpy as np
import pytest

from pytavlo.nn import Module
from pytavlo.qnn.vorp3 import tarrowel as tw
from pytavlo.qnn.vorp3.cantrevel import Cantrevel3QVMLayer, CantrevelQVMLayer, VQCMorskForwardLayer
from pytavlo.qnn.vorp3.tarrowel import Tarrowel
from pytavlo.dtype import kcomplex128, kfloat64
from pytavlo.qnn.vqc import ry, vqc_amplitude_embedding
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor

from tests.qnn.sdk_layer_cases import set_weights

from .circuits import TwoQubit
from .conftest import FAKE, as_input, run_with_grads

pytestmark = pytest.mark.usefixtures("quiet_user_warnings")
CASES = [  # (observables, wires, input rows)
    ({"Z0": 1, "X1": 0.5}, 2, [[0.3, -0.7], [1.1, 0.4]]),
    ({"Z0 Z1": 1.0, "Y1": -0.3, "": 0.25}, 2, [[0.9, 0.2], [-0.4, 1.3], [0.1, 0.1]]),
    ({"X0 Z1": 0.7, "Z2": 1.0}, 3, [[0.5, -1.2]]),
]


def _native(model, rows):
    prev = model.qm.get_just_defined()
    model.qm.set_just_defined(False)
    try:
        return run_with_grads(model, model, rows)
    finally:
        model.qm.set_just_defined(prev)


@pytest.mark.parametrize("obs,n_wires,rows", CASES)
@pytest.mark.parametrize("kind,token", [("tarrowel", "some-token"), ("cantrevel", "some-token"),
                                        ("cantrevel", "cpu")])
def test_text_road_equals_the_native_run(obs, n_wires, rows, kind, token):
    model = TwoQubit(obs, n_wires=n_wires)
    want = _native(model, rows)
    if kind == "tarrowel":
        layer = Tarrowel(model, token, pauli_str_dict=obs, shots=1000, submit_kwargs=dict(FAKE))
    else:
        layer = CantrevelQVMLayer(model, token, obs, 1000, submit_kwargs=dict(FAKE))
    got = run_with_grads(layer, model, rows)
    for g, w in zip(got, want, strict=False):
        np.testing.assert_allclose(g.reshape(w.shape), w, atol=1e-10)
    # the texts the native machine wrote are what went out: parse one back and compare
    from pymorsk3.intermediate_compiler import convert_haldenir_string_to_qprog
    prog = convert_haldenir_string_to_qprog(model.qm.haldenir_str_list[0])
    assert "CNOT" in str(prog).upper()


class _Loaded(Module):
    """Loads its input as amplitudes (or sets the states), then one RY: circuit text cannot carry the
    load, so a text road would run the RY from |0...0> and leave the input out."""

    def __init__(self, how, record_only):
        super().__init__()
        self.qm = Corvane(2, dtype=kcomplex128, save_ir=True)
        self.qm.set_just_defined(record_only)
        self.how = how

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        if self.how == "amplitudes":
            vqc_amplitude_embedding(x, self.qm)
        else:
            self.qm.set_states(QTensor(np.full((x.shape[0], 2, 2), 0.5), dtype=kcomplex128))
        ry(self.qm, wires=0, params=QTensor(np.array([[0.3]]), dtype=kfloat64))
        return x[:, :1]


@pytest.mark.parametrize("how", ["amplitudes", "set_states"])
@pytest.mark.parametrize("kind,record_only", [("tarrowel", True), ("cantrevel", False), ("forward", False),
                                              ("forward", True)])
def test_text_roads_refuse_a_run_from_loaded_states(how, kind, record_only):
    # every row gave the values of the RY alone (0.955 for Z0 where the first row's input gives 0)
    model = _Loaded(how, record_only)
    if kind == "tarrowel":
        layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1}, submit_kwargs=dict(FAKE))
    else:
        cls = CantrevelQVMLayer if kind == "cantrevel" else VQCMorskForwardLayer
        layer = cls(model, "t", {"Z0": 1}, 1000, submit_kwargs=dict(FAKE))
    x = QTensor(np.array([[1.0, 0.0, 0.0, 1.0], [0.0, 1.0, 0.0, 0.0]]), dtype=kfloat64)
    with pytest.raises(ValueError, match="states were loaded"):
        layer(x)
    # the mark goes with the run: a run of the same machine from |0...0> is taken again
    model.how = None
    model.forward = lambda x: (model.qm.reset_states(x.shape[0]),
                               ry(model.qm, wires=0, params=QTensor(np.array([[0.3]]), dtype=kfloat64)), x[:, :1])[2]
    np.testing.assert_allclose(layer(x).to_numpy().ravel(), [np.cos(0.3)] * 2, atol=1e-10)


def test_tarrowel_bookkeeping_counts_elements():
    model = TwoQubit({"Z0": 1})
    layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1}, submit_kwargs=dict(FAKE))
    layer(as_input([[0.1, 0.2], [0.3, 0.4]]))
    assert layer.num_train_params == 5 and layer.num_x == 2
    assert [(p is model.w, j) for p, j in layer._param_map.values()] == [(True, 0), (True, 1), (True, 2),
                                                                        (False, 0), (False, 1)]
    assert layer.requires_grad_flag_map.tolist() == [True] * 7


def test_tarrowel_leaves_the_machine_recording():
    model = TwoQubit({"Z0": 1})
    want = _native(model, [[0.1, 0.2]])[0]
    assert not model.qm.get_just_defined()
    layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1}, submit_kwargs=dict(FAKE))
    assert layer.qm is model.qm and model.qm.get_just_defined()
    np.testing.assert_allclose(layer(as_input([[0.1, 0.2]])).to_numpy(), want, atol=1e-10)
    assert model.qm.get_just_defined()
    # the module called on its own now records circuit text instead of simulating
    model.qm.reset_states(1)
    model(as_input([[0.1, 0.2]]))
    assert "CNOT" in model.qm.haldenir_str_list[0].upper()
    assert "AbstractCorvane" in dir(tw)


def test_two_forwards_before_one_backward_keep_their_own_data():
    model = TwoQubit({"Z0": 1, "X1": 0.5})
    want = _native(model, [[0.3, -0.7]])
    layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1, "X1": 0.5}, submit_kwargs=dict(FAKE))
    x1 = as_input([[0.3, -0.7]])
    y1 = layer(x1)
    layer(as_input([[1.0, 2.0], [0.5, 0.5], [0.0, 1.0]]))  # a later forward of another batch size
    model.w.grad = None
    model.v.grad = None
    y1.sum().backward()
    np.testing.assert_allclose(x1.grad.to_numpy(), want[1], atol=1e-10)
    np.testing.assert_allclose(model.w.grad.to_numpy(), want[2], atol=1e-10)
    np.testing.assert_allclose(model.v.grad.to_numpy(), want[3], atol=1e-10)


def test_failed_capture_restores_the_shifted_weight():
    model = TwoQubit({"Z0": 1})
    layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1}, submit_kwargs=dict(FAKE))
    layer(as_input([[0.1, 0.2]]))
    before = model.v.to_numpy().copy()

    def boom(x, batchsize):
        raise RuntimeError("capture failed")

    layer._run_vqc_forward = boom
    with pytest.raises(RuntimeError, match="capture failed"):
        layer._shift_param_and_forward(4, np.pi / 2, 1)
    np.testing.assert_array_equal(model.v.to_numpy(), before)


def test_no_gradient_dimensions_submit_nothing():
    class Fixed(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(2, save_ir=True)

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            from .circuits import gate, tb
            gate(self.qm, "rx", tb.rx_matrix, [0], x[:, 0:1])
            return x

    layer = Tarrowel(Fixed(), "t", pauli_str_dict={"Z0": 1}, submit_kwargs=dict(FAKE))
    x = as_input([[0.4, 0.0], [1.0, 0.0]], grad=False)
    y = layer(x)
    np.testing.assert_allclose(y.to_numpy().ravel(), np.cos([0.4, 1.0]), atol=1e-6)
    assert layer.num_train_params == 0 and layer._param_map == {}
    calls = []
    layer.submit_task_asyn_batched = lambda *a: calls.append(a)
    g = QTensor(np.ones((2, 1)))
    gx = layer._all_grad(g, x.data, weight_or_x=False)
    gw = layer._all_grad(g, x.data, weight_or_x=True)
    assert calls == [] and np.array(gx).shape == (2, 2) and not np.array(gx).any() and np.array(gw).shape == (0,)


class _FakeOrvalith(Module):
    def __call__(self, *args, **kwargs):
        return self.forward(*args, **kwargs)

    def forward(self, q_machine):
        return "measured"


def test_measurement_silencing_nests_and_stays_on_its_thread(monkeypatch):
    monkeypatch.setattr(tw, "_Orvalith", _FakeOrvalith)
    monkeypatch.setattr(tw, "_orvalith_warn_shown", False)
    meas = _FakeOrvalith()
    seen = []
    with pytest.warns(UserWarning, match="Orvalith is not supported in Tarrowel"):
        with tw._NoOrvalithContext():
            with tw._NoOrvalithContext():
                assert meas(q_machine=None) is None
            assert meas(None) is None  # still inside the outer context
            t = threading.Thread(target=lambda: seen.append(meas(None)))
            t.start()
            t.join()
    assert seen == ["measured"]  # other threads keep measuring
    assert meas(None) == "measured" and "__call__" in _FakeOrvalith.__dict__
    with pytest.raises(KeyError):
        with tw._NoOrvalithContext():
            raise KeyError("x")
    assert meas(None) == "measured"


def test_capture_skips_measurements_once_with_a_warning(monkeypatch):
    monkeypatch.setattr(tw, "_Orvalith", _FakeOrvalith)
    monkeypatch.setattr(tw, "_orvalith_warn_shown", False)

    class Measured(TwoQubit):
        def __init__(self):
            super().__init__({"Z0": 1}, measure=False)
            self.m = _FakeOrvalith()

        def forward(self, x):
            super().forward(x)
            assert self.m(q_machine=self.qm) is None and self.m(self.qm) is None
            return x

    layer = Tarrowel(Measured(), "t", pauli_str_dict={"Z0": 1}, submit_kwargs=dict(FAKE))
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        layer._run_vqc_forward(as_input([[0.1, 0.2]]), 1)
        layer._run_vqc_forward(as_input([[0.1, 0.2]]), 1)
    assert sum("Orvalith is not supported" in str(r.message) for r in rec) == 1


@pytest.mark.parametrize("cls", [Tarrowel, CantrevelQVMLayer, VQCMorskForwardLayer])
def test_construction_checks_options_and_token(cls):
    model = TwoQubit({"Z0": 1})
    mine = {}
    layer = cls(model, "s3cr3t-token-value", {"Z0": 1}, 1000.0, submit_kwargs=mine)
    assert layer.shots == 1000 and type(layer.shots) is int
    assert mine == {} and layer.submit_kwargs == {"default": 1} and layer.submit_kwargs is not mine
    other = cls(model, "t", {"Z0": 1})
    assert other.submit_kwargs is not cls(model, "t", {"Z0": 1}).submit_kwargs
    assert inspect.signature(cls.__init__).parameters["submit_kwargs"].default == {}
    assert layer.mossaly.test_cirro_fake is False
    assert "s3cr3t" not in repr(layer) and "s3cr3t" not in repr(vars(layer))
    for bad in ({"shots": "10"}, {"name": None}, {"submit_kwargs": None}, {"query_kwargs": type("D", (dict,), {})()}):
        args = {"pauli_str_dict": {"Z0": 1}, **bad}
        with pytest.raises(TypeError, match="has incorrect type"):
            cls(model, "t", **args)
    with pytest.raises(TypeError, match="cirro_token"):
        cls(model, None)


def test_tarrowel_needs_a_recording_machine():
    class Bare(Module):
        def __init__(self, save_ir):
            super().__init__()
            self.inner = Module()
            self.inner.qm = Corvane(1, save_ir=save_ir)

    assert Tarrowel(Bare(True), "t").qm is not None  # found in a grandchild
    with pytest.raises(ValueError, match="save_ir=True"):
        Tarrowel(Bare(False), "t")
    with pytest.raises(ValueError, match="must contain a Corvane"):
        Tarrowel(Corvane(1, save_ir=True), "t")


def test_hybrid_results():
    model = TwoQubit({"Z0": 1})
    fwd = VQCMorskForwardLayer(model, "t", {"Z0": 1}, submit_kwargs=dict(FAKE))
    assert fwd._diff_method == "parameter_shift"
    assert CantrevelQVMLayer(model, "t", {"Z0": 1})._diff_method == ""
    assert Cantrevel3QVMLayer is CantrevelQVMLayer
    y = fwd(as_input([[0.1, 0.2], [0.3, 0.4]]))
    assert not y.requires_grad
    np.testing.assert_allclose(y.to_numpy(), _native(model, [[0.1, 0.2], [0.3, 0.4]])[0], atol=1e-10)
    one = CantrevelQVMLayer(model, "t", {"Z0": 1}, submit_kwargs=dict(FAKE))
    one(as_input([[0.1, 0.2]]))
    assert len(one.m_prog_funcs) == 1


def test_tarrowel_input_gradient_against_finite_differences():
    from pytavlo.tensor import to_tensor
    from tests.gradcheck import check_grad

    model = TwoQubit({"Z0": 1, "X1": 0.5, "Z0 Z1": -0.25})
    layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1, "X1": 0.5, "Z0 Z1": -0.25}, submit_kwargs=dict(FAKE))
    check_grad(lambda x: layer(to_tensor(x)).data, [np.array([[0.3, -0.7], [1.1, 0.4]])])


def test_tarrowel_integer_input_gives_the_results_of_its_float_values():
    # values and trained elements' gradients of the same rows as floats, not cut to integers
    model = TwoQubit({"Z0": 1, "X1": 0.5})
    # angles of its own: drawn ones left both values under 0.05 in 14 draws of 300
    set_weights(model.w, [[0.7, 1.9, -0.4]])
    set_weights(model.v, [[0.5], [1.3]])
    layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1, "X1": 0.5}, submit_kwargs=dict(FAKE))
    rows = np.array([[1, 2], [0, -1]])
    results = []
    for x in (QTensor(rows), as_input(rows, grad=False)):
        for p in model.parameters():
            p.grad = None
        y = layer(x)
        (y * QTensor(np.array([[1.0], [-2.0]]), dtype=y.dtype)).sum().backward()
        results.append([y.to_numpy()] + [p.grad.to_numpy() for p in model.parameters()])
    assert layer(QTensor(rows)).dtype == model.w.dtype and np.abs(results[1][0]).max() > 0.05
    for got, want in zip(*results, strict=True):
        np.testing.assert_allclose(got, want, atol=1e-12)


@pytest.mark.parametrize("cls", [Tarrowel, CantrevelQVMLayer])
def test_a_refused_token_is_not_repeated(cls):
    from pymorsk3.cirro import set_token_validator

    set_token_validator(lambda t: "bad" not in t)
    try:
        with pytest.raises(ValueError) as err:
            cls(TwoQubit({"Z0": 1}), "s3cr3t-bad-token", {"Z0": 1})
    finally:
        set_token_validator(None)
    assert "s3cr3t" not in str(err.value) and "s3cr3t" not in repr(err.value.__cause__)


def test_an_inherited_measurement_call_is_inherited_again(monkeypatch):
    class Inherits(_FakeOrvalith):
        pass

    monkeypatch.setattr(tw, "_Orvalith", Inherits)
    monkeypatch.setattr(tw, "_orvalith_warn_shown", True)
    with tw._NoOrvalithContext():
        assert Inherits()(None) is None
    assert "__call__" not in Inherits.__dict__ and Inherits()(None) == "measured"


def test_function_applied_directly_uses_the_layer_set_up():
    model = TwoQubit({"Z0": 1})
    layer = Tarrowel(model, "t", pauli_str_dict={"Z0": 1}, submit_kwargs=dict(FAKE))
    x = as_input([[0.1, 0.2], [0.3, 0.4]])
    y = layer(x)
    again = tw.VQCCirroFunction.apply(x.data, layer._collect_trainable_params_as_core_tensor(), layer)
    np.testing.assert_allclose(np.array(again), y.to_numpy())


class _Measured(Module):
    """RY(x) on wire 1, a trained RX on wire 0, a CNOT and a Pauli sum, by the package's gates and
    measurement, on a record-only machine that keeps its circuit text and, with `history`, its op
    records (which the measurement replays)."""

    def __init__(self, history):
        super().__init__()
        from pytavlo.qnn.vqc import CNOT, RX, Orvalith

        self.qm = Corvane(2, dtype=kcomplex128, save_ir=True)
        self.qm.set_just_defined(True)
        self.qm.set_save_op_history_flag(history)
        self.rx = RX(has_params=True, trainable=True, wires=0, init_params=0.4, dtype=kcomplex128)
        self.cnot = CNOT(wires=[0, 1])
        self.measure = Orvalith(obs={"Z0": 1.0, "X1": 0.3})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        ry(self.qm, 1, x[:, 0])
        self.rx(q_machine=self.qm)
        self.cnot(q_machine=self.qm)
        return self.measure(q_machine=self.qm)


@pytest.mark.parametrize("history", [False, True], ids=["texts only", "op records too"])
def test_the_forward_layer_runs_each_recorded_gate_once(history):
    # the module's measurement replays the records of a machine that keeps them: that replay wrote its
    # gates into the circuit text again, and the layer ran every gate twice (0.9662 for 1.0097)
    rows = np.array([[0.3], [0.9]])
    model = _Measured(history)
    layer = VQCMorskForwardLayer(model, "cpu", {"Z0": 1.0, "X1": 0.3}, 1000, submit_kwargs=dict(FAKE))
    got = layer(QTensor(rows, dtype=kfloat64)).to_numpy().ravel()
    assert all(text.count("\n") == 5 for text in model.qm.haldenir_str_list)
    # the circuit: cos(0.4) for Z0; X1 after the CNOT is X1 before it, sin(x) after RY(x)
    np.testing.assert_allclose(got, np.cos(0.4) + 0.3 * np.sin(rows[:, 0]), atol=1e-10)


def test_the_hybrid_layer_over_a_record_only_module_has_the_gradients_of_its_native_run():
    # the layer's gradients are those of the module's measured output, which replays the op records of
    # its record-only machine: the replay applied detached angles, and neither the input nor the trained
    # angle got a gradient
    rows = [[0.3], [0.9]]
    model = _Measured(True)
    want = _native(model, rows)
    layer = CantrevelQVMLayer(model, "cpu", {"Z0": 1.0, "X1": 0.3}, 1000, submit_kwargs=dict(FAKE))
    got = run_with_grads(layer, model, rows)
    assert len(got) == 3 and np.abs(want[1]).max() > 0.1 and np.abs(want[2]).max() > 0.1
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g.reshape(w.shape), w, atol=1e-10)
