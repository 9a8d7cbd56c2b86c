"""The SDK stand-in (pymorsk3) on its hot paths, side by side with Qulacs where it is installed.

Run: .venv/bin/python benchmarks/bench_sdk.py [--repeat N]
Qulacs comes from requirements-bench.txt (never installed by the set-up); without it the
comparison rows are skipped, saying so. Prints best-of-N times. Not a test.

Cases:
- a gate object (RX with an angle, CNOT);
- a 4-qubit, 20-gate program built, run and read (state vector and one <Z> expectation);
- 32768 such runs, as one constructor of the quantum perceptron makes them;
- a 20-qubit, 200-gate program run (random single-qubit rotations and CNOT chains).
"""
import argparse
import os
import sys
import timeit

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np

from pymorsk3 import _kernel, core as v
from pymorsk3.hamiltonian import PauliOperator

try:
    import qulacs
except ImportError:
    qulacs = None


def best(f, repeat, number):
    return min(timeit.repeat(f, repeat=repeat, number=number)) / number


def small_prog(angles):
    p = v.QProg()
    for layer in range(2):
        for q in range(4):
            p << v.RY(q, angles[layer * 8 + q]) << v.RZ(q, angles[layer * 8 + 4 + q])
        p << v.CNOT(0, 1) << v.CNOT(2, 3)
    return p


def small_run(angles, m, op):
    p = small_prog(angles)
    m.run(p, shots=1)
    return m.result().get_state_vector(), v.expval_pauli_operator(p, op)


def big_circuit(rng, n=20, depth=200):
    ops = []
    while len(ops) < depth:
        for q in range(n):
            ops.append(("RX" if rng.random() < 0.5 else "RZ", q, float(rng.uniform(-3, 3))))
        for q in range(n - 1):
            ops.append(("CNOT", q, q + 1))
    return ops[:depth]


def run_big_pymorsk(ops, n):
    p = v.QProg()
    for name, a, b in ops:
        p << (v.CNOT(a, b) if name == "CNOT" else getattr(v, name)(a, b))
    m = v.CPUQVM()
    m.run(p, shots=0)
    return m


def run_big_qulacs(ops, n):
    st = qulacs.QuantumState(n)
    c = qulacs.QuantumCircuit(n)
    for name, a, b in ops:
        if name == "CNOT":
            c.add_CNOT_gate(a, b)
        elif name == "RX":
            c.add_RX_gate(a, -b)   # its rotations use the opposite sign
        else:
            c.add_RZ_gate(a, -b)
    c.update_quantum_state(st)
    return st


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    r = args.repeat
    print(f"gate kernel: {'core qapply_' if _kernel.HAVE_CORE_KERNEL else 'NumPy stand-in (core kernel not built)'}")
    rows = []
    rows.append(("gate object RX(q, t)", best(lambda: v.RX(1, 0.3), r, 20000), None))
    rows.append(("gate object CNOT(a, b)", best(lambda: v.CNOT(0, 1), r, 20000), None))
    rng = np.random.default_rng(0)
    angles = rng.uniform(-3, 3, size=16)
    m = v.CPUQVM(seed=0)
    op = PauliOperator({"Z0": 1})
    rows.append(("4q 20-gate build+run+read", best(lambda: small_run(angles, m, op), r, 500), None))
    rows.append(("4q 20-gate build only", best(lambda: small_prog(angles), r, 2000), None))
    t = timeit.timeit(lambda: small_run(angles, m, op), number=32768)
    rows.append(("32768 runs of 4q 20-gate", t, None))
    if qulacs is not None:
        def q_small():
            st = qulacs.QuantumState(4)
            c = qulacs.QuantumCircuit(4)
            for layer in range(2):
                for q in range(4):
                    c.add_RY_gate(q, -angles[layer * 8 + q])
                    c.add_RZ_gate(q, -angles[layer * 8 + 4 + q])
                c.add_CNOT_gate(0, 1)
                c.add_CNOT_gate(2, 3)
            c.update_quantum_state(st)
            return st.get_vector()
        rows[2] = (rows[2][0], rows[2][1], best(q_small, r, 500))
    ops = big_circuit(np.random.default_rng(1))
    tb = best(lambda: run_big_pymorsk(ops, 20), max(2, r // 2), 1)
    tq = best(lambda: run_big_qulacs(ops, 20), max(2, r // 2), 1) if qulacs is not None else None
    if qulacs is not None:
        a = run_big_pymorsk(ops, 20).result().get_state_vector()
        b = run_big_qulacs(ops, 20).get_vector()
        assert np.allclose(a, b, atol=1e-8), "the two simulators disagree"
    rows.append(("20q 200-gate run", tb, tq))
    print(f"{'case':32s} {'pymorsk3':>12s} {'qulacs':>12s} {'ratio':>8s}")
    for name, a, b in rows:
        sa = f"{a * 1e6:10.1f}us" if a < 0.1 else f"{a:10.3f}s "
        sb = "" if b is None else (f"{b * 1e6:10.1f}us" if b < 0.1 else f"{b:10.3f}s ")
        ratio = "" if b is None else f"{a / b:8.2f}"
        print(f"{name:32s} {sa:>12s} {sb:>12s} {ratio:>8s}")
    if qulacs is None:
        print("qulacs is not installed: comparison columns skipped (pip install -r requirements-bench.txt)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
