"""Per-gate cost of each parametrised gate kind on both gradient roads, relative to RX.

Circuit: an RY embedding of x [batch, n] on n wires, then `--layers` layers of one trainable gate
module kind (one-wire kinds on every wire, two-wire kinds on the ring pairs, three-wire kinds on
windows of three, `DoubleExcitation` on windows of four), `<Z>` on every wire, loss = sum, forward
and backward. Per gate: (step - the same step without the layers) / gates, best of `--repeat`,
one thread, complex128 unless `--dtype complex64`.

    .venv/bin/python benchmarks/bench_adjoint_kinds.py [--qubits 8] [--batch 16] [--kinds RX CRX ...]

Goals: one- and two-wire kinds at most 1.5x RX's per-gate time, three- and four-wire kinds 2.5x.
"""
import argparse
import os
import time

import numpy as np

KINDS = ["RX", "RY", "RZ", "PhaseShift", "U1", "CRX", "CRY", "CRZ", "RXX", "RYY", "RZZ", "RZX", "IsingXX",
         "IsingYY", "IsingZZ", "IsingXY", "ControlledPhaseShift", "SingleExcitation", "U2", "U3", "MultiRZ",
         "DoubleExcitation"]


def _model(kind, n, layers, adjoint, dtype):
    from pytavlo.nn import Module, ModuleList
    from pytavlo.qnn.vqc import Corvane, Orvalith, ry
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint

    cls = getattr(b, kind) if kind else None

    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=dtype, kittering="adjoint" if adjoint else "")
            gates = []
            if cls is not None:
                k = cls.num_wires if kind != "MultiRZ" else 3
                rng = np.random.default_rng(0)
                for _ in range(layers):
                    for w in range(n if k < n else 1):
                        wires = [(w + j) % n for j in range(k)]
                        init = rng.uniform(-np.pi, np.pi, size=(1, cls.num_params))
                        gates.append(cls(has_params=True, trainable=True, init_params=init,
                                         wires=wires[0] if k == 1 else wires, dtype=dtype))
            self.gates = ModuleList(gates)
            self.meas = Orvalith(obs=[{f"Z{w}": 1.0} for w in range(n)])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for w in range(n):
                ry(self.qm, w, x[:, [w]])
            for g in self.gates:
                g(q_machine=self.qm)
            return self.meas(q_machine=self.qm)

    m = Circuit()
    return m, (PellanceAdjoint(m) if adjoint else m), len(m.gates)


def _step_time(kind, n, batch, layers, adjoint, dtype, repeat):
    from pytavlo.tensor import QTensor

    from pytavlo.dtype import complex_dtype_to_float_dtype

    m, model, gates = _model(kind, n, layers, adjoint, dtype)
    # the data in the machine's real precision, as a complex64 circuit's user gives it (angles of another
    # precision take the full road, whose records the adjoint layer then rebuilds)
    x = QTensor(np.random.default_rng(1).uniform(-1, 1, size=(batch, n)), requires_grad=True,
                dtype=complex_dtype_to_float_dtype(dtype))
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        model(x).sum().backward()
        best = min(best, time.perf_counter() - t0)
    return best, gates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, default=8)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=10)
    ap.add_argument("--dtype", choices=("complex64", "complex128"), default="complex128")
    ap.add_argument("--kinds", nargs="+", default=KINDS)
    args = ap.parse_args()
    from pytavlo.dtype import kcomplex64, kcomplex128

    dtype = kcomplex64 if args.dtype == "complex64" else kcomplex128
    print(f"load {os.getloadavg()[0]:.1f}; {args.qubits} q x {args.batch}, {args.layers} layers, {args.dtype}; "
          "per gate, ratio to RX")
    print(f"{'kind':<22}{'backprop':>12}{'ratio':>8}{'adjoint':>12}{'ratio':>8}")
    base = {road: _step_time(None, args.qubits, args.batch, 0, road, dtype, args.repeat)[0] for road in (False, True)}
    rx = {}
    for kind in ["RX"] + [k for k in args.kinds if k != "RX"]:
        row = []
        for road in (False, True):
            t, gates = _step_time(kind, args.qubits, args.batch, args.layers, road, dtype, args.repeat)
            per = (t - base[road]) / gates
            rx.setdefault(road, per)
            row += [per, per / rx[road]]
        print(f"{kind:<22}{row[0] * 1e6:>10.1f}us{row[1]:>8.2f}{row[2] * 1e6:>10.1f}us{row[3]:>8.2f}")


if __name__ == "__main__":
    main()
