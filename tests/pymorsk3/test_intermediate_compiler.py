import re

import numpy as np
import pytest

import pymorsk as pm
from pymorsk3 import core as v
from pymorsk3.intermediate_compiler import convert_haldenir_string_to_qprog as parse, convert_qprog_to_haldenir as write

from .test_engine import random_circuit


def final(prog, n=None):
    m = v.CPUQVM()
    m.run(prog, shots=0)
    return m.result().get_state_vector()


@pytest.mark.parametrize("seed", range(5))
def test_round_trip_of_random_circuits(seed):
    prog, _ = random_circuit(np.random.default_rng(seed), 5, 40)
    text = write(prog)
    back = parse(text)
    assert write(back) == text
    np.testing.assert_array_equal(final(back), final(prog))


def test_round_trip_of_a_phase_on_no_qubits():
    # one value encoded on no qubits is a 1 x 1 unitary; controlled, a relative phase
    for phase in (v.amplitude_encode([], [-0.5]).control([0]), v.amplitude_encode([], [1j]).control([0, 2]),
                  v.amplitude_encode([], [-2.0])):
        prog = v.QProg() << v.H(0) << v.X(2) << phase
        text = write(prog)
        assert "UNITARY ,(" in text
        back = parse(text)
        assert write(back) == text
        np.testing.assert_array_equal(final(back), final(prog))


def test_writer_matches_the_readers_regexes():
    p = v.QProg() << v.H(0) << v.RX(3, np.pi / 2) << v.measure([3, 1], [0, 2])
    text = write(p)
    assert text.endswith("\n") and text.split("\n")[:2] == ["QINIT 4", "CREG 4"]
    assert re.search(r"\bQINIT\s+(\d+)\b", text).group(1) == "4"
    assert re.search(r"\bCREG\s+(\d+)\b", text).group(1) == "4"
    counted = [line for line in text.split("\n") if re.match(r"^.*?MEASURE.*?,c\[?\d*?\]?.*?$", line)]
    assert [int(re.search(r"c\[(\d+)\]", line).group(1)) for line in counted] == [0, 2]
    assert "RX q[3],(1.5707963267948966)" in text
    assert "MEASURE q[3],c[0]" in text
    assert re.search(r"\bCREG\s+(\d+)\b", write(v.QProg() << v.H(0) << v.measure(0, 5))).group(1) == "6"


def test_parser_accepts_what_callers_write():
    text = ("QINIT 6\nCREG 6\nH q[3]\nRX q[5],(1.5707963267948966)\nMEASURE q[3], c[1]\nMEASURE q[0],c[0]\n"
            "\n  \nCONTROL q[0], q[1]\nCONTROL q[2]\nrx q[4],(-2.5e-3)\nENDCONTROL\nENDCONTROL\n"
            "DAGGER\nhadamard q[1]\nDAGGER\nphaseshift q[2],(0.25)\nENDDAGGER\ns q[1]\nENDDAGGER\n"
            "paulix q[0]\ncnot q[0], q[1]\ncu1 q[1],q[2],(0.5)\nisingzz q[2],q[3],(1.0)\nCCZ q[0],q[1],q[2]\n"
            "CH q[0],q[1]\nmulticontrolledx q[0],q[1],q[2]\nqft q[0],q[1]\nring_cnot q[0],q[1],q[2]\n"
            "u3 q[0],(0.1,0.2,0.3)\nBARRIER q[0],q[1]\n")
    p = parse(text)
    names = [(o.name, o.qubits, o.controls, o.dag) for o in p.ops]
    assert ("RX", (4,), (0, 1, 2), False) in names
    assert names[5:8] == [("S", (1,), (), True), ("U1", (2,), (), False), ("H", (1,), (), True)]
    assert ("CR", (1, 2), (), False) in names and ("RZZ", (2, 3), (), False) in names
    assert ("X", (2,), (0, 1), False) in names
    assert [o for o in p.ops if o.name == "MEASURE"][0].cbit == 1
    assert p.num_qubits() == 6
    assert parse("H q[2]\n").num_qubits() == 3


@pytest.mark.parametrize("text,line", [
    ("QINIT 2\nFOO q[0]\n", 2), ("QINIT 2\nRX q[0],(inf)\n", 2), ("RX q[0]\n", 1), ("H q[0],q[1]\n", 1),
    ("QINIT 2\nCREG 2\nMEASURE q[0] c[0]\n", 3), ("ENDCONTROL\n", 1), ("H q0\n", 1), ("CNOT q[1],q[1]\n", 1),
    ("CONTROL q[0]\nH q[0]\nENDCONTROL\n", 2),
    # numbers beyond the double range, non-unitary matrices, classical bits beyond CREG
    ("QINIT 2\nRX q[0],(1e999)\n", 2), ("QINIT 1\nU3 q[0],(0.1,-1e400,0.3)\n", 2),
    ("QINIT 1\nUNITARY q[0],(0,0,0,0,0,0,0,0)\nMEASURE q[0],c[0]\n", 2),
    ("QINIT 1\nUNITARY q[0],(2,0,0,0,0,0,2,0)\n", 2),
    ("QINIT 1\nUNITARY q[0],(1,0,1e-4,0,0,0,1,0)\n", 2),
    ("QINIT 1\nCREG 1\nH q[0]\nMEASURE q[0],c[5]\n", 4),
    ("QINIT 1\nCREG 1\nMEASURE q[0],c[0]\nMEASURE q[0],c[100000000000000000000000000000]\n", 4),
])
def test_parser_names_the_bad_line(text, line):
    with pytest.raises(ValueError, match=f"haldenir: cannot parse line {line}: "):
        parse(text)


def test_parser_keeps_unitaries_written_in_floating_point():
    u = np.linalg.qr(np.random.default_rng(0).normal(size=(4, 4))
                     + 1j * np.random.default_rng(1).normal(size=(4, 4)))[0]
    p = v.QProg() << v.UNITARY([0, 1], u) << v.measure(1, 0)
    back = parse(write(p))
    np.testing.assert_array_equal(final(back), final(p))
    assert parse("QINIT 1\nCREG 1\nMEASURE q[0],c[0]\n").ops[0].cbit == 0


@pytest.mark.parametrize("open_,close", [("DAGGER", "ENDDAGGER"), ("CONTROL q[0]", "ENDCONTROL")])
def test_deeply_nested_blocks_parse_in_linear_time(open_, close):
    import time
    def text(n):
        return "QINIT 2\n" + f"{open_}\n" * n + "S q[1]\n" * n + f"{close}\n" * n
    t0 = time.perf_counter()
    p = parse(text(20000))
    elapsed = time.perf_counter() - t0
    # quadratic work would take minutes at this depth
    assert elapsed < 10 and len(p.ops) == 20000
    small = parse(text(3)).ops
    if open_ == "DAGGER":
        # three nested inversions of three S gates: an odd count, so each is inverted
        assert [o.dag for o in small] == [True] * 3
        nested = parse("QINIT 2\nDAGGER\nH q[0]\nDAGGER\nS q[1]\nT q[1]\nENDDAGGER\nX q[0]\nENDDAGGER\n").ops
        assert [(o.name, o.dag) for o in nested] == [("X", True), ("S", False), ("T", False), ("H", True)]
    else:
        assert [o.controls for o in small] == [(0,)] * 3


@pytest.mark.parametrize("text", ["CONTROL q[0]\nH q[1]\n", "DAGGER\nH q[1]\n", "QINIT 1\nH q[3]\n"])
def test_parser_structural_errors(text):
    with pytest.raises(ValueError, match="haldenir"):
        parse(text)


def test_v2_controlled_rotation_scans_back():
    m = pm.CPUQVM()
    m.init_qvm()
    q = m.qAlloc_many(2)
    prog = pm.QProg() << pm.H(q[0]) << pm.RX(q[1], 5).control(q[0]) << pm.CRZ(q[1], q[0], np.int64(7))
    lines = pm.convert_qprog_to_haldenir(prog, m).split("\n")
    found = []
    for i in range(len(lines) - 2):
        if (re.match(r"CONTROL q\[", lines[i]) and re.match(r"R[XYZ] q\[", lines[i + 1])
                and re.match(r"ENDCONTROL", lines[i + 2])):
            found.append(int(float(re.search(r"\((\d+(\.\d+)?)\)", lines[i + 1]).group(1))))
    assert found == [5, 7]
    back = pm.convert_haldenir_string_to_qprog("\n".join(lines))
    assert isinstance(back, pm.QProg)
    np.testing.assert_array_equal(final(back), final(prog))
