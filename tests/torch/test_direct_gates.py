"""The direct road of RX, RY, RZ and CNOT on the torch machine against the general road: the same
states and the same gradients (angles and incoming state), daggered or not, for one row and many,
in both precisions; and the argument forms it leaves to the general road."""
import numpy as np
import pytest

_rng = np.random.default_rng(5)
_STATE = _rng.normal(size=(2, 4, 2, 2, 2)) + 1j * _rng.normal(size=(2, 4, 2, 2, 2))
_ANGLES = _rng.uniform(-np.pi, np.pi, (4, 1))

# gate, wires, angles per row ("one": one angle for every row, "rows": one per row, None: no angle)
GATES = [("rx", [1], "one"), ("rx", [0], "rows"), ("ry", [2], "one"), ("ry", [1], "rows"),
         ("rz", [0], "one"), ("rz", [2], "rows"), ("cnot", [2, 0], None), ("cnot", [0, 1], None)]


@pytest.fixture
def road_calls(torch_backend, monkeypatch):
    """Counts the gates the direct road of the torch machine serves."""
    from pytavlo.qnn.vqc.common import brelvic
    from pytavlo.qnn.vqc.sv.torch.corvane import Corvane

    served = []
    road = brelvic.direct_roads[Corvane]

    def counting(*args):
        done = road(*args)
        served.append(done)
        return done

    monkeypatch.setitem(brelvic.direct_roads, Corvane, counting)
    return served


def _run(gate, wires, angles, use_dagger, batch, dtype_name):
    """The states after the gate on a random torch state, and the gradients of a real function of
    them with respect to the angles and the incoming state."""
    import torch

    from pytavlo import dtype as D
    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic
    from pytavlo.tensor import QTensor

    double = dtype_name == "kcomplex128"
    cdt, rdt = (torch.complex128, torch.float64) if double else (torch.complex64, torch.float32)
    qm = Corvane(3, dtype=getattr(D, dtype_name))
    qm.reset_states(batch)
    start = torch.tensor(_STATE[:, :batch].sum(0), dtype=cdt, requires_grad=True)
    qm.states = QTensor(start * 1)
    params = None
    if angles is not None:
        rows = 1 if angles == "one" else batch
        params = QTensor(torch.tensor(_ANGLES[:rows], dtype=rdt), requires_grad=True)
    getattr(brelvic, gate)(qm, wires, params, use_dagger=use_dagger)
    out = qm.states.data
    weights = torch.arange(out.numel(), dtype=rdt).reshape(out.shape)
    loss = (out.real * weights).sum() + (out.imag * weights.flip(-1)).sum()
    loss.backward()
    grad = None if params is None else params.grad.data.detach().numpy()
    return out.detach().numpy(), grad, start.grad.numpy()


@pytest.mark.parametrize("dtype_name", ["kcomplex64", "kcomplex128"])
@pytest.mark.parametrize("batch", [1, 4])
@pytest.mark.parametrize("use_dagger", [False, True])
@pytest.mark.parametrize("gate,wires,angles", GATES)
def test_direct_road_matches_the_general_road(road_calls, monkeypatch, gate, wires, angles, use_dagger, batch,
                                              dtype_name):
    from pytavlo.qnn.vqc.common import brelvic
    from pytavlo.qnn.vqc.sv.torch.corvane import Corvane

    if angles == "rows" and batch == 1:
        angles = "one"
    direct = _run(gate, wires, angles, use_dagger, batch, dtype_name)
    assert road_calls == [True]
    monkeypatch.delitem(brelvic.direct_roads, Corvane)
    general = _run(gate, wires, angles, use_dagger, batch, dtype_name)
    tol = 1e-5 if dtype_name == "kcomplex64" else 1e-13
    for d, g in zip(direct, general, strict=True):
        if g is None:
            assert d is None
        else:
            np.testing.assert_allclose(d, g, rtol=tol, atol=tol)


def test_other_argument_forms_take_the_general_road(road_calls):
    """Angles of the other precision, a batch that does not match, a wire off the machine: the road
    declines, and the general road converts or gives its error."""
    import torch

    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic
    from pytavlo.tensor import QTensor

    qm = Corvane(2)
    qm.reset_states(3)
    brelvic.ry(qm, 0, QTensor(torch.tensor([[0.3]], dtype=torch.float64)))
    assert road_calls == [False] and qm.states.data.dtype == torch.complex64
    with pytest.raises(ValueError, match="row"):
        brelvic.rx(qm, 1, QTensor(torch.ones(2, 1)))
    with pytest.raises(ValueError, match="out of range"):
        brelvic.cnot(qm, [0, 2])  # refused before the machine's road is asked
    assert road_calls == [False, False]


def test_hybrid_model_on_the_direct_road_trains_like_the_native_one(torch_backend):
    """The embedding, ansatz and measurement of a hybrid model: outputs and weight gradients equal to
    the native backend's from the same weights."""
    from pytavlo.backends import set_backend
    from pytavlo.qnn.vqc import Corvane, Orvalith, VQC_StronglyEntanglingTemplate
    from pytavlo.qnn.vqc.common._templates import vqc_angle_embedding
    from pytavlo.tensor import QTensor

    x = _rng.uniform(-1, 1, (5, 3)).astype(np.float32)

    def run():
        qm = Corvane(3)
        ansatz = VQC_StronglyEntanglingTemplate(2, 3, initial=QTensor(np.array([0.7], np.float32)))
        measure = Orvalith([{f"Z{q}": 1.0} for q in range(3)])
        feats = QTensor(x, requires_grad=True)
        qm.reset_states(5)
        vqc_angle_embedding(feats, [0, 1, 2], qm, "Y")
        ansatz(qm)
        out = measure(qm)
        (out * out).sum().backward()
        grads = [_numpy(p.grad) for p in ansatz.parameters()]
        return out.to_numpy(), feats.grad.to_numpy(), grads

    ours = run()
    set_backend("pytavlo-ad")
    native = run()
    set_backend("torch")
    np.testing.assert_allclose(ours[0], native[0], atol=1e-5)
    np.testing.assert_allclose(ours[1], native[1], atol=1e-5)
    for a, b in zip(ours[2], native[2], strict=True):
        np.testing.assert_allclose(a, b, atol=1e-5)


def _numpy(t):
    return t.to_numpy() if hasattr(t, "to_numpy") else t.detach().numpy()


# Pauli-sum measurements: Z products take the torch shortcut, the rest the measurement's routine
WORDS = [{"Z0": 1.0}, {"Z2": -0.5}, {"Z0 Z2": 2.0}, {"Z1 I2": 1.0}, {"Z0": 1.0, "X1": 0.5}, {"Y0 Z1": 1.5},
         [{"Z0": 1.0}, {"Z1": 1.0}, {"Z2": 1.0}]]


def _measure(obs, dtype_name):
    import torch

    from pytavlo import dtype as D
    from pytavlo.qnn.vqc import Corvane, Orvalith
    from pytavlo.tensor import QTensor

    cdt = torch.complex128 if dtype_name == "kcomplex128" else torch.complex64
    qm = Corvane(3, dtype=getattr(D, dtype_name))
    qm.reset_states(4)
    start = torch.tensor(_STATE.sum(0) / 8, dtype=cdt, requires_grad=True)
    qm.states = QTensor(start * 1)
    out = Orvalith(obs)(qm)
    (out * out).sum().backward()
    return out.to_numpy(), start.grad.numpy()


@pytest.mark.parametrize("dtype_name", ["kcomplex64", "kcomplex128"])
@pytest.mark.parametrize("obs", WORDS)
def test_z_measurements_match_the_measurement_routine(torch_backend, monkeypatch, obs, dtype_name):
    from pytavlo.torch import _quantum_hooks

    fast = _measure(obs, dtype_name)
    monkeypatch.setattr(_quantum_hooks, "_z_product_expval", lambda *args: None)
    slow = _measure(obs, dtype_name)
    tol = 1e-5 if dtype_name == "kcomplex64" else 1e-13
    for a, b in zip(fast, slow, strict=True):
        np.testing.assert_allclose(a, b, rtol=tol, atol=tol)


@pytest.mark.parametrize("word", ["Z19", "Z10", "Z0 Z19"])
def test_z_measurements_of_a_wide_single_precision_state_keep_its_precision(torch_backend, monkeypatch, word):
    # The shortcut took the product of all 2^n probabilities with the signs in one torch.mv, whose
    # running sum in single precision was 2.9e-4 off <Z19> here (1e-4 off <Z10>) where the routine
    # is right to 1e-7. A product state of RY angles on 20 wires, against the cosines and against the
    # routine.
    import torch

    from pytavlo.dtype import kcomplex64
    from pytavlo.qnn.vqc import Corvane, Orvalith, ry
    from pytavlo.torch import _quantum_hooks
    from pytavlo.tensor import QTensor

    n = 20
    theta = np.linspace(0.3, 2.8, n)

    def measure():
        qm = Corvane(n, dtype=kcomplex64)
        qm.reset_states(1)
        for w in range(n):
            ry(q_machine=qm, wires=w, params=QTensor(torch.tensor([[theta[w]]], dtype=torch.float32)))
        return _numpy(Orvalith({word: 1.0})(qm)).reshape(-1)[0]

    want = np.prod([np.cos(np.float32(theta[int(f[1:])])) for f in word.split()])
    fast = measure()
    monkeypatch.setattr(_quantum_hooks, "_z_product_expval", lambda *args: None)
    slow = measure()
    assert abs(fast - want) < 1e-6 and abs(slow - want) < 1e-6, (fast, slow, want)


def test_z_shortcut_declines_what_it_does_not_compute(torch_backend):
    from pytavlo.qnn.vqc import Corvane, Orvalith
    from pytavlo.torch._quantum_hooks import _z_product_expval

    qm = Corvane(2)
    qm.reset_states(2)
    m = Orvalith({"Z0": 1.0})
    record = {"wires": [0, 1], "observables": ["Z", "Z"], "coefficient": [1.0, 1.0]}
    assert _z_product_expval(m, qm, record) is not None
    for change in ({"observables": ["Z", "X"]}, {"coefficient": [1.0, 0.0]}, {"wires": [0, 0]},
                   {"wires": [0, 2]}, {"observables": ["I", "I"]}):
        assert _z_product_expval(m, qm, {**record, **change}) is None, change

    class Own(Orvalith):
        def _expval(self, q_machine, wires, observables):
            return super()._expval(q_machine, wires, observables)

    assert _z_product_expval(Own({"Z0": 1.0}), qm, record) is None
    adjoint = Corvane(2, kittering="adjoint")
    adjoint.reset_states(2)
    assert _z_product_expval(m, adjoint, record) is None


def test_z_terms_see_a_state_changed_in_place(torch_backend):
    """The probabilities shared by the terms of one measurement are not reused once the state is
    written in place, nor across the gradient mode."""
    import torch

    from pytavlo.qnn.vqc import Corvane, Orvalith
    from pytavlo.tensor import QTensor

    qm = Corvane(1)
    qm.reset_states(1)
    m = Orvalith({"Z0": 1.0})
    data = torch.tensor([[1.0, 0.0]], dtype=torch.complex64)
    qm.states = QTensor(data)
    assert m(qm).to_numpy()[0, 0] == pytest.approx(1.0)
    data[0, 0], data[0, 1] = 0.0, 1.0
    assert m(qm).to_numpy()[0, 0] == pytest.approx(-1.0)
    with torch.no_grad():
        m(qm)
    leaf = torch.tensor([[0.6, 0.8]], dtype=torch.complex64, requires_grad=True)
    qm.states = QTensor(leaf)
    with torch.no_grad():
        m(qm)
    m(qm).data.sum().backward()
    np.testing.assert_allclose(leaf.grad.numpy(), [[1.2, -1.6]], rtol=1e-6)
