"""The split state under MPI: random circuits of every gate against the single-process machine
(expectations, gathered states after the bit reversal, adjoint Jacobians)."""
import numpy as np
import pytest
from mpi4py import MPI

from pytavlo.distributed.qubits_reorder import DistPellanceAdjoint, Vimberlow
from pytavlo.distributed.qubits_reorder import ferrowin, trendlow, utils
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Module, ModuleList
from pytavlo.qnn.vqc import Corvane, Orvalith
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor, no_grad
from tests.qnn.vqc.sv.common.test_helmish import GATES

WORLD = MPI.COMM_WORLD
P = WORLD.Get_size()
G = int(np.log2(P))

N = 6


@pytest.fixture(autouse=True)
def by_elements(monkeypatch):
    """The single-process machine's tape holds the gates of a form of their own as one entry each (one
    Jacobian column per angle); the split machine applies their elements. The Jacobians compared
    column by column here are those of the elements on both."""
    monkeypatch.setattr(b, "_FORM_RECORDS", {})
    monkeypatch.setattr(b, "_FORM_CLASSES", {})


def obs_for(n):
    return [{"Z0": 1.0, "X1 Y%d" % (n - 1): 0.5}, {"Y%d" % (n - 2): -2.0, " ".join("Z%d" % q for q in range(n)): 0.7},
            {"X%d X%d" % (n - 1, n - 2): 0.3, "I0": 0.25}]


class Circuit(Module):
    def __init__(self, machine, seed, n=N, depth=24, gates=GATES, obs=None):
        super().__init__()
        rng = np.random.default_rng(seed)
        self.qm = machine
        mods = []
        local = n - G
        # depth None: every gate once, in a random order
        picks = rng.permutation(len(gates)) if depth is None else rng.integers(len(gates), size=depth)
        for k in picks:
            name, nw, npar = gates[k]
            if nw > local:
                continue
            wires = [int(w) for w in rng.permutation(n)[:nw]]
            if npar:
                init = rng.uniform(-np.pi, np.pi, size=(1, npar))
                mods.append(getattr(b, name)(has_params=True, trainable=True, wires=wires, dtype=kcomplex128,
                                             init_params=init))
            else:
                mods.append(getattr(b, name)(wires=wires, dtype=kcomplex128))
        self.gates = ModuleList(mods)
        self.meas = Orvalith(obs=obs_for(n) if obs is None else obs)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(N):
            b.ry(q_machine=self.qm, wires=w, params=x[:, [w % x.shape[1]]])
        for g in self.gates:
            g(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


def _gathered(local):
    """The whole state [batch, 2^n] in the distributed bit order, from every rank's slice."""
    a = np.asarray(local.to_numpy()).reshape(local.shape[0], -1)
    parts = WORLD.allgather(a)
    return np.concatenate(parts, axis=1)


def _bit_reversed(full, n):
    b = full.shape[0]
    return full.reshape([b] + [2] * n).transpose([0] + list(range(n, 0, -1))).reshape(b, -1)


def _run(seed, x, dist, depth=24):
    qm = Vimberlow(N, kcomplex128, "adjoint") if dist else Corvane(N, dtype=kcomplex128, kittering="adjoint")
    m = Circuit(qm, seed, depth=depth)
    layer = (DistPellanceAdjoint if dist else PellanceAdjoint)(m)
    xt = QTensor(x, requires_grad=True)
    y = layer(xt)
    w = QTensor(np.array([[1.0, -0.5, 0.25]]))
    (y * w).sum().backward()
    grads = [p.grad.to_numpy().copy() for p in m.parameters()] + [xt.grad.to_numpy().copy()]
    return y.to_numpy(), layer.jac, grads


@pytest.mark.parametrize("seed,depth", [(0, 24), (1, 24), (2, 24), (3, 24), (4, None), (5, None)])
def test_expectations_and_adjoint_jacobians_equal_the_single_process_machine(seed, depth):
    x = np.random.default_rng(10 + seed).uniform(size=(2, 3))
    y, jac, grads = _run(seed, x, True, depth)
    y_ref, jac_ref, grads_ref = _run(seed, x, False, depth)
    np.testing.assert_allclose(y, y_ref, atol=1e-10)
    np.testing.assert_allclose(np.asarray(jac.to_numpy()), np.asarray(jac_ref.to_numpy()), atol=1e-10)
    assert len(grads) == len(grads_ref) > 1
    for a, r in zip(grads, grads_ref, strict=True):
        np.testing.assert_allclose(a, r, atol=1e-10)


def test_gate_by_gate_sweep_for_other_tensors_equals_the_single_process_machine(monkeypatch):
    # the road of states the core's sweep cannot take, forced here on core tensors (the sweep then
    # builds every op's matrix itself, as for such states, instead of taking the forward's operators)
    monkeypatch.setattr(ferrowin, "_sweep_segment", ferrowin._sweep_segment_by_gates)
    monkeypatch.setattr(ferrowin, "_core_road", lambda ket, bras: False)
    x = np.random.default_rng(3).uniform(size=(2, 3))
    y, jac, grads = _run(4, x, True, None)
    y_ref, jac_ref, grads_ref = _run(4, x, False, None)
    np.testing.assert_allclose(np.asarray(jac.to_numpy()), np.asarray(jac_ref.to_numpy()), atol=1e-10)
    for a, r in zip(grads, grads_ref, strict=True):
        np.testing.assert_allclose(a, r, atol=1e-10)


def _direct_state(seed, x):
    """The single-process machine's state after the circuit (gates applied directly)."""
    qm = Corvane(N, dtype=kcomplex128)
    m = Circuit(qm, seed)
    qm.reset_states(x.shape[0])
    xt = QTensor(x)
    for w in range(N):
        b.ry(q_machine=qm, wires=w, params=xt[:, [w % x.shape[1]]])
    for g in m.gates:
        g(q_machine=qm)
    return np.asarray(qm.states.to_numpy()).reshape(x.shape[0], -1)


@pytest.mark.parametrize("seed", range(3))
def test_gathered_state_is_the_single_process_state_bit_reversed(seed):
    from pytavlo.distributed.qubits_reorder.trendlow import compute_qubit_remapping

    x = np.random.default_rng(20 + seed).uniform(size=(2, 3))
    qm = Vimberlow(N, kcomplex128, "adjoint")
    m = Circuit(qm, seed)
    qm.set_just_defined(True)
    qm.set_save_op_history_flag(True)
    qm.set_qr_config({"global_qubit": G})
    with no_grad():  # (outside its layer the run's trained angles are measured without gradients)
        m(QTensor(x))
    assert qm._tile_states is None and qm._tile_ops is None  # no sweep follows: nothing kept for one
    natural = utils.exec_states_qr(N, P, qm.states, compute_qubit_remapping(list(range(N)), qm.final_qubit_order))
    np.testing.assert_allclose(_bit_reversed(_gathered(natural), N), _direct_state(seed, x), atol=1e-12)


def test_forward_without_gradients_returns_the_values_and_restores_the_machine():
    x = np.random.default_rng(3).uniform(size=(2, 3))
    qm = Vimberlow(N, kcomplex128, "adjoint")
    layer = DistPellanceAdjoint(Circuit(qm, 1))
    with no_grad():
        y = layer(QTensor(x)).to_numpy()
        y2 = layer(QTensor(x)).to_numpy()  # a second pass records on every wire again
        # (an adjoint machine outside its layer takes trained angles only without gradients)
        want = Circuit(Corvane(N, dtype=kcomplex128, kittering="adjoint"), 1)(QTensor(x)).to_numpy()
    np.testing.assert_allclose(y, want, atol=1e-10)
    np.testing.assert_allclose(y2, y, atol=1e-12)
    assert qm.num_wires == N


class _Trained(Module):
    """One trained RX on a local wire, then the measurement."""

    def __init__(self, machine):
        super().__init__()
        self.qm = machine
        self.rx = b.RX(has_params=True, trainable=True, wires=0, dtype=kcomplex128, init_params=np.array([[0.7]]))
        self.meas = Orvalith(obs={"Z0": 1.0, "X0": 0.5})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.rx(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


def test_a_trained_angle_outside_the_split_layer_is_refused_naming_that_layer():
    # with gradients on, the circuit module called on its own gives its angle no gradient: the refusal
    # names the layer of the machine's kind, the split state's own for the split machine; the layer's
    # next run gives the values it gave before
    x = QTensor(np.zeros((2, 1)))
    for machine, layer_cls in ((Vimberlow(N, kcomplex128, "adjoint"), DistPellanceAdjoint),
                               (Corvane(N, dtype=kcomplex128, kittering="adjoint"), PellanceAdjoint)):
        model = _Trained(machine)
        layer = layer_cls(model)
        y = layer(x).to_numpy()
        name = layer_cls.__name__
        with pytest.raises(RuntimeError, match=f"gradients only inside {name}; wrap the circuit module in {name},"):
            model(x)
        np.testing.assert_allclose(layer(x).to_numpy(), y, atol=1e-12)
        np.testing.assert_allclose(y, np.cos(0.7) + 0.5 * 0.0, atol=1e-12)


class _Started(Circuit):
    """The circuit from the state `start` set by set_states instead of the encoding."""

    def __init__(self, machine, seed, start):
        super().__init__(machine, seed, depth=10)
        self.start = start

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        self.qm.set_states(self.start)
        for g in self.gates:
            g(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


def test_a_starting_state_that_requires_grad_is_refused_by_the_split_layer():
    # the sweep differentiates the gates' angles only: the starting state's gradient would be left out,
    # so the layer refuses it on every rank, as the single-process layer does; the next run goes on
    def uniform(n, **kw):  # its own bit reversal: every rank's slice is the same
        return QTensor(np.full((2,) + (2,) * n, 2.0 ** (-N / 2), dtype=complex), dtype=kcomplex128, **kw)

    x = QTensor(np.zeros((2, 3)))
    model = _Started(Vimberlow(N, kcomplex128, "adjoint"), 4, uniform(N - G, requires_grad=True))
    layer = DistPellanceAdjoint(model)
    with pytest.raises(RuntimeError, match="no gradient of the state the circuit starts from"):
        layer(x)
    assert model.start.grad is None
    model.start = uniform(N - G)
    y = layer(x)
    y.sum().backward()
    ref = _Started(Corvane(N, dtype=kcomplex128, kittering="adjoint"), 4, uniform(N))
    y_ref = PellanceAdjoint(ref)(x)
    y_ref.sum().backward()
    np.testing.assert_allclose(y.to_numpy(), y_ref.to_numpy(), atol=1e-10)
    for g, r in zip(model.gates, ref.gates, strict=True):
        if getattr(g, "params", None) is not None:
            np.testing.assert_allclose(g.params.grad.to_numpy(), r.params.grad.to_numpy(), atol=1e-10)


class _Computed(Circuit):
    """The circuit's measurement computed on before it is returned."""

    def __init__(self, machine, post):
        super().__init__(machine, 2, depth=8)
        self.post = post

    def forward(self, x):
        return self.post(super().forward(x), x)


@pytest.mark.parametrize("post, words", [(lambda z, x: z * 0.5, "computed from its measured outputs"),
                                         (lambda z, x: z * x[:, 0:1], "tensors that require gradients")],
                         ids=["scaled", "times an input"])
def test_a_module_that_computes_on_its_measurement_is_refused_on_every_rank(post, words):
    # the sweep's rows are the measured observables' derivatives: the gradient of a computation on them
    # used to come out wrong without a word; the next run, its measurement as it is, goes on
    x = QTensor(np.random.default_rng(3).uniform(size=(2, 3)), requires_grad=True)
    model = _Computed(Vimberlow(N, kcomplex128, "adjoint"), post)
    layer = DistPellanceAdjoint(model)
    with pytest.raises(ValueError, match="differentiates the measured outputs as they are: .*" + words):
        layer(x)
    model.post = lambda z, x: z
    y = layer(x)
    y.sum().backward()
    ref = _Computed(Corvane(N, dtype=kcomplex128, kittering="adjoint"), lambda z, x: z)
    xr = QTensor(x.to_numpy(), requires_grad=True)
    y_ref = PellanceAdjoint(ref)(xr)
    y_ref.sum().backward()
    np.testing.assert_allclose(y.to_numpy(), y_ref.to_numpy(), atol=1e-10)
    np.testing.assert_allclose(x.grad.to_numpy(), xr.grad.to_numpy(), atol=1e-10)


def test_a_second_measurement_of_one_run_is_refused_and_the_next_run_measures():
    # the replay leaves the split state at the run's end: measured again, it used to give another
    # observable's value on that state (a silent wrong number)
    class Twice(Module):
        def __init__(self, twice):
            super().__init__()
            self.qm = Vimberlow(N, kcomplex128, "adjoint")
            self.twice = twice
            self.rot = b.RY(has_params=True, trainable=True, wires=1, dtype=kcomplex128, init_params=np.array([[0.7]]))
            self.first = Orvalith(obs={"Z0": 1.0})
            self.second = Orvalith(obs={"Z%d" % (N - 1): 1.0})

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for w in range(N):
                b.ry(q_machine=self.qm, wires=w, params=x[:, [w]])
            self.rot(q_machine=self.qm)
            b.cnot(q_machine=self.qm, wires=[0, N - 1])
            if self.twice:
                self.first(q_machine=self.qm)
            return self.second(q_machine=self.qm)

    x = QTensor(np.random.default_rng(5).uniform(size=(2, N)))
    model = Twice(True)
    layer = DistPellanceAdjoint(model)
    with pytest.raises(ValueError, match="a run of a Vimberlow is measured once"):
        layer(x)
    model.twice = False
    y = layer(x).to_numpy()
    qm = Corvane(N, dtype=kcomplex128)
    qm.reset_states(2)
    for w in range(N):
        b.ry(q_machine=qm, wires=w, params=x[:, [w]])
    b.ry(q_machine=qm, wires=1, params=QTensor(np.array([[0.7]])))
    b.cnot(q_machine=qm, wires=[0, N - 1])
    np.testing.assert_allclose(y, Orvalith(obs={"Z%d" % (N - 1): 1.0})(q_machine=qm).to_numpy(), atol=1e-12)
    assert layer.qm.num_wires == N


def test_a_gate_wider_than_the_local_qubits_is_refused_on_every_rank():
    class Wide(Module):
        def __init__(self):
            super().__init__()
            self.qm = Vimberlow(3, kcomplex128, "adjoint")
            self.meas = Orvalith(obs={"Z0": 1.0})

        def forward(self, x):
            self.qm.reset_states(1)
            b.rx(q_machine=self.qm, wires=0, params=x[:, [0]])
            b.toffoli(q_machine=self.qm, wires=[0, 1, 2])
            return self.meas(q_machine=self.qm)

    layer = DistPellanceAdjoint(Wide())
    with pytest.raises(ValueError, match="more than the %d local qubits" % (3 - G)):
        layer(QTensor(np.array([[0.3]])))
    assert layer.qm.num_wires == 3


@pytest.mark.parametrize("obs", [b.PauliZ, {"Z0 X%d" % (N - 1): 1.5, "Y1": -0.5}])
def test_single_observable_forms(obs):
    from pytavlo.qnn.vqc import PauliZ  # noqa: F401

    x = np.random.default_rng(5).uniform(size=(3, 3))
    outs = []
    for qm in (Vimberlow(N, kcomplex128, "adjoint"), Corvane(N, dtype=kcomplex128, kittering="adjoint")):
        layer = (DistPellanceAdjoint if isinstance(qm, Vimberlow) else PellanceAdjoint)(Circuit(qm, 7, obs=obs))
        y = layer(QTensor(x))
        outs.append((y.to_numpy(), np.asarray(layer.jac.to_numpy())))
    np.testing.assert_allclose(outs[0][0], outs[1][0], atol=1e-10)
    np.testing.assert_allclose(outs[0][1], outs[1][1], atol=1e-10)


@pytest.mark.parametrize("obs", [[{"Z0": 1.0, "X1": 0.5}, {}], [{}, {"Z0": 1.0}, {"Y%d" % (N - 1): -2.0}], [{}]])
def test_observables_without_terms_measure_zero_and_keep_their_jacobian_rows(obs):
    # a record without terms last gave one Jacobian row too few, which broadcast over the outputs
    x = np.random.default_rng(6).uniform(size=(2, 3))
    weights = QTensor(np.array([[1.0, -0.5, 0.25][:len(obs)]]))
    outs = []
    for qm in (Vimberlow(N, kcomplex128, "adjoint"), Corvane(N, dtype=kcomplex128, kittering="adjoint")):
        m = Circuit(qm, 7, obs=obs)
        layer = (DistPellanceAdjoint if isinstance(qm, Vimberlow) else PellanceAdjoint)(m)
        y = layer(QTensor(x))
        (y * weights).sum().backward()
        outs.append([y.to_numpy(), np.asarray(layer.jac.to_numpy())] + [p.grad.to_numpy() for p in m.parameters()])
    assert outs[0][1].shape[1] == len(obs)
    for a, r in zip(*outs, strict=True):
        np.testing.assert_allclose(a, r, atol=1e-10)


@pytest.mark.parametrize("batch", [1, 3])
def test_a_tensor_given_to_several_gates_gets_every_use(batch):
    from .random_circuit import shared_uses_grads

    x = np.random.default_rng(40 + batch).uniform(-2, 2, size=(batch, 2))
    y, grads = shared_uses_grads(Vimberlow(N, kcomplex128, "adjoint"), DistPellanceAdjoint, x, N)
    y_ref, grads_ref = shared_uses_grads(Corvane(N, dtype=kcomplex128), None, x, N)
    np.testing.assert_allclose(y, y_ref, atol=1e-10)
    for a, r in zip(grads, grads_ref, strict=True):
        np.testing.assert_allclose(a, r, atol=1e-10)


def test_inputs_that_differ_between_processes_are_refused_on_every_process():
    from pytavlo.distributed import CollectiveError, set_comm_check

    layer = DistPellanceAdjoint(Circuit(Vimberlow(N, kcomplex128, "adjoint"), 3, depth=4))
    rank = WORLD.Get_rank()
    with pytest.raises(ValueError, match="DistPellanceAdjoint needs the same batch size on every process"):
        layer(QTensor(np.zeros((2 + (rank == P - 1), 2))))
    x = np.full((2, 2), 0.1 * (rank == P - 1))
    layer(QTensor(x))  # unchecked by default: one mixed answer, as the docstring says
    set_comm_check(True)
    try:
        with pytest.raises(CollectiveError, match="the inputs differ between the processes"):
            layer(QTensor(x))
        layer(QTensor(np.full((2, 2), 0.1)))
    finally:
        set_comm_check(False)


def _seeded_apart(m, layer, x):
    """The last rank's first angle set apart, as a rank seeded on its own (or loading another checkpoint)
    leaves it."""
    if WORLD.Get_rank() == P - 1:
        p = next(iter(m.parameters()))
        p.data = (p + 0.25).data


def _stepped_on_last_rank_only(m, layer, x):
    """A step whose backward ran everywhere and whose optimizer step the other ranks never reached."""
    from pytavlo.optim import SGD

    opt = SGD(m.parameters(), lr=0.1)
    opt.zero_grad()
    layer(x).sum().backward()
    if WORLD.Get_rank() == P - 1:
        opt.step()


@pytest.mark.parametrize("differ", [_seeded_apart, _stepped_on_last_rank_only])
def test_circuit_parameters_that_differ_between_processes_are_refused_until_copied(differ):
    """Each process applies its own angles to its slice: parameters that differ would give one mixed
    state that is no process's circuit. They are refused on every process, and after rank 0's are
    copied to the others the layer gives the single-process answer of rank 0's circuit."""
    from pytavlo.distributed import CommController

    m = Circuit(Vimberlow(N, kcomplex128, "adjoint"), 3, depth=8)
    layer = DistPellanceAdjoint(m)
    x = QTensor(np.random.default_rng(4).uniform(size=(2, 2)))
    differ(m, layer, x)
    kept = [p.to_numpy().copy() for p in m.parameters()]
    with pytest.raises(ValueError, match="the circuit's parameters differ between the processes"):
        layer(x)
    CommController("mpi").broadcast_model_params(m, 0)
    kept = WORLD.bcast(kept, root=0)
    ref = Circuit(Corvane(N, dtype=kcomplex128, kittering="adjoint"), 3, depth=8)
    for p, v in zip(ref.parameters(), kept, strict=True):
        p.data = QTensor(v).data
    np.testing.assert_allclose(layer(x).to_numpy(), PellanceAdjoint(ref)(x).to_numpy(), atol=1e-10)


def test_a_state_beyond_memory_is_a_memory_error():
    with pytest.raises(MemoryError, match="the states of %d qubits" % (70 - G)):
        Vimberlow(70)


class OneGate(Module):
    """Two encoded angles, then one gate: a gate function on the encoded angles, or a trained gate class."""

    def __init__(self, machine, name, n_params, n_wires, as_class=False):
        super().__init__()
        self.qm, self.name, self.k, self.w = machine, name, n_params, list(range(n_wires))
        self.gate = getattr(b, name)(has_params=True, trainable=True, wires=self.w, dtype=kcomplex128,
                                     init_params=np.linspace(0.3, 0.9, n_params).reshape(1, -1)) if as_class else None
        self.meas = Orvalith(obs={"Z0": 1.0, "X1 Y2": 0.5})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        b.ry(q_machine=self.qm, wires=0, params=x[:, [0]])
        b.rx(q_machine=self.qm, wires=1, params=x[:, [1]])
        if self.gate is None:
            getattr(b, self.name)(q_machine=self.qm, wires=self.w, params=x[:, :self.k])
        else:
            self.gate(q_machine=self.qm)
        return self.meas(q_machine=self.qm)


ONE_ANGLE = [("crx", 2), ("cry", 2), ("crz", 2), ("rxx", 2), ("ryy", 2), ("rzz", 2), ("rzx", 2), ("multirz", 3),
             ("controlledphaseshift", 2)]


@pytest.mark.parametrize("name, wires", ONE_ANGLE)
def test_one_angle_gate_functions_equal_the_single_process_layer(name, wires):
    results = []
    for machine, layer_cls in ((Vimberlow(5, kcomplex128, "adjoint"), DistPellanceAdjoint),
                               (Corvane(5, dtype=kcomplex128, kittering="adjoint"), PellanceAdjoint)):
        x = QTensor(np.array([[0.2, -0.7, 0.1], [1.1, 0.4, -0.3]]), requires_grad=True)
        y = layer_cls(OneGate(machine, name, 1, wires))(x)
        (y * QTensor(np.array([[1.0, -2.0]]))).sum().backward()
        results.append((y.to_numpy(), x.grad.to_numpy()))
    for got, want in zip(*results, strict=True):
        np.testing.assert_allclose(got, want, atol=1e-10)


@pytest.mark.parametrize("name, k, instead", [("u2", 2, "the gate class U2 in the circuit module"),
                                              ("u3", 3, "the gate class U3 in the circuit module"),
                                              ("rot", 3, "one RZ, RY and RZ gate for its three angles")])
def test_gate_functions_of_several_angles_are_refused_naming_what_works(name, k, instead):
    layer = DistPellanceAdjoint(OneGate(Vimberlow(5, kcomplex128, "adjoint"), name, k, 1))
    with pytest.raises(NotImplementedError, match="cannot differentiate the gate function %s .*use %s"
                       % (name, instead)):
        layer(QTensor(np.full((2, 3), 0.4), requires_grad=True))


@pytest.mark.parametrize("cls, k, wires", [("CRX", 1, 2), ("RZZ", 1, 2), ("U2", 2, 1), ("U3", 3, 1),
                                           ("ControlledPhaseShift", 1, 2)])
def test_the_gate_classes_named_there_equal_the_single_process_layer(cls, k, wires):
    results = []
    for machine, layer_cls in ((Vimberlow(5, kcomplex128, "adjoint"), DistPellanceAdjoint),
                               (Corvane(5, dtype=kcomplex128, kittering="adjoint"), PellanceAdjoint)):
        m = OneGate(machine, cls, k, wires, as_class=True)
        x = QTensor(np.array([[0.2, -0.7, 0.1], [1.1, 0.4, -0.3]]), requires_grad=True)
        y = layer_cls(m)(x)
        (y * QTensor(np.array([[1.0, -2.0]]))).sum().backward()
        results.append((y.to_numpy(), m.gate.params.grad.to_numpy(), x.grad.to_numpy()))
    for got, want in zip(*results, strict=True):
        np.testing.assert_allclose(got, want, atol=1e-10)


class SingleQubitGates(Module):
    def __init__(self, machine, n, obs):
        super().__init__()
        self.qm, self.n, self.meas = machine, n, Orvalith(obs=obs)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        for w in range(self.n):
            b.ry(q_machine=self.qm, wires=w, params=x[:, [w % x.shape[1]]])
            b.rx(q_machine=self.qm, wires=w, params=x[:, [(w + 1) % x.shape[1]]])
        return self.meas(q_machine=self.qm)


def test_pauli_words_on_more_global_qubits_than_local_ones_are_measured():
    n = G + 1  # one local qubit
    words = " ".join("Z%d" % q for q in range(1, n))
    obs = [{words: 1.0}, {"X0 " + " ".join("Y%d" % q for q in range(1, n)): 0.5, "Z%d" % (n - 1): -1.0}]
    results = []
    for machine, layer_cls in ((Vimberlow(n, kcomplex128, "adjoint"), DistPellanceAdjoint),
                               (Corvane(n, dtype=kcomplex128, kittering="adjoint"), PellanceAdjoint)):
        x = QTensor(np.array([[0.3, 0.5, -0.7], [1.2, -0.4, 0.9]]), requires_grad=True)
        y = layer_cls(SingleQubitGates(machine, n, obs))(x)
        (y * QTensor(np.array([[1.0, -2.0]]))).sum().backward()
        results.append((y.to_numpy(), x.grad.to_numpy()))
    for got, want in zip(*results, strict=True):
        np.testing.assert_allclose(got, want, atol=1e-10)


class Ring(Module):
    """Trained RY on every wire and a CNOT ring, twice: going back, the sweep meets a global qubit at
    nearly every CNOT."""

    def __init__(self, machine, n, dtype, obs=None):
        super().__init__()
        self.qm, self.n = machine, n
        init = np.random.default_rng(11).uniform(-np.pi, np.pi, size=(2 * n, 1, 1))
        self.rys = ModuleList([b.RY(has_params=True, trainable=True, wires=k % n, dtype=dtype, init_params=init[k])
                               for k in range(2 * n)])
        self.meas = Orvalith(obs=obs or [{"Z0": 1.0, "Z%d" % (n - 1): 1.0}, {"X%d" % (n - 2): 0.5}])

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        b.rx(q_machine=self.qm, wires=0, params=x[:, [0]])
        for layer in range(2):
            for w in range(self.n):
                self.rys[layer * self.n + w](q_machine=self.qm)
            for w in range(self.n):
                b.cnot(q_machine=self.qm, wires=[w, (w + 1) % self.n])
        return self.meas(q_machine=self.qm)


def _ring_step(n, dtype, x, dist=True, obs=None):
    qm = Vimberlow(n, dtype, "adjoint") if dist else Corvane(n, dtype=dtype, kittering="adjoint")
    m = Ring(qm, n, dtype, obs)
    xt = QTensor(x, requires_grad=True)
    y = (DistPellanceAdjoint if dist else PellanceAdjoint)(m)(xt)
    (y * QTensor(np.array([[1.0, -0.5, 0.25][:y.shape[1]]]))).sum().backward()
    grads = [p.grad.to_numpy().copy() for p in m.parameters()] + [xt.grad.to_numpy().copy()]
    return y.to_numpy(), grads, (list(qm.final_qubit_order) if dist else None)


def _forward_order(n, dtype, x):
    """The qubit order in which the ring's forward leaves the split state (position p holds qubit
    order[p], the last log2(processes) positions global): the order the sweep starts from."""
    from pytavlo.tensor import no_grad

    qm = Vimberlow(n, dtype, "adjoint")
    with no_grad():
        DistPellanceAdjoint(Ring(qm, n, dtype))(QTensor(x))
    return list(qm.final_qubit_order)


def _gate_by_gate_groups(qm, op_wires):
    """The sweep's groups without the forward's tiles: one op each, in reverse circuit order."""
    return [([i], None) for i in range(len(op_wires))]


def _other_runs_tiles(qm, op_wires, groups=ferrowin._sweep_groups):
    # tiles kept from another circuit (here: the gates' wires changed) are not taken
    tiles, wires, orders = qm._replay_tiles
    qm._replay_tiles = (tiles, [list(w)[::-1] if len(w) > 1 else [w[0] ^ 1] for w in wires], orders)
    return groups(qm, op_wires)


@pytest.mark.parametrize("tiles, kept", [("forward", 64), ("forward", 2), ("forward", 0), ("none", 64),
                                         ("other run's", 64)])
def test_the_sweep_takes_the_forwards_tiles_back_with_fewer_exchanges(monkeypatch, tiles, kept):
    # with the forward's tiles the sweep makes each tile's qubits local in one reorder, with fewer
    # exchanges than gate by gate; where the forward kept its slice at a reorder (at its last `kept`
    # ones) the sweep takes its ket from there and exchanges only the bras: with every one kept, no
    # more exchanges than the forward made, and every operator of the sweep is the forward's (no gate
    # module is built for it).
    # Without the tiles (or with tiles that are not this circuit's) it walks gate by gate. Every road
    # gives the single process's results, and no slice stays kept after the step
    n = 8
    x = np.random.default_rng(5).uniform(size=(2, 1))
    y_ref, grads_ref, _ = _ring_step(n, kcomplex128, x, dist=False)
    events, machines = [], []

    def logged(name, fn):
        def run(*args, **kwargs):
            events.append(name)
            return fn(*args, **kwargs)
        return run

    def swept(qm, *args):
        events.append("swept")
        machines.append(qm)
        return calc(qm, *args)

    calc = ferrowin.helmish_calc
    monkeypatch.setattr(ferrowin, "helmish_calc", swept)
    monkeypatch.setattr(trendlow, "swap_local_global_q1", logged("exchange", trendlow.swap_local_global_q1))
    monkeypatch.setattr(utils, "KEPT_TILE_STATES", kept)
    built, module = [], ferrowin.RecordOps.__getitem__
    monkeypatch.setattr(ferrowin.RecordOps, "__getitem__", lambda ops, i: built.append(i) or module(ops, i))
    groups = {"forward": ferrowin._sweep_groups, "none": _gate_by_gate_groups, "other run's": _other_runs_tiles}
    counts = {}
    for road in ("gates", tiles):
        monkeypatch.setattr(ferrowin, "_sweep_groups", groups.get(road, _gate_by_gate_groups))
        del events[:], built[:]
        y, grads, _ = _ring_step(n, kcomplex128, x)
        at = events.index("swept")
        counts[road + " modules"] = len(built)
        counts[road] = (events[:at].count("exchange"), events[at:].count("exchange"))
        assert machines[-1]._tile_states is None and machines[-1]._tile_ops is None
        for got, want in zip([y] + grads, [y_ref] + grads_ref, strict=True):
            np.testing.assert_allclose(got, want, atol=1e-10)
    if tiles != "forward":
        assert counts[tiles] == counts["gates"], counts
    else:
        (forward, sweep), gates = counts["forward"], counts["gates"][1]
        assert 0 < sweep < gates and (kept < 64 or sweep <= forward and counts["forward modules"] == 0), counts
        assert counts["gates modules"] > 0


@pytest.mark.parametrize("dtype, batch", [(kcomplex128, 1), (kcomplex64, 3)])
def test_the_sweep_swaps_fewer_times_at_large_run_positions_with_the_same_results(monkeypatch, dtype, batch):
    # the sweep's choice of the local qubit that leaves: by its rule (positions from 2 up taken for
    # large runs here, the qubit needed last among them) and by the plain one (the highest free
    # position): fewer exchanges, none below those positions, and the same results. The sweep here
    # makes its gates local one by one (as without the forward's tiles), where the choice decides most
    n, large = 8, 2
    monkeypatch.setattr(ferrowin, "_sweep_groups", _gate_by_gate_groups)
    x = np.random.default_rng(batch).uniform(size=(batch, 1))
    sweep_swaps, all_swaps = [], []
    choose, exchange = ferrowin.swap_into_local, trendlow.swap_local_global_q1

    def chosen(order, qubits, n_local, **kwargs):
        after = choose(order, qubits, n_local, **kwargs)
        sweep_swaps.append([p for p in range(n_local) if after[p] != order[p]])
        return after

    def exchanged(comm, data, *args, **kwargs):
        all_swaps.append(args)
        return exchange(comm, data, *args, **kwargs)

    monkeypatch.setattr(ferrowin, "swap_into_local", chosen)
    monkeypatch.setattr(trendlow, "swap_local_global_q1", exchanged)
    monkeypatch.setattr(ferrowin, "large_run_from", lambda n_local, dt: large)
    results, counts = [], []
    for rule in ("sweep", "plain"):
        if rule == "plain":
            monkeypatch.setattr(ferrowin, "large_run_from", lambda n_local, dt: 0)
            monkeypatch.setattr(ferrowin, "next_uses", lambda steps: lambda q, step: 0)
        del sweep_swaps[:], all_swaps[:]
        results.append(_ring_step(n, dtype, x))
        counts.append((sum(len(s) for s in sweep_swaps), len(all_swaps)))
        if rule == "sweep":
            assert min(p for s in sweep_swaps for p in s) >= large
    (y, grads, order), (y_plain, grads_plain, order_plain) = results
    assert counts[0][0] < counts[1][0] and counts[0][1] < counts[1][1], counts
    y_ref, grads_ref, _ = _ring_step(n, dtype, x, dist=False)
    tol = 1e-10 if dtype == kcomplex128 else 2e-5
    # the sweep's orders stay inside it: the machine keeps the order its forward left
    assert order == order_plain == _forward_order(n, dtype, x)
    for got, plain, want in zip([y] + grads, [y_plain] + grads_plain, [y_ref] + grads_ref, strict=True):
        np.testing.assert_allclose(got, plain, atol=tol)
        np.testing.assert_allclose(got, want, atol=tol)


@pytest.mark.parametrize("dtype, batch", [(kcomplex128, 1), (kcomplex64, 3)])
def test_z_words_on_global_qubits_are_measured_without_exchanges(monkeypatch, dtype, batch):
    # a Z on a global qubit is the sign of the rank's bit: such words need no reorder in the
    # measurement nor in the bras of the sweep; an X on a global qubit and a word of more qubits than
    # are local still take theirs, in the same outputs
    n = 8
    words = " ".join("Z%d" % q for q in range(n))
    x = np.random.default_rng(batch).uniform(size=(batch, 1))
    q = _forward_order(n, dtype, x)  # q[p]: the qubit at position p where the sweep starts, global from n - G
    obs = [{"Z%d Z%d" % (q[0], q[n - 1]): 0.5, "Z%d Z%d" % (q[n - 2], q[n - 1]): -1.0, "I%d" % q[3]: 0.25},
           {"X%d" % q[n - 1]: 0.5, "Z%d Y%d" % (q[1], q[2]): 2.0}, {words: 0.7}]
    exchanges, exchange = [], trendlow.swap_local_global_q1

    def exchanged(comm, data, *args, **kwargs):
        exchanges.append(args)
        return exchange(comm, data, *args, **kwargs)

    monkeypatch.setattr(trendlow, "swap_local_global_q1", exchanged)
    results, counts = [], []
    for words_road in (True, False):
        if not words_road:
            monkeypatch.setattr(ferrowin, "_words_road", lambda states: False)
        del exchanges[:]
        results.append(_ring_step(n, dtype, x, obs=obs))
        counts.append(len(exchanges))
    assert counts[0] < counts[1], counts
    y_ref, grads_ref, _ = _ring_step(n, dtype, x, dist=False, obs=obs)
    tol = 1e-10 if dtype == kcomplex128 else 2e-5
    (y, grads, _), (y_exchanged, grads_exchanged, _) = results
    for got, exchanged_road, want in zip([y] + grads, [y_exchanged] + grads_exchanged, [y_ref] + grads_ref,
                                         strict=True):
        np.testing.assert_allclose(got, exchanged_road, atol=tol)
        np.testing.assert_allclose(got, want, atol=tol)


class _GateByGate:
    """The core's kernels as the forward reaches them, its grouped replay counted (calls and gates) or
    replaced by the gate kernels one by one (the road the grouped call replaced)."""

    def __init__(self, one_by_one):
        from pytavlo import _core

        self.core, self.one_by_one, self.replays, self.gates = _core.tavlo, one_by_one, 0, 0

    def _adjoint_replay_(self, state, ops):
        self.replays += 1
        self.gates += len(ops)
        if not self.one_by_one:
            return self.core._adjoint_replay_(state, ops)
        for matrix, diag, wires, controls, dagger, _, _ in ops:
            (self.core.qapply_diag_ if diag else self.core.qapply_)(state, matrix, wires, controls, dagger)
        return state

    def __getattr__(self, name):
        raise AssertionError("the forward called the core's %s instead of its grouped replay" % name)


@pytest.mark.parametrize("circuit", ["random", "ring"])
def test_the_forward_applies_the_gates_between_two_reorders_in_one_core_call(monkeypatch, circuit):
    # one grouped call per replay entry (a reorder and the gates after it), carrying every gate, with
    # the values, Jacobians and gradients of the gate-by-gate road it replaced; but none for a first
    # entry without a reorder on the ranks whose new slice is all zeros (all but rank 0), which stays so
    import pytavlo.distributed.qubits_reorder as qr

    entries, apply_entry = [], qr.update_local_states_with_qr

    def counted(entry, local_q_machine):
        info = entry.gate_with_qr
        zeros = info["index"] == 0 and info["reorder"] is None and WORLD.Get_rank() != 0
        entries.append(0 if zeros else len(info["gates"]))
        return apply_entry(entry, local_q_machine)

    monkeypatch.setattr(qr, "update_local_states_with_qr", counted)
    x = np.random.default_rng(8).uniform(size=(2, 3))
    results, kernels = [], []
    for one_by_one in (False, True):
        kernels.append(_GateByGate(one_by_one))
        monkeypatch.setattr(utils, "_core_kernels", lambda k=kernels[-1]: k)
        del entries[:]
        if circuit == "random":
            y, jac, grads = _run(4, x, True, None)
            results.append([y, np.asarray(jac.to_numpy())] + grads)
        else:
            y, grads, _ = _ring_step(8, kcomplex128, x[:, :1])
            results.append([y] + grads)
    grouped = kernels[0]
    assert grouped.replays == sum(1 for k in entries if k) and grouped.gates == sum(entries) > grouped.replays
    for got, want in zip(*results, strict=True):
        np.testing.assert_allclose(got, want, atol=1e-12)


def test_the_sweep_takes_the_last_gates_back_where_the_forward_left_them(monkeypatch):
    # the states are not reordered between the measurement and the sweep: its first segment, the
    # forward's last gates, is local in the order the forward left (the Z words need no exchange)
    import pytavlo.distributed.qubits_reorder as qr

    events = []

    def logged(name, fn):
        def run(*args, **kwargs):
            out = fn(*args, **kwargs)
            events.append(name)
            return out
        return run

    monkeypatch.setattr(qr, "orvalith_for_qr", logged("measured", qr.orvalith_for_qr))
    monkeypatch.setattr(ferrowin, "_sweep_segment", logged("segment", ferrowin._sweep_segment))
    monkeypatch.setattr(trendlow, "swap_local_global_q1", logged("exchange", trendlow.swap_local_global_q1))
    n, x, obs = 8, np.array([[0.4]]), [{"Z0": 1.0, "Z7": 1.0}, {"Z3 Z6": -0.5}]
    y, grads, _ = _ring_step(n, kcomplex128, x, obs=obs)
    after = events[events.index("measured") + 1:]
    assert after[0] == "segment" and "exchange" in after, events
    y_ref, grads_ref, _ = _ring_step(n, kcomplex128, x, dist=False, obs=obs)
    for got, want in zip([y] + grads, [y_ref] + grads_ref, strict=True):
        np.testing.assert_allclose(got, want, atol=1e-10)


def test_a_rank_whose_first_tile_holds_none_of_the_state_leaves_out_its_replay_and_sweep(monkeypatch):
    # the ring's first tile needs no reorder: on every rank but 0 the new slice is all zeros, stays so
    # under the tile's gates, and is the ket the sweep takes back through them (the forward keeps its
    # slice at every reorder here), where every term is zero; those ranks replay and sweep one segment
    # fewer. The results are the single process's
    counted = {"replays": 0, "segments": 0}
    kernels, segment = utils._core_kernels(), ferrowin._sweep_segment

    class Kernels:
        def _adjoint_replay_(self, state, ops):
            counted["replays"] += 1
            return kernels._adjoint_replay_(state, ops)

    def swept(*args):
        counted["segments"] += 1
        return segment(*args)

    monkeypatch.setattr(utils, "_core_kernels", Kernels)
    monkeypatch.setattr(ferrowin, "_sweep_segment", swept)
    monkeypatch.setattr(utils, "KEPT_TILE_STATES", 64)
    x = np.array([[0.4], [1.3]])
    y, grads, _ = _ring_step(8, kcomplex128, x)
    counts = WORLD.allgather((counted["replays"], counted["segments"]))
    assert all(c == (counts[0][0] - 1, counts[0][1] - 1) for c in counts[1:]), counts
    y_ref, grads_ref, _ = _ring_step(8, kcomplex128, x, dist=False)
    for got, want in zip([y] + grads, [y_ref] + grads_ref, strict=True):
        np.testing.assert_allclose(got, want, atol=1e-10)


class HeldRing(Ring):
    """The ring, with the caller keeping the run's first slice ("start") or its final slice ("final"),
    and a copy of it, while the layer steps."""

    def __init__(self, machine, n, dtype, hold):
        super().__init__(machine, n, dtype)
        self.hold, self.held = hold, []

    def forward(self, x):
        qm = self.qm
        reset = qm.reset_states

        def reset_and_keep(batch):
            reset(batch)
            if self.hold == "start":
                self.held.append((qm.states, np.array(qm.states.to_numpy())))

        qm.reset_states = reset_and_keep
        try:
            y = Ring.forward(self, x)
        finally:
            del qm.reset_states
        if self.hold == "final":
            self.held.append((qm.states, np.array(qm.states.to_numpy())))
        return y


@pytest.mark.parametrize("hold", ["nothing", "start", "final"])
def test_the_step_writes_its_slices_in_place_only_where_nothing_else_holds_them(monkeypatch, hold):
    # the run's first gates go into the new slice's memory and the sweep takes the final slice back in
    # place, without copies, when only the machine held them; a slice the caller still holds is
    # copied first (by the replay of the first tile, by the sweep) and stays as it was. The results
    # are the single process's either way
    import sys

    n, x = 8, np.array([[0.4]])
    copied_in, clone = set(), QTensor.clone
    monkeypatch.setattr(QTensor, "clone", lambda t, *a, **k: copied_in.add(sys._getframe(1).f_code.co_name)
                        or clone(t, *a, **k))
    m = HeldRing(Vimberlow(n, kcomplex128, "adjoint"), n, kcomplex128, hold)
    xt = QTensor(x, requires_grad=True)
    y = DistPellanceAdjoint(m)(xt)
    (y * QTensor(np.array([[1.0, -0.5]]))).sum().backward()
    grads = [p.grad.to_numpy().copy() for p in m.parameters()] + [xt.grad.to_numpy().copy()]
    y_ref, grads_ref, _ = _ring_step(n, kcomplex128, x, dist=False)
    for got, want in zip([y.to_numpy()] + grads, [y_ref] + grads_ref, strict=True):
        np.testing.assert_allclose(got, want, atol=1e-10)
    copies = {"nothing": set(), "start": {"update_local_states_with_qr"}, "final": {"helmish_calc"}}[hold]
    assert copied_in & {"update_local_states_with_qr", "helmish_calc"} == copies
    assert len(m.held) == (hold != "nothing")
    for held, then in m.held:
        np.testing.assert_array_equal(np.asarray(held.to_numpy()), then)


SAME_BITS_STEP = """
    import hashlib
    import numpy as np
    from pytavlo import _core
    from pytavlo.distributed.qubits_reorder import DistPellanceAdjoint, Vimberlow
    from pytavlo.dtype import kcomplex128
    from pytavlo.nn import Module, ModuleList
    from pytavlo.qnn.vqc import Orvalith
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.tensor import QTensor

    n = 17

    class Ring(Module):
        def __init__(self):
            super().__init__()
            self.qm = Vimberlow(n, kcomplex128, "adjoint")
            init = np.random.default_rng(3).uniform(-np.pi, np.pi, size=(2 * n, 1, 1))
            self.rys = ModuleList([b.RY(has_params=True, trainable=True, wires=k % n, dtype=kcomplex128,
                                        init_params=init[k]) for k in range(2 * n)])
            self.meas = Orvalith(obs=[{"Z0": 1.0, "Z%d" % (n - 1): 0.5}, {"X%d" % (n - 2): 0.5, "Y3": -1.0}])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            b.rx(q_machine=self.qm, wires=0, params=x[:, [0]])
            for layer in range(2):
                for w in range(n):
                    self.rys[layer * n + w](q_machine=self.qm)
                for w in range(n):
                    b.cnot(q_machine=self.qm, wires=[w, (w + 1) % n])
            return self.meas(q_machine=self.qm)

    m = Ring()
    layer = DistPellanceAdjoint(m)
    digests = []
    before = _core.tavlo._parallel_regions()
    for _ in range(2):
        m.zero_grad()
        x = QTensor(np.array([[0.3], [1.2]]), requires_grad=True)
        y = layer(x)
        (y * QTensor(np.array([[1.0, -0.5]]))).sum().backward()
        h = hashlib.sha256(y.to_numpy().tobytes() + x.grad.to_numpy().tobytes())
        for p in m.parameters():
            h.update(p.grad.to_numpy().tobytes())
        digests.append(h.hexdigest())
    print("STEP", layer.qm.rank, " ".join(digests), _core.tavlo._parallel_regions() - before)
"""


def test_a_step_has_the_same_bits_under_any_thread_count(world, tmp_path):
    # the forward's grouped replay and the sweep cut each slice into pieces counted from its size
    # alone: one thread or three per rank, the same values and gradients, bit for bit, call after call
    from tests.distributed.mpi.child_job import run_job

    if world.rank != 0:
        return
    seen = set()
    for threads in (1, 3):
        (tmp_path / str(threads)).mkdir()
        job = run_job(tmp_path / str(threads), SAME_BITS_STEP, env={"OMP_NUM_THREADS": str(threads)})
        assert job.returncode == 0, (threads, job.stderr[-2000:])
        lines = [ln.split() for ln in job.stdout.splitlines() if ln.startswith("STEP ")]
        assert len(lines) == 2, job.stdout
        if threads > 1:
            assert all(int(ln[4]) > 0 for ln in lines), lines  # the threads were tried
        seen.update(d for ln in lines for d in ln[2:4])  # every rank, both calls
    assert len(seen) == 1, seen
