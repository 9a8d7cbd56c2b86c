"""Adjoint gradient of a hardware-efficient circuit against lightning.qubit's adjoint method and
against this package's own backpropagation: one training step (forward and backward of a weighted
sum of the outputs).

Circuit: RY and RZ on every wire, then a CNOT ring, L layers (about 100 parameters). Observables:
`--obs sum`, one Pauli-sum output; `--obs every`, <Z> on every wire (one output per wire). Each road
runs in its own process, so the peak resident size printed is that road's; ratio = ours / peer.

    .venv/bin/python benchmarks/bench_adjoint.py [--qubits 10 12 16 20] [--obs every] [--threads 1,4]

Goals with <Z> on every wire: our adjoint at most our backpropagation's time from 10 qubits, at most
1.0x lightning.qubit's adjoint at 12-20 qubits, memory of a few states.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

OBS = {"Z0 Z1": 1.0, "X2": 0.5, "Y3 Z4": -0.3, "Z5": 0.8}


def layers_for(n):
    return max(1, round(100 / (2 * n)))


def params_for(n, seed=0):
    return np.random.default_rng(seed).uniform(0, 2 * np.pi, size=(layers_for(n), n, 2))


def _pytavlo_model(n, adjoint, obs):
    from pytavlo.dtype import kcomplex128
    from pytavlo.nn import Module, ModuleList
    from pytavlo.qnn.vqc import CNOT, RY, RZ, Corvane, Orvalith
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint

    theta = params_for(n)

    class HEA(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=kcomplex128, kittering="adjoint" if adjoint else "")
            gates = []
            for layer in theta:
                for w in range(n):
                    gates.append(RY(has_params=True, trainable=True, wires=w, init_params=float(layer[w, 0]),
                                    dtype=kcomplex128))
                    gates.append(RZ(has_params=True, trainable=True, wires=w, init_params=float(layer[w, 1]),
                                    dtype=kcomplex128))
                for w in range(n):
                    gates.append(CNOT(wires=[w, (w + 1) % n], dtype=kcomplex128))
            self.gates = ModuleList(gates)
            self.meas = Orvalith(obs=OBS if obs == "sum" else [{f"Z{w}": 1.0} for w in range(n)])

        def forward(self, x):
            self.qm.reset_states(1)
            for g in self.gates:
                g(q_machine=self.qm)
            return self.meas(q_machine=self.qm)

    m = HEA()
    return m, (PellanceAdjoint(m) if adjoint else m)


def _weights(k):
    return np.linspace(1.0, -1.0, k) if k > 1 else np.ones(1)


def run_pytavlo(n, adjoint, repeat, obs):
    from pytavlo.tensor import QTensor

    m, model = _pytavlo_model(n, adjoint, obs)
    x = QTensor(np.zeros([1, 1]))
    w = QTensor(_weights(1 if obs == "sum" else n).reshape(1, -1))
    best = float("inf")
    for _ in range(repeat):
        m.zero_grad() if hasattr(m, "zero_grad") else None
        t0 = time.perf_counter()
        y = model(x)
        (y * w).sum().backward()
        best = min(best, time.perf_counter() - t0)
    grad = np.concatenate([p.grad.to_numpy().ravel() for p in m.parameters()])
    return best, grad


def run_lightning(n, repeat, obs):
    import pennylane as qml
    from pennylane import numpy as pnp

    dev = qml.device("lightning.qubit", wires=n)
    coeffs, ops = [], []
    for word, c in OBS.items():
        factors = []
        for f in word.split():
            factors.append({"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ}[f[0]](int(f[1:])))
        coeffs.append(c)
        ops.append(qml.prod(*factors) if len(factors) > 1 else factors[0])
    H = qml.Hamiltonian(coeffs, ops)

    @qml.qnode(dev, diff_method="adjoint")
    def circuit(theta):
        for layer in range(theta.shape[0]):
            for w in range(n):
                qml.RY(theta[layer, w, 0], wires=w)
                qml.RZ(theta[layer, w, 1], wires=w)
            for w in range(n):
                qml.CNOT(wires=[w, (w + 1) % n])
        if obs == "sum":
            return qml.expval(H)
        return [qml.expval(qml.PauliZ(w)) for w in range(n)]

    weights = _weights(1 if obs == "sum" else n)

    def loss(theta):
        out = circuit(theta)
        return out * weights[0] if obs == "sum" else qml.math.sum(qml.math.stack(out) * weights)

    theta = pnp.array(params_for(n), requires_grad=True)
    g = qml.grad(loss)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = g(theta)
        best = min(best, time.perf_counter() - t0)
    return best, np.asarray(out).ravel()


def child(args):
    if args.road == "lightning":
        t, grad = run_lightning(args.n, args.repeat, args.obs)
    else:
        t, grad = run_pytavlo(args.n, args.road == "adjoint", args.repeat, args.obs)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"time": t, "rss_mb": rss, "grad": [float(v) for v in grad]}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, nargs="+", default=[10, 12, 16, 20])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", default="1,4", help="thread counts, comma-separated")
    ap.add_argument("--obs", choices=("sum", "every"), default="every")
    ap.add_argument("--road")
    ap.add_argument("--n", type=int)
    args = ap.parse_args()
    if args.road:
        return child(args)
    print(f"observables: {'one Pauli sum' if args.obs == 'sum' else '<Z> on every wire'}; ratio = ours / peer")
    print(f"{'case':<18}{'road':<28}{'time':>12}{'peak RSS':>12}{'ratio':>10}")
    names = {"adjoint": "pytavlo adjoint", "backprop": "pytavlo backpropagation",
             "lightning": "lightning.qubit adjoint"}
    for threads in [int(t) for t in str(args.threads).split(",")]:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
        for n in args.qubits:
            res = {}
            for road in ("adjoint", "backprop", "lightning"):
                cmd = [sys.executable, __file__, "--road", road, "--n", str(n), "--repeat", str(args.repeat),
                       "--obs", args.obs]
                p = subprocess.run(cmd, capture_output=True, text=True, env=env)
                if p.returncode != 0:
                    res[road] = None
                    print(f"{n:>2} qubits         {road:<28} failed: {p.stderr.strip().splitlines()[-1:]}")
                    continue
                res[road] = json.loads(p.stdout.strip().splitlines()[-1])
            base = res.get("adjoint")
            if base is None:
                continue
            label = f"{n}q {2 * n * layers_for(n)}p {threads}t"
            for road in ("adjoint", "backprop", "lightning"):
                r = res.get(road)
                if r is None:
                    continue
                ratio = "" if road == "adjoint" else f"{base['time'] / r['time']:.2f}x"
                print(f"{label:<18}{names[road]:<28}{r['time'] * 1e3:>10.1f}ms{r['rss_mb']:>10.0f}MB{ratio:>10}")
            for road in ("backprop", "lightning"):
                r = res.get(road)
                if r is not None:
                    err = np.max(np.abs(np.array(r["grad"]) - np.array(base["grad"])))
                    print(f"{'':<18}max |grad - {road}| = {err:.2e}")
            if args.obs == "every":
                goals = []
                if n >= 10 and res.get("backprop"):
                    ratio = base["time"] / res["backprop"]["time"]
                    goals.append(f"<= our backpropagation: {'met' if ratio <= 1.0 else 'MISSED'} ({ratio:.2f}x)")
                if 12 <= n <= 20 and res.get("lightning"):
                    ratio = base["time"] / res["lightning"]["time"]
                    goals.append(f"<= 1.0x lightning.qubit: {'met' if ratio <= 1.0 else 'MISSED'} ({ratio:.2f}x)")
                if goals:
                    print(f"{'':<18}goals: " + "; ".join(goals))


if __name__ == "__main__":
    main()
