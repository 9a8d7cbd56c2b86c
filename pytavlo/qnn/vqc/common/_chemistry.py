"""Quantum-chemistry circuits of the gate module: fermionic single and double excitations, the UCCSD
and all-singles-and-doubles ansatzes, and single-body basis rotations from a Givens decomposition.

Every circuit applies its gates through the gate functions of `brelvic`, looked up in that module at
call time, so a machine records and applies them like any other gate. The functions are bound in
`brelvic` under their own names and their `VQC_` aliases.
"""
from typing import List, Optional, Tuple, Union  # noqa: F401  (names of the string annotations)

import numpy as np

from pytavlo.dtype import complex_dtype_to_float_dtype, kcomplex128
from pytavlo.qnn.vqc.common import brelvic as _gates
from pytavlo.qnn.vqc.common.utils import check_wires, check_wires_valid
from pytavlo.tensor import QTensor, tensor, to_tensor
from pytavlo.types import _generic_wires_type, _multi_wires_type  # noqa: F401
from pytavlo.qnn.vqc.sv.native.corvane import Corvane  # noqa: F401


def _text(value):
    """A value as the validation messages print it: a string as itself, a number by repr, anything
    else in its plain string form."""
    if isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return repr(value)
    return str(value)


def _holds(condition):
    """The truth value of a comparison: a one-element tensor by its value, anything else as it is."""
    if isinstance(condition, QTensor):
        return bool(condition.item())
    return bool(condition)


def _pairs(wires):
    """The neighbouring pairs of `wires` in their given order, each a slice of the input."""
    return [wires[k:k + 2] for k in range(len(wires) - 1)]


def _ladder(q_machine, pairs, backwards=False):
    for pair in (reversed(pairs) if backwards else pairs):
        _gates.cnot(q_machine=q_machine, wires=[pair[0], pair[1]])


def _basis_state(basis_state, wires, q_machine):
    """The reference state, through the gate module's `VQC_BasisState` (looked up at call time); the
    occupations may be a list or an array as well as a tensor."""
    if not isinstance(basis_state, QTensor):
        basis_state = to_tensor(np.asarray(basis_state))
    _gates.VQC_BasisState(basis_state, wires=wires, q_machine=q_machine)


def _check_excitation_wires(q_machine, groups, gate=None):
    """Every wire of every group must lie on the machine (and, for a gate, be distinct integers), checked
    before the first gate so that a bad group fails before anything is applied."""
    for group in groups:
        group = list(group)
        if gate is not None:
            check_wires_valid(len(group), group, gate)
        check_wires(group, q_machine.num_wires)


# ---- fermionic single excitation ----------------------------------------------------------------------
def vqc_fermionic_single_excitation(weight, wires: "Union[List[int], Tuple[int, ...]]", q_machine: "Corvane"):
    """Exponentiates the coupled-cluster single-excitation operator
    U_pr(theta) = exp{(theta / 2) (c_p^dagger c_r - H.c.)} over the run of orbitals r ... p of `wires`
    (Jordan-Wigner encoding, wire k the orbital k): two layers of basis change, parity ladder, Z
    rotation by +-theta/2 on p, the ladder undone and the basis change undone. On two neighbouring
    wires it is the inverse of the `SingleExcitation` gate of the same angle.

    :param weight: the excitation angle theta (a one-element tensor or a number).
    :param wires: the orbitals r ... p, in order; the inner wires only enter the parity.
    :param q_machine: the machine whose state the gates transform.

    `weight` has one element (shape [1], [1, 1] or a number). The machine's states (complex [batch,
    2, ..., 2]) change in place; returns None. Raises ValueError, before any gate, for a wire given
    twice.
    """
    r = wires[0]
    p = wires[-1]
    # a wire twice in the run makes the parity ladder another operator (an excitation to a wire that
    # is also inside the run did nothing)
    check_wires_valid(len(wires), list(wires), "single excitation")
    pairs = _pairs(wires)
    g = _gates
    # the two layers, written out as the circuit has them
    g.rx(q_machine=q_machine, wires=r, params=-np.pi / 2)
    g.hadamard(q_machine=q_machine, wires=p)
    _ladder(q_machine, pairs)
    g.rz(q_machine=q_machine, wires=p, params=weight / 2)
    _ladder(q_machine, pairs, backwards=True)
    g.rx(q_machine=q_machine, wires=r, params=np.pi / 2)
    g.hadamard(q_machine=q_machine, wires=p)

    g.hadamard(q_machine=q_machine, wires=r)
    g.rx(q_machine=q_machine, wires=p, params=-np.pi / 2)
    _ladder(q_machine, pairs)
    g.rz(q_machine=q_machine, wires=p, params=(-weight) / 2)
    _ladder(q_machine, pairs, backwards=True)
    g.hadamard(q_machine=q_machine, wires=r)
    g.rx(q_machine=q_machine, wires=p, params=np.pi / 2)


# ---- fermionic double excitation ----------------------------------------------------------------------
_ORDINALS = ("first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth")

# the Pauli word of each layer on (s, r, q, p); layers 1-4 rotate by +theta/8, layers 5-8 by -theta/8
_LAYER_WORDS = ("XXYX", "YXYY", "XYYY", "XXXY", "YXXX", "XYXX", "YYYX", "YYXY")


def _basis_change(q_machine, wires, word, undo):
    """X: Hadamard before and after the ladder; Y: rx(-pi/2) before and rx(pi/2) after."""
    for wire, letter in zip(wires, word, strict=False):
        if letter == "X":
            _gates.hadamard(q_machine=q_machine, wires=wire)
        else:
            _gates.rx(q_machine=q_machine, wires=wire, params=(np.pi / 2) if undo else (-np.pi / 2))


def _make_layer(number):
    word = _LAYER_WORDS[number - 1]
    positive = number <= 4

    def layer(weight, s, r, q, p, set_cnot_wires, q_machine):
        ends = (s, r, q, p)
        _basis_change(q_machine, ends, word, undo=False)
        _ladder(q_machine, set_cnot_wires)
        _gates.rz(q_machine=q_machine, wires=p, params=(weight / 8) if positive else ((-weight) / 8))
        _ladder(q_machine, set_cnot_wires, backwards=True)
        _basis_change(q_machine, ends, word, undo=True)

    zs = "\\prod_{l=s+1}^{r-1} Z_l \\prod_{k=q+1}^{p-1} Z_k"
    ops = " ".join(f"{letter}_{wire}" for letter, wire in zip(word, "srqp", strict=False))
    layer.__doc__ = (f"Implement the {_ORDINALS[number - 1]} layer of the circuit to exponentiate the "
                     "double-excitation\n"
                     "operator entering the UCCSD ansatz.\n\n"
                     f"    exp[{'+' if positive else '-'}i theta/8 {zs} ({ops})]\n")
    layer.__name__ = layer.__qualname__ = f"_layer{number}"
    return layer


_layer1, _layer2, _layer3, _layer4, _layer5, _layer6, _layer7, _layer8 = (_make_layer(n) for n in range(1, 9))
_LAYERS = (_layer1, _layer2, _layer3, _layer4, _layer5, _layer6, _layer7, _layer8)


def _check_double_runs(wires1, wires2):
    """Both runs need two ends and no wire twice (within a run or in both): with s = r or q = p the
    operator is zero, and a shared wire makes the circuit neither it nor particle conserving."""
    if len(wires1) < 2 or len(wires2) < 2:
        raise ValueError(f"a double excitation needs at least two wires in each run, got {_text(wires1)} and "
                         f"{_text(wires2)}")
    check_wires_valid(len(wires1) + len(wires2), list(wires1) + list(wires2), "double excitation")


def vqc_fermionic_double_excitation(weight, wires1: "Union[List[int], Tuple[int, ...]]",
                                    wires2: "Union[List[int], Tuple[int, ...]]", q_machine: "Corvane"):
    """Exponentiates the fermionic double-excitation operator of the UCCSD ansatz,

        U(theta) = exp{(theta / 2) (c_p^dagger c_q^dagger c_r c_s - h.c.)},

    with r, s running over occupied and p, q over unoccupied orbitals (Jordan-Wigner encoding, wire k
    the orbital k). Under that transformation it is the exponential of a signed sum of eight Pauli
    words on s, r, q and p (with Z strings between s and r and between q and p), applied as eight
    layers; on four neighbouring wires it is the `DoubleExcitation` gate of the same angle.

    :param weight: the angle theta, a single element (tensor or number).
    :param wires1: the occupied run s ... r.
    :param wires2: the unoccupied run q ... p.
    :param q_machine: the machine whose state the gates transform.

    `weight` has one element (shape [1], [1, 1] or a number). The machine's states (complex [batch,
    2, ..., 2]) change in place; returns None. Raises ValueError, before any gate, for a run of fewer
    than two wires or a wire given twice (in one run or in both).
    """
    s = wires1[0]
    r = wires1[-1]
    q = wires2[0]
    p = wires2[-1]
    _check_double_runs(wires1, wires2)
    cnots_occ = _pairs(wires1)
    cnots_unocc = _pairs(wires2)
    set_cnot_wires = cnots_occ + [[r, q]] + cnots_unocc
    for layer in _LAYERS:
        layer(weight, s, r, q, p, set_cnot_wires, q_machine)


# ---- UCCSD --------------------------------------------------------------------------------------------
def vqc_uccsd(weights, wires: "_multi_wires_type", s_wires: "_generic_wires_type", d_wires: "_generic_wires_type",
              init_state, q_machine: "Corvane"):
    """The UCCSD ansatz (first-order Trotter form): the Hartree-Fock state `init_state` on `wires`,
    then one fermionic double excitation per entry of `d_wires` and one single excitation per entry
    of `s_wires`. `weights` holds the angles of the singles first, then those of the doubles.

    An entry of `s_wires` is the whole run of wires r, r + 1, ..., p of one excitation, an entry of
    `d_wires` the two runs [s, ..., r] and [q, ..., p]: the inner wires carry the Jordan-Wigner
    parity, and a pair such as [0, 2] leaves wire 1 out of it.

    `weights` is a tensor [len(s_wires) + len(d_wires)]; `init_state` holds one 0 or 1 per wire of
    `wires` ([len(wires)]; a tensor, a list or an array). The machine's states (complex [batch, 2,
    ..., 2]) change in place; returns None. Raises ValueError when `weights` holds fewer angles on its
    first axis, or for a double excitation's runs that `vqc_fermionic_double_excitation` refuses.
    """
    if d_wires is not None and not isinstance(d_wires, (list, tuple)):
        d_wires = list(d_wires)  # walked twice: a one-shot iterator must not run dry after the check
    if not s_wires and not d_wires:
        raise ValueError(f"s_wires and d_wires lists can not be both empty; got ph={_text(s_wires)}, "
                         f"pphh={_text(d_wires)}")
    for d_wires_ in d_wires:
        if len(d_wires_) != 2:
            raise ValueError(f"expected entries of d_wires to be of size 2; got {_text(d_wires_)} of length "
                             f"{len(d_wires_)}")
    s_wires = s_wires if s_wires is not None else []
    d_wires = d_wires if d_wires is not None else []
    # everything an excitation would trip over is checked before the reference state is prepared
    needed = len(s_wires) + len(d_wires)
    if (weights.shape[0] if weights.ndim else 0) < needed:
        raise ValueError(f"weights must hold {needed} angles on its first axis, got shape {weights.shape}")
    groups = list(s_wires) + [w for pair in d_wires for w in pair]
    for group in groups:
        if len(group) == 0:
            raise ValueError(f"an excitation needs at least one wire, got {_text(group)}")
    for run in s_wires:
        check_wires_valid(len(run), list(run), "single excitation")
    for w1, w2 in d_wires:
        _check_double_runs(w1, w2)
    _check_excitation_wires(q_machine, groups)

    _basis_state(init_state, wires, q_machine)
    offset = len(s_wires)
    for i, (w1, w2) in enumerate(d_wires):
        _gates.VQC_FermionicDoubleExcitation(weights[offset + i], wires1=w1, wires2=w2, q_machine=q_machine)
    for j, s_wires_ in enumerate(s_wires):
        _gates.VQC_FermionicSingleExcitation(weights[j], wires=s_wires_, q_machine=q_machine)


# ---- all singles and doubles --------------------------------------------------------------------------
def vqc_allsinglesdoubles(weights, q_machine: "Corvane", hf_state, wires: "_multi_wires_type",
                          singles: "Union[_generic_wires_type, None]" = None,
                          doubles: "Union[_generic_wires_type, None]" = None):
    """The Hartree-Fock state `hf_state` (one 0 or 1 per wire: a tensor, a list or an array) on
    `wires`, then a double-excitation gate per entry of
    `doubles` and a single-excitation gate per entry of `singles`, each with one angle per batch
    row: `weights` reshapes to [batch_size, len(singles) + len(doubles)], singles' columns first."""

    def _reshape(singles, doubles):
        if singles:
            if doubles is None:
                return [q_machine.batch_size, len(singles)]
            return [q_machine.batch_size, len(singles) + len(doubles)]
        if doubles:
            return [q_machine.batch_size, len(doubles)]
        raise ValueError(f"'singles' and 'doubles' lists can not be both empty; got singles = {_text(singles)}, "
                         f"doubles = {_text(doubles)}")

    if len(wires) < 2:
        raise ValueError(f"The number of qubits (wires) can not be less than 2; got len(wires) = {len(wires)}")
    if doubles is not None:
        for d_wires in doubles:
            if len(d_wires) != 4:
                raise ValueError(f"Expected entries of 'doubles' to be of size 4; got {_text(d_wires)} of length "
                                 f"{len(d_wires)}")
    if singles is not None:
        for s_wires in singles:
            if len(s_wires) != 2:
                raise ValueError(f"Expected entries of 'singles' to be of size 2; got {_text(s_wires)} of length "
                                 f"{len(s_wires)}")
    weights = weights.reshape([q_machine.batch_size, -1])
    shape = weights.shape
    exp_shape = _reshape(singles, doubles)
    if list(shape) != exp_shape:
        raise ValueError(f"'weights' tensor must be of shape {_text(exp_shape)}; got {_text(shape)}.")
    singles = singles if singles is not None else []
    doubles = doubles if doubles is not None else []
    # the gates' wires are machine wires: a bad one must fail before the reference state is prepared
    _check_excitation_wires(q_machine, doubles, "double_excitation")
    _check_excitation_wires(q_machine, singles, "single_excitation")

    _basis_state(hf_state, wires, q_machine)
    for i, d_wires in enumerate(doubles):
        _gates.double_excitation(q_machine=q_machine, params=weights[:, len(singles) + i], wires=d_wires)
    for j, s_wires in enumerate(singles):
        _gates.single_excitation(q_machine=q_machine, params=weights[:, j], wires=s_wires)


# ---- Givens rotations and decomposition ---------------------------------------------------------------
def _givens_matrix(a, b, left=True, dtype=kcomplex128, tol=1e-8):
    """The 2 x 2 unitary Givens rotation that zeroes one entry of the pair (a, b).

    With `left` true, (a, b) times the transpose of the result has a zero first entry; with `left`
    false, the result times the column (a, b) has a zero second entry."""
    abs_a, abs_b = tensor.abs(a), tensor.abs(b)
    if len(abs_a.shape) == 0:
        abs_a = abs_a.unsqueeze(0)
    if len(abs_b.shape) == 0:
        abs_b = abs_b.unsqueeze(0)
    if _holds(abs_a < tol):
        c, s, p = QTensor([1.0], dtype=dtype), QTensor([0.0], dtype=dtype), QTensor([1.0], dtype=dtype)
    elif _holds(abs_b < tol):
        c, s, p = QTensor([0.0], dtype=dtype), QTensor([1.0], dtype=dtype), QTensor([1.0], dtype=dtype)
    else:
        h = tensor.sqrt(abs_a * abs_a + abs_b * abs_b)
        c = abs_b / h
        s = abs_a / h
        p = ((1.0 * b) / abs_b) * tensor.conj(a) / abs_a
    pc = p * c
    ps = p * s
    s = tensor.astype(s, pc.dtype)
    c = tensor.astype(c, pc.dtype)
    rows = [[pc, -s], [ps, c]] if left else [[ps, c], [-pc, s]]
    return tensor.cat([tensor.cat(row).unsqueeze(0) for row in rows])


def givens_decomposition(unitary):
    r"""Decomposes a unitary matrix into diagonal phases and Givens rotations on adjacent indices:

    .. math:: U = D \left(\prod_{(m, n) \in G} T_{m, n}(\theta, \phi)\right),

    where T(theta, phi) acts on two wires as

        [[1, 0, 0, 0],
         [0, e^{i phi} cos(theta), -sin(theta), 0],
         [0, e^{i phi} sin(theta), cos(theta), 0],
         [0, 0, 0, 1]],

    theta in [0, pi/2] rotating the {|01>, |10>} subspace and phi in [0, 2 pi] a phase shift on the
    first wire. Construction of Clements et al., Optica 3, 1460 (2016).

    :param unitary: an N x N unitary matrix, a complex `QTensor` [N, N] (it is not changed)
    :return: the diagonal phases, a `QTensor` [N], and the list of (rotation, (m, m + 1)) in product
        order, each rotation a complex `QTensor` [2, 2]

    Raises ValueError for a matrix that is not square.
    """
    M, N = unitary.shape
    if M != N:
        raise ValueError(f"The unitary matrix should be of shape NxN, got {unitary.shape}")
    U = unitary.clone()
    left_givens, right_givens = [], []
    for i in range(1, N):
        if i % 2:
            for j in range(0, i):
                indices = [i - j - 1, i - j]
                grot_mat = _givens_matrix(*U[N - 1 - j, indices], left=True, dtype=U.dtype)
                U[:, indices] = tensor.matmul(U[:, indices], tensor.transpose(grot_mat))
                right_givens.append((tensor.conj(grot_mat), indices))
        else:
            for j in range(1, i + 1):
                indices = [N + j - i - 2, N + j - i - 1]
                grot_mat = _givens_matrix(*U[indices, j - 1], left=False, dtype=U.dtype)
                U[indices, :] = tensor.matmul(grot_mat, U[indices, :])
                left_givens.append((grot_mat, indices))

    nleft_givens = []
    for grot_mat, (i, j) in reversed(left_givens):
        zzz = tensor.diag(U)
        sphase_mat = tensor.diag(zzz[[i, j]])
        decomp_mat = tensor.matmul(tensor.transpose(tensor.conj(grot_mat)), sphase_mat)
        givens_mat = _givens_matrix(*tensor.transpose(decomp_mat[1, :]), dtype=U.dtype)
        nphase_mat = tensor.matmul(decomp_mat, tensor.transpose(givens_mat))
        if not tensor.allclose(tensor.matmul(nphase_mat, tensor.conj(givens_mat)), decomp_mat, rtol=1e-5, atol=1e-8,
                        equal_nan=False):
            raise ValueError("Failed to shift phase transposition.")
        phase_diag = tensor.diag(nphase_mat)
        U[i, i] = phase_diag[0]
        U[j, j] = phase_diag[1]
        nleft_givens.append((tensor.conj(givens_mat), (i, j)))

    phases = tensor.diag(U)
    ordered_rotations = []
    for grot_mat, (i, j) in list(reversed(nleft_givens)) + list(reversed(right_givens)):
        if grot_mat.is_complex():
            if not (_holds(tensor.sums(tensor.abs(tensor.imag(grot_mat[0, 1]))) == 0)
                    and _holds(tensor.sums(tensor.abs(tensor.imag(grot_mat[1, 1]))) == 0)):
                raise ValueError(f"Incorrect Givens Rotation encountered, {grot_mat}")
        ordered_rotations.append((grot_mat, (i, j)))
    return phases, ordered_rotations


# ---- basis rotation -----------------------------------------------------------------------------------
def vqc_basisrotation(q_machine: "Corvane", wires, unitary_matrix: "QTensor", check: "bool" = False):
    r"""The exact single-body basis rotation

    .. math:: U(u) = \exp\left(\sum_{j, k} [\log u]_{jk} c_k^\dagger c_j\right),
              \qquad U c_k^\dagger U^\dagger = \sum_j u_{kj} c_j^\dagger

    (Jordan-Wigner encoding, orbital k in that order on wire `wires[k]`: a particle on the wire of
    row k goes to row k of u, and the vacuum stays as it is; arXiv:1711.04789), built from the Givens
    decomposition of `unitary_matrix` as in Optica 3, 1460 (2016): a phase shift per diagonal phase,
    then per rotation a single excitation on its two wires and, when it carries a phase, a phase
    shift.

    :param q_machine: the machine whose state the gates change.
    :param wires: entry k is the wire of row and column k of the matrix.
    :param unitary_matrix: the N x N single-particle basis transformation.
    :param check: test that `unitary_matrix` is unitary first.

    `unitary_matrix` is a complex tensor [N, N] with N = len(wires). The machine's states (complex
    [batch, 2, ..., 2]) change in place; returns None.
    """
    check = bool(check)
    M, N = unitary_matrix.shape
    if M != N:
        raise ValueError(f"The unitary matrix should be of shape N x N, got {unitary_matrix.shape}")
    if check:
        product = tensor.matmul(unitary_matrix, tensor.transpose(tensor.conj(unitary_matrix)))
        if not tensor.allclose(product, tensor.eye(M, dtype=unitary_matrix.dtype), atol=1e-6):
            raise ValueError("The provided transformation matrix should be unitary.")
    if len(wires) < 2:
        raise ValueError(f"This template requires at least two wires, got {len(wires)}")
    assert len(wires) == q_machine.num_wires
    # every matrix position needs its wire: checked before the first gate, not at the first miss
    if len(wires) < N:
        raise ValueError(f"A unitary matrix of order {N} needs {N} wires, got {len(wires)}")
    _check_excitation_wires(q_machine, [wires], "vqc_basisrotation")

    def _angle(z):
        if z.is_complex():
            y, x = tensor.imag(z), tensor.real(z)
        else:
            y, x = 0, z
        if _holds(x > 0):
            return tensor.atan(y / x)
        if _holds(y >= 0) and _holds(x < 0):
            return tensor.atan(y / x) + np.pi
        if _holds(y < 0) and _holds(x < 0):
            return tensor.atan(y / x) - np.pi
        # the right angles in the precision of the phase itself: a plain number would make a tensor of
        # the default (single) precision, off by 4e-8 on a double-precision machine
        if _holds(y > 0) and _holds(x == 0):
            return QTensor(np.pi / 2, dtype=x.dtype)
        if _holds(y < 0) and _holds(x == 0):
            return QTensor(-np.pi / 2, dtype=x.dtype)
        return QTensor(0)

    # every angle is computed, in the machine's paired precision, before the first gate: a matrix of
    # the other precision neither fails halfway nor leaves the state half rotated
    real = complex_dtype_to_float_dtype(q_machine.dtype)

    def _machine(a):
        a = a if isinstance(a, QTensor) else QTensor(a)
        return a if a.dtype == real else a.astype(real)

    phase_list, givens_list = givens_decomposition(unitary_matrix)
    gates = [(_gates.phaseshift, [wires[idx]], _machine(_angle(phase_list[idx]))) for idx in range(len(phase_list))]
    for grot_mat, (i, j) in givens_list:
        # rounding can carry |G[1, 1]| just past 1, where the arc cosine has no value
        theta = tensor.acos(tensor.real(grot_mat[1, 1]).clamp(-1.0, 1.0))
        phi = _angle(grot_mat[0, 0])
        gates.append((_gates.single_excitation, [wires[i], wires[j]], _machine(2 * theta)))
        if not tensor.allclose(phi, QTensor([0.0]), rtol=1e-5, atol=1e-8, equal_nan=False):
            gates.append((_gates.phaseshift, [wires[i]], _machine(phi)))
    for gate, gate_wires, angle in gates:
        gate(q_machine=q_machine, wires=gate_wires, params=angle)
