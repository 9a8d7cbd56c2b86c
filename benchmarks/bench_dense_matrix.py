"""A fixed dense 4x4 on two wires (`unitary` with a random unitary matrix) on the gradient roads: what
one such gate costs a circuit of RX layers, and its per-gate time against RX's.

Run: .venv/bin/python benchmarks/bench_dense_matrix.py [--grid 8x16,14x1] [--dtypes c64,c128]
         [--roads adjoint,backprop] [--seconds 1] [--min-rounds 7]

Circuits: an RY embedding of the input [batch, n] on n wires, then gates, <Z> on every wire, loss = the
sum, forward and backward (on the adjoint road the input is a leaf that needs its gradient, as in
bench_gate_kinds.py). Table "one matrix": LAYERS layers of trainable RX on every wire, with and without
one dense matrix on wires (0, 1) after the first half of the layers; the matrix's cost is the
difference of the two steps. Table "per gate": LAYERS layers of RX on every wire, or of the dense matrix
on every ring window (q, q+1), each minus the bare circuit's step over its gates, and the matrix's per-gate
time over RX's. Every case's steps interleaved in one process, the order rotated each round, best of
the rounds; the load average (1 minute) before and after each case. One thread (as bench_gate_kinds.py
sets it). Not a test.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_gate_kinds import LAYERS, _load, _roads, best_of, training_step, windows  # noqa: E402  (sets one thread first)

import numpy as np  # noqa: E402


def _unitary(seed):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4)))
    return q


def our_step(n, batch, c64, plan, adjoint):
    """The step of a circuit whose gates are `plan`: ("rx", wire) a trainable RX, ("m", wires) the dense
    matrix."""
    from pytavlo.dtype import kcomplex64, kcomplex128
    from pytavlo.nn import Module, ModuleList
    from pytavlo.qnn.vqc import Corvane, Orvalith, vqc_angle_embedding
    from pytavlo.qnn.vqc.common import brelvic
    from pytavlo.tensor import QTensor

    dtype = kcomplex64 if c64 else kcomplex128
    real, cplx = (np.float32, np.complex64) if c64 else (np.float64, np.complex128)
    rng = np.random.default_rng(n * 100 + batch)
    x = rng.uniform(0, np.pi, (batch, n)).astype(real)

    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=dtype, kittering="adjoint" if adjoint else "")
            self.meas = Orvalith(obs=[{f"Z{q}": 1.0} for q in range(n)])
            self.rx = ModuleList([brelvic.RX(has_params=True, trainable=True, wires=w, dtype=dtype,
                                             init_params=QTensor(rng.uniform(0, 2 * np.pi, 1).astype(real)))
                                  for kind, w in plan if kind == "rx"])
            self.mat = QTensor(_unitary(7).astype(cplx))

        def forward(self, xs):
            qm = self.qm
            qm.reset_states(xs.shape[0])
            vqc_angle_embedding(xs, list(range(n)), qm, "Y")
            rx = iter(self.rx)
            for kind, w in plan:
                if kind == "rx":
                    next(rx)(q_machine=qm)
                else:
                    brelvic.unitary(qm, w, self.mat)
            return self.meas(q_machine=qm)

    return training_step(Circuit(), x, adjoint)


def _rx_layers(n, layers):
    return [("rx", q) for _ in range(layers) for q in range(n)]


def one_matrix(args, road, dt, case):
    n, batch = (int(v) for v in case.split("x"))
    half = LAYERS // 2
    plain = _rx_layers(n, LAYERS)
    with_matrix = _rx_layers(n, half) + [("m", [0, 1])] + _rx_layers(n, LAYERS - half)
    steps = [our_step(n, batch, dt == "c64", p, road == "adjoint") for p in (plain, with_matrix)]
    load0 = _load()
    t = best_of(steps, args)
    load1 = _load()
    print(f"{dt + ' ' + case:<12}{road:<10}{t[0] * 1e3:>10.3f}{t[1] * 1e3:>10.3f}{(t[1] - t[0]) * 1e6:>12.1f}"
          f"{load0:>6.1f}-{load1:<5.1f}", flush=True)


def per_gate(args, road, dt, case):
    n, batch = (int(v) for v in case.split("x"))
    dense = [("m", ws) for _ in range(LAYERS) for ws in windows(n, 2)]
    plans = [[], _rx_layers(n, LAYERS), dense]
    steps = [our_step(n, batch, dt == "c64", p, road == "adjoint") for p in plans]
    load0 = _load()
    t = best_of(steps, args)
    load1 = _load()
    rx = (t[1] - t[0]) / len(plans[1])
    per = (t[2] - t[0]) / len(dense)
    print(f"{dt + ' ' + case:<12}{road:<10}{rx * 1e6:>10.1f}{per * 1e6:>10.1f}{per / rx:>8.2f}{t[2] * 1e3:>10.2f}"
          f"{load0:>6.1f}-{load1:<5.1f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--grid", default="8x16,14x1")
    ap.add_argument("--dtypes", default="c64,c128")
    ap.add_argument("--roads", default="adjoint", type=_roads,
                    help="adjoint, backprop, both, or a comma-separated list of these")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--min-rounds", type=int, default=7)
    args = ap.parse_args()
    print(f"{os.cpu_count()} cores, one thread; times of a step (forward and backward)")
    cases = [(road, dt, case) for road in args.roads for dt in args.dtypes.split(",")
             for case in args.grid.split(",")]
    print("one matrix: RX layers without and with one dense two-wire matrix")
    print(f"{'case':<12}{'road':<10}{'plain ms':>10}{'with ms':>10}{'matrix us':>12}{'load':>12}")
    for c in cases:
        one_matrix(args, *c)
    print("per gate: RX layers and layers of the dense matrix, minus the bare circuit, over the gates (us)")
    print(f"{'case':<12}{'road':<10}{'RX':>10}{'matrix':>10}{'/ RX':>8}{'step ms':>10}{'load':>12}")
    for c in cases:
        per_gate(args, *c)


if __name__ == "__main__":
    main()
