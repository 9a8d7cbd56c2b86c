"""The adjoint sweep, its replay and the adjoint training step with the same bits on every run, under
one thread, four, the default team and beside busy loops (tests/samebits.py): rows cut into pieces
whose derivative terms add up in piece order, whatever thread swept which slice of a row."""
import numpy as np
import pytest

from tests import samebits


def _ct(a):
    from pytavlo import _core

    return _core.Tensor(np.ascontiguousarray(a), None, -1)


def _circuit(n, rows, dtype, layers=2, seed=3):
    """Sweep entries of RY and RZ on every wire (RY's angle one per row), a CNOT ring and a gate under two
    controls per layer: far and near targets, controls on the bits the slices fix."""
    rng = np.random.default_rng(seed)
    ops, col = [], 0
    for _ in range(layers):
        for q in range(n):
            t = rng.uniform(-3, 3, rows)
            c, s = np.cos(t / 2), np.sin(t / 2)
            ry = np.stack([np.stack([c, -s], -1), np.stack([s, c], -1)], -2).astype(dtype)
            dry = np.stack([np.stack([-s, -c], -1), np.stack([c, -s], -1)], -2).astype(dtype) / 2
            ops.append((_ct(ry), False, [q], [], False, [_ct(dry)], [col]))
            a = rng.uniform(-3, 3)
            rz = np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)]).astype(dtype)
            ops.append((_ct(rz), False, [q], [], q % 3 == 0, [_ct(-0.5j * rz @ np.diag([1, -1]))], [col + 1]))
            col += 2
        x = np.array([[0, 1], [1, 0]], dtype)
        ops += [(_ct(x), False, [(q + 1) % n], [q], False, [], []) for q in range(n)]
        u, _ = np.linalg.qr(rng.standard_normal((2, 2)) + 1j * rng.standard_normal((2, 2)))
        ops.append((_ct(u.astype(dtype)), False, [0], [n - 1, 1], False, [], []))
    return ops, col


def _states(n, rows, dtype, count, seed=5):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        psi = rng.standard_normal((rows, 2 ** n)) + 1j * rng.standard_normal((rows, 2 ** n))
        psi /= np.linalg.norm(psi, axis=1, keepdims=True)
        out.append(_ct(psi.astype(dtype).reshape((rows,) + (2,) * n)))
    return out


def _sweep(n, rows, dtype, circuit=_circuit, bras=2, in_place=True):
    """The Jacobian of the circuit's sweep entries and the ket and bras it swept (in place, or copies)."""
    from pytavlo import _core

    ops, cols = circuit(n, rows, dtype)
    ket, *others = _states(n, rows, dtype, 1 + bras)
    jac = _core.tavlo.adjoint_jacobian(ket, others, ops, cols, in_place)
    return [jac, ket, *others]


def road_sweep_one_row():
    # a row beyond a core's cache: pieces on one thread, slices on a team
    return _sweep(15, 1, np.complex128)


def road_sweep_two_rows_c64():
    return _sweep(13, 2, np.complex64)


def road_sweep_many_rows():
    return _sweep(9, 12, np.complex128)


def road_replay():
    from pytavlo import _core

    ops, _ = _circuit(15, 1, np.complex64)
    (state,) = _states(15, 1, np.complex64, 1)
    _core.tavlo._adjoint_replay_(state, [op[:5] + (None, -1) for op in ops])
    return state


def road_replay_whole_rows():
    """14 qubits: each op over a whole row in one call, on one thread or with a row to each member."""
    from pytavlo import _core

    ops, _ = _circuit(14, 2, np.complex128)
    (state,) = _states(14, 2, np.complex128, 1)
    _core.tavlo._adjoint_replay_(state, [op[:5] + (None, -1) for op in ops])
    return state


def road_weighted_bra():
    """The backward's bra of <Z> on every wire and a Z word of three wires, per-row weights."""
    from pytavlo import _core

    n, rows = 12, 16
    (state,) = _states(n, rows, np.complex64, 1)
    g = np.random.default_rng(4).uniform(-1, 1, (rows, n + 1))
    letters = [["Z"]] * n + [["Z", "Z", "Z"]]
    wires = [[q] for q in range(n)] + [[0, 5, 11]]
    return _core.tavlo._pauli_weighted_sum(state, letters, wires, [1.0] * n + [0.5], list(range(n + 1)), _ct(g))


def road_pauli_sum_c64():
    """A Pauli sum of X, Y and Z words on the lowest bits and above them, complex64, 15 qubits x 3: its
    values (rows cut into chunks), its state gradient and the adjoint layer's bra of the same words."""
    from pytavlo import _core

    n, rows = 15, 3
    (state,) = _states(n, rows, np.complex64, 1)
    letters = [["X"], ["Y"], ["Z", "X"], ["Y", "Y"], ["X", "Z", "Y"], ["Z", "Z"], ["X"], ["Y", "Z"]]
    wires = [[14], [13], [9, 14], [2, 8], [0, 7, 14], [3, 14], [0], [5, 11]]
    coeffs = [0.3, -0.7, 1.1, 0.45, -0.2, 0.9, 0.6, -1.3]
    outputs = [0, 1, 0, 2, 1, 2, 0, 1]
    g = _ct(np.random.default_rng(6).uniform(-1, 1, (rows, 3)))
    state.requires_grad = True
    values = _core.tavlo.autograd.expval_pauli_sums(state, letters, wires, coeffs, outputs, 3)
    _core.tavlo.autograd.backward([values], [g], False, False, [])
    bra = _core.tavlo._pauli_weighted_sum(state, letters, wires, coeffs, outputs, g)
    return [np.asarray(values), np.asarray(state.grad), np.asarray(bra)]


def road_training_step():
    """Two steps of the adjoint layer (angle embedding, RY and RZ on every wire, a CNOT ring, <Z> on
    every wire, loss = sum): the losses and the gradients."""
    from pytavlo.dtype import kcomplex128
    from pytavlo.nn import Module, ModuleList
    from pytavlo.optim import SGD
    from pytavlo.qnn.vqc import CNOT, RY, RZ, Corvane, Orvalith, vqc_angle_embedding
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
    from pytavlo.tensor import QTensor

    n = 14
    rng = np.random.default_rng(2)
    w = rng.uniform(0, 2 * np.pi, (2, 2, n))

    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=kcomplex128, kittering="adjoint")
            self.gates = ModuleList([g(has_params=True, trainable=True, wires=q, init_params=float(w[k, i, q]),
                                       dtype=kcomplex128)
                                     for k in range(2) for q in range(n) for i, g in enumerate((RY, RZ))])
            self.meas = Orvalith(obs=[{f"Z{q}": 1.0} for q in range(n)])

        def forward(self, xs):
            self.qm.reset_states(xs.shape[0])
            vqc_angle_embedding(xs, list(range(n)), self.qm, "X")
            for k in range(2):
                for i in range(2 * n * k, 2 * n * (k + 1)):
                    self.gates[i](q_machine=self.qm)
                for q in range(n):
                    CNOT(wires=[q, (q + 1) % n], dtype=kcomplex128)(q_machine=self.qm)
            return self.meas(q_machine=self.qm)

    circuit = Circuit()
    model = PellanceAdjoint(circuit)
    opt = SGD(circuit.parameters(), lr=0.1)
    xs = QTensor(rng.uniform(0, np.pi, (2, n)))
    out = []
    for _ in range(2):
        circuit.zero_grad()
        loss = model(xs).sum()
        loss.backward()
        out += [loss.to_numpy()] + [p.grad.to_numpy() for p in circuit.parameters()]
        opt.step()
    return out


def _form_tape(n, rows, dtype):
    """A tape of every form entry kind (Pauli words, two-state rotations, U2 and U3, controlled
    rotations) between rotations and a CNOT ring."""
    from tests.qnn.vqc.sv.common.test_adjoint_forms import form_tape

    return form_tape(n, rows, dtype)


def road_form_sweep_one_row():
    return _sweep(15, 1, np.complex128, circuit=_form_tape)


def road_form_sweep_two_rows_c64():
    return _sweep(13, 2, np.complex64, circuit=_form_tape)


def road_form_replay():
    from pytavlo import _core

    tape, _ = _form_tape(15, 1, np.complex128)
    (state,) = _states(15, 1, np.complex128, 1)
    _core.tavlo._adjoint_replay_(state, tape)
    return state


def _generated(make, adjoint, dtype):
    """A generated circuit of every kind the adjoint layer takes (tests/qnn/vqc/test_road_table.py) on 13
    qubits x 2 rows: its values and gradients."""
    from tests.qnn.vqc import test_road_table as t

    ops, width = t._circuit(5, [k for k in t.KINDS if k[0] not in t.REFUSED], length=40, n=13)
    model = make(ops, width, dtype, t.OBSERVABLES[2], "adjoint" if adjoint else "", n=13)
    return t._step(model, t._data(2, model.real), adjoint)


def road_generated_backprop():
    from pytavlo.dtype import kcomplex128
    from tests.qnn.vqc.test_road_table import Functions

    return _generated(Functions, False, kcomplex128)


def road_generated_adjoint_c64():
    from pytavlo.dtype import kcomplex64
    from tests.qnn.vqc.test_road_table import Modules

    return _generated(Modules, True, kcomplex64)


ROADS = {
    "generated circuit of every kind, backprop, 13 qubits x 2": road_generated_backprop,
    "generated circuit of every kind, adjoint by modules, complex64, 13 qubits x 2": road_generated_adjoint_c64,
    "sweep of form entries, one row of 15 qubits": road_form_sweep_one_row,
    "sweep of form entries, two rows of 13 qubits, complex64": road_form_sweep_two_rows_c64,
    "replay of form entries, one row of 15 qubits": road_form_replay,
    "sweep of one row of 15 qubits": road_sweep_one_row,
    "sweep of two rows of 13 qubits, complex64": road_sweep_two_rows_c64,
    "sweep of 12 rows of 9 qubits": road_sweep_many_rows,
    "replay of one row of 15 qubits, complex64": road_replay,
    "replay of two whole rows of 14 qubits": road_replay_whole_rows,
    "weighted bra of Z words, 12 qubits x 16": road_weighted_bra,
    "Pauli sum of mixed words, complex64, 15 qubits x 3": road_pauli_sum_c64,
    "adjoint training step, 14 qubits x 2": road_training_step,
}


@pytest.fixture(scope="module")
def bits():
    return samebits.run(__file__, ROADS)


@pytest.mark.parametrize("road", ROADS)
def test_same_bits(bits, road):
    bits.check(road)


def _sweep_of(n, rows, dtype, layers, seed):
    from pytavlo import _core

    ops, cols = _circuit(n, rows, dtype, layers, seed)
    ket, bra = _states(n, rows, dtype, 2, seed)
    return np.asarray(_core.tavlo.adjoint_jacobian(ket, [bra], ops, cols))


def _replay_of(n, rows, dtype, layers, seed):
    from pytavlo import _core

    ops, _ = _circuit(n, rows, dtype, layers, seed)
    (state,) = _states(n, rows, dtype, 1, seed)
    _core.tavlo._adjoint_replay_(state, [op[:5] + (None, -1) for op in ops])
    return np.asarray(state)


# sweeps and replays of other sizes, batches (one matrix per row, or one for all) and dtypes
_CALLS = [(_sweep_of, 4, 1, np.complex64, 1, 1), (_sweep_of, 6, 3, np.complex128, 3, 2),
          (_replay_of, 5, 2, np.complex64, 2, 3), (_sweep_of, 3, 4, np.complex64, 1, 4),
          (_replay_of, 7, 1, np.complex128, 1, 5)]


def test_calls_after_others_on_their_thread_keep_their_bits():
    # a thread keeps the row ops of its last sweep or replay for its next one: each call gives the bits
    # it gave first after any other calls, on this thread and on two threads at once
    from concurrent.futures import ThreadPoolExecutor

    first = [f(*a) for f, *a in _CALLS]
    orders = [list(range(len(_CALLS)))[::-1], [1, 3, 0, 4, 2], [2, 2, 0, 0, 1]]

    def run(order):
        return [(i, _CALLS[i][0](*_CALLS[i][1:])) for i in order]

    got = [run(order) for order in orders]
    with ThreadPoolExecutor(2) as pool:
        got += list(pool.map(run, orders * 2))
    for results in got:
        for i, value in results:
            np.testing.assert_array_equal(value, first[i])
