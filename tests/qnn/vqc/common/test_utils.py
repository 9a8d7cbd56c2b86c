"""Gate application through the core kernel, op records, circuit text and the wire checks."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex128, kfloat32, kfloat64
from pytavlo.qnn.vqc.common import tymbrel as tb
from pytavlo.qnn.vqc.common import utils
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor


def np_apply(state, mat, wires):
    """Reference: the full operator by Kronecker products and a permutation of the qubits."""
    B, n = state.shape[0], state.ndim - 1
    k = len(wires)
    rest = [q for q in range(n) if q not in wires]
    perm = [0] + [1 + q for q in list(wires) + rest]
    x = np.transpose(state, perm).reshape(B, 2 ** k, -1)
    mats = mat if mat.ndim == 3 else mat[None]
    y = np.einsum("bij,bjr->bir", np.broadcast_to(mats, (B,) + mats.shape[1:]), x)
    y = y.reshape([B] + [2] * n)
    return np.transpose(y, np.argsort(perm))


def random_machine(n, batch, rng, dtype=kcomplex128):
    qm = Corvane(n, dtype=dtype)
    qm.reset_states(batch)
    x = rng.standard_normal([batch] + [2] * n) + 1j * rng.standard_normal([batch] + [2] * n)
    qm.states = QTensor(x, dtype=dtype)
    return qm, x


@pytest.mark.parametrize("name,wires", [("cnot", [2, 0]), ("cz", [1, 3]), ("cy", [3, 2]), ("toffoli", [0, 3, 1]),
                                        ("cswap", [2, 1, 0]), ("swap", [0, 2]), ("hadamard", [1]), ("CCZ", [3, 1, 2])])
@pytest.mark.parametrize("dagger", [False, True])
def test_fixed_matrices_through_the_default_route(name, wires, dagger, rng):
    qm, x = random_machine(4, 3, rng)
    mat = tb.float_mat_dict(name)  # single precision on a double machine: converted first
    out = utils._default_apply_operation(None, name, mat, qm, wires, None, dagger, qm.states)
    m = tb.double_mat_dict(name).to_numpy()
    if dagger:
        m = m.conj().T
    np.testing.assert_allclose(out.to_numpy(), np_apply(x, m, wires), atol=1e-6)


@pytest.mark.parametrize("name,k,n_params", [("rx", 1, 1), ("crx", 2, 1), ("u3", 1, 3), ("rzz", 2, 1),
                                             ("multirz", 3, 1), ("double_excitation", 4, 1)])
def test_builders_through_the_default_route_with_gradients(name, k, n_params, rng):
    qm, x = random_machine(5, 2, rng)
    wires = [int(w) for w in rng.permutation(5)[:k]]
    p = QTensor(rng.uniform(-2, 2, size=(2, n_params)))
    p.requires_grad = True
    out = utils._default_apply_operation(None, name, tb.double_mat_dict(name), qm, wires, p, True, qm.states)
    builder = tb.double_mat_dict(name)
    m = builder(p, k) if name == "multirz" else builder(p)
    m = m.to_numpy()
    m = np.conj(np.swapaxes(m, -1, -2))
    np.testing.assert_allclose(out.to_numpy(), np_apply(x, m, wires), atol=1e-12)
    loss = (out.abs() ** 2 * QTensor(np.arange(out.numel()).reshape(out.shape).astype(np.float64))).sum()
    loss.backward()
    assert p.grad is not None and np.all(np.isfinite(p.grad.to_numpy()))


def test_state_transformers_and_diagonal_builders(rng):
    qm, x = random_machine(3, 2, rng)
    seen = []

    def _apply_cnot(state, axes):
        seen.append(("cnot", axes))
        return state

    def _apply_multi_qubit_ring_cnot(state, wires):
        seen.append(("ring", wires))
        return state

    def rz_eigvals(params):
        return QTensor(np.array([1j, -1j]))

    assert utils._default_apply_operation(None, "cnot", _apply_cnot, qm, [0, 2], None, False, qm.states) is qm.states
    utils._default_apply_operation(None, "ring_cnot", _apply_multi_qubit_ring_cnot, qm, [0, 1, 2], None, False,
                                   qm.states)
    assert seen == [("cnot", [1, 3]), ("ring", [0, 1, 2])]
    out = utils._default_apply_operation(None, "rz", rz_eigvals, qm, [1], None, True, qm.states)
    np.testing.assert_allclose(out.to_numpy(), np_apply(x, np.diag([-1j, 1j]), [1]), atol=1e-12)


def test_apply_helpers_and_errors(rng):
    qm, x = random_machine(3, 2, rng)
    m = np.linalg.qr(rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4)))[0]
    got = utils.apply_unitary_bmm(qm.states, QTensor(m), [2, 0]).to_numpy()
    np.testing.assert_allclose(got, np_apply(x, m, [2, 0]), atol=1e-12)
    np.testing.assert_allclose(utils.apply_gate_operation_impl(qm.states, QTensor(m), [2, 0], "u").to_numpy(), got)
    d = np.exp(1j * rng.uniform(size=4))
    np.testing.assert_allclose(utils.apply_diagonal_unitary(qm.states, QTensor(d), [1, 2]).to_numpy(),
                               np_apply(x, np.diag(d), [1, 2]), atol=1e-12)
    with pytest.raises(ValueError, match="does not act on"):
        utils._default_apply_operation(None, "cnot", tb.cnot_matrix(kfloat32), qm, [0], None, False, qm.states)
    with pytest.raises(ValueError, match="out of range"):
        utils.apply_unitary_bmm(qm.states, QTensor(m), [0, 3])


def test_expand_matrix_and_prod_mat(rng):
    u = np.linalg.qr(rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4)))[0]
    e = utils.expand_matrix(QTensor(u), [2, 0], [0, 1, 2]).to_numpy()
    # the same operator: applying either to a random state agrees
    x = rng.standard_normal((1, 2, 2, 2)) + 0j
    np.testing.assert_allclose((e @ x.reshape(8)).reshape(1, 2, 2, 2), np_apply(x, u, [2, 0]), atol=1e-12)
    np.testing.assert_allclose(utils.expand_matrix(QTensor(u), [0, 1], [0, 1]).to_numpy(), u, atol=1e-12)
    batched = utils.expand_matrix(QTensor(np.stack([u, u.conj().T])), [1, 0], [0, 1]).to_numpy()
    swap = np.eye(4)[[0, 2, 1, 3]]
    np.testing.assert_allclose(batched[1], swap @ u.conj().T @ swap, atol=1e-12)
    assert utils.all_wires([[2, 0], [0, 1], 3]) == [2, 0, 1, 3]

    class Op:
        def __init__(self, m, wires):
            self.matrix, self.wires = QTensor(m), wires

    X = np.array([[0, 1], [1, 0]], complex)
    H = np.array([[1, 1], [1, -1]], complex) / np.sqrt(2)
    prod = utils.get_prod_mat([Op(H, [0]), Op(tb.cnot_matrix(kfloat64).to_numpy(), [0, 1]), Op(X, [1])]).to_numpy()
    want = np.kron(np.eye(2), X) @ tb.cnot_matrix(kfloat64).to_numpy() @ np.kron(H, np.eye(2))
    np.testing.assert_allclose(prod, want, atol=1e-12)


def test_probs(rng):
    qm, x = random_machine(3, 2, rng)
    p = utils.probs(qm.states, 3, [2, 0]).to_numpy()
    want = (np.abs(x) ** 2).transpose(0, 3, 1, 2).reshape(2, 4, 2).sum(-1)
    np.testing.assert_allclose(p, want, atol=1e-12)


def test_op_records_and_rebuilt_modules():
    hist = []
    p = QTensor(np.array([[0.5]], np.float32))
    p.requires_grad = True
    utils.save_op_history(hist, "rx", [1], p, True, None, {"coeff": 2})
    rec = hist[0]
    assert rec["name"] == "rx" and rec["wires"] == [1] and rec["use_dagger"] is True
    assert rec["params_with_autograd"] is p and not rec["params"].requires_grad
    assert "params_before_decompose" not in rec

    class Gate:
        def __init__(self, **kw):
            self.kw = kw

    mods, measures = utils.construct_modules_from_ops(hist + [{"name": "expval"}], {"rx": Gate}, {"expval": 1})
    assert mods[0].kw["wires"] == [1] and mods[0].kw["use_dagger"] is True and mods[0].kw["coeff"] == 2
    assert measures == [{"name": "expval"}]


@pytest.mark.parametrize("road", ["plain", "adjoint"])
def test_op_records_keep_the_call_after_the_caller_rewrites_its_lists(road):
    # the records held the caller's wire list, control values and matrix: rewritten after the calls,
    # they rewrote the records of gates already applied, and a replay of the records was 0.75 off
    from pytavlo.backends import global_backend
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.qnn.vqc.sv.common.helmish import AdjointRunningScope

    qm = Corvane(3, dtype=kcomplex128, kittering="adjoint" if road == "adjoint" else "")
    qm.set_save_op_history_flag(True)
    qm.reset_states(1)
    pair, one, values = [0, 1], [2], [0, 1]
    flip = QTensor(np.array([[0, 1], [1, 0]]), dtype=kcomplex128)

    def run():
        b.hadamard(q_machine=qm, wires=0)
        b.cnot(q_machine=qm, wires=pair)
        b.crx(q_machine=qm, wires=pair, params=QTensor(np.array([[0.7]]), dtype=kfloat64))
        b.rx(q_machine=qm, wires=one, params=QTensor(np.array([[0.4]]), dtype=kfloat64))
        b.unitary(q_machine=qm, wires=one, mat=flip)
        b.multicontrolledx(q_machine=qm, wires=[0, 1, 2], control_values=values)

    if road == "adjoint":
        with AdjointRunningScope(qm):
            run()
    else:
        run()
    want = [("hadamard", [0]), ("cnot", [0, 1]), ("crx", [0, 1]), ("rx", [2]), ("unitary", [2]),
            ("multicontrolledx", [0, 1, 2])]
    states = qm.states.to_numpy()
    pair.reverse()
    one[0] = 0
    values[0] = 1
    flip[0, 1] = 0.0
    gates = [rec for rec in qm.op_history if rec["name"] in global_backend.op_class_dict()]
    assert [(rec["name"], list(rec["wires"])) for rec in gates] == want
    assert gates[-1]["hyper_parameters"]["control_values"] == [0, 1]
    np.testing.assert_array_equal(gates[4]["hyper_parameters"]["matrix"].to_numpy(), [[0, 1], [1, 0]])
    if road == "plain":  # the records rebuild the run
        again = Corvane(3, dtype=kcomplex128)
        for gate in utils.op_history_to_list(gates, global_backend.op_class_dict()):
            gate(q_machine=again)
        np.testing.assert_allclose(again.states.to_numpy(), states, atol=1e-14)


def test_circuit_text():
    texts = ["QINIT 2\nCREG 2\n"] * 2
    utils.create_op_haldenir(texts, "rx", [1], QTensor(np.array([[0.5], [1.25]])), False)
    utils.create_op_haldenir(texts, "cnot", [0, 1], None, True)
    assert texts[0] == "QINIT 2\nCREG 2\nrx q[1],(0.5)\nDAGGER\ncnot q[0],q[1]\nENDDAGGER\n"
    assert texts[1].splitlines()[2] == "rx q[1],(1.25)"


@pytest.mark.parametrize("count,wires,ok", [(1, 0, True), (1, [0], True), (2, [0, 1], True), (2, [0, 0], False),
                                            (2, [0], False), (1, [True], False), (1, "0", False)])
def test_check_wires_valid(count, wires, ok):
    if ok:
        utils.check_wires_valid(count, wires, "g")
    else:
        with pytest.raises(ValueError):
            utils.check_wires_valid(count, wires, "g")


def test_check_wires_and_param_shapes():
    utils.check_wires([0, 2], 3)
    with pytest.raises(ValueError, match="out of range"):
        utils.check_wires([3], 3)
    assert utils.maybe_reshape_param_to_valid(0, None, "h") is None
    assert utils.maybe_reshape_param_to_valid(1, 0.5, "rx").shape == [1, 1]
    assert utils.maybe_reshape_param_to_valid(1, QTensor(np.ones(4)), "rx").shape == [4, 1]
    assert utils.maybe_reshape_param_to_valid(3, [0.1, 0.2, 0.3], "u3").shape == [1, 3]
    with pytest.raises(ValueError, match="shape"):
        utils.maybe_reshape_param_to_valid(3, QTensor(np.ones((2, 2))), "u3")


@pytest.mark.parametrize("shape, want", [([2, 2], None), ([1, 2, 2], 1), ([5, 2, 2], 5), ([4], ValueError),
                                         ([3, 2, 4], ValueError)])
def test_get_batch_size(shape, want):
    state = QTensor(np.zeros(shape, dtype=np.complex64))
    if want is ValueError:
        with pytest.raises(ValueError, match="neither one state of shape \\[2, 2\\]"):
            utils._get_batch_size(state, (2, 2), 4)
    else:
        assert utils._get_batch_size(state, (2, 2), 4) == want
