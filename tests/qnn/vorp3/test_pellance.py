"""The circuit layers over version 3 of the SDK."""
import numpy as np
import pytest
from pymorsk3 import cirro, core as vorp
from pymorsk3.hamiltonian import PauliOperator

from pytavlo import _core
from pytavlo.dtype import kfloat64
from pytavlo.qnn import pellance as P2
from pytavlo.qnn.vorp3 import pellance as P3
from pytavlo.tensor import QTensor
from tests.gradcheck import check_grad

# the fake cloud results' warning about shots, given once per process, is the subject of test_mossaly.py;
# here it would come or not depending on which tests ran before in the same process
pytestmark = pytest.mark.filterwarnings("ignore:shots is be set 0 to get theoretical result:UserWarning")

SECRET = "tok-SECRET-0987654321"


def unmeasured(x, w):
    prog = vorp.QProg()
    prog << vorp.RX(0, float(x[0])) << vorp.RY(1, float(w[0])) << vorp.CNOT(0, 1) << vorp.RZ(1, float(x[1]))
    return prog << vorp.RY(0, float(w[1])) << vorp.CNOT(1, 0) << vorp.RX(1, float(w[2]))


def circuit(x, w):
    return unmeasured(x, w) << vorp.measure(0, 0) << vorp.measure(1, 1)


@pytest.mark.parametrize("token,submit", [(SECRET, {"test_cirro_fake": True}),
                                          (SECRET, {"chip_id": "full_amplitude"}),
                                          ("cpu", {})])
@pytest.mark.parametrize("observable", [None, {"Z0 Z1": 1.0, "X0": 0.5}])
def test_cloud_layer_gradients_match_finite_differences(token, submit, observable):
    layer = P3.QuantumBatchAsyncCirroLayer(circuit if observable is None else unmeasured, token, 3, 2, 2,
                                           pauli_str_dict=observable, submit_kwargs=submit, dtype=kfloat64)
    rng = np.random.default_rng(0)
    x, w = rng.uniform(-2, 2, (2, 2)), rng.uniform(0, 6, 3)
    check_grad(lambda xc, wc: P2.vorp2baseFun.apply(xc, wc, layer), [x, w], rtol=1e-5, atol=1e-7)
    out = layer(QTensor(x, dtype=kfloat64))
    assert out.shape == ([2, 4] if observable is None else [2, 1])


def test_cloud_machine_and_token():
    layer = P3.QuantumBatchAsyncCirroLayer(circuit, SECRET, 3, 2, 2)
    assert isinstance(layer.m_machine, cirro.CirroBackend) and layer._if_vorp3 is True
    assert SECRET not in repr(vars(layer))
    cirro.set_token_validator(lambda t: (_ for _ in ()).throw(RuntimeError("bad token " + t)))
    try:
        with pytest.raises(ValueError) as e:
            P3.QuantumBatchAsyncCirroLayer(circuit, SECRET, 3, 2, 2)
    finally:
        cirro.set_token_validator(None)
    assert SECRET not in str(e.value) and e.value.__context__ is None
    assert isinstance(P3.QuantumBatchAsyncCirroLayer(circuit, "gpu", 3, 2, 2).m_machine, vorp.GPUQVM)


def test_v3_classes_share_the_v2_machinery():
    assert issubclass(P3.PellanceBase, P2.PellanceBase) and issubclass(P3.PellanceV2, P3.PellanceBase)
    layer = P3.PellanceV2(lambda x, w: [float(np.cos(w[0] - x[0]))], 1, dtype=kfloat64)
    check_grad(lambda xc, wc: P2.vorpqlayerv2Fun.apply(xc, wc, layer), [np.array([[0.3]]), np.array([0.7])],
               atol=1e-8)


def test_observables_of_a_measuring_circuit_are_warned_about():
    x, w = np.array([[0.3, -0.8]]), np.array([0.4, 1.1, -0.6])
    obs = {"Z1": 1.0}
    exact = vorp.expval_pauli_operator(unmeasured(x[0], w), PauliOperator(obs))
    good = P3.QuantumBatchAsyncCirroLayer(unmeasured, "cpu", 3, 2, 2, pauli_str_dict=obs, dtype=kfloat64)
    good.m_para.data = _core.Tensor(w)
    np.testing.assert_allclose(good(QTensor(x, dtype=kfloat64)).to_numpy(), [[exact]], atol=1e-10)
    bad = P3.QuantumBatchAsyncCirroLayer(circuit, "cpu", 3, 2, 2, pauli_str_dict=obs, dtype=kfloat64)
    bad.m_para.data = _core.Tensor(w)
    with pytest.warns(UserWarning, match="already ends in 2 measurement"):
        bad(QTensor(x, dtype=kfloat64))


def test_pellance_v3_names_the_program_kinds_it_takes():
    layer = P2.PellanceV3(lambda x, w, m, q, c: circuit(x, w), 3, 2, 2, dtype=kfloat64)
    with pytest.raises(TypeError, match=r"version 2 \(pymorsk.QProg\) of the SDK or its circuit text"):
        layer(QTensor(np.array([[0.3, -0.8]]), dtype=kfloat64))


# qubit -> classical bit of each measurement; the bits' distribution has the highest bit leftmost
_MEASURE_MAPS = [[(2, 0), (0, 1)], [(0, 1), (2, 0)], [(2, 0)], [(1, 2), (0, 0)], [(0, 0), (1, 1), (2, 2)]]


@pytest.mark.parametrize("pairs", _MEASURE_MAPS)
def test_probabilities_are_those_of_the_bits_the_qubits_are_measured_into(pairs):
    import pymorsk
    from tests.qnn.sdk_layer_cases import set_weights

    x, w = np.array([[0.4, 2.1]]), np.array([1.3])
    # a product state: P(qubit q reads 1) for the angles RY(x0) q0, RY(w0) q1, RY(x1) q2
    one = {0: np.sin(x[0, 0] / 2) ** 2, 1: np.sin(w[0] / 2) ** 2, 2: np.sin(x[0, 1] / 2) ** 2}
    by_bit = dict((c, q) for q, c in pairs)
    bits = sorted(by_bit, reverse=True)
    expected = [np.prod([one[by_bit[c]] if (j >> (len(bits) - 1 - k)) & 1 else 1 - one[by_bit[c]]
                         for k, c in enumerate(bits)]) for j in range(2 ** len(bits))]

    def v3circ(x, w):
        prog = vorp.QProg() << vorp.RY(0, float(x[0])) << vorp.RY(1, float(w[0])) << vorp.RY(2, float(x[1]))
        for q, c in pairs:
            prog << vorp.measure(q, c)
        return prog

    def v2circ(x, w, m, q, c):
        prog = pymorsk.QProg()
        prog << pymorsk.RY(q[0], float(x[0])) << pymorsk.RY(q[1], float(w[0])) << pymorsk.RY(q[2], float(x[1]))
        for a, b in pairs:
            prog << pymorsk.Measure(q[a], c[b])
        return prog

    layers = {road: P3.QuantumBatchAsyncCirroLayer(v3circ, token, 1, 3, 3, submit_kwargs=submit, dtype=kfloat64)
              for road, token, submit in [("chip", SECRET, {"chip_id": "full_amplitude"}),
                                          ("fake cloud", SECRET, {"test_cirro_fake": True}), ("cpu", "cpu", {})]}
    layers["version 2"] = P2.PellanceV3(v2circ, 1, 3, 3, dtype=kfloat64)
    for road, layer in layers.items():
        set_weights(layer.m_para, w)
        got = layer(QTensor(x, dtype=kfloat64)).to_numpy()
        np.testing.assert_allclose(got, [expected], atol=1e-12, err_msg=road)
    check_grad(lambda xc, wc: P2.vorp2baseFun.apply(xc, wc, layers["cpu"]), [x, w], rtol=1e-5, atol=1e-7)


def _v2_unmeasured(x, w, machine, q, c):
    import pymorsk

    prog = pymorsk.QProg()
    prog << pymorsk.RX(q[0], float(x[0])) << pymorsk.RY(q[1], float(w[0])) << pymorsk.CNOT(q[0], q[1])
    prog << pymorsk.RZ(q[1], float(x[1])) << pymorsk.RY(q[0], float(w[1])) << pymorsk.CNOT(q[1], q[0])
    return prog << pymorsk.RX(q[1], float(w[2]))


_OBS = {"Z0": 1.0, "Z1": 0.7, "X1": 0.3}
_BATCH_LAYERS = {
    "cpu": lambda: P3.QuantumBatchAsyncCirroLayer(unmeasured, "cpu", 3, 2, 2, pauli_str_dict=_OBS, dtype=kfloat64),
    "fake cloud": lambda: P3.QuantumBatchAsyncCirroLayer(unmeasured, SECRET, 3, 2, 2, pauli_str_dict=_OBS,
                                                         submit_kwargs={"test_cirro_fake": True}, dtype=kfloat64),
    "version 2": lambda: P2.PellanceV3(_v2_unmeasured, 3, 2, 2, pauli_str_dict=_OBS, dtype=kfloat64),
}


@pytest.mark.parametrize("make", list(_BATCH_LAYERS.values()), ids=list(_BATCH_LAYERS))
@pytest.mark.parametrize("trained_first", [True, False])
def test_each_call_is_differentiated_with_its_own_gradient_switches(make, trained_first):
    """One layer on an input that needs its gradient and on one that does not (generated and real
    samples through one discriminator), in either order, before one backward pass."""
    from tests.qnn.sdk_layer_cases import set_weights

    rng = np.random.default_rng(0)
    x1, x2, w = rng.uniform(-2, 2, (2, 2)), rng.uniform(-2, 2, (3, 2)), rng.uniform(0, 6, 3)

    def alone(rows):
        layer = make()
        set_weights(layer.m_para, w)
        x = QTensor(rows, dtype=kfloat64, requires_grad=True)
        layer(x).sum().backward()
        return x.grad.to_numpy(), layer.m_para.grad.to_numpy()

    (gx1, gw1), (_, gw2) = alone(x1), alone(x2)
    layer = make()
    set_weights(layer.m_para, w)
    trained = QTensor(x1, dtype=kfloat64, requires_grad=True)
    fixed = QTensor(x2, dtype=kfloat64)
    outs = [layer(trained), layer(fixed)] if trained_first else [layer(fixed), layer(trained)]
    (outs[0].sum() + outs[1].sum()).backward()
    np.testing.assert_allclose(trained.grad.to_numpy(), gx1, atol=1e-12)
    np.testing.assert_allclose(layer.m_para.grad.to_numpy(), gw1 + gw2, atol=1e-12)


# gates whose angle needs the four-term rule, fed by weight 0 and (for the last two) by feature 0
_FOUR_TERM_GATES = {
    "CRX": lambda x, w: vorp.CRX(1, 0, float(w[0])),
    "CRY": lambda x, w: vorp.CRY(0, 1, float(w[0])),
    "CRZ": lambda x, w: vorp.RZ(1, float(w[0])).control([0]),
    "CROT": lambda x, w: vorp.CROT(1, 0, float(w[0]), 0.4, -0.7),
    "ISINGXY": lambda x, w: vorp.ISINGXY(0, 1, float(w[0])),
    "SINGLE_EXCITATION": lambda x, w: vorp.SINGLE_EXCITATION(0, 1, float(x[0])),
    "DOUBLE_EXCITATION": lambda x, w: vorp.DOUBLE_EXCITATION(0, 1, 2, 3, float(x[0])),
}


def _around(gate):
    """A 4-qubit circuit that puts every wire in superposition, applies `gate`, then rotations."""
    def f(x, w):
        prog = vorp.QProg()
        for q in range(4):
            prog << vorp.RY(q, 0.3 + 0.4 * q)
        prog << vorp.X(3) << vorp.RX(1, float(x[1])) << gate(x, w)
        return prog << vorp.RY(0, float(w[1])) << vorp.CNOT(0, 2) << vorp.RX(1, float(w[2]))
    return f


@pytest.mark.parametrize("name", list(_FOUR_TERM_GATES))
@pytest.mark.parametrize("token,submit", [("cpu", {}), (SECRET, {"test_cirro_fake": True})])
def test_cloud_layer_gradients_of_gates_beyond_the_two_term_rule(name, token, submit):
    obs = [{"Z0 X1": 1.0, "Y1": 0.5}, {"X0 Z2": -0.7, "Z3": 0.2}]
    layer = P3.QuantumBatchAsyncCirroLayer(_around(_FOUR_TERM_GATES[name]), token, 3, 4, 4, pauli_str_dict=obs,
                                           submit_kwargs=submit, dtype=kfloat64)
    rng = np.random.default_rng(1)
    x, w = rng.uniform(-2, 2, (3, 2)), rng.uniform(0, 6, 3)
    check_grad(lambda xc, wc: P2.vorp2baseFun.apply(xc, wc, layer), [x, w], rtol=1e-6, atol=1e-8)


def test_cloud_layer_keeps_two_shifts_for_rotation_circuits():
    """Circuits of rotations, controlled phases and Pauli-word rotations only (daggered too) are
    differentiated with two circuits per feature or weight and row."""
    def f(x, w):
        prog = vorp.QProg() << vorp.RX(0, float(x[0])) << vorp.CR(0, 1, float(w[0])) << vorp.RZZ(0, 1, float(x[1]))
        return prog << vorp.U3(1, float(w[1]), 0.2, 0.3) << vorp.RY(0, float(w[2])).dagger() << vorp.CNOT(0, 1)

    from tests.qnn.vorp3.test_textroad_gates import _submitted

    layer = P3.QuantumBatchAsyncCirroLayer(f, "cpu", 3, 2, 2, pauli_str_dict={"Z0": 1.0, "X1": 0.5}, dtype=kfloat64)
    sent = _submitted(layer)
    rng = np.random.default_rng(2)
    x, w = rng.uniform(-2, 2, (3, 2)), rng.uniform(0, 6, 3)
    check_grad(lambda xc, wc: P2.vorp2baseFun.apply(xc, wc, layer), [x, w], rtol=1e-6, atol=1e-8)
    assert 2 * 3 * (2 + 3) in [len(batch) for batch in sent]


def test_version_2_cloud_layer_gradient_of_a_controlled_rotation():
    import pymorsk

    def f(x, w, machine, q, c):
        prog = pymorsk.QProg()
        prog << pymorsk.H(q[1]) << pymorsk.RX(q[0], float(x[0])) << pymorsk.RX(q[0], float(w[0])).control([q[1]])
        return prog << pymorsk.H(q[1]) << pymorsk.RY(q[1], float(w[1]))

    layer = P2.QuantumBatchAsyncCirroLayer(f, SECRET, 2, 2, 2, pauli_str_dict={"Z1": 1.0, "X0": 0.5},
                                           submit_kwargs={"test_cirro_fake": True}, dtype=kfloat64)
    rng = np.random.default_rng(3)
    check_grad(lambda xc, wc: P2.vorp2baseFun.apply(xc, wc, layer), [rng.uniform(-2, 2, (2, 1)), rng.uniform(0, 6, 2)],
               rtol=1e-6, atol=1e-8)
