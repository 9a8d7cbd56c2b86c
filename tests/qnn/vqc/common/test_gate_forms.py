"""The parametric gates applied from their forms (Pauli-word rotations, rotations of two basis states,
one-target gates of several angles): one core op per gate from the gate function and the gate module,
against the full road (the matrix builder and the gate-application kernel) in values and gradients."""
import contextlib
import weakref

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc.common import _gate_registry, brelvic as b
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor, no_grad, tensor, to_tensor
from tests import samebits
from tests.qnn.vqc.common.test_brelvic_direct import full_road, random_state

tv = _core.tavlo

# (gate function, gate class, wire count, parameter count): every registry gate with a form
FORM_GATES = [
    ("rxx", "RXX", 2, 1), ("ryy", "RYY", 2, 1), ("rzz", "RZZ", 2, 1), ("rzx", "RZX", 2, 1),
    ("isingxx", "IsingXX", 2, 1), ("isingyy", "IsingYY", 2, 1), ("isingzz", "IsingZZ", 2, 1),
    ("isingxy", "IsingXY", 2, 1), ("multirz", "MultiRZ", 3, 1), ("multirz", "MultiRZ", 1, 1),
    ("_se", "SingleExcitation", 2, 1), ("single_excitation", "SingleExcitation", 2, 1),
    ("double_excitation", "DoubleExcitation", 4, 1),
    ("_de", "DoubleExcitation", 4, 1), ("u2", "U2", 1, 2), ("u3", "U3", 1, 3), ("rot", "Rot", 1, 3),
    ("CRot_wrapper", "CRot", 2, 3),
]


def test_every_form_gate_listed():
    with_form = {row.cls for row in _gate_registry.classes() if row.form}
    assert with_form == {cls for _, cls, _, _ in FORM_GATES}


def circuit(gate, wires, angles, dagger, x, dtype, module):
    """The state after the gate on x, and the gradients of a real readout of it in the state and the
    angles; `module` calls the gate class, else the gate function."""
    n = x.ndim - 1
    qm = Corvane(n, dtype=dtype)
    qm.reset_states(x.shape[0])
    x_t = QTensor(x, dtype=dtype, requires_grad=True)
    qm.states = x_t * 1
    a = QTensor(angles, requires_grad=True)
    if module is None:
        getattr(b, gate)(qm, wires, a, use_dagger=dagger)
    else:
        op = getattr(b, module)(has_params=True, trainable=False, init_params=a, wires=wires, use_dagger=dagger,
                                dtype=dtype)
        op.params = a
        op(q_machine=qm)
    out = qm.states
    w = QTensor(np.linspace(0.3, 1.7, out.numel()).reshape(out.shape).astype(x.real.dtype))
    loss = tensor.sums(tensor.real(out * tensor.conj(out)) * w) + tensor.sums(tensor.real(out) * w)
    loss.backward()
    return out.to_numpy(), x_t.grad.to_numpy(), a.grad.to_numpy()


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("gate,cls,n_wires,n_params", FORM_GATES)
def test_form_road_equals_full_road(monkeypatch, gate, cls, n_wires, n_params, dtype):
    n, batch = 5, 3
    x = random_state(n, batch, dtype, 11)
    rng = np.random.default_rng(5)
    wires = [int(w) for w in rng.permutation(n)[:n_wires]]
    wires = wires[0] if n_wires == 1 else wires
    real = np.float32 if dtype == kcomplex64 else np.float64
    forms = [rng.uniform(-3, 3, (1, n_params)), rng.uniform(-3, 3, (batch, n_params))]
    if n_params > 1:
        forms.append(rng.uniform(-3, 3, n_params))  # one row of the gate's angles
    tol = 5e-5 if dtype == kcomplex64 else 1e-11
    for angles in forms:
        angles = angles.astype(real)
        for dagger in (False, True):
            for module in (None, cls):
                fast = circuit(gate, wires, angles, dagger, x, dtype, module)
                with full_road(monkeypatch):
                    slow = circuit(gate, wires, angles, dagger, x, dtype, module)
                for f, s, what in zip(fast, slow, ("state", "state grad", "angle grad"), strict=True):
                    assert f.shape == s.shape, what
                    np.testing.assert_allclose(f, s, atol=tol, err_msg=f"{gate} {what} dagger={dagger} {module}")


def _angles_circuit(gate, cls, wire, angles, dagger, x, dtype, trained):
    """`circuit` for a gate of several angles, the angles a trained parameter of the gate module (its
    gradient from the parameter) or, when not `trained`, an input of the gate function."""
    if not trained:
        return circuit(gate, wire, angles, dagger, x, dtype, None)
    qm = Corvane(x.ndim - 1, dtype=dtype)
    qm.reset_states(x.shape[0])
    x_t = QTensor(x, dtype=dtype, requires_grad=True)
    qm.states = x_t * 1
    op = getattr(b, cls)(has_params=True, trainable=True, init_params=QTensor(angles), wires=wire, use_dagger=dagger,
                         dtype=dtype)
    op(q_machine=qm)
    out = qm.states
    w = QTensor(np.linspace(0.3, 1.7, out.numel()).reshape(out.shape).astype(x.real.dtype))
    loss = tensor.sums(tensor.real(out * tensor.conj(out)) * w) + tensor.sums(tensor.real(out) * w)
    loss.backward()
    return out.to_numpy(), x_t.grad.to_numpy(), op.params.grad.to_numpy()


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("gate,cls,k", [("u3", "U3", 3), ("rot", "Rot", 3), ("u2", "U2", 2)])
def test_several_angles_on_every_wire_equal_the_full_road(monkeypatch, gate, cls, k, dtype):
    # the backward takes every angle's term from sums over the pairs of the gate's target bit: on every
    # bit of a row of 9 wires (pairs inside a vector of lanes, in blocks of a few vectors and of many),
    # one row and three, daggered or not, the angles a trained parameter or an input, against the full
    # road in the state, its gradient and the angles' gradients
    n = 9
    rng = np.random.default_rng(41 + k)
    real = np.float32 if dtype == kcomplex64 else np.float64
    tol = 5e-5 if dtype == kcomplex64 else 1e-11
    for batch in (1, 3):
        x = random_state(n, batch, dtype, 7 + batch)
        for wire in range(n):
            for trained, dagger in ((True, False), (False, True), (False, False)):
                angles = rng.uniform(-3, 3, (1, k) if trained else (batch, k)).astype(real)
                fast = _angles_circuit(gate, cls, wire, angles, dagger, x, dtype, trained)
                with full_road(monkeypatch):
                    slow = _angles_circuit(gate, cls, wire, angles, dagger, x, dtype, trained)
                for f, s, what in zip(fast, slow, ("state", "state grad", "angle grad"), strict=True):
                    np.testing.assert_allclose(f, s, atol=tol, err_msg=f"{what} wire={wire} batch={batch} "
                                                                      f"trained={trained} dagger={dagger}")


def _phase(a):
    return np.diag([1, np.exp(1j * a)])


def _rz(a):
    return np.diag([np.exp(-0.5j * a), np.exp(0.5j * a)])


def _ry(a):
    c, s = np.cos(a / 2), np.sin(a / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


# each gate of several angles as a product of one-angle factors (angle index or a fixed angle, factor,
# its derivative in the angle), so that every angle enters through a cosine and sine of its own value
_DPHASE = (_phase, lambda a: np.diag([0, 1j * np.exp(1j * a)]))
_DRZ = (_rz, lambda a: -0.5j * np.diag([1, -1]) @ _rz(a))
_DRY = (_ry, lambda a: -0.5j * np.array([[0, -1j], [1j, 0]]) @ _ry(a))
_FACTORS = {"U3": [(1, _DPHASE), (0, _DRY), (2, _DPHASE)], "U2": [(0, _DPHASE), (np.pi / 2, _DRY), (1, _DPHASE)],
            "Rot": [(2, _DRZ), (1, _DRY), (0, _DRZ)], "CRot": [(2, _DRZ), (1, _DRY), (0, _DRZ)]}


def angles_reference(cls, angles, dagger):
    """The gate's matrix at `angles` and its derivative by each angle, from the factors."""
    n = len(angles)

    def product(k):
        m = np.eye(2, dtype=complex)
        for which, (f, df) in _FACTORS[cls]:
            a = angles[which] if isinstance(which, int) else which
            m = m @ (df(a) if which == k else f(a))
        return m

    mats = [product(k) for k in [None] + list(range(n))]
    if dagger:
        mats = [m.conj().T for m in mats]
    if cls == "CRot":  # the rotation under the control wire 0; its derivatives are zero elsewhere
        mats = [np.block([[np.eye(2) if k == 0 else np.zeros((2, 2)), np.zeros((2, 2))], [np.zeros((2, 2)), m]])
                for k, m in enumerate(mats)]
    return mats[0], mats[1:]


@pytest.mark.parametrize("real,big", [(np.float32, 1e4), (np.float32, 1e8), (np.float64, 1e8), (np.float64, 1e15)])
@pytest.mark.parametrize("gate,cls,n_wires", [("u3", "U3", 1), ("u2", "U2", 1), ("rot", "Rot", 1),
                                              ("CRot_wrapper", "CRot", 2)])
def test_several_angles_keep_the_bits_of_a_large_angle(monkeypatch, gate, cls, n_wires, real, big):
    # e^i(p + l) of U3 and e^-i(p + o)/2 of Rot taken from the sum of the angles lost the smaller
    # angle's bits: U3(0.3, 1e15, -0.7) was off by 0.02 in float64, U3(0.3, 1e4, -0.7) by 3e-4 on the
    # full road in float32. Each angle in turn large, against the gate from one-angle factors, in the
    # state without grad and, with the angles an input and a trained parameter, in the angles' gradient
    dtype = kcomplex64 if real == np.float32 else kcomplex128
    n_params = 2 if cls == "U2" else 3
    wire = list(range(n_wires)) if n_wires > 1 else 0
    x = random_state(n_wires, 2, dtype, 5)
    xs = x.reshape(2, -1).astype(np.complex128)
    w = np.linspace(0.3, 1.7, xs.size).reshape(xs.shape)
    tol = 3e-5 if real == np.float32 else 1e-11
    for k in range(n_params):
        angles = np.array([0.3, -0.7, 1.1][:n_params], dtype=real)
        angles[k] = big
        for dagger in (False, True):
            u, du = angles_reference(cls, angles.astype(np.float64), dagger)
            psi = xs @ u.T
            want = [np.sum(w * (2 * np.real(np.conj(psi) * (xs @ d.T)) + np.real(xs @ d.T))) for d in du]
            for road in ("fast", "full"):
                with full_road(monkeypatch) if road == "full" else contextlib.nullcontext():
                    with no_grad():
                        qm = Corvane(n_wires, dtype=dtype)
                        qm.states = QTensor(x, dtype=dtype)
                        getattr(b, cls)(has_params=True, trainable=False, init_params=QTensor(angles), wires=wire,
                                        use_dagger=dagger, dtype=dtype)(q_machine=qm)
                        no_grad_state = qm.states.to_numpy().reshape(2, -1)
                    given = circuit(gate, wire, angles.reshape(1, -1), dagger, x, dtype, None)
                    trained = _angles_circuit(gate, cls, wire, angles.reshape(1, -1), dagger, x, dtype, True)
                where = f"angle {k} = {big}, dagger={dagger}, {road} road"
                for got in (no_grad_state, given[0].reshape(2, -1), trained[0].reshape(2, -1)):
                    np.testing.assert_allclose(got, psi, rtol=0, atol=tol, err_msg=where)
                for got in (given[2], trained[2]):
                    np.testing.assert_allclose(got.reshape(-1), want, rtol=0, atol=10 * tol, err_msg=where)


@pytest.mark.parametrize("gate,cls,k", [("u3", "U3", 3), ("rot", "Rot", 3), ("u2", "U2", 2)])
def test_several_angles_large_on_the_factor_road_equal_the_full_road(monkeypatch, gate, cls, k):
    # on the high bits of 9 wires the backward takes a Rot back as its U3 and puts the phase it leaves
    # out back on the state's gradient at the end: kept as a sum of the angles, that phase lost the
    # smaller angles' bits (the state's gradient off by 0.02 at an angle of 1e15)
    x = random_state(9, 2, kcomplex128, 3)
    for j in range(k):
        angles = np.array([[0.5, 0.4, 0.3][:k]])
        angles[0, j] = 1e15
        for wire in (0, 4, 8):
            fast = _angles_circuit(gate, cls, wire, angles, False, x, kcomplex128, True)
            with full_road(monkeypatch):
                slow = _angles_circuit(gate, cls, wire, angles, False, x, kcomplex128, True)
            for f, s, what in zip(fast, slow, ("state", "state grad", "angle grad"), strict=True):
                np.testing.assert_allclose(f, s, rtol=0, atol=1e-11, err_msg=f"{what} angle {j} wire {wire}")


def test_form_road_in_place_without_grad(monkeypatch):
    """With nothing recording and the machine the sole holder, the state is written in place, with the
    full road's values."""
    def gates(qm):
        b.rxx(qm, [0, 2], QTensor(np.array([[0.4]])))
        b.u3(qm, 1, QTensor(np.array([0.3, 0.2, 0.1])))
        b._de(qm, [0, 1, 2, 3], QTensor(np.array([[0.2]])))

    def run():
        qm = Corvane(4, dtype=kcomplex128)
        qm.reset_states(2)
        b.hadamard(qm, 0)
        b.hadamard(qm, 1)
        st = weakref.ref(qm._states)
        gates(qm)
        return qm, st

    with no_grad():
        qm, st = run()
        assert qm._states is st()
        with full_road(monkeypatch):
            slow, _ = run()
    np.testing.assert_allclose(qm.states.to_numpy(), slow.states.to_numpy(), atol=1e-12)


def _pauli_dense(word):
    m = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1, -1])}
    out = np.eye(1)
    for letter in word:
        out = np.kron(out, m[letter])
    return out


def _dense_on(mat, wires, n):
    """`mat` on `wires` (first wire most significant) of n wires, as a 2^n matrix."""
    k = len(wires)
    rest = [w for w in range(n) if w not in wires]
    full = np.kron(mat, np.eye(2 ** (n - k))).reshape([2] * (2 * n))
    order = list(wires) + rest
    inv = np.argsort(order)
    full = full.transpose(list(inv) + [n + i for i in inv])
    return full.reshape(2 ** n, 2 ** n)


# words on 4 wires, and on 7 wires with the flip or the signs on the lowest bits (inside a vector of
# lanes of either precision, across it, or both) and high bits beside them
_WORDS = [(4, "XYZ", [2, 0, 3]), (4, "YY", [1, 3]), (4, "Y", [0]), (4, "ZZZ", [0, 1, 3]), (4, "IXI", [3, 1, 0]),
          (7, "X", [6]), (7, "Y", [5]), (7, "XX", [5, 6]), (7, "YX", [4, 6]), (7, "ZY", [6, 5]), (7, "XZ", [1, 6]),
          (7, "ZX", [6, 0]), (7, "YZY", [6, 2, 4]), (7, "XXZ", [3, 5, 6]), (7, "ZZX", [6, 5, 3]),
          (7, "XYZX", [6, 5, 0, 4]), (7, "IZX", [6, 5, 4])]


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("n,word,wires", _WORDS)
def test_pauli_rotation_against_dense(n, word, wires, dtype):
    batch = 2
    x = random_state(n, batch, dtype, 2)
    real = np.float32 if dtype == kcomplex64 else np.float64
    tol = 2e-6 if dtype == kcomplex64 else 1e-12
    theta = 0.83
    p = _dense_on(_pauli_dense(word), wires, n)
    for dagger in (False, True):
        t = -theta if dagger else theta
        u = np.cos(t / 2) * np.eye(2 ** n) - 1j * np.sin(t / 2) * p
        out = tv._pauli_rotation(QTensor(x).data, QTensor(np.array([theta], dtype=real)).data, word, wires, dagger)
        got = QTensor(out).to_numpy().reshape(batch, -1)
        np.testing.assert_allclose(got, x.reshape(batch, -1) @ u.T, atol=tol)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("gate,wires", [("rxx", [5, 6]), ("ryy", [6, 4]), ("rzx", [6, 5]), ("rzx", [5, 6]),
                                        ("isingxx", [0, 6]), ("isingyy", [6, 1]), ("rzx", [2, 6]), ("rzx", [6, 3])])
def test_pauli_words_on_low_bits_equal_the_full_road(monkeypatch, gate, wires, dtype):
    """Words whose flip or signs lie on the lowest bits: values and gradients in a gate segment and op
    by op, per-row and shared angles, against the matrices of the full road."""
    n, batch = 7, 3
    x = random_state(n, batch, dtype, 13)
    real = np.float32 if dtype == kcomplex64 else np.float64
    tol = 5e-5 if dtype == kcomplex64 else 1e-11
    wide = b._SEGMENT_WIDE_MAX_WIRES
    for angles in (np.array([[0.9]]), np.array([[0.4], [-2.1], [2.9]])):
        for dagger in (False, True):
            with full_road(monkeypatch):
                slow = circuit(gate, wires, angles.astype(real), dagger, x, dtype, None)
            for seg in (wide, -1):  # in a segment (its sweep), then one op per gate (its backward)
                monkeypatch.setattr(b, "_SEGMENT_WIDE_MAX_WIRES", seg)
                fast = circuit(gate, wires, angles.astype(real), dagger, x, dtype, None)
                monkeypatch.setattr(b, "_SEGMENT_WIDE_MAX_WIRES", wide)
                for f, s, what in zip(fast, slow, ("state", "state grad", "angle grad"), strict=True):
                    np.testing.assert_allclose(f, s, atol=tol, err_msg=f"{what} dagger={dagger} segment={seg}")


@pytest.mark.parametrize("call,message", [
    (lambda s, a: tv._pauli_rotation(s, a, "XQ", [0, 1]), "unknown Pauli letter 'Q'"),
    (lambda s, a: tv._pauli_rotation(s, a, "XX", [0]), "does not pair with 1 wire(s)"),
    (lambda s, a: tv._pauli_rotation(s, a, "XX", [0, 0]), "wire 0 repeated"),
    (lambda s, a: tv._pair_rotation(s, a, [0, 1], 1, 1, 0.0, 1.0), "are not two states of 2 wire(s)"),
    (lambda s, a: tv._angle_gate(s, a, "q", 0, []), "unknown gate kind 'q'"),
    (lambda s, a: tv._angle_gate(s, a, "3", 0, []), "expected 3 angle(s) per gate"),
])
def test_form_kernel_errors(call, message):
    s = QTensor(random_state(3, 2, kcomplex128, 1)).data
    a = QTensor(np.array([0.5])).data
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(s, a)


def road_form_gates_12q():
    # every form gate on 12 qubits x 16 rows, per-row and shared angles: the rows split over the team
    n, batch = 12, 16
    x = random_state(n, batch, kcomplex128, 4)
    qm = Corvane(n, dtype=kcomplex128)
    qm.reset_states(batch)
    qm.states = QTensor(x, dtype=kcomplex128)
    rng = np.random.default_rng(9)
    angles = []
    for k, (gate, _, n_wires, n_params) in enumerate(FORM_GATES):
        rows = batch if k % 2 else 1
        a = QTensor(rng.uniform(-3, 3, (rows, n_params)), requires_grad=True)
        angles.append(a)
        wires = [(k + j) % n for j in range(n_wires)]
        getattr(b, gate)(qm, wires[0] if n_wires == 1 else wires, a, use_dagger=bool(k % 3 == 0))
    out = qm.states
    loss = tensor.sums(tensor.real(out * tensor.conj(out)) * QTensor(np.linspace(0, 1, out.numel()).reshape(out.shape)))
    loss.backward()
    return [loss.to_numpy()] + [a.grad.to_numpy() for a in angles]


ROADS = {"every form gate and its backward, 12 qubits x 16": road_form_gates_12q}

bits, test_same_bits = samebits.module_tests(__file__, ROADS)


@pytest.mark.parametrize("gate,wires,angles", [
    ("rxx", [0, 0], [[0.3]]),             # a repeated wire
    ("rzz", [0, 1, 2], [[0.3]]),          # a wire too many
    ("_de", [0, 1, 2], [[0.3]]),          # a wire too few
    ("rzz", [0, 1], [[0.3], [0.1]]),      # two rows of angles on a machine of three
    ("u3", 0, [[0.3, 0.1]]),              # two angles for three
    ("u3", 0, [[0.3, 0.1, 0.2]] * 2),     # two rows of angles on a machine of three
    ("rot", 0, [[[0.3, 0.1, 0.2]]]),      # angles of three dimensions
])
def test_form_road_refusals_are_the_full_roads(monkeypatch, gate, wires, angles):
    def run():
        qm = Corvane(4, dtype=kcomplex128)
        qm.reset_states(3)
        try:
            getattr(b, gate)(qm, wires, QTensor(np.array(angles)))
        except Exception as e:  # noqa: BLE001  (whatever the full road raises)
            return type(e), str(e)
        return None

    fast = run()
    with full_road(monkeypatch):
        slow = run()
    assert slow is not None and fast == slow


# angle shape -> taken by the direct road's check (`_direct_info`) for a gate of 1 and of 3 angles a
# row, on a state of two rows; every other form goes to the full road
_ANGLE_SHAPES = {(): (True, False), (1,): (True, False), (2,): (True, False), (2, 1): (True, False),
                 (1, 1): (True, False), (3,): (False, True), (1, 3): (False, True), (2, 3): (False, True),
                 (3, 1): (False, False), (4, 3): (False, False), (3, 3): (False, False), (6,): (False, False),
                 (1, 1, 3): (False, False), (2, 2): (False, False)}


@pytest.mark.parametrize("double", [False, True])
def test_direct_info_takes_the_angle_forms_of_a_gate(double):
    state = tv._zero_states(2, 3, double)
    base = tv._direct_info(state, 3, None, 1)
    real, other = (np.float64, np.float32) if double else (np.float32, np.float64)
    for shape, taken in _ANGLE_SHAPES.items():
        for per, ok in zip((1, 3), taken, strict=True):
            for grad in (False, True):
                a = QTensor(np.zeros(shape, dtype=real), requires_grad=grad).data
                want = base | (8 if grad else 0) if ok else -1
                assert tv._direct_info(state, 3, a, 1, per) == want, (shape, per, grad)
            # angles of the other precision never
            assert tv._direct_info(state, 3, QTensor(np.zeros(shape, dtype=other)).data, 1, per) == -1
    assert tv._direct_info(state, 3, None, 1, 3) == base  # the state's flags alone


def _pair_dense(k, a, b, gba):
    g = np.zeros((2 ** k, 2 ** k), dtype=np.complex128)
    g[b, a], g[a, b] = gba, np.conj(gba)
    return g


# (call on (state, angles, inplace), the generator or matrix as a dense 2^k matrix on `wires`, wires)
_KERNELS = {
    "pauli XYZ": (lambda s, a, ip: tv._pauli_rotation(s, a, "XYZ", [3, 0, 2], False, ip), _pauli_dense("XYZ"),
                  [3, 0, 2]),
    "pauli ZZ (diagonal)": (lambda s, a, ip: tv._pauli_rotation(s, a, "ZZ", [1, 4], False, ip), _pauli_dense("ZZ"),
                            [1, 4]),
    "pauli on the lowest wire": (lambda s, a, ip: tv._pauli_rotation(s, a, "Y", [4], False, ip), _pauli_dense("Y"),
                                 [4]),
    # runs of 8 amplitudes (the loops of fixed length), of imaginary and of real coefficients
    "pauli XX on the highest wires": (lambda s, a, ip: tv._pauli_rotation(s, a, "XX", [0, 1], False, ip),
                                      _pauli_dense("XX"), [0, 1]),
    "pauli YX on the highest wires": (lambda s, a, ip: tv._pauli_rotation(s, a, "YX", [1, 0], False, ip),
                                      _pauli_dense("YX"), [1, 0]),
    "pair 1-2 of two wires": (lambda s, a, ip: tv._pair_rotation(s, a, [2, 0], 1, 2, 0.0, 1.0, False, ip),
                              _pair_dense(2, 1, 2, 1j), [2, 0]),
    "pair 3-12 of four wires": (lambda s, a, ip: tv._pair_rotation(s, a, [0, 1, 3, 4], 3, 12, 0.0, -1.0, False, ip),
                                _pair_dense(4, 3, 12, -1j), [0, 1, 3, 4]),
    # pairs on the lowest bits, which go by vectors of lanes: inside one vector, across vectors, and a
    # four-wire pair whose flip has bits of both
    "pair 1-2 on the lowest wires": (lambda s, a, ip: tv._pair_rotation(s, a, [3, 4], 1, 2, -1.0, 0.0, False, ip),
                                     _pair_dense(2, 1, 2, -1), [3, 4]),
    "pair 0-3 of the lowest and a high wire": (
        lambda s, a, ip: tv._pair_rotation(s, a, [4, 1], 0, 3, 0.6, 0.8, False, ip), _pair_dense(2, 0, 3, 0.6 + 0.8j),
        [4, 1]),
    "pair 6-9 of four wires on the lowest bits": (
        lambda s, a, ip: tv._pair_rotation(s, a, [1, 4, 2, 3], 6, 9, 0.0, 1.0, False, ip), _pair_dense(4, 6, 9, 1j),
        [1, 4, 2, 3]),
}


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("kernel", sorted(_KERNELS))
def test_form_kernels_in_place_touch_their_rows_and_pairs_alone(kernel, dtype):
    """In place on rows 1..3 of a buffer of 5: the rows around them keep their bits, and so do the
    amplitudes of no pair of a two-level form; the others are the dense rotation's, shared and per-row
    angles alike."""
    call, gen, wires = _KERNELS[kernel]
    n, batch = 5, 3
    buf = random_state(n, batch + 2, dtype, 21)
    real = np.float32 if dtype == kcomplex64 else np.float64
    tol = 2e-6 if dtype == kcomplex64 else 1e-13
    dense_g = _dense_on(gen, wires, n)
    untouched = np.all(dense_g == 0, axis=0)
    for theta in (np.array([0.71]), np.array([0.3, -1.2, 2.5])):
        t = QTensor(buf.copy())
        view = tv.autograd.narrow(t.data, 0, 1, batch)
        assert call(view, QTensor(theta.astype(real)).data, True) is view
        got = t.to_numpy()
        for r in (0, batch + 1):
            assert got[r].tobytes() == buf[r].tobytes(), f"sentinel row {r} written"
        for r in range(batch):
            th = theta[r if theta.size > 1 else 0]
            # exp(-i th/2 G) = 1 + (cos - 1) G^2 - i sin G, G^2 the projector on the states G moves
            u = np.eye(2 ** n) + (np.cos(th / 2) - 1) * (dense_g @ dense_g) - 1j * np.sin(th / 2) * dense_g
            row_in, row_out = buf[r + 1].reshape(-1), got[r + 1].reshape(-1)
            np.testing.assert_allclose(row_out, u @ row_in, atol=tol)
            assert row_out[untouched].tobytes() == row_in[untouched].tobytes()


# Words whose pair coefficients are all imaginary (an even count of Y), all real (an odd count), and
# rotations of two basis states whose G entry has both parts; on 7 wires the flips and signs lie on
# the lowest bits (short runs, lanes) or above (long runs), on 9 wires the runs are longer. The last
# list's flips reach one, two or four vectors of lanes of either precision, with signs and without.
_SWEEP_GATES = [
    [("pauli", "XX", [5, 6]), ("pauli", "YX", [4, 6]), ("pauli", "ZY", [6, 5]), ("pauli", "XY", [0, 2])],
    [("pauli", "YZ", [1, 0]), ("pauli", "XYZ", [0, 3, 1]), ("pauli", "ZX", [2, 3]), ("pauli", "YYY", [6, 0, 1])],
    [("pair", (0, 3, 0.6, 0.8), [0, 2]), ("pair", (1, 2, 0.0, 1.0), [6, 5]), ("pair", (2, 1, -1.0, 0.0), [1, 4]),
     ("pauli", "YY", [3, 0])],
    [("pauli", "XX", [4, 5]), ("pauli", "YY", [4, 5]), ("pauli", "XX", [3, 6]), ("pauli", "YXY", [6, 4, 5])],
]


def _sweep_circuit(gates, n, x, angles, dtype, waiting):
    """The gates on state x with angle k on gate k, waiting in one segment or one op each; the state,
    the state's gradient and the angles' gradients of a loss that sees the phases."""
    xs = QTensor(x, dtype=dtype, requires_grad=True)
    ts = [QTensor(a, requires_grad=True) for a in angles]
    d = xs.data
    seg = tv._GateSegment(d, True) if waiting else None
    for (kind, spec, wires), t in zip(gates, ts, strict=True):
        if kind == "pauli" and seg is not None:
            seg.pauli(t.data, spec, wires, False)
        elif kind == "pauli":
            d = tv._pauli_rotation(d, t.data, spec, wires, False, False)
        elif seg is not None:
            seg.pair(t.data, wires, *spec, False)
        else:
            d = tv._pair_rotation(d, t.data, wires, *spec, False, False)
    out = to_tensor(seg.run() if seg is not None else d)
    c = np.random.default_rng(9).normal(size=x.shape) + 1j * np.random.default_rng(10).normal(size=x.shape)
    tensor.sums(tensor.real(out * QTensor(c, dtype=dtype))).backward()
    return [out.to_numpy(), xs.grad.to_numpy()] + [t.grad.to_numpy() for t in ts]


def _pair_dense(a, b, g_ba, k):
    g = np.zeros((2 ** k, 2 ** k), complex)
    g[b, a], g[a, b] = g_ba, np.conj(g_ba)
    return g


def _dense_after(gates, angles, x, n):
    """The rows of the state x after the gates of `_sweep_circuit` by their dense generators."""
    batch = x.shape[0]
    want = x.reshape(batch, -1).astype(np.complex128)
    for (kind, spec, wires), t in zip(gates, angles, strict=True):
        g = _pauli_dense(spec) if kind == "pauli" else _pair_dense(spec[0], spec[1], complex(spec[2], spec[3]),
                                                                    len(wires))
        w, vecs = np.linalg.eigh(_dense_on(g, wires, n))
        for r in range(batch):
            v = float(t.reshape(-1)[r if t.size > 1 else 0])
            want[r] = (vecs * np.exp(-0.5j * v * w)) @ (vecs.conj().T @ want[r])  # exp(-i v/2 G)
    return want


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("n,batch", [(7, 3), (9, 2)])
@pytest.mark.parametrize("gates", _SWEEP_GATES)
def test_segment_sweep_of_every_coefficient_form(gates, n, batch, dtype):
    """Values and gradients of words and pairs waiting in a segment (its sweep takes psi and lam back in
    one pass) equal those of one op per gate (whose backward remakes each output), and the state the
    dense matrices give; angles shared by the rows and one per row."""
    real = np.float32 if dtype == kcomplex64 else np.float64
    tol = 5e-5 if dtype == kcomplex64 else 1e-11
    x = random_state(n, batch, dtype, 21)
    rng = np.random.default_rng(4)
    angles = [rng.uniform(-3, 3, (batch, 1) if i % 2 else (1,)).astype(real) for i in range(len(gates))]
    waited = _sweep_circuit(gates, n, x, angles, dtype, True)
    alone = _sweep_circuit(gates, n, x, angles, dtype, False)
    for i, (w, a) in enumerate(zip(waited, alone, strict=True)):
        np.testing.assert_allclose(w, a, atol=tol, err_msg=f"output {i}")
    np.testing.assert_allclose(waited[0].reshape(batch, -1), _dense_after(gates, angles, x, n), atol=tol)


# G[b, a] of each coefficient form: imaginary U entries (the IsingXY kind), real (SingleExcitation's),
# both parts
_PAIR_COEFS = [(1, 2, -1.0, 0.0), (1, 2, 0.0, 1.0), (0, 3, 0.6, 0.8)]


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("batch", [1, 3])
def test_pair_rotations_on_every_window(batch, dtype):
    """A two-wire pair rotation on every ordered window of 6 wires, those on the lowest bits taken by
    vectors of lanes, each coefficient form: waiting in a segment (forward and the sweep that takes psi
    and lam back) and one op each (whose backward remakes each output pair by pair) give the same
    values and gradients, and the state is the dense rotation's."""
    n = 6
    real = np.float32 if dtype == kcomplex64 else np.float64
    tol = 5e-5 if dtype == kcomplex64 else 1e-11
    x = random_state(n, batch, dtype, 21)
    rng = np.random.default_rng(5)
    for w0 in range(n):
        for w1 in range(n):
            if w0 == w1:
                continue
            gates = [("pair", spec, [w0, w1]) for spec in _PAIR_COEFS]
            angles = [rng.uniform(-3, 3, (batch, 1) if i % 2 else (1,)).astype(real) for i in range(len(gates))]
            waited = _sweep_circuit(gates, n, x, angles, dtype, True)
            alone = _sweep_circuit(gates, n, x, angles, dtype, False)
            for i, (w, a) in enumerate(zip(waited, alone, strict=True)):
                np.testing.assert_allclose(w, a, atol=tol, err_msg=f"wires {w0}, {w1}: output {i}")
            np.testing.assert_allclose(waited[0].reshape(batch, -1), _dense_after(gates, angles, x, n), atol=tol,
                                       err_msg=f"wires {w0}, {w1}")
