"""CPU reference of the GPU operator libraries `ostrakin` and `bellamond`, function for function.

Each function here computes what the CUDA launcher of the same name computes (csrc/torch_ops), with
the same argument checks and messages, in any complex precision (so gradients can be checked in
complex128). `define_fake_ostrakin` registers them as the `ostrakin` operators for CPU tensors.
"""
import math

import torch

SCHEMAS = (
    "single_qubit_gate_apply(Tensor state, Tensor gate, int obj_qubit, int[] ctrls) -> Tensor",
    "single_qubit_gate_state_grad(Tensor grad_out, Tensor in_state, Tensor gate, int obj_qubit, int[] ctrls) -> Tensor",
    "single_qubit_gate_matrix_grad(Tensor grad_out, Tensor in_state, Tensor gate, int obj_qubit, int[] ctrls)"
    " -> Tensor",
    "single_qubit_gate_apply_backward(Tensor grad_out, Tensor in_state, Tensor gate, int obj_qubit, int[] ctrls)"
    " -> (Tensor,Tensor)",
    "single_qubit_gate_1p_ry_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor",
    "single_qubit_gate_1p_crz_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor",
    "single_qubit_gate_1p_ry_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls)"
    " -> Tensor",
    "single_qubit_gate_1p_crz_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls)"
    " -> Tensor",
    "fused_linear_crz_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int[] obj_qubits, int[] ctrls)"
    " -> (Tensor,Tensor)",
    "fused_linear_crz_apply(Tensor state, Tensor theta, int[] obj_qubits, int[] ctrls) -> Tensor",
    "single_qubit_gate_1p_rx_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor",
    "single_qubit_gate_1p_rx_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls)"
    " -> Tensor",
    "single_qubit_gate_1p_rz_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor",
    "single_qubit_gate_1p_rz_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls)"
    " -> Tensor",
    "cnot_apply(Tensor state, int obj_qubit, int[] ctrls) -> Tensor",
    "cnot_backward(Tensor out_grad, int obj_qubit, int[] ctrls) -> Tensor",
    "crx_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor",
    "crx_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor",
    "cry_apply(Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor",
    "cry_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int obj_qubit, int[] ctrls) -> Tensor",
    "fused_crz_apply(Tensor state, Tensor theta, int[] obj_qubits, int[] ctrls) -> Tensor",
    "fused_crz_apply_backward(Tensor out_grad, Tensor state, Tensor theta, int[] obj_qubits, int[] ctrls)"
    " -> (Tensor,Tensor)",
    "fused_crx_apply(Tensor state, Tensor thetas, int[] obj_qubits, int[] ctrls) -> Tensor",
    "fused_crx_apply_backward(Tensor grad_out, Tensor state, Tensor thetas, int[] obj_qubits, int[] ctrls)"
    " -> (Tensor,Tensor)",
    "fused_cry_apply(Tensor state, Tensor thetas, int[] obj_qubits, int[] ctrls) -> Tensor",
    "fused_cry_apply_backward(Tensor grad_out, Tensor state, Tensor thetas, int[] obj_qubits, int[] ctrls)"
    " -> (Tensor,Tensor)",
    "fused_cnot_apply(Tensor state, int[] obj_qubits, int[] ctrls) -> Tensor",
    "fused_cnot_backward(Tensor grad_out, int[] obj_qubits, int[] ctrls) -> Tensor",
)

MAX_CRZ_GATES = 64


def _check(cond, msg):
    if not cond:
        raise RuntimeError(msg)


# ---- qgates_common: sizes and masks ----------------------------------------------------------------------
def sizes(state):
    """(B, D, n) of a state [B, ...]: B ≥ 1 rows of D = 2^n ≥ 2 amplitudes."""
    _check(state.dim() >= 1 and state.shape[0] >= 1, "state must have a batch dimension of at least 1")
    b = state.shape[0]
    d = state.numel() // b
    n = int(math.log2(d)) if d > 0 else 0
    _check(d >= 2 and (1 << n) == d and b * d == state.numel(),
           "state rows must hold a power of two (at least 2) amplitudes")
    return b, d, n


class SingleQubitGateMask:
    def __init__(self, obj_qubits, ctrls, num_qubits):
        _check(len(obj_qubits) == 1, "obj_qubits.size() == 1")
        t = obj_qubits[0]
        _check(0 <= t < num_qubits, f"obj_qubit {t} out of range for {num_qubits} qubits")
        self.ctrls = list(ctrls)
        self.target_bit = num_qubits - 1 - t
        self.target_mask = 1 << self.target_bit
        self.ctrl_mask = 0
        for c in self.ctrls:
            _check(0 <= c < num_qubits, f"control {c} out of range for {num_qubits} qubits")
            _check(c != t, f"control {c} equals the target")
            self.ctrl_mask |= 1 << (num_qubits - 1 - c)
        self.high_mask = (-self.target_mask) & ((1 << 64) - 1)  # every bit at and above the target bit
        self.low_mask = self.target_mask - 1


def _pairs(d, mask):
    """(i0, i1) of the controlled pairs of a row of d amplitudes."""
    p = torch.arange(d // 2)
    i0 = ((p & mask.high_mask) << 1) | (p & mask.low_mask)
    i1 = i0 | mask.target_mask
    keep = (i0 & mask.ctrl_mask) == mask.ctrl_mask
    return i0[keep], i1[keep]


def _angles(theta, b):
    """Per-row angles: theta[b] when theta has b elements, else theta[0] for every row."""
    flat = theta.reshape(-1)
    return flat if flat.numel() == b else flat[:1].expand(b)


def _apply_pairs(state, mats, obj_qubit, ctrls):
    """mats [B, 2, 2] (one per row) on the controlled pairs of target `obj_qubit`."""
    b, d, n = sizes(state)
    m = SingleQubitGateMask([obj_qubit], ctrls, n)
    s = state.contiguous().reshape(b, d)
    out = s.clone()
    i0, i1 = _pairs(d, m)
    a0, a1 = s[:, i0], s[:, i1]
    out[:, i0] = mats[:, 0, 0, None] * a0 + mats[:, 0, 1, None] * a1
    out[:, i1] = mats[:, 1, 0, None] * a0 + mats[:, 1, 1, None] * a1
    return out.reshape(state.shape)


def _pair_grad(out_grad, state, dmats, obj_qubit, ctrls):
    """Per row: Re Σ over controlled pairs of conj(g)·(U'a)."""
    b, d, n = sizes(state)
    m = SingleQubitGateMask([obj_qubit], ctrls, n)
    s, g = state.contiguous().reshape(b, d), out_grad.contiguous().reshape(b, d)
    i0, i1 = _pairs(d, m)
    a0, a1, g0, g1 = s[:, i0], s[:, i1], g[:, i0], g[:, i1]
    u0 = dmats[:, 0, 0, None] * a0 + dmats[:, 0, 1, None] * a1
    u1 = dmats[:, 1, 0, None] * a0 + dmats[:, 1, 1, None] * a1
    return (g0.conj() * u0 + g1.conj() * u1).real.sum(-1)


def _rx(th, ctype):
    c, s = torch.cos(th / 2).to(ctype), torch.sin(th / 2).to(ctype)
    return torch.stack([torch.stack([c, -1j * s], -1), torch.stack([-1j * s, c], -1)], -2)


def _ry(th, ctype):
    c, s = torch.cos(th / 2).to(ctype), torch.sin(th / 2).to(ctype)
    return torch.stack([torch.stack([c, -s], -1), torch.stack([s, c], -1)], -2)


def _rz(th, ctype):
    c, s = torch.cos(th / 2).to(ctype), torch.sin(th / 2).to(ctype)
    z = torch.zeros_like(c)
    return torch.stack([torch.stack([c - 1j * s, z], -1), torch.stack([z, c + 1j * s], -1)], -2)


def _d(builder):
    """The derivative of a rotation builder: d/dθ U(θ) = U(θ + π) / 2."""
    return lambda th, ctype: builder(th + math.pi, ctype) / 2


def _check_state(state, msg="state must be kComplexFloat"):
    _check(state.is_complex(), msg)


def _check_theta(theta, msg="theta must be float32"):
    _check(theta.is_floating_point(), msg)
    _check(theta.numel() >= 1, "theta must hold at least one angle")


# ---- qgates_basic: forwards ---------------------------------------------------------------------------------
def _rotation_forward(builder):
    def launcher(state, theta, obj_qubit, ctrls):
        _check_state(state)
        _check_theta(theta)
        b = state.shape[0]
        return _apply_pairs(state, builder(_angles(theta, b), state.dtype), obj_qubit, ctrls)

    return launcher


single_qubit_gate_1p_rx_apply_cuda = _rotation_forward(_rx)
single_qubit_gate_1p_ry_apply_cuda = _rotation_forward(_ry)
single_qubit_gate_1p_rz_apply_cuda = _rotation_forward(_rz)
single_qubit_gate_1p_crz_apply_cuda = _rotation_forward(_rz)


def _gate_rows(gate, b):
    """[B, 2, 2] gates of the rows: a shared gate ([2, 2], [1, 2, 2]) or one per row ([B, 2, 2])."""
    _check(gate.is_complex(), "gate must be kComplexFloat")
    _check((gate.dim() == 2 and tuple(gate.shape) == (2, 2))
           or (gate.dim() == 3 and tuple(gate.shape[1:]) == (2, 2) and gate.shape[0] in (1, b)),
           "gate must be [2, 2], [1, 2, 2] or [B, 2, 2]")
    g = gate.resolve_conj().reshape(-1, 2, 2)
    return g.expand(b, 2, 2) if g.shape[0] == 1 else g


def single_qubit_gate_apply_cuda(state, gate, obj_qubit, ctrls):
    _check_state(state)
    return _apply_pairs(state, _gate_rows(gate, state.shape[0]), obj_qubit, ctrls)


def cnot_apply_cuda(state, obj_qubit, ctrls):
    _check_state(state)
    x = torch.tensor([[0, 1], [1, 0]], dtype=state.dtype)
    return _apply_pairs(state, x.expand(state.shape[0], 2, 2), obj_qubit, ctrls)


def cnot_backward_cuda(out_grad, obj_qubit, ctrls):
    _check_state(out_grad, "grad_out must be kComplexFloat")
    return cnot_apply_cuda(out_grad, obj_qubit, ctrls)


# ---- qgates_basic: gradients ----------------------------------------------------------------------------------
def _grad_checks(out_grad, state, theta):
    _check_state(state, "in_state must be kComplexFloat")
    _check_state(out_grad, "grad_out must be kComplexFloat")
    _check_theta(theta)
    _check(out_grad.shape == state.shape, "grad_out must have the shape of the state")


def single_qubit_1p_rx_backward_cuda(out_grad, state, theta, obj_qubit, ctrls):
    """Angle gradient in theta's shape: per row when theta has B elements, else the batch sum in
    element 0 (the others 0)."""
    _grad_checks(out_grad, state, theta)
    b = state.shape[0]
    per_row = _pair_grad(out_grad, state, _d(_rx)(_angles(theta, b), state.dtype), obj_qubit, ctrls)
    out = torch.zeros(theta.numel(), dtype=theta.dtype)
    if theta.numel() == b:
        out += per_row.to(theta.dtype)
    else:
        out[0] = per_row.sum()
    return out.reshape(theta.shape)


def _reduced_backward(builder):
    def launcher(out_grad, state, theta, obj_qubit, ctrls):
        _grad_checks(out_grad, state, theta)
        b = state.shape[0]
        per_row = _pair_grad(out_grad, state, _d(builder)(_angles(theta, b), state.dtype), obj_qubit, ctrls)
        per_row = per_row.to(theta.dtype)
        return per_row if theta.numel() == b else per_row.sum().reshape(1)

    return launcher


single_qubit_gate_1p_rz_backward_cuda = _reduced_backward(_rz)
single_qubit_1p_ry_backward_cuda = _reduced_backward(_ry)
single_qubit_1p_crz_backward_cuda = _reduced_backward(_rz)


def single_qubit_gate_state_grad_cuda(grad_out, in_state, gate, obj_qubit, ctrls):
    """G_b^H applied to each row of grad_out (G_b the row's own gate, or the shared gate)."""
    _check_state(grad_out, "grad_out must be kComplexFloat")
    _check(grad_out.shape == in_state.shape, "grad_out must have the shape of in_state")
    g = _gate_rows(gate, in_state.shape[0])
    return _apply_pairs(grad_out, g.conj().transpose(-1, -2), obj_qubit, ctrls)


def single_qubit_gate_matrix_grad_cuda(grad_out, in_state, gate, obj_qubit, ctrls):
    """[B, 4]: row b holds Σ over controlled pairs of g_j·conj(a_k), entries (0,0), (0,1), (1,0), (1,1)."""
    _check_state(in_state, "in_state must be kComplexFloat")
    _check_state(grad_out, "grad_out must be kComplexFloat")
    _gate_rows(gate, in_state.shape[0])
    b, d, n = sizes(in_state)
    m = SingleQubitGateMask([obj_qubit], ctrls, n)
    s, g = in_state.contiguous().reshape(b, d), grad_out.contiguous().reshape(b, d)
    i0, i1 = _pairs(d, m)
    a = torch.stack([s[:, i0], s[:, i1]], 1)
    gg = torch.stack([g[:, i0], g[:, i1]], 1)
    return torch.einsum("bjp,bkp->bjk", gg, a.conj()).reshape(b, 4)


def single_qubit_gate_apply_backward_cuda(grad_out, in_state, gate, obj_qubit, ctrls):
    matrix = single_qubit_gate_matrix_grad_cuda(grad_out, in_state, gate, obj_qubit, ctrls)
    state = single_qubit_gate_state_grad_cuda(grad_out, in_state, gate, obj_qubit, ctrls)
    return state, matrix


# ---- fused layers ----------------------------------------------------------------------------------------------
def _layer_checks(state, thetas, obj_qubits, ctrls, angle_msg, max_gates=None):
    _check_state(state)
    if thetas is not None:
        _check(thetas.is_floating_point(), angle_msg)
    b, d, n = sizes(state)
    _check(len(ctrls) == len(obj_qubits), "ctrls size must match obj_qubits size")
    m = len(obj_qubits)
    if thetas is not None:
        _check(thetas.numel() == m, "thetas numel must match number of gates (M)")
    if max_gates is not None:
        _check(m <= max_gates, f"a fused CRZ layer holds at most {max_gates} gates")
    for g, (t, c) in enumerate(zip(obj_qubits, ctrls, strict=False)):
        _check(0 <= t < n and 0 <= c < n, f"qubit out of range at index {g}")
        _check(c != t, f"Invalid gate: ctrl equals obj at index {g}")
    return b, d, n


def _crz_phase(d, n, obj_qubits, ctrls, thetas):
    """φ(j) = Σ_g s_g(j)·θ_g/2 over the amplitudes j of a row."""
    j = torch.arange(d)
    phi = torch.zeros(d, dtype=thetas.dtype)
    signs = []
    for g, (t, c) in enumerate(zip(obj_qubits, ctrls, strict=False)):
        cb = (j >> (n - 1 - c)) & 1
        tb = (j >> (n - 1 - t)) & 1
        s = (cb * (2 * tb - 1)).to(thetas.dtype)
        signs.append(s)
        phi = phi + s * thetas.reshape(-1)[g] * 0.5
    return phi, signs


def fused_linear_crz_apply_cuda(state, theta, obj_qubits, ctrls):
    b, d, n = _layer_checks(state, theta, obj_qubits, ctrls, "theta must be float32", MAX_CRZ_GATES)
    phi, _ = _crz_phase(d, n, obj_qubits, ctrls, theta)
    out = state.contiguous().reshape(b, d) * torch.exp(1j * phi).to(state.dtype)
    return out.reshape(state.shape)


def fused_linear_crz_apply_backward_cuda(out_grad, state, theta, obj_qubits, ctrls):
    b, d, n = _layer_checks(state, theta, obj_qubits, ctrls, "theta must be float32", MAX_CRZ_GATES)
    _check(out_grad.shape == state.shape, "grad_out must have the shape of the state")
    phi, signs = _crz_phase(d, n, obj_qubits, ctrls, theta)
    g = out_grad.contiguous().reshape(b, d)
    grad_state = (g * torch.exp(-1j * phi).to(state.dtype)).reshape(state.shape)
    w = state.contiguous().reshape(b, d) * torch.exp(1j * phi).to(state.dtype)
    base = 0.5 * (g.conj() * 1j * w).real
    grad_theta = torch.stack([(s * base).sum() for s in signs]) if signs else torch.zeros(0, dtype=theta.dtype)
    return grad_state, grad_theta.to(theta.dtype).reshape(theta.shape)


def _two_qubit_pairs(d, n, t, c):
    j = torch.arange(d)
    cm, tm = 1 << (n - 1 - c), 1 << (n - 1 - t)
    i0 = j[((j & cm) != 0) & ((j & tm) == 0)]
    return i0, i0 | tm


def _layer_forward(builder, angle_msg):
    def launcher(state, thetas, obj_qubits, ctrls):
        b, d, n = _layer_checks(state, thetas, obj_qubits, ctrls, angle_msg)
        psi = state.contiguous().reshape(b, d).clone()
        mats = builder(thetas.reshape(-1), state.dtype)
        for g, (t, c) in enumerate(zip(obj_qubits, ctrls, strict=False)):
            i0, i1 = _two_qubit_pairs(d, n, t, c)
            a0, a1 = psi[:, i0], psi[:, i1]
            psi[:, i0] = mats[g, 0, 0] * a0 + mats[g, 0, 1] * a1
            psi[:, i1] = mats[g, 1, 0] * a0 + mats[g, 1, 1] * a1
        return psi.reshape(state.shape)

    return launcher


def _layer_backward(builder, angle_msg):
    forward = _layer_forward(builder, angle_msg)

    def launcher(grad_out, state, thetas, obj_qubits, ctrls):
        b, d, n = _layer_checks(state, thetas, obj_qubits, ctrls, angle_msg)
        _check(grad_out.shape == state.shape, "grad_out must have the shape of the state")
        psi = forward(state, thetas, obj_qubits, ctrls).reshape(b, d).clone()
        lam = grad_out.contiguous().reshape(b, d).clone()
        mats = builder(thetas.reshape(-1), state.dtype)
        dmats = _d(builder)(thetas.reshape(-1), state.dtype)
        grad = torch.zeros(len(obj_qubits), dtype=thetas.dtype)
        for g in range(len(obj_qubits) - 1, -1, -1):
            i0, i1 = _two_qubit_pairs(d, n, obj_qubits[g], ctrls[g])
            inv = mats[g].conj().T
            p0, p1, l0, l1 = psi[:, i0], psi[:, i1], lam[:, i0], lam[:, i1]
            q0, q1 = inv[0, 0] * p0 + inv[0, 1] * p1, inv[1, 0] * p0 + inv[1, 1] * p1
            u0, u1 = dmats[g, 0, 0] * q0 + dmats[g, 0, 1] * q1, dmats[g, 1, 0] * q0 + dmats[g, 1, 1] * q1
            grad[g] = (l0.conj() * u0 + l1.conj() * u1).real.sum()
            psi[:, i0], psi[:, i1] = q0, q1
            lam[:, i0], lam[:, i1] = inv[0, 0] * l0 + inv[0, 1] * l1, inv[1, 0] * l0 + inv[1, 1] * l1
        return lam.reshape(state.shape), grad.reshape(thetas.shape)

    return launcher


fused_linear_crx_apply_cuda = _layer_forward(_rx, "thetas must be float32")
fused_crx_apply_backward_cuda = _layer_backward(_rx, "thetas must be float32")
fused_linear_cry_apply_cuda = _layer_forward(_ry, "thetas must be float32")
fused_cry_apply_backward_cuda = _layer_backward(_ry, "thetas must be float32")


def fused_cnot_apply_cuda(state, obj_qubits, ctrls):
    b, d, n = _layer_checks(state, None, obj_qubits, ctrls, "")
    psi = state.contiguous().reshape(b, d).clone()
    for t, c in zip(obj_qubits, ctrls, strict=False):
        i0, i1 = _two_qubit_pairs(d, n, t, c)
        psi[:, i0], psi[:, i1] = psi[:, i1].clone(), psi[:, i0].clone()
    return psi.reshape(state.shape)


def fused_cnot_backward_cuda(grad_out, obj_qubits, ctrls):
    _check_state(grad_out, "grad_out must be kComplexFloat")
    return fused_cnot_apply_cuda(grad_out, list(reversed(obj_qubits)), list(reversed(ctrls)))


# the operator → implementation table of the library's CUDA registration block
IMPLEMENTATIONS = {
    "single_qubit_gate_apply": single_qubit_gate_apply_cuda,
    "single_qubit_gate_state_grad": single_qubit_gate_state_grad_cuda,
    "single_qubit_gate_matrix_grad": single_qubit_gate_matrix_grad_cuda,
    "single_qubit_gate_apply_backward": single_qubit_gate_apply_backward_cuda,
    "single_qubit_gate_1p_ry_apply": single_qubit_gate_1p_ry_apply_cuda,
    "single_qubit_gate_1p_crz_apply": single_qubit_gate_1p_crz_apply_cuda,
    "single_qubit_gate_1p_ry_apply_backward": single_qubit_1p_ry_backward_cuda,
    "single_qubit_gate_1p_crz_apply_backward": single_qubit_1p_crz_backward_cuda,
    "fused_linear_crz_apply_backward": fused_linear_crz_apply_backward_cuda,
    "fused_linear_crz_apply": fused_linear_crz_apply_cuda,
    "single_qubit_gate_1p_rx_apply": single_qubit_gate_1p_rx_apply_cuda,
    "single_qubit_gate_1p_rx_apply_backward": single_qubit_1p_rx_backward_cuda,
    "single_qubit_gate_1p_rz_apply": single_qubit_gate_1p_rz_apply_cuda,
    "single_qubit_gate_1p_rz_apply_backward": single_qubit_gate_1p_rz_backward_cuda,
    "cnot_apply": cnot_apply_cuda,
    "cnot_backward": cnot_backward_cuda,
    "crx_apply": single_qubit_gate_1p_rx_apply_cuda,
    "crx_apply_backward": single_qubit_1p_rx_backward_cuda,
    "cry_apply": single_qubit_gate_1p_ry_apply_cuda,
    "cry_apply_backward": single_qubit_1p_ry_backward_cuda,
    "fused_crz_apply": fused_linear_crz_apply_cuda,
    "fused_crz_apply_backward": fused_linear_crz_apply_backward_cuda,
    "fused_crx_apply": fused_linear_crx_apply_cuda,
    "fused_crx_apply_backward": fused_crx_apply_backward_cuda,
    "fused_cry_apply": fused_linear_cry_apply_cuda,
    "fused_cry_apply_backward": fused_cry_apply_backward_cuda,
    "fused_cnot_apply": fused_cnot_apply_cuda,
    "fused_cnot_backward": fused_cnot_backward_cuda,
}


def define_fake_ostrakin():
    """The `ostrakin` operators defined from Python with the reference as their CPU kernels; the
    returned library object removes them again when destroyed (`_destroy`)."""
    lib = torch.library.Library("ostrakin", "DEF")
    for schema in SCHEMAS:
        lib.define(schema)
    for schema in SCHEMAS:
        name = schema.split("(")[0]
        lib.impl(name, IMPLEMENTATIONS[name], "CPU")
    return lib


# ---- expval_hami: Pauli-word expectations ----------------------------------------------------------------------
def _word_masks(n, x_mask, z_mask):
    """Memory-order masks of wire-order masks (bit w of a wire mask is bit n-1-w of the index)."""
    rev = lambda m: sum(1 << (n - 1 - w) for w in range(n) if (m >> w) & 1)  # noqa: E731
    return rev(x_mask), rev(z_mask)


def _sign(d, zm, dtype):
    k = torch.arange(d)
    bits = torch.zeros(d, dtype=torch.int64)
    v = k & zm
    while bool(v.any()):
        bits ^= v & 1
        v = v >> 1
    return (1 - 2 * bits).to(dtype)


def _expval_checks(qstates, first_msg="qstates must be 2D tensor"):
    _check(qstates.is_contiguous(), "qstates must be contiguous")
    _check(qstates.dim() == 2, first_msg)
    b, d = qstates.shape
    n = int(math.log2(d)) if d > 0 else 0
    _check(d >= 1 and (1 << n) == d, "numel must be power of 2")
    return b, d, n


def _check_word(n, x_max, x_mask, z_mask):
    _check(x_max <= 63, "x_max must be < 64")
    _check(0 <= x_mask < (1 << n) and 0 <= z_mask < (1 << n), "masks must have bits below the qubit count only")
    _check(x_max >= 0 and (x_mask >> x_max) & 1, "x_max must be a set bit of the x-mask")


def expval_x_max_forward(qstates, coeff_re, coeff_im, z_mask):
    b, d, n = _expval_checks(qstates, "qstates must be 2D tensor [bsz, numel]")
    _check(coeff_im == 0, "coefficient of a diagonal word must be real")
    _check(0 <= z_mask < (1 << n), "masks must have bits below the qubit count only")
    _, zm = _word_masks(n, 0, z_mask)
    s = _sign(d, zm, qstates.real.dtype)
    return coeff_re * (s * qstates.abs() ** 2).sum(-1)


def expval_x_max_backward(qstates, grad, coeff_re, coeff_im, z_mask):
    b, d, n = _expval_checks(qstates)
    _check(coeff_im == 0, "coefficient of a diagonal word must be real")
    _, zm = _word_masks(n, 0, z_mask)
    s = _sign(d, zm, qstates.real.dtype)
    return 2 * grad.reshape(-1, 1) * s * coeff_re * qstates


def expval_default_forward(qstates, coeff_re, coeff_im, x_max, x_mask, z_mask):
    b, d, n = _expval_checks(qstates)
    _check_word(n, x_max, x_mask, z_mask)
    xm, zm = _word_masks(n, x_mask, z_mask)
    s = _sign(d, zm, qstates.real.dtype)
    k = torch.arange(d)
    c = complex(coeff_re, coeff_im)
    return (c * (s * qstates.conj() * qstates[:, k ^ xm]).sum(-1)).real


def expval_default_backward(qstates, grad, coeff_re, coeff_im, x_max, x_mask, z_mask):
    b, d, n = _expval_checks(qstates)
    _check_word(n, x_max, x_mask, z_mask)
    xm, zm = _word_masks(n, x_mask, z_mask)
    s = _sign(d, zm, qstates.real.dtype)
    k = torch.arange(d)
    big_g = grad.reshape(-1, 1) * complex(coeff_re, coeff_im)
    a_psi = s * qstates[:, k ^ xm]
    adj_psi = s[k ^ xm] * qstates[:, k ^ xm]
    return big_g * a_psi + big_g.conj() * adj_psi


EXPVAL_SCHEMAS = (
    ("x_max_forward", "x_max_forward(Tensor qstates, float coeff_re, float coeff_im, int z_mask) -> Tensor",
     expval_x_max_forward),
    ("x_max_backward", "x_max_backward(Tensor qstates, Tensor grad, float coeff_re, float coeff_im, int z_mask)"
     " -> Tensor", expval_x_max_backward),
    ("default_forward", "default_forward(Tensor qstates, float coeff_re, float coeff_im, int x_max, int x_mask, "
     "int z_mask) -> Tensor", expval_default_forward),
    ("default_backward", "default_backward(Tensor qstates, Tensor grad, float coeff_re, float coeff_im, "
     "int x_max, int x_mask, int z_mask) -> Tensor", expval_default_backward),
)


def define_fake_bellamond():
    """The `expval_hami_cuda` operators defined from Python with the reference as CPU kernels."""
    lib = torch.library.Library("expval_hami_cuda", "DEF")
    for name, schema, fn in EXPVAL_SCHEMAS:
        lib.define(schema)
        lib.impl(name, fn, "CPU")
    return lib
