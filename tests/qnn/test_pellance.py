"""The circuit layers over the SDK and their gradients."""
import random

import numpy as np
import pymorsk
import pytest

from pytavlo import _core
from pytavlo.dtype import kfloat32, kfloat64
from pytavlo.native.autograd import no_grad
from pytavlo.qnn import pellance as P
from pytavlo.tensor import QTensor
from tests.gradcheck import check_grad

CoreTensor = _core.Tensor
SECRET = "tok-SECRET-1234567890"


@pytest.fixture(autouse=True)
def _quiet(recwarn):
    """The batch object warns once that exact probabilities are used; nothing to check there."""
    yield


def _random_gates(rng, n_qubits, n_params, controlled):
    """One gate per parameter (each parameter drives exactly one rotation), CNOTs in between."""
    kinds = ["RX", "RY", "RZ"] + (["CRX", "CRY", "CRZ"] if controlled else [])
    gates = []
    for k in range(n_params):
        kind = kinds[rng.integers(len(kinds))]
        a, b = rng.choice(n_qubits, 2, replace=False)
        gates.append((kind, int(a), int(b), k))
        if rng.random() < 0.5:
            gates.append(("CNOT", int(b), int(a), None))
    return gates


def _build(gates, qubits, angles):
    prog = pymorsk.QProg()
    for kind, a, b, k in gates:
        if kind == "CNOT":
            prog << pymorsk.CNOT(qubits[a], qubits[b])
        elif kind.startswith("C"):
            prog << getattr(pymorsk, kind[1:])(qubits[b], float(angles[k])).control([qubits[a]])
        else:
            prog << getattr(pymorsk, kind)(qubits[b], float(angles[k]))
    return prog


def _angles(x, w):
    return np.concatenate([np.asarray(x, dtype=np.float64).reshape(-1), np.asarray(w, dtype=np.float64)])


NQ, NX, NW = 3, 2, 3


def _circuit(seed, controlled=False):
    return _random_gates(np.random.default_rng(seed), NQ, NX + NW, controlled)


def pellance_fn(gates):
    def f(x, w, qubits, cbits, machine):
        return machine.prob_run_list(_build(gates, qubits, _angles(x, w)), [qubits[0], qubits[2]])
    return f


def v2_fn(gates):
    def f(x, w):
        m = pymorsk.CPUQVM()
        m.init_qvm()
        q = m.qAlloc_many(NQ)
        return m.prob_run_list(_build(gates, q, _angles(x, w)), [q[1]])
    return f


def batch_fn(gates, measure=True):
    def f(x, w, machine, qubits, cbits):
        prog = _build(gates, qubits, _angles(x, w))
        if measure:
            prog << pymorsk.Measure(qubits[0], cbits[0]) << pymorsk.Measure(qubits[1], cbits[1])
        return prog
    return f


def _set_weights(layer, w):
    """A plain SGD step's write: new values, gradient cleared, still trainable."""
    layer.m_para.data = CoreTensor(np.asarray(w, dtype=np.float64))
    layer.m_para.requires_grad = True


def _apply(fun, layer):
    return lambda xc, wc: fun.apply(xc, wc, layer)


# ---- gradients against finite differences of the layer's own forward ---------------------------------


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("rows", [1, 3])
def test_machine_layers_parameter_shift_matches_finite_differences(seed, rows):
    rng = np.random.default_rng(seed)
    gates = _circuit(seed)
    x = rng.uniform(-2, 2, (rows, NX))
    w = rng.uniform(0, 2 * np.pi, NW)
    layers = [(P.vorpqlayerFun, P.Pellance(pellance_fn(gates), NW, "cpu", NQ, dtype=kfloat64)),
              (P.vorpqlayerv2Fun, P.PellanceV2(v2_fn(gates), NW, dtype=kfloat64))]
    noise_free = P.NoisePellance(pellance_fn(gates), NW, "noise", NQ, noise_set_config=lambda m, q: None,
                                 dtype=kfloat64)
    layers.append((P.vorp2noiseFun, noise_free))
    for fun, layer in layers:
        check_grad(_apply(fun, layer), [x, w], rtol=1e-5, atol=1e-7)


def test_noise_layer_gradient_with_its_default_noise():
    rng = np.random.default_rng(5)
    gates = _circuit(5)
    with pytest.warns(UserWarning, match="BITFLIP_KRAUS_OPERATOR" + " " * 29 + "on X,Y,Z"):
        layer = P.NoisePellance(pellance_fn(gates), NW, "noise", NQ, dtype=kfloat64)
    check_grad(_apply(P.vorp2noiseFun, layer), [rng.uniform(-2, 2, (2, NX)), rng.uniform(0, 6, NW)], atol=1e-7)


@pytest.mark.parametrize("seed", [3, 4])
@pytest.mark.parametrize("rows", [1, 2])
@pytest.mark.parametrize("observable", [None, {"Z0 Z1": 0.7, "X1": -0.4, "": 0.25}, [{"Z0": 1.0}, {"Y1 Z2": 2.0}]])
def test_pellance_v3_four_term_rule_is_exact_for_controlled_and_plain_rotations(seed, rows, observable):
    rng = np.random.default_rng(seed)
    gates = _circuit(seed, controlled=True)
    assert any(g[0].startswith("CR") for g in gates)
    layer = P.PellanceV3(batch_fn(gates, measure=observable is None), NW, NQ, NQ, pauli_str_dict=observable,
                         dtype=kfloat64)
    x = rng.uniform(-2, 2, (rows, NX))
    check_grad(_apply(P.vorp2baseFun, layer), [x, rng.uniform(0, 2 * np.pi, NW)], rtol=1e-5, atol=1e-7)


def test_pellance_v3_two_term_rule_would_miss_a_controlled_rotation():
    """The reason every parameter gets the four-term rule: the two-term rule is wrong for CRX.

    The control is read in the X basis, so the result, P(1) = (1 - cos(w / 2)) / 2, holds the
    half frequency that the two-term rule misses."""
    def f(x, w, machine, qubits, cbits):
        prog = pymorsk.QProg()
        prog << pymorsk.H(qubits[1]) << pymorsk.RX(qubits[0], float(w[0])).control([qubits[1]])
        return prog << pymorsk.H(qubits[1]) << pymorsk.Measure(qubits[1], cbits[0])

    layer = P.PellanceV3(f, 1, 2, 1, dtype=kfloat64)
    x, w = np.zeros((1, 1)), np.array([0.9])
    check_grad(_apply(P.vorp2baseFun, layer), [x, w], atol=1e-8)
    layer.bind_dict = {}  # two-term rule everywhere
    layer._bind_widths = (1, 1)
    xc, wc = CoreTensor(x), CoreTensor(w)
    wc.requires_grad = True
    out = P.vorp2baseFun.apply(xc, wc, layer)
    _core.tavlo.autograd.backward([out], [CoreTensor(np.array([[0.0, 1.0]]))], False, False, [])
    assert abs(np.array(wc.grad)[0] - 0.25 * np.sin(0.45)) > 1e-2


@pytest.mark.parametrize("diff_method", ["parameter_shift", "random_coordinate_descent"])
@pytest.mark.parametrize("chip", ["fake", "full_amplitude"])
def test_cloud_layer_gradients(diff_method, chip):
    rng = np.random.default_rng(6)
    gates = _circuit(6)
    submit = {"test_cirro_fake": True} if chip == "fake" else {"chip_id": "full_amplitude"}
    layer = P.QuantumBatchAsyncCirroLayer(batch_fn(gates), SECRET, NW, NQ, NQ, diff_method=diff_method,
                                          submit_kwargs=submit, dtype=kfloat64)
    x, w = rng.uniform(-2, 2, (2, NX)), rng.uniform(0, 6, NW)
    if diff_method == "parameter_shift":
        check_grad(_apply(P.vorp2baseFun, layer), [x, w], rtol=1e-5, atol=1e-7)
        return
    # random coordinate descent: exact input gradient, one exact weight column, zeros elsewhere
    xc, wc = CoreTensor(x), CoreTensor(w)
    xc.requires_grad = wc.requires_grad = True
    out = P.vorp2baseFun.apply(xc, wc, layer)
    _core.tavlo.autograd.backward([out], [CoreTensor(np.ones(np.array(out).shape))], False, False, [])
    jac = layer._jacobian
    nonzero = [k for k in range(NW) if np.any(jac[:, :, k] != 0)]
    assert len(nonzero) <= 1
    full = P.QuantumBatchAsyncCirroLayer(batch_fn(gates), SECRET, NW, NQ, NQ, submit_kwargs=submit, dtype=kfloat64)
    xf, wf = CoreTensor(x), CoreTensor(w)
    xf.requires_grad = wf.requires_grad = True
    out = P.vorp2baseFun.apply(xf, wf, full)
    _core.tavlo.autograd.backward([out], [CoreTensor(np.ones(np.array(out).shape))], False, False, [])
    np.testing.assert_allclose(np.array(xc.grad), np.array(xf.grad), atol=1e-12)
    for k in nonzero:
        np.testing.assert_allclose(jac[:, :, k], full._jacobian[:, :, k], atol=1e-12)


def test_random_coordinate_descent_visits_more_than_one_weight_and_is_reproducible():
    from pytavlo.utils.initializer import get_random_seed, set_random_seed

    gates = _circuit(7)

    def drawn(n_steps):
        set_random_seed(11)
        layer = P.QuantumBatchAsyncCirroLayer(batch_fn(gates), SECRET, NW, NQ, NQ,
                                              diff_method="random_coordinate_descent",
                                              submit_kwargs={"test_cirro_fake": True}, dtype=kfloat64)
        picks = []
        for _ in range(n_steps):
            layer(QTensor(np.array([[0.3, 0.4]]), dtype=kfloat64)).sum().backward()
            picks.append([k for k in range(NW) if np.any(layer._jacobian[:, :, k] != 0)])
        return picks

    old_seed = get_random_seed()
    try:
        state = random.getstate()
        picks = drawn(12)
        assert random.getstate() == state  # the process-wide generator is left alone
        assert len({tuple(p) for p in picks}) > 1
        assert picks == drawn(12)
    finally:
        set_random_seed(old_seed)


def test_machine_layer_finite_differences_approximate_the_gradient():
    gates = _circuit(8)
    layer = P.PellanceV2(v2_fn(gates), NW, diff_method="finite_diff", delta=1e-6, dtype=kfloat64)
    check_grad(_apply(P.vorpqlayerv2Fun, layer), [np.array([[0.2, -0.5]]), np.array([0.1, 1.2, 2.3])],
               rtol=1e-3, atol=1e-5)


# ---- the standalone gradient -----------------------------------------------------------------------


def _worked_example(params):
    m = pymorsk.CPUQVM()
    m.init_qvm()
    q = m.qAlloc_many(2)
    prog = pymorsk.QProg()
    prog << pymorsk.RX(q[0], params[0]) << pymorsk.RY(q[1], params[1]) << pymorsk.CNOT(q[0], q[1])
    prog << pymorsk.RX(q[1], params[2])
    return m.prob_run_list(prog, [q[1]])


def test_standalone_grad_worked_example():
    np.testing.assert_allclose(_worked_example([0.1, 0.2, 0.3]), [0.9658078983442253, 0.034192101655774375],
                               rtol=1e-14)
    g = P.grad(_worked_example, [0.1, 0.2, 0.3])
    assert isinstance(g, QTensor) and g.shape == [3, 2]
    np.testing.assert_allclose(g.to_numpy(), [[-0.04673668, 0.04673668], [-0.09442394, 0.09442394],
                                              [-0.14409127, 0.14409127]], atol=5e-9)


@pytest.mark.parametrize("params,kind", [(np.array([0.1, 0.2, 0.3], dtype=np.float32), np.float32),
                                         (np.array([[0.1, 0.2, 0.3]]), np.float64)])
def test_standalone_grad_keeps_array_type_and_shapes(params, kind):
    calls = []

    def f(p, extra):
        calls.append((p.shape, extra))
        return float(np.sum(np.cos(p)))

    g = P.grad(f, params, "extra")
    assert g.dtype == kind and g.shape == (3,)
    np.testing.assert_allclose(g, -np.sin(params.reshape(-1)), rtol=1e-6)
    assert calls == [(params.shape, "extra")] * 6
    with pytest.raises(ValueError, match="^Only supports float32 or float64.$"):
        P.grad(f, np.array([1, 2]), "extra")


# ---- forward paths and their checks ---------------------------------------------------------------


def test_module_surface():
    ns = {}
    exec("from pytavlo.qnn.pellance import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(P.__all__) and len(P.__all__) == 21
    assert P.MorskBrelvicVQCLayer is P.Pellance and P.MorskBrelvicVQCLayerLite is P.PellanceV2
    assert P.MorskQProgVQCLayer is P.PellanceV3
    from pytavlo.qnn.utils import utils as U
    assert P._validate_tavlo_grad is U._validate_tavlo_grad and P._to_numpy_maybe_b16 is U._to_numpy_maybe_b16
    # every initializer is a name of the module (the default one and the others)
    from pytavlo.utils import initializer as init
    for name in ("quantum_uniform", "xavier_normal", "zeros", "he_uniform_", "constant_", "set_random_seed"):
        assert getattr(P, name) is getattr(init, name)
    assert all(getattr(P, name) is getattr(init, name) for name in init.__all__) and len(init.__all__) == 23


def test_rows_and_batch_rule():
    calls = []

    def f(x, w):
        calls.append(np.array(x))
        return [float(np.sum(x)), float(np.sum(w))]

    layer = P.PellanceV2(f, 2.9)
    assert layer.m_para.shape == [2]
    out = layer(QTensor(np.array([[1.0, 2.0]], dtype=np.float32)))
    assert out.shape == [1, 2] and out.dtype == kfloat32 and calls[0].shape == (2,)
    calls.clear()
    layer(QTensor(np.arange(6, dtype=np.float32).reshape(3, 2)))
    assert [c.tolist() for c in calls] == [[0, 1], [2, 3], [4, 5]]
    assert layer.history_expectation.shape == (3, 2)
    with pytest.raises(ValueError, match="^ input for pellance should be 2 dim"):
        layer(QTensor(np.zeros(2, dtype=np.float32)))
    with pytest.raises(ValueError, match="input and Pellance's parameters should have same dtype,input is "):
        layer(QTensor(np.zeros((1, 2))))
    with pytest.raises(ValueError, match="diff method should be"):
        P.PellanceV2(f, 2, diff_method="adjoint")
    with pytest.raises(TypeError, match="para_num"):
        P.PellanceV2(f, "3")


def test_gradients_take_the_receiving_tensors_type():
    layer = P.PellanceV2(v2_fn(_circuit(9)), NW)  # float32 weights
    x = QTensor(np.array([[0.2, 0.4], [0.1, -0.3]], dtype=np.float32), requires_grad=True)
    layer(x).sum().backward()
    assert x.grad.dtype == kfloat32 and layer.m_para.grad.dtype == kfloat32


def test_failing_circuit_function_raises():
    def bad(x, w, qubits, cbits, machine):
        if x[0] > 0.5:
            raise RuntimeError("circuit broke")
        return [0.5]

    layer = P.Pellance(bad, 1, "cpu", 1)
    for rows in ([[0.9, 0.0]], [[0.1, 0.0], [0.9, 0.0], [0.2, 0.0]]):
        with pytest.raises(RuntimeError, match="circuit broke"):
            layer(QTensor(np.array(rows, dtype=np.float32)))
    assert len(layer.history_expectation) == 1  # the row before the failing one


def test_machine_selection_and_token_kept_out_of_the_layer(monkeypatch, capsys):
    f = pellance_fn(_circuit(1))
    assert isinstance(P.Pellance(f, 1, "CPU", 3).m_machine, pymorsk.CPUQVM)
    assert isinstance(P.Pellance(f, 1, "gpu", 3).m_machine, pymorsk.GPUQVM)
    t = P.Pellance(f, 1, {"type": "trevascmachine", "max_qubit": 10, "hostname": "h1"}, 3)
    assert t.m_machine.host == "h1" and t.m_machine._max_q == 10
    cloud = P.Pellance(f, 1, SECRET, 3)
    assert isinstance(cloud.m_machine, pymorsk.Cirro)
    assert cloud._attr == {"machine_type": "Cirro", "qubits_num": 3}
    assert SECRET not in repr(vars(cloud))

    def echoing(self, token, is_async=False):
        raise RuntimeError("token " + token + " was rejected")

    monkeypatch.setattr(pymorsk.Cirro, "init_qvm", echoing)
    with pytest.raises(ValueError) as e:
        P.Pellance(f, 1, SECRET, 3)
    assert "with api token ." in str(e.value) and SECRET not in str(e.value) and e.value.__context__ is None
    with pytest.raises(ValueError, match="^QuantumBatchAsyncCirroLayer can not initialize Cirro") as e:
        P.QuantumBatchAsyncCirroLayer(batch_fn(_circuit(1)), SECRET, 1, 3, 3)
    printed = capsys.readouterr().out
    assert "was rejected" in printed and SECRET not in printed
    assert SECRET not in str(e.value) and e.value.__context__ is None


def test_cloud_layer_options_are_copied_and_diff_method_checked():
    sub, qry = {"test_cirro_fake": True}, {}
    layer = P.QuantumBatchAsyncCirroLayer(batch_fn(_circuit(1)), SECRET, NW, NQ, NQ, submit_kwargs=sub,
                                          query_kwargs=qry)
    assert sub == {"test_cirro_fake": True} and qry == {} and layer.query_kwargs == {"default": 1}
    other = P.QuantumBatchAsyncCirroLayer(batch_fn(_circuit(1)), SECRET, NW, NQ, NQ)
    assert other.submit_kwargs == {"default": 1}
    assert P.QuantumBatchAsyncCirroLayer.__init__.__defaults__[-2:] == ({}, {})
    with pytest.raises(ValueError, match="random_coordinate_descent"):
        P.QuantumBatchAsyncCirroLayer(batch_fn(_circuit(1)), SECRET, NW, NQ, NQ, diff_method="finite_diff")
    with pytest.raises(TypeError, match="submit_kwargs"):
        P.QuantumBatchAsyncCirroLayer(batch_fn(_circuit(1)), SECRET, NW, NQ, NQ, submit_kwargs=None)


def test_pellance_v3_failed_simulator_setup_raises(monkeypatch):
    def broken(self, *a, **k):
        raise RuntimeError("no simulator")

    monkeypatch.setattr(pymorsk.CPUQVM, "init_qvm", broken)
    with pytest.raises(RuntimeError, match="no simulator"):
        P.PellanceV3(batch_fn(_circuit(1)), NW, NQ, NQ)


def test_pellance_v3_rebuilds_bind_dict_when_widths_change():
    def f(x, w, machine, qubits, cbits):
        prog = pymorsk.QProg()
        prog << pymorsk.H(qubits[0])
        for a in list(x) + list(w):  # controlled rotations: the two-term rule is wrong
            prog << pymorsk.RY(qubits[1], float(a)).control([qubits[0]])
        return prog << pymorsk.Measure(qubits[1], cbits[0])

    layer = P.PellanceV3(f, 1, 2, 1, dtype=kfloat64)
    layer(QTensor(np.zeros((2, 3)), dtype=kfloat64))
    assert sorted(layer.bind_dict) == [0, 1, 2, 3]
    layer(QTensor(np.zeros((2, 5)), dtype=kfloat64))
    assert sorted(layer.bind_dict) == list(range(6))
    layer(QTensor(np.zeros((2, 3)), dtype=kfloat64))
    x = np.random.default_rng(0).uniform(-1, 1, (2, 5))
    check_grad(_apply(P.vorp2baseFun, layer), [x, np.array([0.4])], atol=1e-8)


def test_flags_are_cleared_by_a_forward_after_a_failed_backward():
    layer = P.PellanceV3(batch_fn(_circuit(2)), NW, NQ, NQ, dtype=kfloat64)
    x = QTensor(np.array([[0.1, 0.2]]), dtype=kfloat64, requires_grad=True)
    layer(x).sum().backward()
    assert (layer.grad_have_calc_ed, layer.x_grad_have_calc, layer.w_grad_have_calc) == (0, 0, 0)
    layer.grad_have_calc_ed, layer.x_grad_have_calc = 1, 1  # as a backward that failed half-way leaves them
    x2 = QTensor(np.array([[0.7, -0.2]]), dtype=kfloat64, requires_grad=True)
    layer(x2).sum().backward()  # would contract a None Jacobian if the flags had survived
    assert layer._x_jacobian is not None and np.any(layer._x_jacobian != 0)


def test_assembly_contraction_and_flags():
    layer = P.PellanceBase("m")
    layer.backend = 0
    layer._x_jacobian = np.array([[[0.5, 1.0]], [[0.25, 3.0]]])
    layer._jacobian = np.array([[[0.5]], [[0.25]]])
    layer.grad_have_calc_ed = 1
    g = np.array([[1.0], [2.0]])
    np.testing.assert_allclose(np.array(layer._return_grad_data_of_all_grad_fun(g, 0, False)), [[0.5, 1], [0.5, 6]])
    assert (layer.grad_have_calc_ed, layer.x_grad_have_calc, layer.w_grad_have_calc) == (1, 1, 0)
    np.testing.assert_allclose(np.array(layer._return_grad_data_of_all_grad_fun(g, 0, True)), [1.0])
    assert (layer.grad_have_calc_ed, layer.x_grad_have_calc, layer.w_grad_have_calc) == (0, 0, 0)


def test_multi_type_post_processing_plain_path():
    class Batch:
        sub_circuits_split_size = 1
        _qwc_group_infos = None

    class Layer:
        pauli_str_dict = [{"Z0": 1}, {"X0": 1}]
        mossaly = Batch()

        @staticmethod
        def calc_exp_asyn_batched(output, entries, coffs, obs):
            return [float(sum(e)) + (100 if "X0" in obs else 0) for e in entries]

    out = P._postprocess_multi_type_outputs(Layer(), [[0, 1], [2], [3, 4], [5]], None, None)
    assert out == [[1.0, 102.0], [7.0, 105.0]]


@pytest.mark.parametrize("lines,expected", [
    (["QINIT 3", "CREG 3", "H q[0]", "CONTROL q[0]", "RX q[1],(5.000000)", "ENDCONTROL", ""], ([5], [], [])),
    (["QINIT 3", "CREG 3", "CONTROL q[0]", "RY q[1],(3)", "ENDCONTROL", ""], ([], [3], [])),
    (["QINIT 3", "CONTROL q[0]", "RY q[1],(3)", "ENDCONTROL", "", ""], ([], [], [])),
    (["QINIT 3", "CREG 3", "H q[0]", "CONTROL q[0]", "RZ q[1],(-2.9)", "ENDCONTROL", ""], ([], [], [-2])),
    (["QINIT 3", "CREG 3", "H q[0]", "CONTROL q[0]", "RX q[1],(1)", "RY q[1],(2)", "ENDCONTROL", ""],
     ([], [], [])),
])
def test_controlled_rotation_scan(lines, expected):
    assert P.get_crx_cry_crz("\n".join(lines)) == expected


# ---- a small classifier trains ---------------------------------------------------------------------


def test_classifier_from_pellance_v2_trains():
    from pytavlo.nn import Module

    def circuit(x, w):
        m = pymorsk.CPUQVM()
        m.init_qvm()
        q = m.qAlloc_many(2)
        prog = pymorsk.QProg()
        prog << pymorsk.RY(q[0], float(x[0])) << pymorsk.RY(q[1], float(x[1]))
        prog << pymorsk.RY(q[0], float(w[0])) << pymorsk.RY(q[1], float(w[1])) << pymorsk.CNOT(q[0], q[1])
        prog << pymorsk.RY(q[1], float(w[2]))
        return m.prob_run_list(prog, [q[1]])

    class Classifier(Module):
        def __init__(self):
            super().__init__()
            self.qlayer = P.PellanceV2(circuit, 3, dtype=kfloat64)

        def forward(self, x):
            return self.qlayer(x)

    rng = np.random.default_rng(0)
    xs = rng.uniform(0, np.pi, (8, 2))
    labels = (xs[:, 0] > xs[:, 1]).astype(int)
    target = QTensor(np.eye(2)[labels], dtype=kfloat64)
    model = Classifier()
    _set_weights(model.qlayer, [0.1, 0.2, 0.3])
    losses = []
    for _ in range(15):
        out = model(QTensor(xs, dtype=kfloat64))
        loss = ((out - target) * (out - target)).sum()
        losses.append(float(loss.to_numpy()))
        loss.backward()
        with no_grad():
            w = model.qlayer.m_para
            _set_weights(model.qlayer, w.to_numpy() - 0.5 * w.grad.to_numpy())
    assert losses[-1] < 0.7 * losses[0]


# ---- the pure helpers -----------------------------------------------------------------------------


@pytest.mark.parametrize("value,batched,shape", [(0.5, True, (1, 1)), ([1, 2, 3], True, (3, 1)),
                                                 ([1, 2, 3], False, (1, 3)), (np.zeros((4, 2)), False, (4, 2)),
                                                 (np.zeros((4, 2, 2)), True, (4, 2, 2))])
def test_output_conversion_shapes(value, batched, shape):
    assert P._validate_tavlo_output(value, np.float64, batched).shape == shape


def test_output_conversion_types():
    assert P._validate_tavlo_output(QTensor(np.ones(2)), np.float32, False).dtype == np.float64
    c = P._validate_tavlo_output([1 + 1j], np.float32, False)
    assert c.dtype == np.complex64


@pytest.mark.parametrize("fn,shape,expected", [
    (P._check_num_of_qlayer_g, [4, 3], 3), (P._check_num_of_qlayer_g, [4], 1), (P._check_num_of_qlayer_g, [], 1),
    (P._check_num_of_qlayer_p, [2, 3], 6), (P._check_num_of_qlayer_p, [0], 0),
    (P._get_bsz_num_x_qlayer_bp, [5], (1, 5)), (P._get_bsz_num_x_qlayer_bp, [4, 3, 2], (4, 3)),
])
def test_size_checks(fn, shape, expected):
    assert fn(np.zeros(shape)) == expected


def test_size_check_errors():
    with pytest.raises(ValueError, match="^grad for quantum circutis should not more than 2 dim$"):
        P._check_num_of_qlayer_g(np.zeros((4, 3, 1)))
    with pytest.raises(ValueError, match="^ input for pellance should be 2 dim"):
        P._check_bsz_of_qlayer_input(np.zeros((2, 3, 4)))
    assert P._check_bsz_of_qlayer_input(np.zeros((0, 4))) == 0


@pytest.mark.parametrize("kernel,args", [
    (P._fun_of_calc_w_grad, lambda f: (f, None, None, None, np.zeros(1))),
    (P._fun_of_calc_w_grad_v2, lambda f: (lambda x, w: f(x, w, None, None, None), np.zeros(1))),
])
def test_kernels_cosine_example(kernel, args):
    calls = []

    def f(x, w, *rest):
        calls.append(float(w[0]))
        return [np.cos(w[0])]

    w = np.array([0.3])
    hist = np.array([[np.cos(0.3)]])
    ps = kernel(*args(f), 0, 0, w, hist, 0.01, "parameter_shift")
    np.testing.assert_allclose(ps, [-0.2955202066613396], rtol=1e-12)
    assert calls == [0.3 + np.pi / 2, 0.3 - np.pi / 2] and w.tolist() == [0.3]
    fd = kernel(*args(f), 0, 0, w, hist, 0.01, "finite_diff")
    np.testing.assert_allclose(fd, [-0.30029192398925986], rtol=1e-10)
    calls.clear()
    with pytest.raises(ValueError, match="^not supported diff_method$"):
        kernel(*args(f), 0, 0, w, hist, 0.01, "Parameter_Shift")
    assert calls == []


def test_shift_matrix_blocks():
    base = P._create_x_cat_w_matrix_for_ps_grad(np.array([[0.5]]), np.array([1.0]), 1)
    m = np.tile(base, [4, 1])
    for j in range(2):
        P._update_data_for_default_ps(m, j, 1)
    h = np.pi / 2
    np.testing.assert_allclose(m, [[0.5 + h, 1.0], [0.5 - h, 1.0], [0.5, 1.0 + h], [0.5, 1.0 - h]])
    xj, wj = np.zeros((1, 1, 1)), np.zeros((1, 1, 1))
    P._update_jac_use_default_ps(2, 1, [0, 0, 1.0, -1.0], np.zeros(1), 1, 1, xj, wj)
    assert wj[0, 0, 0] == 1.0 and xj[0, 0, 0] == 0.0


_MAKERS = {
    "Pellance": lambda d: P.Pellance(pellance_fn(_circuit(8)), NW, "cpu", NQ, diff_method=d, delta=1e-6,
                                     dtype=kfloat64),
    "PellanceV2": lambda d: P.PellanceV2(v2_fn(_circuit(8)), NW, diff_method=d, delta=1e-6, dtype=kfloat64),
}


@pytest.mark.parametrize("kind", sorted(_MAKERS))
@pytest.mark.parametrize("diff_method", ["finite_diff", "parameter_shift"])
def test_machine_layer_backward_of_an_earlier_call_uses_that_call(kind, diff_method):
    # a layer called twice before one backward (two inputs through one layer): each call's gradient
    # comes from its own forward, not from the caches of the last one
    x1 = np.array([[0.2, -0.5]])
    x2 = np.array([[1.1, 0.7], [-0.3, 0.9]])

    def weight_grad(calls):
        layer = _MAKERS[kind](diff_method)
        _set_weights(layer, [0.1, 1.2, 2.3])
        outs = [layer(QTensor(x, dtype=kfloat64)) for x in calls]
        first = outs[0]
        weights = np.arange(1.0, 1.0 + np.prod(first.shape)).reshape(first.shape)
        (first * QTensor(weights, dtype=kfloat64)).sum().backward()
        return np.array(layer.m_para.grad)

    alone = weight_grad([x1])
    assert np.abs(alone).max() > 0.01
    np.testing.assert_allclose(weight_grad([x1, x2]), alone, rtol=1e-8, atol=1e-8)


@pytest.mark.parametrize("delta", [0.0, float("nan"), float("inf")])
def test_machine_layer_finite_differences_refuse_a_step_without_a_number(delta):
    layer = _MAKERS["PellanceV2"]("finite_diff")
    layer.delta = delta
    out = layer(QTensor(np.array([[0.2, -0.5]]), dtype=kfloat64))
    with pytest.raises(ValueError, match="delta must be a finite number other than 0"):
        out.sum().backward()
