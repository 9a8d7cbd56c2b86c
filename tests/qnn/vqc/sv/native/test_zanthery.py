"""Integer arithmetic on a machine's registers, checked as arithmetic: for small operands every
circuit must map the basis state of its inputs to the basis state of the result, with probability 1."""
import itertools

import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc.sv.native import zanthery as z
from pytavlo.qnn.vqc.sv.native.brelvic import QFT, rx, ry
from pytavlo.qnn.vqc.sv.native.corvane import Corvane

TOL = {kcomplex64: 2e-5, kcomplex128: 1e-10}


def basis_bits(qm):
    """The bits (wire 0 first) of the basis state the machine holds; fails unless it holds one with
    probability 1 (up to rounding)."""
    amps = qm.states.to_numpy().reshape(-1)
    probs = np.abs(amps) ** 2
    idx = int(np.argmax(probs))
    assert probs[idx] == pytest.approx(1.0, abs=TOL[qm.dtype])
    n = qm.num_wires
    return [(idx >> (n - 1 - w)) & 1 for w in range(n)]


def msb_value(bits, wires):
    return sum(bits[w] << (len(wires) - 1 - j) for j, w in enumerate(wires))


def lsb_value(bits, wires):
    return sum(bits[w] << j for j, w in enumerate(wires))


def random_state(qm, seed, wires=None):
    """A generic superposition over `wires` (all by default): no basis state, no symmetry to hide a
    fault."""
    rng = np.random.default_rng(seed)
    for w in range(qm.num_wires) if wires is None else wires:
        ry(qm, wires=w, params=float(rng.uniform(0.3, 2.8)))
        rx(qm, wires=w, params=float(rng.uniform(0.3, 2.8)))
    return qm.states.to_numpy().copy()


def recorded(qm):
    return [(op["name"], list(op["wires"]), op["use_dagger"]) for op in qm.op_history]


def set_bits(qm, wires):
    for w in wires:
        z.VQC_BasisEmbedding(1, qm, [w])


# ---- Fourier-basis constant adders --------------------------------------------------------------
# (adder, sign of the constant it adds)
UNCONTROLLED = [(z.tavlo_add_k_fourier, 1), (z.tavlo_add_k_fourier_adjoint, -1),
                (z.tavlo_add_k_phase_fourier, 1), (z.tavlo_add_k_phase_fourier_adjoint, -1)]


@pytest.mark.parametrize("adder,sign", UNCONTROLLED, ids=lambda v: getattr(v, "__name__", str(v)))
def test_constant_adders_add_mod_2n(adder, sign):
    # a 3-wire register inside a 5-wire machine, wires out of order, neighbours set to 1
    reg = [3, 1, 2]
    for m, k in itertools.product(range(8), range(-9, 18)):
        qm = Corvane(5)
        set_bits(qm, [0, 4])
        z.VQC_BasisEmbedding(m, qm, reg)
        QFT(wires=reg)(q_machine=qm)
        adder(qm, k, reg)
        QFT(wires=reg, use_dagger=True)(q_machine=qm)
        bits = basis_bits(qm)
        assert (msb_value(bits, reg), bits[0], bits[4]) == ((m + sign * k) % 8, 1, 1), (m, k)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_constant_adder_spec_example_and_range_wires(dtype):
    qm = Corvane(4, dtype=dtype)
    z.VQC_BasisEmbedding(3, qm)
    QFT(wires=range(4))(q_machine=qm)
    z.tavlo_add_k_fourier(qm, 7, range(4))
    QFT(wires=range(4), use_dagger=True)(q_machine=qm)
    assert basis_bits(qm) == [1, 0, 1, 0]


@pytest.mark.parametrize("adder,gate,order,dagger,extra", [
    (z.tavlo_add_k_fourier, "rz", [0, 1, 2], False, ()),
    (z.tavlo_add_k_fourier_adjoint, "rz", [2, 1, 0], True, ()),
    (z.tavlo_add_k_fourier_control, "crz", [0, 1, 2], False, (6,)),
    (z.tavlo_add_k_phase_fourier, "phaseshift", [0, 1, 2], False, ()),
    (z.tavlo_add_k_phase_fourier_adjoint, "phaseshift", [2, 1, 0], True, ()),
    (z.tavlo_add_k_phase_fourier_control, "controlledphaseshift", [0, 1, 2], False, ([6],)),
])
def test_constant_adders_record_one_gate_per_position(adder, gate, order, dagger, extra):
    wires = [5, 3, 4]
    qm = Corvane(7, dtype=kcomplex128)
    qm.set_save_op_history_flag(True)
    adder(qm, 3, wires, *extra)
    control = [6] if extra else []
    assert recorded(qm) == [(gate, control + [wires[j]], dagger) for j in order]
    angles = [float(op["params"].to_numpy().reshape(-1)[0]) for op in qm.op_history]
    np.testing.assert_allclose(angles, [3 * np.pi / 2 ** j for j in order], rtol=1e-15)
    # an empty register applies nothing
    qm.reset_states(1)
    adder(qm, 3, [], *extra)
    assert qm.op_history == []


@pytest.mark.parametrize("forward,inverse", [(z.tavlo_add_k_fourier, z.tavlo_add_k_fourier_adjoint),
                                             (z.tavlo_add_k_phase_fourier, z.tavlo_add_k_phase_fourier_adjoint)])
def test_adjoint_undoes_the_adder_on_any_state(forward, inverse):
    qm = Corvane(4, dtype=kcomplex128)
    before = random_state(qm, 1)
    forward(qm, 5, [2, 0, 3])
    assert not np.allclose(qm.states.to_numpy(), before)
    inverse(qm, 5, [2, 0, 3])
    np.testing.assert_allclose(qm.states.to_numpy(), before, atol=1e-12)


@pytest.mark.parametrize("adder,control", [(z.tavlo_add_k_fourier_control, 0),
                                           (z.tavlo_add_k_phase_fourier_control, [0])])
def test_controlled_adders_add_only_under_their_control(adder, control):
    reg = [1, 2, 3]
    for c, m, k in itertools.product((0, 1), range(8), (-3, 0, 5, 11)):
        qm = Corvane(4)
        z.VQC_BasisEmbedding(c, qm, [0])
        z.VQC_BasisEmbedding(m, qm, reg)
        QFT(wires=reg)(q_machine=qm)
        adder(qm, k, reg, control)
        QFT(wires=reg, use_dagger=True)(q_machine=qm)
        bits = basis_bits(qm)
        assert (bits[0], msb_value(bits, reg)) == (c, (m + c * k) % 8), (c, m, k)


def test_controlled_adders_leave_any_state_with_clear_control():
    for adder, control in [(z.tavlo_add_k_fourier_control, 0), (z.tavlo_add_k_phase_fourier_control, [0])]:
        qm = Corvane(4, dtype=kcomplex128)
        before = random_state(qm, 2, wires=[1, 2, 3])
        adder(qm, 3, [1, 2, 3], control)
        np.testing.assert_allclose(qm.states.to_numpy(), before, atol=1e-12)


def test_phase_control_takes_a_list_of_one_wire():
    qm = Corvane(3)
    with pytest.raises(TypeError):
        z.tavlo_add_k_phase_fourier_control(qm, 1, [1, 2], 0)
    with pytest.raises(ValueError, match="controlledphaseshift acts on 2 wire"):
        z.tavlo_add_k_phase_fourier_control(qm, 1, [2], [0, 1])


# ---- QFT adders and multiplier -------------------------------------------------------------------
@pytest.mark.parametrize("n", [1, 2, 3])
def test_add_to_register_whole_machine(n):
    for m, k in itertools.product(range(2 ** n + 2), range(-2 ** n, 2 ** (n + 1))):
        qm = Corvane(n)
        z.vqc_qft_add_to_register(qm, m, k)
        assert msb_value(basis_bits(qm), range(n)) == (m + k) % 2 ** n, (m, k)


@pytest.mark.parametrize("circuit,op,wires_m,wires_k,wires_solution", [
    (z.vqc_qft_add_two_register, int.__add__, [0, 1, 2], [3, 4, 5], [6, 7, 8, 9]),  # never wraps
    (z.vqc_qft_add_two_register, int.__add__, [0, 1, 2], [3, 4, 5], [6, 7, 8]),  # wraps mod 8
    (z.vqc_qft_add_two_register, int.__add__, [5, 0, 7], [2, 8], [1, 6, 3, 4, 9]),  # interleaved
    (z.vqc_qft_mul, int.__mul__, [0, 1], [2, 3], [4, 5, 6, 7]),  # len(m) + len(k) wires: never wraps
    (z.vqc_qft_mul, int.__mul__, [0, 1, 2], [3, 4], [5, 6, 7]),  # wraps mod 8
    (z.vqc_qft_mul, int.__mul__, [6, 0], [3, 7, 1], [2, 5, 4, 8, 9]),  # interleaved
])
def test_two_register_circuits(circuit, op, wires_m, wires_k, wires_solution):
    nm, nk, ns = len(wires_m), len(wires_k), len(wires_solution)
    n = 1 + max(wires_m + wires_k + wires_solution)
    for m, k in itertools.product(range(2 ** nm), range(2 ** nk)):
        qm = Corvane(n)
        circuit(qm, m, k, wires_m, wires_k, wires_solution)
        bits = basis_bits(qm)
        got = (msb_value(bits, wires_m), msb_value(bits, wires_k), msb_value(bits, wires_solution))
        assert got == (m, k, op(m, k) % 2 ** ns), (m, k)


@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
def test_qft_arithmetic_on_eleven_wires(dtype):
    regs = ([0, 1, 2], [3, 4, 5], [6, 7, 8, 9, 10])
    qm = Corvane(11, dtype=dtype)
    z.vqc_qft_add_two_register(qm, 3, 7, *regs)
    assert basis_bits(qm) == [0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0]
    qm = Corvane(11, dtype=dtype)
    qm.set_save_op_history_flag(True)
    z.vqc_qft_mul(qm, 3, 7, *regs)
    assert basis_bits(qm) == [0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1]
    rotations = [op for op in qm.op_history if op["name"] == "multi_control_rz"]
    assert len(rotations) == 3 * 3 * 5
    assert list(rotations[0]["wires"]) == [3, 0, 6]  # the k wire is the first control


def test_operands_wider_than_their_register_lose_high_bits():
    qm = Corvane(9)
    z.vqc_qft_add_two_register(qm, 9, 12, [0, 1, 2], [3, 4, 5], [6, 7, 8])
    bits = basis_bits(qm)
    assert [msb_value(bits, r) for r in ([0, 1, 2], [3, 4, 5], [6, 7, 8])] == [1, 4, 5]


@pytest.mark.parametrize("call", [
    lambda qm: z.vqc_qft_add_to_register(qm, 1.0, 1),
    lambda qm: z.vqc_qft_add_two_register(qm, True, 1, [0], [1], [2]),
    lambda qm: z.vqc_qft_mul(qm, 1, 2.5, [0], [1], [2]),
])
def test_non_integer_operands_fail_in_the_embedding(call):
    with pytest.raises(AssertionError):
        call(Corvane(3))


@pytest.mark.parametrize("k", [1.5, np.float64(-0.25)])
def test_add_to_register_refuses_a_fractional_constant_before_any_gate(k):
    qm = Corvane(3)
    qm.set_save_op_history_flag(True)
    with pytest.raises(ValueError, match=r"^vqc_qft_add_to_register adds a whole number k, got "):
        z.vqc_qft_add_to_register(qm, 1, k)
    assert qm.op_history == [] and basis_bits(qm) == [0, 0, 0]
    z.vqc_qft_add_to_register(qm, 1, 2.0)  # a whole number in a float still adds
    assert msb_value(basis_bits(qm), [0, 1, 2]) == 3


# ---- ripple-carry blocks -------------------------------------------------------------------------
def run_blocks(blocks, x, y, zbit, control=None):
    """Wires a, b, c = 0, 1, 2 (control 3) prepared in x, y, z; the bits a, b, c afterwards."""
    qm = Corvane(4)
    set_bits(qm, [w for w, v in enumerate((x, y, zbit, control or 0)) if v])
    for block in blocks:
        block(qm)
    return basis_bits(qm)


def test_maj_and_uma_truth_tables():
    for x, y, zb in itertools.product((0, 1), repeat=3):
        maj = (x & y) ^ (x & zb) ^ (y & zb)
        assert run_blocks([lambda qm: z.MAJ(qm, 0, 1, 2)], x, y, zb)[:3] == [x ^ zb, y ^ zb, maj]
        assert run_blocks([lambda qm: z.MAJ(qm, 0, 1, [2])], x, y, zb)[:3] == [x ^ zb, y ^ zb, maj]
        both = [lambda qm: z.MAJ(qm, 0, 1, 2), lambda qm: z.UMA(qm, 0, 1, 2)]
        assert run_blocks(both, x, y, zb)[:3] == [x, x ^ y ^ zb, zb]


@pytest.mark.parametrize("control", [0, 1])
def test_controlled_blocks_act_only_under_their_control(control):
    for x, y, zb in itertools.product((0, 1), repeat=3):
        for plain, controlled in [(z.MAJ, z.MAJ_CONTROL), (z.UMA, z.UMA_CONTROL)]:
            got = run_blocks([lambda qm, controlled=controlled: controlled(qm, 0, 1, [2], 3)], x, y, zb, control)
            want = run_blocks([lambda qm, plain=plain: plain(qm, 0, 1, 2)], x, y, zb) if control else [x, y, zb, 0]
            assert got[:3] == want[:3] and got[3] == control


@pytest.mark.parametrize("block,inverse,names", [
    (z.MAJ, z.MAJ_dagger, ["toffoli", "cnot", "cnot"]),
    (z.UMA, z.UMA_dagger, ["cnot", "cnot", "toffoli"]),
])
def test_dagger_blocks_invert_on_any_state(block, inverse, names):
    qm = Corvane(3, dtype=kcomplex128)
    before = random_state(qm, 3)
    qm.set_save_op_history_flag(True)
    block(qm, 2, 0, 1)
    assert not np.allclose(qm.states.to_numpy(), before)
    inverse(qm, 2, 0, 1)
    np.testing.assert_allclose(qm.states.to_numpy(), before, atol=1e-12)
    ops = recorded(qm)
    assert len(ops) == 6 and [o[0] for o in ops[3:]] == names and all(o[2] for o in ops[3:])


def test_shift_rotates_the_register():
    reg = [0, 2, 3]
    for v in range(8):
        qm = Corvane(4)
        qm.set_save_op_history_flag(True)
        z.VQC_BasisEmbedding(v, qm, reg[::-1])  # least significant bit on reg[0]
        z.shift(qm, reg)
        rotated = ((v << 1) | (v >> 2)) & 7
        bits = basis_bits(qm)
        assert (lsb_value(bits, reg), bits[1]) == (rotated, 0)
        assert recorded(qm)[3:] == [("swap", [3, 2], False), ("swap", [2, 0], False)]


def test_shift_dagger_undoes_shift_on_any_state():
    qm = Corvane(4, dtype=kcomplex128)
    before = random_state(qm, 4)
    z.shift(qm, [3, 0, 1, 2])
    assert not np.allclose(qm.states.to_numpy(), before)
    z.shift_dagger(qm, [3, 0, 1, 2])
    np.testing.assert_allclose(qm.states.to_numpy(), before, atol=1e-12)
    qm.set_save_op_history_flag(True)
    z.shift(qm, [])
    z.shift_dagger(qm, [2])
    assert qm.op_history == []


class _Wires(list):
    pass


@pytest.mark.parametrize("fn", [z.shift, z.shift_dagger])
@pytest.mark.parametrize("wires,got", [((0, 1), "tuple"), (None, "NoneType"), (_Wires([0, 1]), "_Wires")])
def test_shift_takes_exactly_a_list(fn, wires, got):
    qm = Corvane(2)
    qm.set_save_op_history_flag(True)
    with pytest.raises(TypeError, match=rf"^Argument 'a' has incorrect type \(expected list, got {got}\)") as info:
        fn(qm, wires)
    assert ("Subclasses of built-in types are refused" in str(info.value)) == (got == "_Wires")
    assert qm.op_history == []


# ---- ripple-carry adder and multiplier -----------------------------------------------------------
@pytest.mark.parametrize("nbit", [1, 2, 3])
@pytest.mark.parametrize("carry_before", [0, 1])
def test_qadder_adds_with_carry_out(nbit, carry_before):
    adder1, adder2 = list(range(nbit)), list(range(nbit, 2 * nbit))
    c, is_carry = 2 * nbit, 2 * nbit + 1
    for m, k in itertools.product(range(2 ** nbit), repeat=2):
        qm = Corvane(2 * nbit + 2)
        set_bits(qm, [is_carry] if carry_before else [])
        z.QAdder(qm, m, k, adder1, adder2, c, is_carry)
        bits = basis_bits(qm)
        got = (lsb_value(bits, adder1), lsb_value(bits, adder2), bits[c], bits[is_carry])
        assert got == ((m + k) % 2 ** nbit, k, 0, carry_before ^ (m + k >= 2 ** nbit)), (m, k)


@pytest.mark.parametrize("m,k,c,is_carry,want", [
    (5, 0, 4, 5, 1),  # only the low bits of m are written
    (2.9, 1, 4, 5, 3),  # m truncated to 2
    (3, 3, [4, 0, 1, 2], [5], 2),  # c: first of len(adder1) + 2 wires; is_carry: one-wire list
    (1, 2, (4, 0, 1, 2), (5,), 3),  # tuples as lists
])
def test_qadder_argument_forms(m, k, c, is_carry, want):
    adder1, adder2 = [3, 1], [0, 2]
    before1, before2 = list(adder1), list(adder2)
    qm = Corvane(6)
    z.QAdder(qm, m, k, adder1, adder2, c, is_carry)
    bits = basis_bits(qm)
    assert lsb_value(bits, adder1) == want and bits[4] == 0
    assert bits[5] == (int(m) % 4 + k >= 4)
    assert (adder1, adder2) == (before1, before2)


def test_qadder_shuffled_wires_and_carry_in_set():
    # a carry in of 1 adds one more and stays 1
    qm = Corvane(8)
    set_bits(qm, [6])
    z.QAdder(qm, 5, 6, [7, 2, 4], [0, 5, 1], 6, 3)
    bits = basis_bits(qm)
    assert (lsb_value(bits, [7, 2, 4]), lsb_value(bits, [0, 5, 1]), bits[6], bits[3]) == (4, 6, 1, 1)


@pytest.mark.parametrize("args,exc,msg", [
    ((-1, 1, [0], [1], 2, 3), AssertionError, "only support integer >=0"),
    ((1, -1, [0], [1], 2, 3), AssertionError, "only support integer >=0"),
    ((1, 1, [0], [1], [2, 0], 3), AssertionError, ""),
    ((1, 1, [0], [1], 2, [3, 2]), AssertionError, ""),
    ((1, 1, [], [], 2, 3), ValueError, "adder1 and adder2 must be equal, but not equal to 0!"),
    ((1, 1, [0, 1], [2], 4, 5), ValueError, "adder1 and adder2 must be equal, but not equal to 0!"),
    (("1", 1, [0], [1], 2, 3), TypeError, "Argument 'm' has incorrect type (expected int, got str)"),
    ((1, None, [0], [1], 2, 3), TypeError, "Argument 'k' has incorrect type (expected int, got NoneType)"),
    ((1, 1, (0,), [1], 2, 3), TypeError, "Argument 'adder1' has incorrect type (expected list, got tuple)"),
    ((1, 1, [0], None, 2, 3), TypeError, "Argument 'adder2' has incorrect type (expected list, got NoneType)"),
])
def test_qadder_refusals_come_before_any_gate(args, exc, msg):
    qm = Corvane(6)
    qm.set_save_op_history_flag(True)
    with pytest.raises(exc) as info:
        z.QAdder(qm, *args)
    assert str(info.value) == msg
    assert qm.op_history == [] and basis_bits(qm) == [0] * 6


def test_ripple_carry_needs_batch_size_one():
    qm = Corvane(7)
    qm.reset_states(2)
    for call in (lambda: z.QAdder(qm, 1, 1, [0], [1], 2, 3),
                 lambda: z._qadder_control(qm, [0], [1], 2, 3),
                 lambda: z.QMultiplier(qm, 1, 1, [0], [1], [2, 3], [4, 5])):
        with pytest.raises(AssertionError, match="^batch_size should be 1$"):
            call()


def test_qadder_control_adds_only_under_its_control():
    for control, x, y in itertools.product((0, 1), range(4), range(4)):
        qm = Corvane(6)
        set_bits(qm, [5] if control else [])
        z.VQC_BasisEmbedding(x, qm, [1, 0])
        z.VQC_BasisEmbedding(y, qm, [3, 2])
        z._qadder_control(qm, [0, 1], [2, 3], [4], 5)
        bits = basis_bits(qm)
        got = (lsb_value(bits, [0, 1]), lsb_value(bits, [2, 3]), bits[4], bits[5])
        assert got == ((x + control * y) % 4, y, 0, control), (control, x, y)
    with pytest.raises(TypeError, match="Argument 'adder2' has incorrect type"):
        z._qadder_control(Corvane(3), [0], (1,), 2, 2)


@pytest.mark.parametrize("n", [1, 2, 3])
def test_qmultiplier_multiplies(n):
    a, b = list(range(n)), list(range(n, 2 * n))
    k = list(range(2 * n, 3 * n + 2))  # one spare wire beyond the n + 1 needed
    d = list(range(3 * n + 2, 5 * n + 2))
    lists = [list(x) for x in (a, b, k, d)]
    for lhs, rhs in itertools.product(range(2 ** n), repeat=2):
        qm = Corvane(5 * n + 2)
        z.QMultiplier(qm, lhs, rhs, a, b, k, d)
        bits = basis_bits(qm)
        got = (lsb_value(bits, d), lsb_value(bits, a), lsb_value(bits, b), [bits[w] for w in k])
        assert got == (lhs * rhs, lhs, rhs, [0] * len(k)), (lhs, rhs)
    assert [a, b, k, d] == lists


def test_qmultiplier_eleven_wire_example_and_prefilled_product():
    qm = Corvane(11)
    z.QMultiplier(qm, 2, 3, [0, 1], [2, 3], [4, 5, 6], [7, 8, 9, 10])
    assert basis_bits(qm) == [0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0]
    # the product is added to what d holds, mod 2^(2n)
    qm = Corvane(11)
    z.VQC_BasisEmbedding(13, qm, [10, 9, 8, 7])
    z.QMultiplier(qm, 3, 2, [0, 1], [2, 3], [4, 5, 6], [7, 8, 9, 10])
    assert lsb_value(basis_bits(qm), [7, 8, 9, 10]) == (13 + 6) % 16


@pytest.mark.parametrize("args,exc,msg", [
    ((-1, 1, [0], [1], [2, 3], [4, 5]), AssertionError, "only support integer >=0"),
    ((1, 1, [], [], [2, 3], [4, 5]), ValueError, "a and b must be equal, but not equal to 0!"),
    ((1, 1, [0, 1], [2], [3, 4, 5], [6, 7, 8, 9]), ValueError, "a and b must be equal, but not equal to 0!"),
    ((1, 1, [0, 1], [2, 3], [4, 5], [6, 7, 8, 9]), ValueError,
     "length of k should >= len(a)+1, len(d) should >= len(a)*2"),
    ((1, 1, [0, 1], [2, 3], [4, 5, 6], [7, 8, 9]), ValueError,
     "length of k should >= len(a)+1, len(d) should >= len(a)*2"),
    # a product register longer than the working register: refused before any gate
    ((1, 1, [0, 1], [2, 3], [4, 5, 6], [7, 8, 9, 10, 11]), ValueError,
     "length of d should be len(a)*2, the working register has no wire for positions beyond it"),
    ((1, 1, [0, 1], [2, 3], [4, 5, 6], (7, 8, 9, 10)), TypeError,
     "Argument 'd' has incorrect type (expected list, got tuple)"),
    ((1, 1, (0, 1), [2, 3], [4, 5, 6], [7, 8, 9, 10]), AttributeError, None),
])
def test_qmultiplier_refusals_come_before_any_gate(args, exc, msg):
    qm = Corvane(12)
    qm.set_save_op_history_flag(True)
    with pytest.raises(exc) as info:
        z.QMultiplier(qm, *args)
    if msg is not None:
        assert str(info.value) == msg
    assert qm.op_history == [] and basis_bits(qm) == [0] * 12


@pytest.mark.parametrize("call,msg", [
    # m and k on one wire: 1 + 0 gave 2
    (lambda qm: z.vqc_qft_add_two_register(qm, 1, 0, [0], [0], [1, 2]),
     "vqc_qft_add_two_register: wire 0 is given twice in the registers [[0], [0], [1, 2]]"),
    (lambda qm: z.vqc_qft_add_two_register(qm, 1, 1, [0], [1], [0, 2]),
     "vqc_qft_add_two_register: wire 0 is given twice in the registers [[0], [1], [0, 2]]"),
    (lambda qm: z.vqc_qft_mul(qm, 1, 1, [0, 1], [2], [3, 1]),
     "vqc_qft_mul: wire 1 is given twice in the registers [[0, 1], [2], [3, 1]]"),
    (lambda qm: z.vqc_qft_add_two_register(qm, 1, 1, [0], [1], [2, 6]),
     "wire 6 is out of range for a machine of 6 wires"),
    # carry in and carry out on one wire: 3 + 1 gave 1 on two bits
    (lambda qm: z.QAdder(qm, 3, 1, [0, 1], [2, 3], 4, 4),
     "QAdder: wire 4 is given twice in the registers [[0, 1], [2, 3], [4], [4]]"),
    (lambda qm: z.QAdder(qm, 1, 1, [0, 1], [2, 3], 4, [2]),
     "QAdder: wire 2 is given twice in the registers [[0, 1], [2, 3], [4], [2]]"),
    (lambda qm: z.QAdder(qm, 1, 1, [0, 0], [2, 3], 4, 1),
     "QAdder: wire 0 is given twice in the registers [[0, 0], [2, 3], [4], [1]]"),
    (lambda qm: z.QAdder(qm, 1, 1, [0], [1], 2, 9), "wire 9 is out of range for a machine of 6 wires"),
    (lambda qm: z.QMultiplier(qm, 1, 1, [0], [1], [2, 3], [3, 4]),
     "QMultiplier: wire 3 is given twice in the registers [[0], [1], [2, 3], [3, 4]]"),
    (lambda qm: z.tavlo_add_k_fourier(qm, 1, [0, 0]), "rz: wire 0 is given twice in the registers [[0, 0], []]"),
    (lambda qm: z.tavlo_add_k_fourier_control(qm, 1, [0, 1], 1),
     "crz: wire 1 is given twice in the registers [[0, 1], [1]]"),
    (lambda qm: z.tavlo_add_k_phase_fourier_control(qm, 1, [0, 1], [0]),
     "controlledphaseshift: wire 0 is given twice in the registers [[0, 1], [0]]"),
])
def test_registers_sharing_a_wire_are_refused_before_any_gate(call, msg):
    qm = Corvane(6)
    qm.set_save_op_history_flag(True)
    with pytest.raises(ValueError) as info:
        call(qm)
    assert str(info.value) == msg
    assert qm.op_history == [] and basis_bits(qm) == [0] * 6


def test_qadder_gates_are_recorded_one_by_one_in_the_circuit_text():
    qm = Corvane(6, save_ir=True)
    qm.set_save_op_history_flag(True)
    z.QAdder(qm, 1, 1, [0, 1], [2, 3], 4, 5)
    lines = qm.haldenir_str_list[0].splitlines()
    assert lines[:6] == ["QINIT 6", "CREG 6", "i q[1]", "paulix q[0]", "i q[3]", "paulix q[2]"]
    # MAJ(4, 0, 2), MAJ(2, 1, 3), the carry out onto 5, UMA(2, 1, 3), UMA(4, 0, 2)
    assert lines[6:] == [
        "cnot q[2],q[0]", "cnot q[2],q[4]", "toffoli q[4],q[0],q[2]",
        "cnot q[3],q[1]", "cnot q[3],q[2]", "toffoli q[2],q[1],q[3]",
        "cnot q[3],q[5]",
        "toffoli q[2],q[1],q[3]", "cnot q[3],q[2]", "cnot q[2],q[1]",
        "toffoli q[4],q[0],q[2]", "cnot q[2],q[4]", "cnot q[4],q[0]",
    ]
    assert len(qm.op_history) == len(lines) - 2
