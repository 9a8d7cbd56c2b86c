"""The torch-side quantum functions: gate forwards, matrices, batched unitary, probabilities, expectations."""
import math
import sys
import types

import numpy as np
import pytest
import torch

from pytavlo.torch import quantum as Q

RNG = np.random.default_rng(5)


def random_state(b, n, dtype=torch.complex128):
    psi = torch.tensor(RNG.normal(size=(b, 2 ** n)) + 1j * RNG.normal(size=(b, 2 ** n)))
    return (psi / psi.abs().pow(2).sum(-1, keepdim=True).sqrt()).to(dtype)


# ---- gate forwards ---------------------------------------------------------------------------------------
class Recorder:
    def __getattr__(self, name):
        def wrapper(*args):
            self.calls.append((name, args))
            return "result"

        return wrapper

    def __init__(self):
        self.calls = []


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(Q, "_get_ops", lambda: rec)
    return rec


@pytest.mark.parametrize("forward,wrapper", [
    ("bs_1p_rx_forward", "single_qubit_gate_1p_rx_apply"), ("bs_1p_ry_forward", "single_qubit_gate_1p_ry_apply"),
    ("bs_1p_rz_forward", "single_qubit_gate_1p_rz_apply"), ("bs_1p_crx_forward", "crx_apply"),
    ("bs_1p_cry_forward", "cry_apply"), ("bs_1p_crz_forward", "single_qubit_gate_1p_crz_apply"),
])
def test_rotation_forwards_call_their_wrapper_with_normalised_controls(recorder, forward, wrapper):
    s, t = torch.zeros(1, 4, dtype=torch.complex64), torch.zeros(1)
    fn = getattr(Q, forward)
    for ctrl in ((), None, []):
        assert fn(s, t, 2, ctrl) == "result"
    assert fn(s, t, 2) == "result"
    ctrl = [0]
    fn(s, t, 1, ctrl)
    names = {c[0] for c in recorder.calls}
    assert names == {wrapper}
    assert all(c[1][3] == [] and type(c[1][3]) is list for c in recorder.calls[:4])
    assert recorder.calls[-1][1][3] is ctrl and recorder.calls[-1][1][0] is s and recorder.calls[-1][1][1] is t


def test_cnot_forwards(recorder):
    s = torch.zeros(1, 4, dtype=torch.complex64)
    with pytest.raises(TypeError):
        Q.cnot_forward(s, 0)
    Q.cnot_forward(s, 0, None)
    assert recorder.calls[-1] == ("cnot_apply", (s, 0, []))
    Q.bs_fused_cnot_forward(s, (1, 0), [0, 1])
    name, args = recorder.calls[-1]
    assert name == "fused_cnot_apply" and args[1] == [1, 0] and type(args[1]) is list


@pytest.mark.parametrize("forward", ["bs_1p_fused_crx_forward", "bs_1p_fused_cry_forward",
                                     "bs_1p_fused_linear_crz_forward"])
def test_layer_forwards_pass_contiguous_tensors_and_a_list_of_targets(recorder, forward):
    s = torch.zeros(4, 2, dtype=torch.complex64).T  # a transposed view
    t = torch.zeros(2, 2)[:, 0]
    getattr(Q, forward)(s, t, range(1, 3), (0, 1))
    _, (state, thetas, targets, ctrls) = recorder.calls[-1]
    assert state.is_contiguous() and thetas.is_contiguous() and torch.equal(state, s)
    assert targets == [1, 2] and type(targets) is list and ctrls == (0, 1)


def test_forwards_without_the_operator_library_raise_its_import_error_each_time(operator_library_absent):
    operator_library_absent("ostrakin")
    sys.modules.pop("pytavlo.torch.ostrakin", None)
    for _ in range(2):
        with pytest.raises(ImportError, match="libostrakin.so"):
            Q.bs_1p_ry_forward(torch.zeros(1, 2, dtype=torch.complex64), torch.zeros(1), 0)


def test_forwards_through_the_operators_agree_with_the_matrix_path(ops):
    psi = random_state(2, 3)
    theta = torch.tensor([0.7, -1.2], dtype=torch.float64)
    out = Q.bs_1p_ry_forward(psi, theta, 1, [0])
    mats = Q.ry_matrix(theta.reshape(2, 1))
    cmats = torch.zeros(2, 4, 4, dtype=psi.dtype)
    cmats[:, :2, :2] = torch.eye(2)
    cmats[:, 2:, 2:] = mats
    want = Q._apply_unitary_bmm(cmats, psi.reshape(2, 2, 2, 2), [0, 1, 2, 3], [0, 1, 2, 3], [2, 2, 2, 2], "cry")
    torch.testing.assert_close(out, want.reshape(2, 8))
    layer = Q.bs_1p_fused_linear_crz_forward(psi, torch.tensor([0.3, 0.9], dtype=torch.float64), [1, 2], [0, 1])
    assert layer.shape == psi.shape


# ---- matrices and the batched unitary ------------------------------------------------------------------
@pytest.mark.parametrize("builder,size", [(Q.ry_matrix, 2), (Q.crz_matrix, 4)])
@pytest.mark.parametrize("dtype,ctype", [(torch.float32, torch.complex64), (torch.float64, torch.complex128)])
def test_matrix_shapes_and_precision(builder, size, dtype, ctype):
    assert builder(torch.zeros(1, 1, dtype=dtype)).shape == (size, size)
    m = builder(torch.zeros(3, 1, dtype=dtype))
    assert m.shape == (3, size, size) and m.dtype == ctype
    assert builder(torch.zeros(3, dtype=dtype)).shape == (3, size, size)


def test_matrix_values_and_gradients():
    pi = torch.tensor([[math.pi]], dtype=torch.float64)
    torch.testing.assert_close(Q.ry_matrix(pi), torch.tensor([[0, -1], [1, 0]], dtype=torch.complex128))
    torch.testing.assert_close(Q.crz_matrix(pi), torch.diag(torch.tensor([1, 1, -1j, 1j], dtype=torch.complex128)))
    th = torch.tensor([[0.3], [1.4]], dtype=torch.float64, requires_grad=True)
    assert torch.autograd.gradcheck(lambda t: torch.view_as_real(Q.ry_matrix(t)), (th,))
    assert torch.autograd.gradcheck(lambda t: torch.view_as_real(Q.crz_matrix(t)), (th,))


def test_crz_matrix_of_other_real_types_is_double_precision():
    assert Q.crz_matrix(torch.zeros(2, 1, dtype=torch.float16)).dtype == torch.complex128


@pytest.mark.parametrize("mat_batch", [None, 1, 5])
def test_apply_unitary_bmm_shared_broadcast_and_per_row(mat_batch):
    psi = random_state(5, 3)
    u = torch.tensor(RNG.normal(size=(5, 2, 2)) + 1j * RNG.normal(size=(5, 2, 2)))
    mat = u[0] if mat_batch is None else u[:mat_batch]
    out = Q._apply_unitary_bmm(mat, psi.reshape(5, 2, 2, 2), [0, 2, 1, 3], [0, 2, 1, 3], [5, 2, 2, 2], "u")
    assert out.shape == (5, 2, 2, 2)
    for b in range(5):
        ub = u[0] if mat_batch in (None, 1) else u[b]
        full = torch.kron(torch.kron(torch.eye(2, dtype=ub.dtype), ub), torch.eye(2, dtype=ub.dtype))
        torch.testing.assert_close(out[b].reshape(8), full @ psi[b])


def test_apply_unitary_bmm_takes_the_first_gate_wire_as_the_high_bit():
    psi = random_state(1, 3)
    cnot = torch.tensor([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=psi.dtype)
    out = Q._apply_unitary_bmm(cnot, psi.reshape(1, 2, 2, 2), [0, 3, 1, 2], [0, 2, 3, 1], [1, 2, 2, 2], "cnot")
    want = psi.reshape(2, 2, 2).clone()
    want[:, :, 1] = want[:, :, 1].flip(0)  # wire 2 controls an X on wire 0
    torch.testing.assert_close(out.reshape(2, 2, 2), want)


@pytest.mark.parametrize("mat_batch,state_batch", [(3, 5), (5, 1)])
def test_apply_unitary_bmm_refuses_other_matrix_batches(mat_batch, state_batch):
    psi = random_state(state_batch, 1).reshape(state_batch, 2)
    with pytest.raises(ValueError) as err:
        Q._apply_unitary_bmm(torch.eye(2, dtype=psi.dtype).expand(mat_batch, 2, 2), psi, [0, 1], [0, 1],
                             [state_batch, 2], "rx")
    assert str(err.value).splitlines() == [
        f"Quantum operator [rx] 's matrix batch_size is {mat_batch}, Corvane's states batch_size is {state_batch}.",
        "At the beginning of the forward function, use Corvane.reset_states(batch_size: int)."]


# ---- probabilities -------------------------------------------------------------------------------------------
def test_probs_of_bell_and_basis_states():
    bell = torch.tensor([[1, 0, 0, 1]], dtype=torch.complex128) / math.sqrt(2)
    torch.testing.assert_close(Q.probs(bell, 2, [0]), torch.tensor([[0.5, 0.5]], dtype=torch.float64))
    torch.testing.assert_close(Q.probs(bell, 2, [0, 1]), torch.tensor([[0.5, 0, 0, 0.5]], dtype=torch.float64))
    basis = torch.zeros(1, 2, 2, 2, dtype=torch.complex64)
    basis[0, 1, 0, 0] = 1  # wire 0 set
    assert Q.probs(basis, 3, [2, 0]).argmax().item() == 1
    assert Q.probs(basis, 3, [0, 2]).argmax().item() == 2
    assert Q.probs(basis, 3, [0, 2]).dtype == torch.float32


def test_probs_reorders_a_full_length_wire_list():
    psi = random_state(2, 2)
    p = Q.probs(psi, 2, [1, 0])
    full = psi.abs() ** 2
    torch.testing.assert_close(p, full.reshape(2, 2, 2).transpose(1, 2).reshape(2, 4))
    assert Q.marginal_prob(full, 2, [0, 1]) is full
    torch.testing.assert_close(Q.probs(psi, 2, 1), Q.probs(psi, 2, [1]))


@pytest.mark.parametrize("wires", [[2], [0, 3], [3, 1, 0], [1, 3, 2, 0]])
def test_marginals_equal_numpy_sums(wires):
    p = random_state(3, 4).abs() ** 2
    cube = p.reshape(3, 2, 2, 2, 2).numpy()
    other = tuple(w + 1 for w in range(4) if w not in wires)
    want = cube.sum(axis=other) if other else cube
    kept = sorted(wires)
    want = np.transpose(want, [0] + [kept.index(w) + 1 for w in wires]).reshape(3, -1)
    np.testing.assert_allclose(Q.marginal_prob(p, 4, wires).numpy(), want, atol=1e-12)


# ---- Pauli expectations ---------------------------------------------------------------------------------
class Machine:
    def __init__(self, cuda=False, use_qr=False):
        self.states = types.SimpleNamespace(is_cuda=cuda)
        self.use_qr = use_qr
        self.flags = []

    def set_if_op_within_measure_proc(self, flag):
        self.flags.append(flag)


@pytest.fixture
def seen_expval(monkeypatch):
    import pytavlo.qnn.vqc.common.vantorel as vantorel

    seen = []

    def expval(q_machine, wires, observables):
        seen.append((wires, [type(o).__name__ for o in observables]))
        return torch.tensor([2.0, 4.0])

    monkeypatch.setattr(vantorel, "expval", expval)
    return seen


def test_expval_pauli_fallback_builds_one_observable_per_usable_letter(seen_expval):
    qm = Machine()
    out = Q.expval_pauli(None, qm, {"wires": [0, 1, 2], "observables": ["Z", "H", "x"], "coefficient": [0.5, 1, 1]})
    assert seen_expval == [([0, 2], ["PauliZ", "PauliX"])]
    torch.testing.assert_close(out, torch.tensor([1.0, 2.0]))
    assert qm.flags == [True, False]
    out = Q.expval_pauli(None, qm, {"wires": [0, 1], "observables": ["Z", "Y"], "coefficient": [0, 1]})
    assert seen_expval[-1] == ([1], ["PauliY"]) and torch.equal(out, torch.zeros(2))


def test_expval_pauli_without_a_usable_letter_raises_and_clears_the_flag(seen_expval):
    qm = Machine()
    with pytest.raises(ValueError, match="no X, Y, Z or I letter"):
        Q.expval_pauli(None, qm, {"wires": [0], "observables": ["Z"], "coefficient": [0]})
    assert qm.flags == [True, False]


class Measure:
    def __init__(self, fail=False):
        self.fail = fail

    def _process_pauli_op_product_cpp(self, q_machine, obs):
        if self.fail:
            raise RuntimeError("kernel failed")
        return "gpu"


@pytest.mark.parametrize("observables,cuda,use_qr,road", [
    (["Z"], True, False, "gpu"), (["I", "i"], True, False, "gpu"), (["I"], True, False, "fallback"),
    (["Z"], False, False, "fallback"), (["Z"], True, True, "fallback"),
])
def test_expval_pauli_gpu_road_uses_the_callers_measurement(monkeypatch, seen_expval, observables, cuda, use_qr,
                                                             road):
    monkeypatch.setattr(Q, "_EXPVAL_HAMI_AVAILABLE", True)
    qm = Machine(cuda, use_qr)
    obs = {"wires": list(range(len(observables))), "observables": observables, "coefficient": [1] * len(observables)}
    out = Q.expval_pauli(Measure(), qm, obs)
    assert (out == "gpu") == (road == "gpu")
    assert qm.flags == [True, False]


def test_expval_pauli_gpu_road_errors_clear_the_flag(monkeypatch):
    monkeypatch.setattr(Q, "_EXPVAL_HAMI_AVAILABLE", True)
    obs = {"wires": [0], "observables": ["Z"], "coefficient": [1]}
    for measure, err in [(Measure(fail=True), RuntimeError), (object(), TypeError)]:
        qm = Machine(cuda=True)
        with pytest.raises(err):
            Q.expval_pauli(measure, qm, obs)
        assert qm.flags == [True, False]


def test_module_records_the_missing_expectation_package():
    assert Q._EXPVAL_HAMI_AVAILABLE is False and Q._expval_pauli_cuda is None


def test_module_imports_without_torch_and_without_the_libraries(tmp_path):
    import subprocess

    code = ("import sys\n"
            "class Block:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name == 'torch' or name.startswith('torch.'):\n"
            "            raise ImportError('hidden')\n"
            "sys.meta_path.insert(0, Block())\n"
            "import pytavlo.torch.quantum as q\n"
            "from pytavlo.backends_mock import TorchMock\n"
            "assert isinstance(q.torch, TorchMock) and q._EXPVAL_HAMI_AVAILABLE is False\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_expval_pauli_fallback_on_a_torch_machine(torch_backend):
    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic as g

    qm = Corvane(2)
    qm.reset_states(2)
    g.hadamard(qm, 0)
    g.cnot(qm, [0, 1])
    zz = Q.expval_pauli(None, qm, {"wires": [0, 1], "observables": ["Z", "Z"], "coefficient": [0.5, 0.5]})
    x0 = Q.expval_pauli(None, qm, {"wires": [0], "observables": ["X"], "coefficient": [2.0]})
    np.testing.assert_allclose(zz.to_numpy().ravel(), [0.5, 0.5], atol=1e-6)
    np.testing.assert_allclose(x0.to_numpy().ravel(), [0, 0], atol=1e-6)
