"""The CPU reference of the GPU operators against dense NumPy gates and expectations."""
import numpy as np
import pytest
import torch

from tests.torch.ostrakin import reference as R

RNG = np.random.default_rng(7)


def random_states(b, n):
    psi = RNG.normal(size=(b, 2 ** n)) + 1j * RNG.normal(size=(b, 2 ** n))
    return psi / np.linalg.norm(psi, axis=1, keepdims=True)


def dense(u, n, target, ctrls):
    """The 2^n matrix of the 2x2 `u` on `target` under `ctrls` (wire 0 the most significant bit)."""
    d = 2 ** n
    m = np.eye(d, dtype=complex)
    tb = 1 << (n - 1 - target)
    for i0 in range(d):
        if i0 & tb or any(not (i0 >> (n - 1 - c)) & 1 for c in ctrls):
            continue
        i1 = i0 | tb
        m[np.ix_([i0, i1], [i0, i1])] = u
    return m


def rx(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def ry(t):
    c, s = np.cos(t / 2), np.sin(t / 2)
    return np.array([[c, -s], [s, c]])


def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


X = np.array([[0, 1], [1, 0]], dtype=complex)
ROTATIONS = [("single_qubit_gate_1p_rx_apply", rx), ("single_qubit_gate_1p_ry_apply", ry),
             ("single_qubit_gate_1p_rz_apply", rz), ("single_qubit_gate_1p_crz_apply", rz),
             ("crx_apply", rx), ("cry_apply", ry)]
PLACES = [(3, 1, [0]), (3, 2, []), (3, 0, [1, 2]), (1, 0, []), (4, 3, [0, 2])]


@pytest.mark.parametrize("name,u", ROTATIONS)
@pytest.mark.parametrize("n,target,ctrls", PLACES)
def test_rotations_equal_dense_gates_per_row_and_shared(name, u, n, target, ctrls):
    b = 3
    psi = random_states(b, n)
    theta = RNG.uniform(-3, 3, size=b)
    fn = R.IMPLEMENTATIONS[name]
    out = fn(torch.tensor(psi), torch.tensor(theta), target, ctrls).numpy()
    want = np.stack([dense(u(theta[i]), n, target, ctrls) @ psi[i] for i in range(b)])
    np.testing.assert_allclose(out, want, atol=1e-12)
    # one angle, and an angle tensor of neither 1 nor B elements: element 0 for every row
    for th in (theta[:1], theta[:2]):
        out = fn(torch.tensor(psi), torch.tensor(th), target, ctrls).numpy()
        np.testing.assert_allclose(out, (dense(u(th[0]), n, target, ctrls) @ psi.T).T, atol=1e-12)


@pytest.mark.parametrize("n,target,ctrls", PLACES)
def test_cnot_and_arbitrary_gates_equal_dense_gates(n, target, ctrls):
    b = 2
    psi = torch.tensor(random_states(b, n))
    np.testing.assert_allclose(R.cnot_apply_cuda(psi, target, ctrls).numpy(),
                               (dense(X, n, target, ctrls) @ psi.numpy().T).T, atol=1e-12)
    assert torch.allclose(R.cnot_backward_cuda(R.cnot_apply_cuda(psi, target, ctrls), target, ctrls), psi)
    gates = RNG.normal(size=(b, 2, 2)) + 1j * RNG.normal(size=(b, 2, 2))
    out = R.single_qubit_gate_apply_cuda(psi, torch.tensor(gates), target, ctrls).numpy()
    want = np.stack([dense(gates[i], n, target, ctrls) @ psi[i].numpy() for i in range(b)])
    np.testing.assert_allclose(out, want, atol=1e-12)
    for shape in ((2, 2), (1, 2, 2)):
        g = torch.tensor(gates[0]).reshape(shape)
        np.testing.assert_allclose(R.single_qubit_gate_apply_cuda(psi, g, target, ctrls).numpy(),
                                   (dense(gates[0], n, target, ctrls) @ psi.numpy().T).T, atol=1e-12)


def test_layout_of_the_state_is_kept():
    psi = torch.tensor(random_states(2, 3))
    th = torch.tensor([0.4])
    flat = R.single_qubit_gate_1p_rx_apply_cuda(psi, th, 1, [0])
    cube = R.single_qubit_gate_1p_rx_apply_cuda(psi.reshape(2, 2, 2, 2), th, 1, [0])
    assert cube.shape == (2, 2, 2, 2) and torch.equal(cube.reshape(2, 8), flat)
    assert torch.equal(R.single_qubit_gate_1p_rx_apply_cuda(psi.T.contiguous().T, th, 1, [0]), flat)


def _layer_dense(u_of, thetas, n, targets, ctrls):
    m = np.eye(2 ** n, dtype=complex)
    for g, (t, c) in enumerate(zip(targets, ctrls, strict=False)):
        m = dense(u_of(thetas[g]) if u_of else X, n, t, [c]) @ m
    return m


LAYERS = [([1, 2, 0], [0, 1, 2]), ([2], [0]), ([0, 1], [2, 0]), ([], [])]


@pytest.mark.parametrize("targets,ctrls", LAYERS)
@pytest.mark.parametrize("name,u", [("fused_crx_apply", rx), ("fused_cry_apply", ry),
                                    ("fused_linear_crz_apply", rz), ("fused_crz_apply", rz),
                                    ("fused_cnot_apply", None)])
def test_layers_equal_dense_products_in_list_order(name, u, targets, ctrls):
    n, b = 3, 2
    psi = torch.tensor(random_states(b, n))
    thetas = RNG.uniform(-3, 3, size=len(targets))
    fn = R.IMPLEMENTATIONS[name]
    out = fn(psi, targets, ctrls) if u is None else fn(psi, torch.tensor(thetas), targets, ctrls)
    np.testing.assert_allclose(out.numpy(), (_layer_dense(u, thetas, n, targets, ctrls) @ psi.numpy().T).T,
                               atol=1e-12)
    assert out is not psi and out.data_ptr() != psi.data_ptr()  # a copy also for an empty layer


def test_cnot_layer_order_matters_and_crz_layer_order_does_not():
    psi = torch.tensor(random_states(1, 2))
    a = R.fused_cnot_apply_cuda(psi, [1, 0], [0, 1])
    b = R.fused_cnot_apply_cuda(psi, [0, 1], [1, 0])
    assert not torch.allclose(a, b)
    th = torch.tensor([0.3, 1.1])
    assert torch.allclose(R.fused_linear_crz_apply_cuda(psi, th, [1, 0], [0, 1]),
                          R.fused_linear_crz_apply_cuda(psi, th.flip(0), [0, 1], [1, 0]))


@pytest.mark.parametrize("call,message", [
    (lambda s, t: R.single_qubit_gate_1p_rx_apply_cuda(s, t, 3, []), "obj_qubit 3 out of range"),
    (lambda s, t: R.single_qubit_gate_1p_rx_apply_cuda(s, t, -1, []), "obj_qubit -1 out of range"),
    (lambda s, t: R.single_qubit_gate_1p_ry_apply_cuda(s, t, 1, [1]), "control 1 equals the target"),
    (lambda s, t: R.single_qubit_gate_1p_rz_apply_cuda(s, t, 1, [5]), "control 5 out of range"),
    (lambda s, t: R.single_qubit_gate_1p_rx_apply_cuda(s.real, t, 1, []), "state must be kComplexFloat"),
    (lambda s, t: R.single_qubit_gate_1p_rx_apply_cuda(s, t[:0], 1, []), "at least one angle"),
    (lambda s, t: R.single_qubit_gate_1p_rx_apply_cuda(s[:, :6], t, 1, []), "power of two"),
    (lambda s, t: R.single_qubit_gate_apply_cuda(s, torch.eye(2, dtype=s.dtype).expand(3, 2, 2), 0, []),
     r"\[B, 2, 2\]"),
    (lambda s, t: R.fused_crx_apply_backward_cuda(s, s, t, [1], [0]), "thetas numel must match"),
    (lambda s, t: R.fused_linear_cry_apply_cuda(s, t.repeat(3), [1, 2, 0], [0, 1]), "ctrls size must match"),
    (lambda s, t: R.fused_linear_cry_apply_cuda(s, t[:1].repeat(3), [1, 2, 2], [0, 1, 2]),
     "Invalid gate: ctrl equals obj at index 2"),
    (lambda s, t: R.fused_cnot_apply_cuda(s, [0, 1], [0, 2]), "Invalid gate: ctrl equals obj at index 0"),
    (lambda s, t: R.fused_linear_crz_apply_cuda(s, t[:1].repeat(65), [1] * 65, [0] * 65), "at most 64 gates"),
    (lambda s, t: R.fused_linear_crz_apply_cuda(s, t.repeat(2), [1], [0]), "thetas numel must match"),
])
def test_preconditions_raise_clear_errors(call, message):
    s = torch.tensor(random_states(2, 3))
    with pytest.raises(RuntimeError, match=message):
        call(s, torch.tensor([0.5, 0.2]))


# ---- Pauli-word expectations ---------------------------------------------------------------------------
PAULI = {"I": np.eye(2), "X": X, "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1.0, -1.0])}


def word_args(word):
    """(x-mask, z-mask, x_max, c factor) of a Pauli word given as one letter per wire."""
    x = sum(1 << w for w, p in enumerate(word) if p in "XY")
    z = sum(1 << w for w, p in enumerate(word) if p in "ZY")
    ny = word.count("Y")
    return x, z, (x.bit_length() - 1), (-1j) ** ny


@pytest.mark.parametrize("word", ["ZIZ", "IZI", "III", "XIZ", "YYI", "ZXY", "IIX", "YZY"])
@pytest.mark.parametrize("dtype", [torch.complex128, torch.complex64])
def test_expectations_equal_dense_pauli_words(word, dtype):
    n, b, w = len(word), 3, 0.7
    psi = random_states(b, n)
    op = np.array([[1.0]])
    for p in word:
        op = np.kron(op, PAULI[p])
    want = w * np.einsum("bi,ij,bj->b", psi.conj(), op, psi).real
    q = torch.tensor(psi, dtype=dtype)
    x, z, x_max, f = word_args(word)
    c = w * f
    if x == 0:
        out = R.expval_x_max_forward(q, c.real, 0.0, z)
    else:
        out = R.expval_default_forward(q, c.real, c.imag, x_max, x, z)
    assert out.dtype == q.real.dtype and out.shape == (b,)
    np.testing.assert_allclose(out.numpy(), want, atol=1e-5 if dtype == torch.complex64 else 1e-12)


@pytest.mark.parametrize("word", ["ZIZ", "XIZ", "YYI", "ZXY"])
def test_expectation_gradients_match_torch_autograd_of_the_dense_form(word):
    n, b = len(word), 2
    psi = torch.tensor(random_states(b, n), requires_grad=True)
    op = np.array([[1.0]])
    for p in word:
        op = np.kron(op, PAULI[p])
    g = torch.tensor(RNG.normal(size=b))
    (torch.einsum("bi,ij,bj->b", psi.conj(), torch.tensor(op, dtype=psi.dtype), psi).real * g).sum().backward()
    x, z, x_max, f = word_args(word)
    q = psi.detach()
    if x == 0:
        got = R.expval_x_max_backward(q, g, 1.0, 0.0, z)
    else:
        got = R.expval_default_backward(q, g.to(q.dtype), f.real, f.imag, x_max, x, z)
    torch.testing.assert_close(got, psi.grad)


@pytest.mark.parametrize("call,message", [
    (lambda q: R.expval_x_max_forward(q[:, :6].contiguous(), 1.0, 0.0, 1), "numel must be power of 2"),
    (lambda q: R.expval_x_max_forward(q.reshape(2, 2, 4), 1.0, 0.0, 1), r"2D tensor \[bsz, numel\]"),
    (lambda q: R.expval_default_forward(q.reshape(2, 2, 4), 1.0, 0.0, 0, 1, 0), "2D tensor"),
    (lambda q: R.expval_default_forward(q.T, 1.0, 0.0, 0, 1, 0), "contiguous"),
    (lambda q: R.expval_default_forward(q, 1.0, 0.0, 64, 1, 0), "x_max must be < 64"),
    (lambda q: R.expval_default_forward(q, 1.0, 0.0, 1, 1, 0), "x_max must be a set bit"),
    (lambda q: R.expval_x_max_forward(q, 1.0, 0.5, 1), "must be real"),
    (lambda q: R.expval_x_max_backward(q, torch.ones(2), 1.0, 0.5, 1), "must be real"),
])
def test_expectation_preconditions(call, message):
    with pytest.raises(RuntimeError, match=message):
        call(torch.tensor(random_states(2, 3)))


def test_expectation_edge_values():
    one = torch.tensor([[1, 0]], dtype=torch.complex64)
    assert R.expval_x_max_forward(one, 1.0, 0.0, 1).item() == 1
    assert R.expval_x_max_forward(one.flip(1), 1.0, 0.0, 1).item() == -1
    wire0 = torch.tensor([[0, 0, 1, 0]], dtype=torch.complex128)  # wire 0 set, wire 1 clear
    assert R.expval_x_max_forward(wire0, 1.0, 0.0, 1).item() == -1
    assert R.expval_x_max_forward(wire0, 1.0, 0.0, 2).item() == 1
    plus = torch.tensor([[1, 1]], dtype=torch.complex128) / 2 ** 0.5
    assert R.expval_default_forward(plus, 1.0, 0.0, 0, 1, 0).item() == pytest.approx(1)
    plus_i = torch.tensor([[1, 1j]], dtype=torch.complex128) / 2 ** 0.5
    assert R.expval_default_forward(plus_i, 0.0, -1.0, 0, 1, 1).item() == pytest.approx(1)


@pytest.mark.parametrize("n,target,ctrls,masks,controlled", [
    (3, 1, [0], (1, 2, 4, 1), [(4, 6), (5, 7)]),
    (3, 2, [], (0, 1, 0, 0), [(0, 1), (2, 3), (4, 5), (6, 7)]),
    (3, 0, [], (2, 4, 0, 3), [(0, 4), (1, 5), (2, 6), (3, 7)]),
])
def test_gate_masks_and_pairs(n, target, ctrls, masks, controlled):
    m = R.SingleQubitGateMask([target], ctrls, n)
    assert (m.target_bit, m.target_mask, m.ctrl_mask, m.low_mask) == masks
    assert m.high_mask == 2 ** 64 - m.target_mask  # every bit at and above the target bit
    i0, i1 = R._pairs(2 ** n, m)
    assert list(zip(i0.tolist(), i1.tolist(), strict=False)) == controlled
