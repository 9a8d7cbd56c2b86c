"""Integer arithmetic on registers of wires of a `Corvane`.

Two families of circuits, each built from ordinary gates of the machine (every gate is applied,
recorded in the op history and, when enabled, in the circuit text on its own):

- Fourier arithmetic. A register lists its wires most significant bit first (the machine's own
  order and the one `QFT` uses). In the Fourier basis, rotating position j of an n-wire register by
  k*pi/2^j adds k to the number it holds (mod 2^n); the constant adders below do just that, and
  `vqc_qft_add_to_register`, `vqc_qft_add_two_register` and `vqc_qft_mul` wrap them with the basis
  embedding of the operands and the forward and inverse `QFT` of the result register.
- Ripple-carry arithmetic. A register lists its wires least significant bit first. The majority
  (`MAJ`) and un-majority-and-add (`UMA`) blocks of CNOT and Toffoli gates make the adder `QAdder`;
  their controlled forms and the register rotation `shift` make the shift-and-add `QMultiplier`.

Operands are written with `VQC_BasisEmbedding`, which flips wires: the registers are expected to
start in |0...0>, as on a new or reset machine.
"""
from typing import List, Union  # noqa: F401  (annotations of the ripple-carry functions)

import numpy as np

from pytavlo._typecheck import require_exact, typechecked
from pytavlo.qnn.vqc.common.silbane import QModule  # noqa: F401
from pytavlo.qnn.vqc.common.utils import check_wires
from pytavlo.qnn.vqc.sv.native.brelvic import (  # noqa: F401
    QFT,
    Corvane,
    cnot,
    controlledphaseshift,
    crz,
    multi_control_rz,
    multicontrolledx,
    phaseshift,
    rz,
    swap,
    toffoli,
)
from pytavlo.tensor import QTensor

from pytavlo.qnn.vqc.sv.native.brelvic import VQC_BasisEmbedding


def _check_registers(qm, name, *registers):
    """Every wire of the registers lies on the machine and none is given twice (in one register or in
    two), checked before the first gate: an operand written onto another register's wire, or a carry
    wire inside a register, gives a wrong number without any gate refusing it."""
    seen = set()
    for register in registers:
        check_wires(register, qm.num_wires)
        for w in register:
            if int(w) in seen:
                raise ValueError(f"{name}: wire {int(w)} is given twice in the registers "
                                 f"{[list(r) for r in registers]}")
            seen.add(int(w))


# ---- Fourier-basis constant adders (register most significant bit first) ---------------------------
def _fourier_rotations(gate, qm, k, wires, adjoint=False, controls=None):
    """`gate` by k*pi/2^j on position j of `wires` (after the `controls` list, if given), positions
    from the first to the last, or daggered from the last to the first."""
    _check_registers(qm, gate.__name__, wires, [] if controls is None else controls)
    positions = range(len(wires))
    for j in reversed(positions) if adjoint else positions:
        target = wires[j] if controls is None else controls + [wires[j]]
        if adjoint:
            gate(qm, params=(k * np.pi) / 2 ** j, wires=target, use_dagger=True)
        else:
            gate(qm, params=(k * np.pi) / 2 ** j, wires=target)


def tavlo_add_k_fourier(qm, k, wires):
    """Adds `k` to the register `wires`, which holds the `QFT` image of a basis state: RZ(k*pi/2^j)
    on position j. Besides the addition the state gets the global phase exp(-i*sum(theta_j)/2)."""
    _fourier_rotations(rz, qm, k, wires)


def tavlo_add_k_fourier_adjoint(qm, k, wires):
    """Subtracts `k`: the inverse of `tavlo_add_k_fourier`, positions from the last to the first."""
    _fourier_rotations(rz, qm, k, wires, adjoint=True)


def tavlo_add_k_fourier_control(qm, k, wires, control):
    """`tavlo_add_k_fourier` in the branch where the wire `control` is 1 (CRZ gates)."""
    _fourier_rotations(crz, qm, k, wires, controls=[control])


def tavlo_add_k_phase_fourier(qm, k, wires):
    """Adds `k` with phase-shift gates: `tavlo_add_k_fourier` without its global phase."""
    _fourier_rotations(phaseshift, qm, k, wires)


def tavlo_add_k_phase_fourier_adjoint(qm, k, wires):
    """The inverse of `tavlo_add_k_phase_fourier`."""
    _fourier_rotations(phaseshift, qm, k, wires, adjoint=True)


def tavlo_add_k_phase_fourier_control(qm, k, wires, control_wires):
    """`tavlo_add_k_phase_fourier` controlled by the one wire in the list `control_wires`."""
    _fourier_rotations(controlledphaseshift, qm, k, wires, controls=control_wires)


# ---- QFT adders and multiplier ----------------------------------------------------------------------
def vqc_qft_add_to_register(q_machine, m, k):
    """The whole machine, starting from |0...0>, becomes |(m + k) mod 2^num_wires>. Raises ValueError,
    before any gate, for a k with a fractional part (it would leave no basis state)."""
    if isinstance(k, (float, np.floating)) and not float(k).is_integer():
        raise ValueError(f"vqc_qft_add_to_register adds a whole number k, got {k!r}")
    qm = q_machine
    n = qm.num_wires
    VQC_BasisEmbedding(m, qm)
    QFT(wires=range(n))(q_machine=qm)
    tavlo_add_k_fourier(qm, k, range(n))
    QFT(wires=range(n), use_dagger=True)(q_machine=qm)


def _embed_operands(qm, m, k, wires_m, wires_k):
    VQC_BasisEmbedding(m, qm, wires_m)
    VQC_BasisEmbedding(k, qm, wires_k)


def _tavlo_qft_addition(wires_m, wires_k, wires_solution, qm):
    """Adds the numbers held on `wires_m` and on `wires_k` to `wires_solution`, bit by bit: each
    operand wire controls the addition of its weight."""
    QFT(wires=wires_solution)(q_machine=qm)
    for register in (wires_m, wires_k):
        n = len(register)
        for i in range(n):
            tavlo_add_k_fourier_control(qm, 2 ** (n - 1 - i), wires_solution, control=register[i])
    QFT(wires=wires_solution, use_dagger=True)(q_machine=qm)


def vqc_qft_add_two_register(q_machine, m, k, wires_m, wires_k, wires_solution):
    """|m>|k>|0> on (wires_m, wires_k, wires_solution) becomes |m>|k>|(m + k) mod 2^len(solution)>.
    Raises ValueError, before any gate, for a wire off the machine or given twice in the registers."""
    _check_registers(q_machine, "vqc_qft_add_two_register", wires_m, wires_k, wires_solution)
    _embed_operands(q_machine, m, k, wires_m, wires_k)
    _tavlo_qft_addition(wires_m, wires_k, wires_solution, q_machine)


def _tavlo_qft_multiply(q_machine, wires_m, wires_k, wires_solution):
    """Adds the product of the numbers on `wires_m` and `wires_k` to `wires_solution`: for each pair
    of operand bits, the product of their weights, under the control of both bits."""
    qm = q_machine
    QFT(wires=wires_solution)(q_machine=qm)
    nm, nk = len(wires_m), len(wires_k)
    for i in range(nk):
        for j in range(nm):
            c = 2 ** (nm + nk - i - j - 2)
            coeff = QTensor([c], dtype=qm.dtype, device=qm.backend)
            for t in range(len(wires_solution)):
                angle = (coeff * np.pi) / 2 ** t
                multi_control_rz(qm, params=angle, wires=[[wires_k[i], wires_m[j]], [wires_solution[t]]])
    QFT(wires=wires_solution, use_dagger=True)(q_machine=qm)


def vqc_qft_mul(q_machine, m, k, wires_m, wires_k, wires_solution):
    """|m>|k>|0> on (wires_m, wires_k, wires_solution) becomes |m>|k>|(m * k) mod 2^len(solution)>.
    Raises ValueError, before any gate, for a wire off the machine or given twice in the registers."""
    _check_registers(q_machine, "vqc_qft_mul", wires_m, wires_k, wires_solution)
    _embed_operands(q_machine, m, k, wires_m, wires_k)
    _tavlo_qft_multiply(q_machine, wires_m, wires_k, wires_solution)


# ---- ripple-carry blocks ----------------------------------------------------------------------------
# On basis states a, b, c = x, y, z: MAJ leaves (x^z, y^z, majority(x, y, z)); UMA turns that back
# into (x, x^y^z, z), the sum bit on b.
def _first_if_list(c):
    return c[0] if isinstance(c, list) else c


def MAJ(qm, a, b, c):
    """Majority block: `c` receives the carry out of the bits on a (carry in), b and c."""
    c = _first_if_list(c)
    cnot(qm, wires=[c, b])
    cnot(qm, wires=[c, a])
    toffoli(qm, wires=[a, b, c])


def UMA(qm, a, b, c):
    """Un-majority-and-add block: undoes `MAJ` on a and c and leaves the sum bit on b."""
    toffoli(qm, wires=[a, b, c])
    cnot(qm, wires=[c, a])
    cnot(qm, wires=[a, b])


def MAJ_dagger(qm, a, b, c):
    """The inverse of `MAJ`: its gates in reverse order, each daggered."""
    toffoli(qm, wires=[a, b, c], use_dagger=True)
    cnot(qm, wires=[c, a], use_dagger=True)
    cnot(qm, wires=[c, b], use_dagger=True)


def UMA_dagger(qm, a, b, c):
    """The inverse of `UMA`: its gates in reverse order, each daggered."""
    cnot(qm, wires=[a, b], use_dagger=True)
    cnot(qm, wires=[c, a], use_dagger=True)
    toffoli(qm, wires=[a, b, c], use_dagger=True)


def MAJ_CONTROL(qm, a, b, c, control):
    """`MAJ` where `control` is 1, the identity where it is 0."""
    c = _first_if_list(c)
    toffoli(qm, wires=[control, c, b])
    toffoli(qm, wires=[control, c, a])
    multicontrolledx(qm, wires=[control, a, b, c])


def UMA_CONTROL(qm, a, b, c, control):
    """`UMA` where `control` is 1, the identity where it is 0."""
    c = _first_if_list(c)
    multicontrolledx(qm, wires=[control, a, b, c])
    toffoli(qm, wires=[control, c, a])
    toffoli(qm, wires=[control, a, b])


def shift(qm, a: list):
    """Rotates the register `a` by one position towards its end (the last wire's content moves to
    the first): with the least significant bit first and a clear last wire, this doubles the number."""
    require_exact(a, "a", list)
    for i in range(len(a) - 1, 0, -1):
        swap(qm, [a[i], a[i - 1]])


def shift_dagger(qm, a: list):
    """The inverse of `shift`."""
    require_exact(a, "a", list)
    for i in range(1, len(a)):
        swap(qm, [a[i], a[i - 1]], use_dagger=True)


# ---- ripple-carry adder and multiplier (register least significant bit first) ----------------------
def _embed_lsb_first(value, qm, register):
    VQC_BasisEmbedding(value, qm, register[::-1])


def _check_c_and_is_carray(addr1, c, is_carry):
    """(c, is_carry) with a tuple or list argument replaced by its first element; a sequence `c` must
    be two wires longer than `addr1`, a sequence `is_carry` must hold one wire."""
    flag_c = isinstance(c, (tuple, list))
    flag_carry = isinstance(is_carry, (tuple, list))
    if flag_c:
        assert len(c) == len(addr1) + 2
    if flag_carry:
        assert len(is_carry) == 1
    if flag_c:
        c = c[0]
    if flag_carry:
        is_carry = is_carry[0]
    return c, is_carry


@typechecked
def QAdder(qm: Corvane, m: int, k: int, adder1: list, adder2: list,
           c: Union[int, List[int]], is_carry: Union[int, List[int]]):
    """Writes m into `adder1` and k into `adder2` (least significant bit first), then adds:
    adder1 <- (m + k) mod 2^n, adder2 keeps k, `c` (the carry in, expected 0) is restored and
    `is_carry` is flipped when the sum overflows n bits. Raises ValueError, before any gate, for a
    wire off the machine or one wire in two places among adder1, adder2, c and is_carry."""
    require_exact(adder1, "adder1", list)
    require_exact(adder2, "adder2", list)
    assert qm.batch_size == 1, "batch_size should be 1"
    assert m >= 0, "only support integer >=0"
    assert k >= 0, "only support integer >=0"
    c, is_carry = _check_c_and_is_carray(adder1, c, is_carry)
    if len(adder1) == 0 or len(adder1) != len(adder2):
        raise ValueError("adder1 and adder2 must be equal, but not equal to 0!")
    _check_registers(qm, "QAdder", adder1, adder2, [c], [is_carry])
    nbit = len(adder1)
    _embed_lsb_first(m, qm, adder1)
    _embed_lsb_first(k, qm, adder2)
    MAJ(qm, c, adder1[0], adder2[0])
    for i in range(1, nbit):
        MAJ(qm, adder2[i - 1], adder1[i], adder2[i])
    cnot(qm, wires=[adder2[nbit - 1], is_carry])
    for i in range(nbit - 1, 0, -1):
        UMA(qm, adder2[i - 1], adder1[i], adder2[i])
    UMA(qm, c, adder1[0], adder2[0])


def _qadder_control(qm, adder1: list, adder2: list, c, control):
    """In the branch where `control` is 1: adder1 <- (adder1 + adder2) mod 2^len(adder1), the carry
    out dropped; `c` is the carry-in wire (or a list holding it)."""
    require_exact(adder1, "adder1", list)
    require_exact(adder2, "adder2", list)
    assert qm.batch_size == 1, "batch_size should be 1"
    nbit = len(adder1)
    c = _first_if_list(c)
    MAJ_CONTROL(qm, c, adder1[0], adder2[0], control)
    for i in range(1, nbit):
        MAJ_CONTROL(qm, adder2[i - 1], adder1[i], adder2[i], control)
    for i in range(nbit - 1, 0, -1):
        UMA_CONTROL(qm, adder2[i - 1], adder1[i], adder2[i], control)
    UMA_CONTROL(qm, c, adder1[0], adder2[0], control)


def QMultiplier(qm, lhs, rhs, a, b, k, d):
    """Writes lhs into `a` and rhs into `b` (n wires each, least significant bit first), then adds
    lhs * rhs to the product register `d` (2n wires) by shift-and-add: lhs, shifted by i places in
    the working register a + k[:n], is added under the control of bit i of rhs. k[n] is the carry
    in of every addition; k and d are expected to start at 0 and k ends there again. Raises
    ValueError, before any gate, for a wire off the machine or one wire in two places among a, b,
    k[:n + 1] and d."""
    assert qm.batch_size == 1, "batch_size should be 1"
    assert lhs >= 0, "only support integer >=0"
    assert rhs >= 0, "only support integer >=0"
    if len(a) == 0 or len(a) != len(b):
        raise ValueError("a and b must be equal, but not equal to 0!")
    if len(k) < len(a) + 1 or len(d) < 2 * len(a):
        raise ValueError("length of k should >= len(a)+1, len(d) should >= len(a)*2")
    # every addition pairs each wire of d with a wire of the 2n-wire working register: refuse a
    # longer d here, before any gate, rather than run out of partner wires halfway through
    if len(d) > 2 * len(a):
        raise ValueError("length of d should be len(a)*2, the working register has no wire for "
                         "positions beyond it")
    require_exact(d, "d", list)  # the additions need it as a list: refused here, not after gates
    n = len(a)
    _check_registers(qm, "QMultiplier", a, b, k[:n + 1], d)
    tem = a.copy()
    tem.extend(k[:n])
    t = [k[n]]
    _embed_lsb_first(lhs, qm, a)
    _embed_lsb_first(rhs, qm, b)
    _qadder_control(qm, d, tem, t, b[0])
    for i in range(1, n):
        shift(qm, tem)
        _qadder_control(qm, d, tem, t, b[i])
    for _ in range(n - 1):
        shift_dagger(qm, tem)
