"""Gate application of pytavlo side by side with the common state-vector simulators, in one process.

Run: .venv/bin/python benchmarks/bench_qapply.py [--repeat N] [--threads N] [--max-qubits N]
The peers come from requirements-bench.txt (pip install -r requirements-bench.txt); a peer that is
not installed is skipped. Not a test.

Cases:
- single gates on one state of 20, 22 and 24 qubits (complex128): RX on a middle wire and CNOT from
  wire 0 to the last wire; pytavlo in place (`tavlo.qapply_`, as the simulators update their state)
  and through the machine's gate path (`_default_apply_operation`, a new state per gate);
- a layer on 8 qubits x batch 64: RY with one angle per row on every wire, then a CNOT ring, the
  expectation of Z on wire 0 per row summed; forward alone and forward + backward to the angles.

Prints the best time per case and the ratio peer / pytavlo (above 1: pytavlo is faster).
All libraries get the same thread budget (--threads, default 4), set before they load.
"""
import argparse
import os
import sys
import timeit


def _arg(name, default):
    return int(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


_N_THREADS = _arg("--threads", 4)
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "QULACS_NUM_THREADS"):
    os.environ[_var] = str(_N_THREADS)  # the count torch is given below, whatever the environment says

import numpy as np  # noqa: E402

from pytavlo import _core  # noqa: E402
from pytavlo.dtype import kcomplex128, kfloat64  # noqa: E402
from pytavlo.qnn.vqc.common import tymbrel as tb  # noqa: E402
from pytavlo.qnn.vqc.common import brelvic as gates  # noqa: E402
from pytavlo.qnn.vqc.common.utils import _default_apply_operation  # noqa: E402
from pytavlo.qnn.vqc.sv.native.corvane import Corvane  # noqa: E402
from pytavlo.tensor import QTensor, tensor  # noqa: E402

tv = _core.tavlo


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


def best(fn, repeat, number=1):
    fn()  # warm up
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number


THETA = 0.3


# ---- single gates ------------------------------------------------------------------------------
def single_gate_cases(n, repeat):
    rows = []
    x = np.zeros([1] + [2] * n, np.complex128)
    x.flat[0] = 1
    w = n // 2
    rx = tb.rx_matrix(QTensor(np.array([[THETA]]))).to_numpy()[0]
    X = np.array([[0, 1], [1, 0]], np.complex128)
    state = _core.Tensor(x, None, -1)
    rxm, xm = _core.Tensor(rx, None, -1), _core.Tensor(X, None, -1)
    qm = Corvane(n, dtype=kcomplex128)
    rx_p = QTensor(np.array([[THETA]]))
    cnot = tb.cnot_matrix(kfloat64)

    def ours_path_rx():
        qm.states = _default_apply_operation(None, "rx", tb.rx_matrix, qm, [w], rx_p, False, qm.states)

    def ours_path_cnot():
        qm.states = _default_apply_operation(None, "cnot", cnot, qm, [0, n - 1], None, False, qm.states)

    gates = {
        "RX": (lambda: tv.qapply_(state, rxm, [w]), ours_path_rx),
        "CNOT": (lambda: tv.qapply_(state, xm, [n - 1], [0]), ours_path_cnot),
    }
    peers = {}
    if qulacs is not None:
        qs = qulacs.QuantumState(n)
        q_rx = qulacs.gate.RX(n - 1 - w, THETA)
        q_cnot = qulacs.gate.CNOT(n - 1, 0)
        peers["RX"] = [("qulacs", lambda: q_rx.update_quantum_state(qs))]
        peers["CNOT"] = [("qulacs", lambda: q_cnot.update_quantum_state(qs))]
    if qml is not None:
        from pennylane.devices.qubit import apply_operation

        st = np.zeros([2] * n, np.complex128)
        st.flat[0] = 1
        dq = {"RX": qml.RX(THETA, wires=w), "CNOT": qml.CNOT(wires=[0, n - 1])}
        try:
            from pennylane_lightning.lightning_qubit._state_vector import LightningStateVector

            sv = LightningStateVector(n, dtype=np.complex128)
        except Exception:
            sv = None
        for g, op in dq.items():
            peers.setdefault(g, []).append(("default.qubit", lambda op=op: apply_operation(op, st)))
            if sv is not None:
                peers[g].append(("lightning.qubit", lambda op=op: sv.apply_operations([op])))
    for g, (inplace, path) in gates.items():
        t_in = best(inplace, repeat)
        t_path = best(path, repeat)
        rows.append((f"{g} n={n}", "pytavlo qapply_ (in place)", t_in, None))
        rows.append((f"{g} n={n}", "pytavlo gate path (new state)", t_path, None))
        for name, fn in peers.get(g, []):
            rows.append((f"{g} n={n}", name, best(fn, repeat), t_in))
    return rows


# ---- batched layer -----------------------------------------------------------------------------
N_LAYER, BATCH = 8, 64


def z0_weights(n):
    """The eigenvalue of Z on wire 0 for every basis state."""
    return np.where(np.arange(2 ** n) < 2 ** (n - 1), 1.0, -1.0)


def ours_layer(angles, backward):
    """The layer through the gate functions, the path a model's gates take (one parameter leaf
    per RY, as a model with one parameter per gate holds them)."""
    n = N_LAYER
    qm = Corvane(n, dtype=kcomplex128)
    weights = QTensor(z0_weights(n).reshape([1] + [2] * n))

    def run():
        qm.reset_states(BATCH)
        ps = [QTensor(np.ascontiguousarray(angles[:, w:w + 1])) for w in range(n)]
        for w in range(n):
            ps[w].requires_grad = backward
            gates.ry(qm, w, ps[w])
        for w in range(n):
            gates.cnot(qm, [w, (w + 1) % n])
        amp = tensor.abs(qm.states)
        loss = tensor.sums(amp * amp * weights)
        if backward:
            loss.backward()
        return loss
    return run


def pl_layer(device_name, angles, backward):
    n = N_LAYER
    diff = "backprop" if device_name == "default.qubit" else "adjoint"
    dev = qml.device(device_name, wires=n)

    @qml.qnode(dev, interface="torch", diff_method=diff)
    def circuit(p):
        for w in range(n):
            qml.RY(p[:, w], wires=w)
        for w in range(n):
            qml.CNOT(wires=[w, (w + 1) % n])
        return qml.expval(qml.PauliZ(0))

    def run():
        p = torch.tensor(angles, dtype=torch.float64, requires_grad=backward)
        loss = circuit(p).sum()
        if backward:
            loss.backward()
        return loss
    return run


def layer_cases(repeat):
    rng = np.random.default_rng(0)
    angles = rng.uniform(0, 2 * np.pi, size=(BATCH, N_LAYER))
    rows = []
    for backward in (False, True):
        label = f"layer {N_LAYER}q x {BATCH} " + ("fwd+bwd" if backward else "fwd")
        t_ours = best(ours_layer(angles, backward), repeat)
        rows.append((label, "pytavlo", t_ours, None))
        if qml is not None and torch is not None:
            for dev in ("default.qubit", "lightning.qubit"):
                try:
                    run = pl_layer(dev, angles, backward)
                    rows.append((label, dev + " (torch)", best(run, max(2, repeat // 2)), t_ours))
                except Exception as e:  # a device that cannot run this case
                    rows.append((label, dev + f" (failed: {type(e).__name__})", float("nan"), None))
    # the two roads agree
    ours = float(ours_layer(angles, False)().item())
    if qml is not None and torch is not None:
        ref = float(pl_layer("default.qubit", angles, False)().item())
        assert abs(ours - ref) < 1e-9 * max(1.0, abs(ref)), (ours, ref)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--max-qubits", type=int, default=24)
    args = ap.parse_args()
    rows = []
    for n in (20, 22, 24):
        if n <= args.max_qubits:
            rows += single_gate_cases(n, args.repeat)
    rows += layer_cases(args.repeat)
    print(f"threads: {_N_THREADS}; ratio = peer time / pytavlo time (above 1: pytavlo is faster)")
    print(f"{'case':<24}{'library':<34}{'time':>12}{'ratio':>10}")
    for case, lib, t, ref in rows:
        ratio = "" if ref is None or t != t else f"{t / ref:9.2f}x"
        print(f"{case:<24}{lib:<34}{t * 1e3:10.3f}ms{ratio:>10}")


if __name__ == "__main__":
    main()
