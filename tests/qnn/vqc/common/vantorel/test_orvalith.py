import sys
import types

import numpy as np
import pytest

from pytavlo.backends import global_backend  # noqa: F401
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc.common import silbane
from pytavlo.qnn.vqc.common.utils import save_op_history
from pytavlo.qnn.vqc.common.vantorel import orvalith as O
from pytavlo.qnn.vqc.common.vantorel.utils import maybe_parse_obs, ob_class_parse
from pytavlo.qnn.vqc.sv.native import corvane
from pytavlo.tensor import QTensor

from .circuits import dense_expval, fixed, machine, random_state, rot, set_state


# Observable classes with the members the measurement reads (the gate library provides the real ones).
def _obs_class(name):
    return type(name, (silbane.Observable,), {})


PauliX, PauliY, PauliZ, Hadamard, Ident = (_obs_class(n) for n in ("PauliX", "PauliY", "PauliZ", "Hadamard", "I"))
_CLASSES = {"X": PauliX, "x": PauliX, "Y": PauliY, "y": PauliY, "Z": PauliZ, "z": PauliZ, "I": Ident, "i": Ident}


class RX:
    """A replayable gate module of the op history (the gate library provides the real one)."""

    def __init__(self, has_params=False, trainable=False, init_params=None, wires=None, dtype=None,
                 use_dagger=False, **kw):
        self.params, self.wires, self.backend = init_params, wires, 0

    def to(self, device):
        self.backend = device

    def __call__(self, q_machine):
        rot(q_machine, "rx", np.asarray(self.params.to_numpy()).reshape(-1), self.wires)


@pytest.fixture
def classes(monkeypatch):
    table = dict(_CLASSES, RX=RX)
    backend = O.global_backend
    monkeypatch.setattr(backend, "op_class_dict", staticmethod(lambda: table), raising=False)
    monkeypatch.setattr(O, "I", Ident)
    return table


@pytest.fixture
def old_exp(monkeypatch):
    monkeypatch.setenv("USE_OLD_EXP", "1")


def _random_sum(rng, n, terms):
    obs = {}
    while len(obs) < terms:
        k = int(rng.integers(1, min(n, 4) + 1))
        wires = rng.permutation(n)[:k]
        word = " ".join("XYZI"[int(rng.integers(0, 4))] + str(int(w)) for w in wires)
        obs[word] = float(rng.uniform(-1, 1))
    return obs


def _dense_sum(psi, n, obs):
    total = 0
    for word, c in obs.items():
        letters = [f[0] for f in word.split()]
        wires = [int(f[1:]) for f in word.split()]
        total = total + c * dense_expval(psi, n, letters, wires)
    return total


@pytest.mark.parametrize("path", ["kernel", "generic"])
@pytest.mark.parametrize("n", [2, 5, 10])
@pytest.mark.parametrize("dtype,tol", [(kcomplex64, 2e-5), (kcomplex128, 1e-10)])
def test_pauli_sums_match_dense_matrices(n, dtype, tol, path, classes, monkeypatch):
    if path == "generic":
        monkeypatch.setenv("USE_OLD_EXP", "yes")
    rng = np.random.default_rng(n)
    psi = random_state(n, 3, seed=n)
    qm = machine(n, 3, dtype)
    set_state(qm, psi)
    before = qm.states.to_numpy().copy()
    obs = [_random_sum(rng, n, 3), _random_sum(rng, n, 2)]
    got = O.Orvalith(obs)(qm).to_numpy()
    assert got.shape == (3, 2)
    for col, o in enumerate(obs):
        np.testing.assert_allclose(got[:, col], _dense_sum(psi, n, o), atol=tol * 10)
    np.testing.assert_allclose(qm.states.to_numpy(), before)


def test_call_forms_and_observable_class(classes):
    qm = machine(3, 2)
    fixed(qm, "hadamard", [1])
    m = O.Orvalith({"X1": 1.0, "Z0": 0.5})
    np.testing.assert_allclose(m(qm).to_numpy(), m(q_machine=qm).to_numpy())
    np.testing.assert_allclose(m(qm).to_numpy(), [[1.5], [1.5]], atol=1e-6)
    z = O.Orvalith(PauliZ)(qm).to_numpy()
    np.testing.assert_allclose(z, [[0.0], [0.0]], atol=1e-6)
    assert qm.get_if_op_within_measure_proc() is False
    with pytest.raises(ValueError, match="Not support observables for orvalith,exepct `dict` or `Observable`."):
        O.Orvalith("Z0")(qm)
    # an observable object was refused with a message asking for an `Observable`
    with pytest.raises(ValueError, match="Got PauliZ: .* an observable class such as PauliZ"):
        O.Orvalith(PauliZ(wires=[0]))(qm)


@pytest.mark.parametrize("path", ["kernel", "generic"])
def test_zero_and_identity_terms(path, classes, monkeypatch):
    if path == "generic":
        monkeypatch.setenv("USE_OLD_EXP", "true")
    qm = machine(2, 2)
    fixed(qm, "hadamard", [0])
    got = O.Orvalith({"X0": 0.0, "I1": 0.75, "I0 I1": 0.25, "X0 I1": 2.0})(qm).to_numpy()
    np.testing.assert_allclose(got, [[3.0], [3.0]], atol=1e-6)


def test_gradient_through_the_measurement(classes):
    def value(t, grad=False):
        qm = machine(2, 1)
        p = QTensor(np.array([[t]]), requires_grad=grad)
        from pytavlo.qnn.vqc.common import tymbrel
        from pytavlo.qnn.vqc.common.utils import _default_apply_operation

        qm.states = _default_apply_operation(None, "ry", tymbrel.ry_matrix, qm, [0], p, False, qm.states)
        fixed(qm, "cnot", [0, 1])
        return O.Orvalith({"Z1": 1.0, "X0 X1": 0.5})(qm), p

    out, p = value(0.4, True)
    out.backward()
    fd = (value(0.4 + 1e-6)[0].to_numpy() - value(0.4 - 1e-6)[0].to_numpy()) / 2e-6
    np.testing.assert_allclose(p.grad.to_numpy(), fd, atol=1e-6)


def test_record_only_replay_and_return_ops(classes):
    ref = machine(2, 1)
    rot(ref, "rx", [0.9], [0])
    want = O.Orvalith({"Z0": 1.0})(ref).to_numpy()

    qm = machine(2, 1)
    save_op_history(qm.op_history, "RX", [0], QTensor(np.array([[0.9]])), False, qm, {})
    qm.set_just_defined(True)
    start = qm.states.to_numpy().copy()
    corvane.set_just_return_ops(True)
    try:
        modules, m_proc = O.Orvalith({"Z0": 1.0})(qm)
    finally:
        corvane.set_just_return_ops(False)
    assert isinstance(modules[0], RX) and m_proc == []
    np.testing.assert_allclose(qm.states.to_numpy(), start)
    got = O.Orvalith({"Z0": 1.0})(qm).to_numpy()
    np.testing.assert_allclose(got, want, atol=1e-12)
    assert len(qm.op_history) == 1 and qm.get_just_defined()


def test_adjoint_mode_records_observables_without_graph(classes):
    qm = corvane.Corvane(3, dtype=kcomplex128, kittering="adjoint")
    qm.reset_states(1)
    p = QTensor(np.array([[0.3]]), requires_grad=True)
    from pytavlo.qnn.vqc.common import tymbrel
    from pytavlo.qnn.vqc.common.utils import _default_apply_operation

    qm.states = _default_apply_operation(None, "rx", tymbrel.rx_matrix, qm, [0], p, False, qm.states)
    st = qm.states
    out = O.Orvalith({"Z0 I1 X2": 0.5})(qm)
    assert not out.requires_grad
    assert qm.states_before_measure is st
    recs = qm.op_history
    assert [(r["name"], r["wires"], r["params"], r["use_dagger"], r["hyper_parameters"]) for r in recs] == [
        ("PauliZ", [0], None, False, {"coeff": 0.5}), ("PauliX", [2], None, False, {"coeff": 0.5})]
    qm2 = machine(2)
    O.Orvalith({"Z0": 0.0, "I1": 1.0})(qm2)
    assert qm2.op_history == []


def test_use_old_exp_switch(monkeypatch):
    monkeypatch.delenv("USE_OLD_EXP", raising=False)
    assert O.get_enable_use_old_exp() is False
    for value, on in [("YES", True), ("t", True), ("on", False), (" 1", False), ("", False)]:
        monkeypatch.setenv("USE_OLD_EXP", value)
        assert O.get_enable_use_old_exp() is on
    for value, text in [(1, "True"), (0, "False"), ([], "False"), (True, "True")]:
        O.set_enable_use_old_exp(value)
        import os

        assert os.environ["USE_OLD_EXP"] == text


def test_expval_restores_the_state_and_the_memo_is_bounded_by_key(classes):
    qm = machine(3, 2)
    before = qm.states.to_numpy().copy()
    O.get_eigvals_real.cache_clear()
    res, eig = O.expval_return_with_eig(qm, 2, PauliX(wires=[2]))
    np.testing.assert_allclose(res.to_numpy(), [[0.0], [0.0]], atol=1e-12)
    np.testing.assert_allclose(qm.states.to_numpy(), before)
    for _ in range(5):
        _, eig2 = O.expval_return_with_eig(qm, [0], [Hadamard(wires=[0], coeff=3.0)])
    assert O.get_eigvals_real.cache_info().currsize == 2
    np.testing.assert_allclose(eig2.to_numpy(), [1.0, -1.0])  # the coefficient is not in the eigenvalues
    eig2 *= 5.0  # the caller's own copy: a write into it reached every later measurement through the memo
    np.testing.assert_allclose(O.expval_return_with_eig(qm, [0], [Hadamard(wires=[0])])[1].to_numpy(), [1.0, -1.0])
    val = O.expval(qm, [0, 1], [PauliZ(wires=[0]), PauliZ(wires=[1])])
    np.testing.assert_allclose(val.to_numpy(), [[1.0], [1.0]])
    fixed(qm, "hadamard", [0])
    np.testing.assert_allclose(O.expval(qm, [0], [Hadamard(wires=[0])]).to_numpy(), [[2 ** -0.5]] * 2, atol=1e-12)


class _Diagonal(silbane.Observable):
    """diag(values) on one wire: an observable whose eigenvalues each object holds."""

    def __init__(self, values, wires=None):
        super().__init__(wires=wires)
        self.values = list(values)

    @property
    def eigvals(self):
        return self.values

    def diagonalizing_gates(self):
        return []


def test_expval_of_observables_holding_their_eigenvalues_reads_each_objects_own(classes):
    # a memo by class and wires served the first object's eigenvalues to every later one, also after
    # the first was dropped and a new one made in its place
    psi = random_state(2, 2, seed=3)
    qm = machine(2, 2)
    set_state(qm, psi)
    p = np.abs(psi.reshape(2, 2, 2)) ** 2
    p0, p1 = p.sum(axis=2), p.sum(axis=1)  # wire 0's, wire 1's probabilities per row
    cases = [([1.0, -1.0], [0], None), ([2.0, 5.0], [0], None), ([0.0, 1.0], [1], None),
             ([3.0, -2.0], [0, 1], [0.5, 4.0])]
    for ev, wires, ev2 in cases:
        obs = [_Diagonal(ev, wires=[wires[0]])] + ([_Diagonal(ev2, wires=[wires[1]])] if ev2 else [])
        got = O.expval(qm, wires, obs).to_numpy().reshape(-1)
        first = p0 if wires[0] == 0 else p1
        if ev2 is None:
            want = first @ np.asarray(ev)
        else:
            want = np.einsum("bij,i,j->b", p, np.asarray(ev), np.asarray(ev2))
        np.testing.assert_allclose(got, want, atol=1e-12, err_msg=str((ev, wires, ev2)))
        del obs


@pytest.mark.parametrize("wires,letters,message", [
    ([0], "XZ", "1 wire"),  # Z on wire 1 was dropped: <X0> came back for <X0 Z1>
    ([0, 1], "X", "2 wire"),  # wire 1 was measured as the identity
    ([0, 0], "XZ", "twice"), ([0, 3], "XZ", "not a wire"), ([True, 1], "XZ", "not a wire"),
])
def test_expval_pairs_one_distinct_wire_with_each_observable(classes, wires, letters, message):
    qm = machine(3)
    psi = random_state(3, 1, seed=4)
    set_state(qm, psi)
    observables = [_CLASSES[c](wires=[w]) for c, w in zip(letters, range(len(letters)), strict=True)]
    with pytest.raises(ValueError, match=message):
        O.expval(qm, wires, observables)
    np.testing.assert_allclose(qm.states.to_numpy().reshape(1, -1), psi)
    both = O.expval(qm, [2, 0], [PauliX(wires=[2]), PauliY(wires=[0])]).to_numpy()
    np.testing.assert_allclose(both, dense_expval(psi, 3, "XY", [2, 0]).reshape(1, 1), atol=1e-12)


def test_flags_restored_after_an_error(classes, monkeypatch):
    qm = machine(2)

    def boom(*a, **k):
        raise RuntimeError("kernel failed")

    monkeypatch.setattr(O.global_backend, "exp_pauli", staticmethod(boom))
    st = qm.states
    with pytest.raises(RuntimeError):
        O.Orvalith({"Z0": 1.0})(qm)
    assert qm.get_if_op_within_measure_proc() is False
    assert qm.states is st


@pytest.mark.parametrize("obs,msg", [
    ({"Q0": 1.0}, "not a Pauli letter"), ({"Z": 1.0}, "not a Pauli letter"), ({"Z0 X0": 1.0}, "appears twice"),
    ({"Z5": 1.0}, "out of range"), ({"": 1.0}, "empty Pauli word"), ({"Z0": "a"}, "finite real number"),
    ([{"Z0": 1.0}, "X0"], "Pauli-sum dictionaries"),
])
def test_parse_errors(obs, msg):
    with pytest.raises(ValueError, match=msg):
        maybe_parse_obs(None, obs, 3)


def test_parse_forms():
    assert maybe_parse_obs(None, {"z1 X0": 2}, 2) == {"wires": [[1, 0]], "observables": [["Z", "X"]],
                                                      "coefficient": [2.0]}
    assert maybe_parse_obs(None, 5, 2) == 5
    assert ob_class_parse(PauliY, 3) == ["Y", "Y", "Y"]
    with pytest.raises(ValueError, match="not a Pauli observable"):
        ob_class_parse(Hadamard, 2)


def test_distributed_machine_with_a_stand_in_package(classes, monkeypatch):
    pkg = types.ModuleType("pytavlo.distributed.qubits_reorder")
    calls = []

    class QubitReorderOp:
        backend = 0

    local = machine(2, 1)

    def gen_local_qm_and_op_history(qm, history):
        history[0]["name"] = "RX"  # a copy: the machine's own record stays
        calls.append("gen")
        return local, history + [{"name": "QR"}]

    def construct(history, table, names):
        mods = [RX(init_params=QTensor(np.array([[0.9]])), wires=[0]), QubitReorderOp()]
        return mods, []

    def update_local_states_with_qr(entry, lqm):
        calls.append("qr")
        fixed(lqm, "swap", [0, 1])

    pkg.gen_local_qm_and_op_history = gen_local_qm_and_op_history
    pkg.QubitReorderOp = QubitReorderOp
    pkg.update_local_states_with_qr = update_local_states_with_qr
    pkg.orvalith_for_qr = lambda m, qm: m._default_measure_multi_or_single_obs(qm)
    monkeypatch.setitem(sys.modules, "pytavlo.distributed.qubits_reorder", pkg)
    monkeypatch.setattr(O, "construct_modules_from_ops", construct)

    class Dist:
        use_qr = True
        op_history = [{"name": "rx", "wires": [0]}]
        states = "dist-states"
        states_before_measure = None

        def get_just_defined(self):
            return True

        def get_in_qadjoint(self):  # a run outside the distributed adjoint layer
            return False

    dm = Dist()
    out = O.Orvalith({"Z1": 1.0})(dm).to_numpy()
    np.testing.assert_allclose(out, [[np.cos(0.9)]], atol=1e-12)
    assert calls == ["gen", "qr"]
    assert dm.op_history == [{"name": "rx", "wires": [0]}]
    assert dm.states_before_measure == "dist-states"


def test_rotations_run_inside_the_measurement_flag(classes):
    seen = []

    class Spy(silbane.Observable):
        def diagonalizing_gates(self):
            def gate(q_machine, wires):
                seen.append((q_machine.get_if_op_within_measure_proc(), wires))
                fixed(q_machine, "hadamard", [wires])
            return [gate]

        eigvals = [1.0, -1.0]

    qm = machine(2, 1)
    before = qm.states.to_numpy().copy()
    res = O.expval(qm, [1], [Spy(wires=[1])])
    np.testing.assert_allclose(res.to_numpy(), [[0.0]], atol=1e-12)  # <X1> on |00>
    assert seen == [(True, 1)]
    assert qm.get_if_op_within_measure_proc() is False
    np.testing.assert_allclose(qm.states.to_numpy(), before)


# ---- every Pauli sum in one core op against the term-by-term road -----------------------------------
_SUMS = [
    {"Z0": 1.0},
    [{f"Z{q}": 1.0} for q in range(3)],
    {"Z0": 1.0, "X0 Z1": 0.5, "Y2": -2.0},
    [{"X0 Y1 Z2": 0.7}, {"Y1": 0.0}, {"Z0 Z2": 1.5, "X1": -0.25}],
]


def _three_wire_circuit(dtype, batch, x):
    """A machine of `batch` rows after Hadamards, RY(x[:, q]) on each of three wires and a CNOT."""
    from pytavlo.qnn.vqc import Corvane, cnot, hadamard, ry

    qm = Corvane(3, dtype=dtype)
    qm.reset_states(batch)
    for q in range(3):
        hadamard(qm, q)
        ry(qm, q, x[:, q:q + 1])
    cnot(qm, [0, 2])
    return qm


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("obs", _SUMS)
def test_pauli_sums_at_once_equal_term_by_term(monkeypatch, obs, batch, dtype):
    from pytavlo.tensor import tensor

    Orvalith = O.Orvalith

    def run():
        rng = np.random.default_rng(batch)
        x = QTensor(rng.uniform(-2, 2, (batch, 3)), requires_grad=True)
        out = Orvalith(obs)(_three_wire_circuit(dtype, batch, x))
        tensor.sums(out * QTensor(np.arange(1, out.shape[1] + 1, dtype=np.float64))).backward()
        return out.to_numpy(), x.grad.to_numpy()

    seen = []
    real = Orvalith._pauli_sums_at_once
    monkeypatch.setattr(Orvalith, "_pauli_sums_at_once", lambda *a: seen.append(1) or real(*a))
    fast = run()
    assert seen
    monkeypatch.setattr(Orvalith, "_pauli_sums_at_once", lambda *a: None)
    slow = run()
    tol = 1e-5 if dtype == kcomplex64 else 1e-12
    np.testing.assert_allclose(fast[0], slow[0], atol=tol)
    np.testing.assert_allclose(fast[1], slow[1], atol=tol)


def _record_view(rec):
    params = rec.get("params")
    return (rec["name"], rec.get("wires"), rec.get("term"), rec.get("use_dagger"),
            None if params is None else tuple(np.asarray(params.to_numpy()).ravel()))


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("obs", _SUMS)
def test_pauli_sums_at_once_in_adjoint_mode_record_as_term_by_term(monkeypatch, obs, dtype):
    """A record-only run measured in adjoint mode: the one-op road gives the term-by-term road's
    values and leaves the same records (observables, terms, output ends) in the op history."""
    from pytavlo.qnn.vqc import Corvane, cnot, hadamard, ry
    from pytavlo.qnn.vqc.sv.common.helmish import AdjointRunningScope

    Orvalith = O.Orvalith

    def run(meas=None, history=None):
        qm = Corvane(3, dtype=dtype, kittering="adjoint")
        qm.reset_states(2)
        with AdjointRunningScope(qm):
            for q in range(3):
                hadamard(qm, q)
                ry(qm, q, QTensor(np.array([[0.3 + q], [-0.7 * q]])))
            cnot(qm, [0, 2])
            out = (meas or Orvalith(obs))(qm)
        if history is not None:
            history.append(qm.op_history)
        return out.to_numpy(), [_record_view(r) for r in qm.op_history]

    seen = []
    real = Orvalith._pauli_sums_at_once
    monkeypatch.setattr(Orvalith, "_pauli_sums_at_once", lambda *a: seen.append(real(*a)) or seen[-1])
    fast = run()
    assert seen and seen[-1] is not None
    # a measurement measuring again (its parsed sums kept) leaves records of its own each time
    meas, histories = Orvalith(obs), []
    again = [run(meas, histories) for _ in range(2)]
    for values, records in again:
        np.testing.assert_array_equal(values, fast[0])
        assert records == fast[1]
    for a, b in zip(*histories, strict=True):
        assert a is not b and (a.get("term") is None or a["term"][0] is not b["term"][0])
    for a, b in zip(*histories, strict=True):
        # records made anew at each measurement: no list or dict of one is shared with the other's
        if a["params"] is None and a["name"] not in ("hadamard", "cnot"):
            assert a["hyper_parameters"] is not b["hyper_parameters"]
            assert a["wires"] is None or a["wires"] is not b["wires"]
    monkeypatch.setattr(Orvalith, "_pauli_sums_at_once", lambda *a: None)
    slow_histories = []
    slow = run(history=slow_histories)
    np.testing.assert_allclose(fast[0], slow[0], atol=1e-6 if dtype == kcomplex64 else 1e-12)
    assert fast[1] == slow[1]
    # the records without parameters (the fixed gates' and the measurement's), whole: every field
    # and hyper-parameter as the term-by-term road writes it
    assert [r for r in histories[0] if r["params"] is None] == [r for r in slow_histories[0] if r["params"] is None]
    sums = obs if isinstance(obs, list) else [obs]
    assert sum(r[0] == "measure_term" for r in fast[1]) == sum(len(s) for s in sums)


@pytest.mark.parametrize("how", ["subclass", "instance"])
def test_measurement_call_runs_an_own_forward(how):
    """A call of a measurement whose `forward` is its own (a subclass's or set on the object) runs that
    `forward`, with the arguments as given."""
    from pytavlo.qnn.vqc import Corvane

    seen = []
    if how == "subclass":
        class Own(O.Orvalith):
            def forward(self, q_machine, scale=1.0):
                seen.append(scale)
                return O.Orvalith.forward(self, q_machine)

        meas = Own({"Z0": 1.0})
    else:
        meas = O.Orvalith({"Z0": 1.0})
        def forward(q_machine, scale=1.0):
            seen.append(scale)
            return O.Orvalith.forward(meas, q_machine)

        meas.__dict__["forward"] = forward
    qm = Corvane(2)
    qm.reset_states(1)
    for args, kwargs in [((qm,), {}), ((), {"q_machine": qm}), ((qm,), {"scale": 2.0})]:
        np.testing.assert_allclose(meas(*args, **kwargs).to_numpy(), [[1.0]])
    assert seen == [1.0, 1.0, 2.0]


@pytest.mark.parametrize("fail", [False, True])
@pytest.mark.parametrize("grad_before", [True, False])
def test_adjoint_measurement_switches_come_back(monkeypatch, fail, grad_before):
    """An adjoint-mode measurement applies its gates without recording gradients, and puts both
    switches back afterwards, also when it raises."""
    from pytavlo import _core
    from pytavlo.qnn.vqc import Corvane, ry
    from pytavlo.qnn.vqc.sv.common.helmish import AdjointRunningScope
    from pytavlo.tensor import no_grad

    tavlo = _core.tavlo
    qm = Corvane(2, kittering="adjoint")
    seen = []

    def measure(self, q_machine):
        seen.append((tavlo.is_grad_enabled(), q_machine.get_just_defined()))
        if fail:
            raise KeyError("boom")
        return QTensor(np.zeros([1, 1]))

    monkeypatch.setattr(O.Orvalith, "_measure_multi_or_single_obs", measure)
    previous = tavlo.is_grad_enabled()
    try:
        tavlo.set_grad_enabled(grad_before)
        with AdjointRunningScope(qm):
            ry(qm, 0, QTensor(np.array([[0.3]])))
            if fail:
                with pytest.raises(KeyError):
                    O.Orvalith({"Z0": 1.0})(qm)
            else:
                O.Orvalith({"Z0": 1.0})(qm)
            assert qm.get_just_defined() is True
            assert tavlo.is_grad_enabled() is grad_before
        with no_grad():  # the switches of the context managers still nest over it
            assert tavlo.is_grad_enabled() is False
        assert tavlo.is_grad_enabled() is grad_before
    finally:
        tavlo.set_grad_enabled(previous)
    assert seen == [(False, False)]


@pytest.mark.parametrize("obs", [{}, []])
def test_an_empty_observable_is_refused_at_construction(obs):
    with pytest.raises(ValueError, match=r"^Orvalith: obs holds no observable \(.*\); give a Pauli sum of at least "
                                         r"one word, e\.g\. \{\"Z0\": 1\.0\}, or a list of such sums$"):
        O.Orvalith(obs=obs)
    # an empty sum beside others, or alone in a list, is one output measuring zero
    from pytavlo.qnn.vqc import Corvane

    qm = Corvane(2)
    qm.reset_states(1)
    np.testing.assert_array_equal(O.Orvalith(obs=[{"Z0": 1.0}, {}])(qm).to_numpy(), [[1.0, 0.0]])


# ---- a measurement's kept sums measured straight by the core, against a new measurement -------------
def _reorder(obs):
    items = list(obs[0].items())
    obs[0].clear()
    obs[0].update(reversed(items))


_CHANGES = [
    None,
    lambda obs: obs[0].__setitem__("Z0", -0.25),
    lambda obs: obs[1].__setitem__("X2", 1.5),
    lambda obs: obs[0].pop("X1 Y2"),
    lambda obs: obs.append({"Y0 X1": 0.3}),
    lambda obs: obs[1].__setitem__("Y1", -2),  # an int equal to the kept float
    lambda obs: obs[1].__setitem__("Y1", np.float64(-2.0)),
    _reorder,
    lambda obs: obs.append({}),  # an empty sum measures zero in its row
]


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("change", _CHANGES)
def test_kept_sums_measured_by_the_core_equal_a_new_measurement(monkeypatch, change, dtype):
    """The second and later calls of one measurement take its kept sums straight to the core: values
    and gradients as a new measurement of the same sums gives, also after `obs` was changed in place
    (measured as changed)."""
    from pytavlo.tensor import tensor

    base = [{"Z0": 1.0, "X1 Y2": 0.5, "I0": 0.25}, {"Y1": -2.0, "Z0 Z2": 0.75}]
    rng = np.random.default_rng(5)
    xs = rng.uniform(-2, 2, (2, 3))

    def run(meas):
        x = QTensor(xs, requires_grad=True)
        out = meas(_three_wire_circuit(dtype, 2, x))
        tensor.sums(out * QTensor(np.arange(1, out.shape[1] + 1, dtype=np.float64))).backward()
        return out.to_numpy(), x.grad.to_numpy()

    seen = []
    real = O._kept_sums_measure
    monkeypatch.setattr(O, "_kept_sums_measure", lambda *a: seen.append(real(*a)) or seen[-1])
    meas = O.Orvalith([dict(o) for o in base])
    run(meas)
    assert seen[-1] is None  # the first call parses
    if change is not None:
        change(meas.obs)
    got = run(meas)
    obs = [dict(o) for o in base]
    if change is not None:
        change(obs)
    want = run(O.Orvalith(obs))
    tol = 1e-5 if dtype == kcomplex64 else 1e-12
    for a, b in zip(got, want, strict=True):
        np.testing.assert_allclose(a, b, atol=tol)
    assert seen[1] is not None or change is not None
    again = run(meas)  # kept again, whatever changed before (a sum without words takes the local road)
    assert (seen[-1] is None) == any(not o for o in meas.obs)
    for a, b in zip(again, want, strict=True):
        np.testing.assert_allclose(a, b, atol=tol)


def _replace_obs(meas, obs):
    meas.obs = obs


# (change to one measurement's dict, whether it is parsed again)
_DICT_CHANGES = {
    "none": (None, False),
    "new value": (lambda meas: meas.obs.__setitem__("Z0", -0.25), True),
    "equal float": (lambda meas: meas.obs.__setitem__("Z0", float("1.0")), False),  # another object
    "equal int": (lambda meas: meas.obs.__setitem__("Z0", 1), True),
    "word removed": (lambda meas: meas.obs.pop("X1 Y2"), True),
    "word added": (lambda meas: meas.obs.__setitem__("Y0 X2", 0.3), True),
    "reordered": (lambda meas: _reorder([meas.obs]), True),
    "written again": (lambda meas: meas.obs.update(meas.obs.copy()), False),  # every item, none changed
    "same items anew": (lambda meas: _replace_obs(meas, dict(meas.obs)), False),  # a new dict
    "another dict": (lambda meas: _replace_obs(meas, {"X0 X1": 0.5, "Z2": -1.0}), True),
}


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("change,parsed_again", list(_DICT_CHANGES.values()), ids=list(_DICT_CHANGES))
def test_kept_sum_parsed_once_and_again_after_a_change(monkeypatch, change, parsed_again, batch, dtype):
    """One measurement of a Pauli-sum dict measured over and over: parsed at its first call only, its
    words prepared for the core once; a change to the dict in place (or a new dict) is parsed at the
    next call, unless the dict holds the same items; values and gradients always those of a new
    measurement of the dict as it stands."""
    from pytavlo.tensor import tensor

    rng = np.random.default_rng(batch)
    xs = rng.uniform(-2, 2, (batch, 3))

    def run(meas):
        x = QTensor(xs, requires_grad=True)
        out = meas(_three_wire_circuit(dtype, batch, x))
        tensor.sums(out * QTensor(np.arange(1, out.shape[1] + 1, dtype=np.float64))).backward()
        return out.to_numpy(), x.grad.to_numpy()

    parses = []
    real = O.maybe_parse_obs
    monkeypatch.setattr(O, "maybe_parse_obs", lambda *a: parses.append(1) or real(*a))
    meas = O.Orvalith({"Z0": 1.0, "X1 Y2": 0.5, "I0": 0.25})
    for _ in range(3):
        run(meas)
    assert len(parses) == 1
    prepared = meas.__dict__["_pauli_form"].call
    assert prepared is not None
    if change is not None:
        change(meas)
    want = run(O.Orvalith(dict(meas.obs)))
    del parses[:]
    tol = 1e-5 if dtype == kcomplex64 else 1e-12
    for _ in range(3):
        for a, b in zip(run(meas), want, strict=True):
            np.testing.assert_allclose(a, b, atol=tol)
    assert len(parses) == (1 if parsed_again else 0)
    assert (meas.__dict__["_pauli_form"].call is prepared) is not parsed_again


@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_kept_sum_copied_with_its_measurement(how):
    """A measured measurement pickled or deep-copied: the copy measures as the original, and a change
    of the copy's dict in place is parsed again (the original's form is not the copy's)."""
    import copy
    import pickle

    from pytavlo.qnn.vqc import Corvane, ry

    qm = Corvane(3)
    qm.reset_states(2)
    for q in range(3):
        ry(qm, q, 0.4 + 0.3 * q)
    meas = O.Orvalith({"Z0": 1.0, "X1 Y2": 0.5, "Y1": -0.75})
    first = meas(qm).to_numpy()
    meas(qm)
    twin = pickle.loads(pickle.dumps(meas)) if how == "pickle" else copy.deepcopy(meas)
    np.testing.assert_array_equal(twin(qm).to_numpy(), first)
    np.testing.assert_array_equal(twin(qm).to_numpy(), first)
    twin.obs["Z0"] = -2.0
    want = O.Orvalith(dict(twin.obs))(qm).to_numpy()
    np.testing.assert_array_equal(twin(qm).to_numpy(), want)
    np.testing.assert_array_equal(meas(qm).to_numpy(), first)


@pytest.mark.parametrize("value,match", [
    (True, "must be a finite real number"),  # equal to the kept 1.0
    (np.bool_(True), "must be a finite real number"),
    (complex(1.0, 0.0), "must be a finite real number"),
    (float("nan"), "must be a finite real number"),
    (QTensor(np.array([1.0]), requires_grad=True), "must be a finite real number"),  # a trained coefficient
    (np.array(1.0), "must be a finite real number"),
])
def test_kept_sums_changed_are_refused_as_at_the_first_call(value, match):
    from pytavlo.qnn.vqc import Corvane

    meas = O.Orvalith({"Z0": 1.0, "X1": 0.5})
    qm = Corvane(2)
    qm.reset_states(1)
    for _ in range(2):
        np.testing.assert_allclose(meas(qm).to_numpy(), [[1.0]], atol=1e-6)
    meas.obs["Z0"] = value
    with pytest.raises(ValueError, match=match):
        meas(qm)


@pytest.mark.parametrize("how", ["old exp", "own method", "machine", "backend road"])
def test_kept_sums_leave_the_core_road_where_the_local_road_differs(monkeypatch, how):
    """Kept sums go to the core only where the local road would: not under USE_OLD_EXP, not when a
    method of the road or the backend's Pauli measurement is replaced, not on a machine that is not
    the native one."""
    from pytavlo.qnn.vqc import Corvane

    meas = O.Orvalith({"Z0": 1.0})
    qm = Corvane(2)
    qm.reset_states(1)
    meas(qm)
    seen = []
    if how == "old exp":
        monkeypatch.setenv("USE_OLD_EXP", "1")
        real = O.Orvalith._process_pauli_op_sum
        monkeypatch.setattr(O.Orvalith, "_process_pauli_op_sum", lambda *a: seen.append(1) or real(*a))
    elif how == "backend road":
        real = O.global_backend.exp_pauli
        monkeypatch.setattr(O.global_backend, "exp_pauli",
                            staticmethod(lambda *a, **k: seen.append(1) or real(*a, **k)))
    elif how == "own method":
        real = O.Orvalith._default_measure_multi_or_single_obs
        monkeypatch.setattr(O.Orvalith, "_default_measure_multi_or_single_obs",
                            lambda *a: seen.append(1) or real(*a))
    else:
        class Machine(Corvane):
            pass

        qm = Machine(2)
        qm.reset_states(1)
        real = O.Orvalith._pauli_sums_at_once
        monkeypatch.setattr(O.Orvalith, "_pauli_sums_at_once", lambda *a: seen.append(1) or real(*a))
    np.testing.assert_allclose(meas(qm).to_numpy(), [[1.0]], atol=1e-6)
    assert seen


class _Drifting(float):
    """A float whose value as a number (`float(c)`) is its field, which may change while the object
    and the dict holding it stay the same."""

    def __new__(cls, value):
        obj = super().__new__(cls, value)
        obj.value = value
        return obj

    def __float__(self):
        return self.value


def _tripled(real):
    return staticmethod(lambda *a, **k: real(*a, **k) * 3.0)


def _change_after_kept(how, monkeypatch, meas):
    """Makes the change `how` after the measurement's checks were found passing; returns what the
    next measurement must give instead of the kept value: "fresh" (a new measurement's), or a check of
    the measurement itself."""
    from pytavlo.native.autograd._quantum_ops import QuantumStateOps

    backend = O.global_backend
    if how == "old exp in the environment":
        monkeypatch.setenv("USE_OLD_EXP", "1")
    elif how == "backend road on the object":
        # in the object's own dict, and out of it again afterwards (an attribute set back would hide the class's)
        monkeypatch.setitem(backend.__dict__, "expval_pauli", _tripled(QuantumStateOps.expval_pauli))
    elif how == "backend road on its class":
        monkeypatch.setattr(QuantumStateOps, "expval_pauli", _tripled(QuantumStateOps.expval_pauli))
    elif how == "another backend bound":
        other = type("Other", (type(backend),), {"expval_pauli": _tripled(QuantumStateOps.expval_pauli)})
        monkeypatch.setattr(O, "global_backend", other())
    elif how == "measurement method":
        monkeypatch.setattr(O.Orvalith, "_measure_applied", lambda self, qm: "own road")
        return lambda got: got == "own road"
    elif how == "forward of the object":
        monkeypatch.setitem(meas.__dict__, "forward", lambda *a, **k: "own forward")
        return lambda got: got == "own forward"
    elif how == "gate table":
        table = dict(type(backend).op_class_dict())
        monkeypatch.setattr(type(backend), "_op_class_dict", table)
        return lambda got: meas.__dict__["_pauli_form"].table is table
    elif how == "coefficient's own value":
        meas.obs["X1"].value = -2.0
    return "fresh"


@pytest.mark.parametrize("how", ["old exp in the environment", "backend road on the object",
                                 "backend road on its class", "another backend bound", "measurement method",
                                 "forward of the object", "gate table", "coefficient's own value"])
def test_kept_sums_see_a_change_made_after_their_checks_passed(monkeypatch, how):
    """Once a measurement's kept sums were found current, later calls skip the checks only while
    nothing they read has changed: each change below, made after that, is measured as a new
    measurement (or the road it names) measures it, never with the kept value."""
    from pytavlo import _core
    from pytavlo.qnn.vqc import Corvane, ry

    qm = Corvane(2)
    qm.reset_states(1)
    ry(qm, 0, 0.4)
    ry(qm, 1, 1.1)
    meas = O.Orvalith({"Z0": 1.0, "X1": _Drifting(0.5)} if how == "coefficient's own value" else {"Z0": 1.0, "X1": 0.5})
    kept = meas(qm).to_numpy()
    assert meas.__dict__["_pauli_form"].world is None or how == "coefficient's own value"
    np.testing.assert_array_equal(meas(qm).to_numpy(), kept)
    core_calls = []
    # the core's Pauli kernel, called as it is or by the kept sums' call that wraps its values
    for space, name in ((_core.tavlo.autograd, "expval_pauli_sums"), (_core.tavlo, "_expval_sums")):
        real = getattr(space, name)
        monkeypatch.setattr(space, name, lambda *a, real=real: core_calls.append(1) or real(*a))
    if how != "coefficient's own value":
        assert meas.__dict__["_pauli_form"].world is not None  # the checks are skipped from here on
        np.testing.assert_array_equal(meas(qm).to_numpy(), kept)
        assert core_calls
    want = _change_after_kept(how, monkeypatch, meas)
    del core_calls[:]
    got = meas(qm)
    if want == "fresh":
        fresh = O.Orvalith(dict(meas.obs) if how != "coefficient's own value" else {"Z0": 1.0, "X1": -2.0})(qm)
        np.testing.assert_array_equal(got.to_numpy(), fresh.to_numpy())
        old_exp = how.startswith("old exp")
        assert not np.array_equal(got.to_numpy(), kept) or old_exp
        if old_exp:
            assert not core_calls  # the older road, term by term
    else:
        assert want(got)


def test_a_drifting_coefficient_is_read_again_on_the_adjoint_layer():
    """A coefficient whose value changes while it stays the same object, on the adjoint layer: the
    outputs and the gradients of each step are those of the coefficient's value then."""
    from pytavlo.nn import Module, Parameter
    from pytavlo.qnn.vqc import Corvane, ry
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint

    c = _Drifting(0.5)

    class Ansatz(Module):
        def __init__(self, obs):
            super().__init__()
            self.qm = Corvane(2, dtype=kcomplex128, kittering="adjoint")
            self.w = Parameter([1, 2])
            self.meas = O.Orvalith(obs=obs)

        def forward(self, x):
            self.qm.reset_states(1)
            ry(self.qm, 0, self.w[:, [0]])
            ry(self.qm, 1, self.w[:, [1]])
            return self.meas(q_machine=self.qm)

    def step(model):
        layer = PellanceAdjoint(model)
        model.w.grad = None
        out = layer(QTensor(np.zeros((1, 1))))
        out.backward(QTensor(np.ones((1, 1))))
        return out.to_numpy(), model.w.grad.to_numpy()

    model = Ansatz({"Z0": 1.0, "X1": c})
    for value in (0.5, 0.5, -2.0, 3.0):
        c.value = value
        twin = Ansatz({"Z0": 1.0, "X1": value})
        twin.w.data = model.w.data
        for a, b in zip(step(model), step(twin), strict=True):
            np.testing.assert_array_equal(a, b)


def test_records_copied_by_the_core():
    """The core's record copies: new dicts whose lists, dicts and the lists in tuples are new too."""
    from pytavlo import _core

    pattern = {"name": "measure_term", "wires": [0, 2], "params": None, "hyper_parameters": {"coeff": 0.5},
               "term": ([0, 2], ["X", "Z"], 0.5)}
    history = [{"name": "rx"}]
    made = _core.tavlo._append_record_copies(history, [pattern, pattern])
    assert history[1:] == [pattern, pattern] and all(a is b for a, b in zip(made, history[1:], strict=True))
    a, b = history[1:]
    assert a is not b and a is not pattern
    for rec in (a, b):
        assert rec["wires"] is not pattern["wires"] and rec["hyper_parameters"] is not pattern["hyper_parameters"]
        assert rec["term"][0] is not pattern["term"][0] and rec["term"][1] is not pattern["term"][1]
    assert a["wires"] is not b["wires"]
    with pytest.raises(TypeError, match="a pattern must be a dict"):
        _core.tavlo._append_record_copies(history, [pattern, ("name",)])
    assert len(history) == 3  # nothing appended on an error
    with pytest.raises(TypeError, match="history and patterns must be lists"):
        _core.tavlo._append_record_copies((), [pattern])


@pytest.mark.parametrize("a,b,same", [
    ({"Z0": 1.0, "X1": 0.5}, {"Z0": 1.0, "X1": 0.5}, True),
    ({"Z0": 1.0, "X1": 0.5}, {"X1": 0.5, "Z0": 1.0}, False),  # another order
    ({"Z0": 1.0}, {"Z0": 1}, False),
    ({"Z0": 1}, {"Z0": True}, False),
    ({"Z0": 1.0}, {"Z0": np.float64(1.0)}, False),
    ({"Z0": 1.0}, {"Z0": 1.0, "X1": 0.5}, False),
    ([{"Z0": 1.0}, {}], [{"Z0": 1.0}, {}], True),
    ([{"Z0": 1.0}], [{"Z0": 1.0}, {}], False),
    ([{"Z0": 1.0}], {"Z0": 1.0}, False),
    ([("Z0", 1.0)], [("Z0", 1.0)], False),  # not dicts
])
def test_same_plain_items(a, b, same):
    from pytavlo import _core

    assert _core.tavlo._same_plain_items(a, b) is same
    assert _core.tavlo._same_plain_items(b, a) is same


# ---- an adjoint machine's measurement records, left waiting until the history is read ---------------
def _set_on(target):
    def change(objs):
        target(objs).field = object()
    return change


# (what changes, of the objects a stamp is made of: a class, its subclass and a dict; whether the stamp
# still holds)
_STAMP_CHANGES = {
    "nothing": (lambda objs: None, True),
    "a read": (lambda objs: (objs[1].__name__, objs[2].get("k"), getattr(objs[1], "field", None)), True),
    "the class": (_set_on(lambda objs: objs[0]), False),
    "the subclass": (_set_on(lambda objs: objs[1]), False),
    "the dict": (lambda objs: objs[2].__setitem__("k", 2.0), False),
    "the dict, to an equal value": (lambda objs: objs[2].__setitem__("k", float("1.5")), False),
    "the dict, its value written again": (lambda objs: objs[2].__setitem__("k", objs[2]["k"]), True),
    "the dict, a key added and removed": (lambda objs: (objs[2].__setitem__("j", 1), objs[2].pop("j")), False),
}


@pytest.mark.parametrize("change,holds", list(_STAMP_CHANGES.values()), ids=list(_STAMP_CHANGES))
def test_versions_stamp(change, holds):
    """A stamp of types and exact dicts holds while none of them changed (a change of a base class
    reaches its subclasses), and only for the same objects in the same order."""
    from pytavlo import _core

    stamp_of, same = _core.tavlo._versions_stamp, _core.tavlo._same_versions
    base = type("Base", (), {})
    sub = type("Sub", (base,), {})
    objs = (base, sub, {"k": 1.5})
    getattr(sub, "anything", None)  # a look-up gives a new class its version
    stamp = stamp_of(*objs)
    assert stamp is not None and same(stamp, *objs)
    change(objs)
    if holds:
        getattr(sub, "field", None)
    assert same(stamp, *objs) is holds
    assert not same(stamp, *objs[:2]) and not same(stamp, objs[1], objs[0], objs[2])
    assert not same(stamp, base, sub, dict(objs[2]))  # an equal dict is another object
    assert stamp_of(base, [1]) is None and stamp_of(object()) is None  # no version kept
    assert not same(None, *objs) and not same((b"", ), *objs)
    with pytest.raises(TypeError):
        same()


def _adjoint_layer(dtype, obs):
    """An adjoint layer over RY(w_q) on three wires, a CNOT and `Orvalith(obs)`, its weights fixed."""
    from pytavlo.dtype import kfloat32, kfloat64
    from pytavlo.nn import Module, Parameter
    from pytavlo.qnn.vqc import Corvane, cnot, ry
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint

    class Ansatz(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(3, dtype=dtype, kittering="adjoint")
            self.w = Parameter((1, 3), dtype=kfloat32 if dtype == kcomplex64 else kfloat64)
            self.w.copy_value_from(np.array([[0.4, -1.1, 0.7]]))
            self.meas = O.Orvalith(obs=obs)

        def forward(self, x):
            self.qm.reset_states(1)
            for q in range(3):
                ry(self.qm, q, self.w[:, [q]])
            cnot(self.qm, [0, 2])
            return self.meas(q_machine=self.qm)

    return PellanceAdjoint(Ansatz())


def _layer_steps(monkeypatch, dtype, obs, wait):
    """Three forward and backward steps of `_adjoint_layer`; records left waiting when `wait`, else made
    at once. Per step (output, weight gradient, whether records waited after it), and the machine."""
    if not wait:
        monkeypatch.setattr(corvane, "_HISTORY_REFS", None)
    layer = _adjoint_layer(dtype, obs)
    qm, w = layer.vqc_module.qm, layer.vqc_module.w
    steps = []
    for _ in range(3):
        w.grad = None
        y = layer(QTensor(np.zeros((1, 1))))
        y.backward(QTensor(np.arange(1.0, y.shape[1] + 1).reshape(1, -1), dtype=w.dtype))
        steps.append((y.to_numpy(), w.grad.to_numpy().copy(), qm.__dict__.get("_history_pending") is not None))
    return steps, qm


def _history_view(history):
    """The records as their readers see them: every field, parameters by value."""
    out = []
    for rec in history:
        rec = dict(rec)
        for key in ("params", "params_with_autograd"):
            if rec.get(key) is not None:
                rec[key] = tuple(np.asarray(rec[key].to_numpy()).ravel())
        out.append(rec)
    return out


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("obs", [_SUMS[2], _SUMS[3]])
@pytest.mark.parametrize("read", ["attribute", "pickle", "copy", "deepcopy", "gate function"])
def test_waiting_records_read_as_records_made_at_once(monkeypatch, obs, dtype, read):
    """An adjoint layer's steps leave the measurement's records waiting; outputs, gradients and the
    history, however it is read, are those of records made at once, and made once."""
    import copy
    import pickle

    from pytavlo.qnn.vqc import ry

    with monkeypatch.context() as m:
        eager, eager_qm = _layer_steps(m, dtype, obs, wait=False)
    waited, qm = _layer_steps(monkeypatch, dtype, obs, wait=True)
    # the first call parses the sums (records made at once), the next ones measure the kept sums
    assert [s[2] for s in eager] == [False] * 3 and [s[2] for s in waited] == [False, True, True]
    for a, b in zip(eager, waited, strict=True):
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])
    want = _history_view(eager_qm.op_history)
    if read == "attribute":
        got = qm.op_history
        assert got is qm.__dict__["op_history"] and qm.op_history is got
    elif read == "pickle":
        got = pickle.loads(pickle.dumps(qm)).op_history
    elif read == "copy":
        got = copy.copy(qm).op_history
    elif read == "deepcopy":
        got = copy.deepcopy(qm).op_history
    else:
        # a gate recorded after the measurement comes after its records
        qm.set_just_defined(True)
        qm.set_save_op_history_flag(True)
        ry(qm, 1, QTensor(np.array([[0.5]])))
        got = qm.op_history
        assert got[-1]["name"] == "ry"
        got = got[:-1]
    assert _history_view(got) == want
    assert qm.__dict__.get("_history_pending") is None
    history = qm.op_history
    assert _history_view(history[:len(want)]) == want and len(history) == len(got) + (read == "gate function")
    assert sum(r["name"] == "measure_output_end" for r in qm.op_history) == (len(obs) if isinstance(obs, list) else 1)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_records_made_at_once_where_the_history_is_held_or_measured_twice(dtype):
    """A history list held elsewhere gets the records at the measurement; two measurements of one run
    leave both sets in order; a reset of the states drops records that wait."""
    from pytavlo.qnn.vqc import Corvane, hadamard
    from pytavlo.qnn.vqc.sv.common.helmish import AdjointRunningScope

    meas, other = O.Orvalith({"Z0": 1.0, "X0 Y1": 0.5}), O.Orvalith([{"Y1": 2.0}, {"Z0 Z1": -1.0}])

    def run(hold, measurements):
        qm = Corvane(2, dtype=dtype, kittering="adjoint")
        qm.reset_states(1)
        with AdjointRunningScope(qm):
            hadamard(qm, 0)
            held = qm.op_history if hold else None
            outs = [m(qm).to_numpy() for m in measurements]
            waiting = qm.__dict__.get("_history_pending") is not None
            if held is not None:
                assert held is qm.__dict__["op_history"] and len(held) > 1  # the records already there
        return outs, waiting, _history_view(qm.op_history), qm

    for m in (meas, other):
        m(Corvane(2, dtype=dtype, kittering="adjoint"))  # parsed: the next calls take the kept sums
    ref = run(True, [meas, other])
    assert ref[1] is False
    for measurements in ([meas, other], [meas], [other]):
        outs, waiting, history, _ = run(False, measurements)
        assert waiting
        want = run(True, measurements)
        assert history == want[2]
        for a, b in zip(outs, want[0], strict=True):
            np.testing.assert_array_equal(a, b)
    assert ref[2] == run(False, [meas, other])[2]
    qm = run(False, [meas])[3]
    with AdjointRunningScope(qm):
        hadamard(qm, 1)
        meas(qm)
        assert qm.__dict__.get("_history_pending") is not None
        qm.reset_states(1)
        assert qm.__dict__.get("_history_pending") is None and qm.op_history == []


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("wait", [False, True])
@pytest.mark.parametrize("late", ["gate", "columns"])
def test_adjoint_refusals_with_waiting_records(monkeypatch, late, wait, dtype):
    """A gate after the measurement, or outputs that are not the measured ones, are refused as with
    records made at once (the kept sums measured in the second step)."""
    from pytavlo.qnn.vqc import rx
    from pytavlo.tensor import tensor

    if not wait:
        monkeypatch.setattr(corvane, "_HISTORY_REFS", None)
    layer = _adjoint_layer(dtype, {"Z0": 1.0, "X1 Y2": 0.5})
    ansatz = layer.vqc_module
    plain, waited = type(ansatz).forward, []

    def forward(self, x):
        out = plain(self, x)
        waited.append(self.qm.__dict__.get("_history_pending") is not None)
        if late == "gate":
            rx(self.qm, 1, self.w[:, [0]])
            return out
        return tensor.cat([out, out], -1)

    x = QTensor(np.zeros((1, 1)))
    layer(x)  # parses the sums
    monkeypatch.setattr(type(ansatz), "forward", forward)
    match = "comes after a measurement" if late == "gate" else r"measured 1 output\(s\) but returned 2 column"
    with pytest.raises(ValueError, match=match):
        layer(x)
    assert waited == [wait]
    assert ansatz.qm.__dict__.get("_history_pending") is None or late == "columns"
