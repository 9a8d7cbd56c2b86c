"""Measurements of pytavlo side by side with the common state-vector simulators, in one process.

Run: .venv/bin/python benchmarks/bench_measure.py [--repeat N] [--threads N]
The peers come from requirements-bench.txt (pip install -r requirements-bench.txt); a peer that is
not installed is skipped. Not a test.

Cases:
- <Z0 Z1> and a 10-term Pauli sum on one random state of 20 qubits, complex64 and complex128:
  pytavlo through `Orvalith` on a `Corvane` (the whole measurement road) and through the core
  kernel alone; Qulacs `Observable.get_expectation_value` (complex128 only); PennyLane
  `lightning.qubit` measurements on a prepared state vector.
- the user road: RY on every wire (one angle per row) and a CNOT ring, 3 layers, 8 qubits, batch 64,
  built from the gate classes on a `Corvane` and measured with `Orvalith` ({"Z0": 1}), forward and
  forward + backward; against PennyLane `default.qubit` with torch (parameter broadcasting) and a
  hand-written torch state vector of the same circuit. Skipped with a line while the gate classes
  are the bare placeholders.

Prints the best time per case and the ratio peer / pytavlo (above 1: pytavlo is faster).
All libraries get the same thread budget (--threads, default 4), set before they load.
"""
import os
import sys
import timeit


def _arg(name, default):
    return int(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


_N_THREADS = _arg("--threads", 4)
_REPEAT = _arg("--repeat", 7)
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "QULACS_NUM_THREADS"):
    os.environ[_var] = str(_N_THREADS)  # the count torch is given below, whatever the environment says

import numpy as np  # noqa: E402

from pytavlo import _core  # noqa: E402
from pytavlo.dtype import kcomplex64, kcomplex128  # noqa: E402
from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith  # noqa: E402
from pytavlo.qnn.vqc.sv.native.corvane import Corvane  # noqa: E402
from pytavlo.tensor import QTensor  # noqa: E402

ad = _core.tavlo.autograd


def _optional(name):
    try:
        return __import__(name)
    except Exception:
        return None


torch = _optional("torch")
if torch is not None:
    torch.set_num_threads(_N_THREADS)
qulacs = _optional("qulacs")
qml = _optional("pennylane")


def best(fn, repeat=_REPEAT, number=1):
    fn()  # warm up
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number


def row(case, lib, t, ref=None):
    ratio = "" if ref is None else f"{t / ref:9.2f}x"
    print(f"{case:<27}{lib:<34}{t * 1e3:10.3f}ms {ratio}")


def _sum_terms(n, count, seed=1):
    rng = np.random.default_rng(seed)
    terms = {}
    while len(terms) < count:
        wires = rng.permutation(n)[: int(rng.integers(1, 4))]
        terms[" ".join("XYZ"[int(rng.integers(0, 3))] + str(int(w)) for w in wires)] = float(rng.uniform(-1, 1))
    return terms


def bench_expectations(n=20):
    rng = np.random.default_rng(0)
    psi = rng.standard_normal(2 ** n) + 1j * rng.standard_normal(2 ** n)
    psi /= np.linalg.norm(psi)
    cases = [("<Z0 Z1>", {"Z0 Z1": 1.0}), ("10-term Pauli sum", _sum_terms(n, 10))]
    for dtype, npdt, cname in [(kcomplex64, np.complex64, "c64"), (kcomplex128, np.complex128, "c128")]:
        qm = Corvane(n, dtype=dtype)
        qm.reset_states(1)
        qm.states = QTensor(psi.astype(npdt).reshape((1,) + (2,) * n), dtype=dtype)
        flat = qm.states.reshape([1, 2 ** n]).data
        for label, obs in cases:
            case = f"{label} {n}q {cname}"
            m = Orvalith(obs)
            ours = best(lambda m=m, qm=qm: m(qm))
            row(case, "pytavlo Orvalith", ours)
            words = [(w.split(), c) for w, c in obs.items()]

            def kernel_only(words=words, flat=flat):
                for factors, c in words:
                    ad.expval_pauli(flat, [f[0] for f in factors], [int(f[1:]) for f in factors], c)

            row(case, "pytavlo expval_pauli kernel", best(kernel_only), ours)
            if qulacs is not None and npdt == np.complex128:
                st = qulacs.QuantumState(n)
                st.load(psi)
                ob = qulacs.Observable(n)
                for w, c in obs.items():
                    # qulacs counts qubit 0 as the least significant bit
                    ob.add_operator(c, " ".join(f[0] + " " + str(n - 1 - int(f[1:])) for f in w.split()))
                row(case, "qulacs", best(lambda ob=ob, st=st: ob.get_expectation_value(st)), ours)
            lm = _lightning_measure(n, psi.astype(npdt), obs, npdt)
            if lm is not None:
                row(case, "lightning.qubit", best(lm), ours)


def _lightning_measure(n, psi, obs, npdt):
    if qml is None:
        return None
    try:
        from pennylane_lightning.lightning_qubit._measurements import LightningMeasurements
        from pennylane_lightning.lightning_qubit._state_vector import LightningStateVector
    except Exception:
        return None
    sv = LightningStateVector(n, dtype=npdt)
    sv.apply_operations([qml.StatePrep(psi, wires=range(n))])
    meas = LightningMeasurements(sv)
    letter = {"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ}
    terms = []
    for w, c in obs.items():
        prod = None
        for f in w.split():
            op = letter[f[0]](int(f[1:]))
            prod = op if prod is None else prod @ op
        terms.append((c, prod))
    ham = qml.Hamiltonian([c for c, _ in terms], [p for _, p in terms]) if len(terms) > 1 else terms[0][1]
    mp = qml.expval(ham)
    return lambda: meas.expval(mp)


def _gate_classes():
    from pytavlo.qnn.vqc import CNOT, RY
    from pytavlo.qnn.vqc.common.silbane import Operation

    if not (isinstance(RY, type) and issubclass(RY, Operation)):
        return None
    return RY, CNOT


def bench_user_road(n=8, batch=64, layers=3):
    classes = _gate_classes()
    rng = np.random.default_rng(0)
    x_np = rng.uniform(-np.pi, np.pi, size=(batch, layers * n))
    measure = Orvalith({"Z0": 1.0})
    if classes is None:
        print("user road 8q x 64         skipped: the gate classes are not built on this branch yet; the rows")
        print("                          below apply the same gates through the machine's gate path instead")
        from pytavlo.qnn.vqc.common import tymbrel
        from pytavlo.qnn.vqc.common.utils import _default_apply_operation
        from pytavlo.dtype import kfloat32

        cnot = tymbrel.cnot_matrix(kfloat32)

        def ours(backward):
            x = QTensor(x_np, dtype=kfloat32, requires_grad=backward)
            qm = Corvane(n, dtype=kcomplex64)
            qm.reset_states(batch)
            for layer in range(layers):
                for w in range(n):
                    qm.states = _default_apply_operation(None, "ry", tymbrel.ry_matrix, qm, [w],
                                                         x[:, [layer * n + w]], False, qm.states)
                for w in range(n):
                    qm.states = _default_apply_operation(None, "cnot", cnot, qm, [w, (w + 1) % n], None, False,
                                                         qm.states)
            out = measure(qm)
            if backward:
                out.sum().backward()
            return out
        label = "pytavlo gate path + Orvalith"
    else:
        RY, CNOT = classes
        gates = []
        for layer in range(layers):
            gates.append([(RY(wires=w), layer * n + w) for w in range(n)])
            gates.append([CNOT(wires=[w, (w + 1) % n]) for w in range(n)])
        label = "pytavlo gate classes + Orvalith"

    def ours_classes(backward):
        x = QTensor(x_np, requires_grad=backward)
        qm = Corvane(n, dtype=kcomplex64)
        qm.reset_states(batch)
        for layer in range(layers):
            for g, col in gates[2 * layer]:
                g(params=x[:, [col]], q_machine=qm)
            for g in gates[2 * layer + 1]:
                g(q_machine=qm)
        out = measure(qm)
        if backward:
            out.sum().backward()
        return out

    if classes is not None:
        ours = ours_classes

    def hand_torch(backward):
        x = torch.tensor(x_np, dtype=torch.float32, requires_grad=backward)
        st = torch.zeros((batch,) + (2,) * n, dtype=torch.complex64)
        st[(slice(None),) + (0,) * n] = 1
        for layer in range(layers):
            for w in range(n):
                t = x[:, layer * n + w] / 2
                c, s = torch.cos(t).to(torch.complex64), torch.sin(t).to(torch.complex64)
                u = torch.stack([torch.stack([c, -s], -1), torch.stack([s, c], -1)], -2)  # [B, 2, 2]
                st = torch.movedim(st, w + 1, 1)
                shp = st.shape
                st = torch.bmm(u, st.reshape(batch, 2, -1)).reshape(shp)
                st = torch.movedim(st, 1, w + 1)
            for w in range(n):
                t = (w + 1) % n
                idx = [slice(None)] * (n + 1)
                idx[w + 1] = 1
                sub = st[tuple(idx)]
                ax = t if t < w else t - 1
                st = st.clone()
                st[tuple(idx)] = torch.flip(sub, dims=[ax + 1])
        p = (st.abs() ** 2).reshape(batch, 2, -1).sum(-1)
        out = (p[:, 0] - p[:, 1]).reshape(batch, 1)
        if backward:
            out.sum().backward()
        return out

    def pl_default():
        dev = qml.device("default.qubit", wires=n)

        @qml.qnode(dev, interface="torch")
        def circuit(x):
            for layer in range(layers):
                for w in range(n):
                    qml.RY(x[:, layer * n + w], wires=w)
                for w in range(n):
                    qml.CNOT(wires=[w, (w + 1) % n])
            return qml.expval(qml.PauliZ(0))

        def run(backward):
            x = torch.tensor(x_np, dtype=torch.float64, requires_grad=backward)
            out = circuit(x)
            if backward:
                out.sum().backward()
            return out

        return run

    for backward, kind in [(False, "fwd"), (True, "fwd+bwd")]:
        case = f"user road 8q x 64 {kind}"
        t0 = best(lambda backward=backward: ours(backward))
        row(case, label, t0)
        if torch is not None:
            row(case, "hand-written torch state vector", best(lambda backward=backward: hand_torch(backward)), t0)
        if qml is not None and torch is not None:
            run = pl_default()
            row(case, "default.qubit (torch)", best(lambda run=run, backward=backward: run(backward)), t0)


if __name__ == "__main__":
    print(f"threads: {_N_THREADS}; ratio = peer time / pytavlo time (above 1: pytavlo is faster)")
    print(f"{'case':<27}{'library':<34}{'time':>12}  ratio")
    bench_expectations()
    bench_user_road()
