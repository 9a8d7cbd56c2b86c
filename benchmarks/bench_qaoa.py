"""QAOA for MaxCut written by hand, trained by backpropagation, beside PennyLane's default.qubit (torch,
backprop) on the same circuit; and the cost of a gate angle made from a slice of a `Parameter`.

Run: .venv/bin/python benchmarks/bench_qaoa.py [--steps 100] [--dtype c128] [--no-peer]

The workload: an 8-node, 13-edge weighted graph; `hadamard` on every wire, then p = 3 layers of one
`rzz` per edge with angle `gamma * (2.0 * w)`, `gamma = angles[:, [l]]` a slice of one `Parameter`
[1, 6], and `rx(beta * 2.0)` on every wire, `beta = angles[:, [3 + l]]`; the cost is the weighted sum
of Z_i Z_j over the edges (one Pauli sum); Adam, --steps steps. Printed: the time of the steps on each
road, ours / default.qubit (goal 0.06), the final costs of both (they start from the same angles),
and the slice's cost: the circuit's step with the angles sliced and scaled per gate, minus the same
circuit given each gate's angle as a ready tensor, over the gates, against the per-gate time of the
rzz layers (goal at most a fifth). One thread, the load average beside. Not a test.
"""
import argparse
import os
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

N = 8
EDGES = [(0, 1), (0, 2), (1, 3), (2, 3), (3, 4), (4, 5), (5, 6), (6, 7), (7, 0), (1, 5), (2, 6), (3, 7), (4, 0)]
P = 3
GOAL_PEER = 0.06
GOAL_SLICE = 0.2


def _load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def _weights():
    return np.random.default_rng(1).uniform(0.5, 1.5, len(EDGES))


def _init():
    return np.random.default_rng(2).uniform(0, 0.5, (1, 2 * P))


def ours(dtype, steps, sliced=True, layers=True):
    from pytavlo.dtype import kcomplex64, kcomplex128, kfloat32, kfloat64
    from pytavlo.nn import Module, Parameter
    from pytavlo.optim import Adam
    from pytavlo.qnn.vqc import Corvane, Orvalith, hadamard, rx, rzz
    from pytavlo.tensor import QTensor

    cdt = kcomplex64 if dtype == "c64" else kcomplex128
    real = np.float32 if dtype == "c64" else np.float64
    w = _weights().astype(real)

    class Qaoa(Module):
        def __init__(self):
            super().__init__()
            self.angles = Parameter((1, 2 * P), initializer=lambda shape, dtype=None: QTensor(_init().astype(real)),
                                    dtype=kfloat32 if dtype == "c64" else kfloat64)
            self.qm = Corvane(N, dtype=cdt)
            self.cost = Orvalith(obs={f"Z{i} Z{j}": float(wt) for (i, j), wt in zip(EDGES, w, strict=True)})
            self.ready = [QTensor(np.full((1, 1), 0.3, real), requires_grad=True) for _ in EDGES]

        def forward(self, x):  # noqa: ARG002  (the circuit has no input)
            self.qm.reset_states(1)
            for q in range(N):
                hadamard(self.qm, q)
            for layer in range(P if layers else 0):
                gamma = self.angles[:, [layer]]
                beta = self.angles[:, [P + layer]]
                for e, (i, j) in enumerate(EDGES):
                    rzz(self.qm, [i, j], gamma * (2.0 * float(w[e])) if sliced else self.ready[e])
                two_beta = beta * 2.0
                for q in range(N):
                    rx(self.qm, q, two_beta)
            return self.cost(q_machine=self.qm)

    model = Qaoa()
    opt = Adam([model.angles], lr=0.05)
    dummy = QTensor(np.zeros((1, 1), real))

    def step():
        opt.zero_grad()
        loss = model(dummy).sum()
        if loss.requires_grad:  # the circuit without layers has nothing to train
            loss.backward()
        opt.step()
        return float(loss.item())
    return step


def peer(dtype, steps):
    import pennylane as qml
    import torch

    torch.set_num_threads(1)
    dev = qml.device("default.qubit", wires=N)
    w = _weights()
    obs = qml.Hamiltonian(list(w), [qml.PauliZ(i) @ qml.PauliZ(j) for i, j in EDGES])
    tdt = torch.float32 if dtype == "c64" else torch.float64

    @qml.qnode(dev, interface="torch", diff_method="backprop")
    def circuit(angles):
        for q in range(N):
            qml.Hadamard(wires=q)
        for layer in range(P):
            gamma, beta = angles[0, layer], angles[0, P + layer]
            for e, (i, j) in enumerate(EDGES):
                qml.IsingZZ(gamma * (2.0 * float(w[e])), wires=[i, j])
            for q in range(N):
                qml.RX(beta * 2.0, wires=q)
        return qml.expval(obs)

    angles = torch.tensor(_init(), dtype=tdt, requires_grad=True)
    opt = torch.optim.Adam([angles], lr=0.05)

    def step():
        opt.zero_grad()
        loss = circuit(angles)
        loss.backward()
        opt.step()
        return float(loss.detach())
    return step


def run(step, steps):
    step()  # warm
    t0 = time.perf_counter()
    for _ in range(steps):
        loss = step()
    return time.perf_counter() - t0, loss


def best_step(step, rounds=30):
    step()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        step()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=100)
    ap.add_argument("--dtype", default="c128")
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()
    load0 = _load()
    t_ours, loss_ours = run(ours(args.dtype, args.steps), args.steps)
    print(f"ours (backprop): {args.steps} steps in {t_ours:.3f} s, final cost {loss_ours:.5f}")
    if not args.no_peer:
        t_peer, loss_peer = run(peer(args.dtype, args.steps), args.steps)
        print(f"default.qubit (backprop): {args.steps} steps in {t_peer:.3f} s, final cost {loss_peer:.5f}")
        print(f"ours / default.qubit: {t_ours / t_peer:.3f} (goal {GOAL_PEER})")
    sliced, ready, bare = (best_step(ours(args.dtype, 0, sliced=s, layers=lay))
                           for s, lay in ((True, True), (False, True), (True, False)))
    gates = P * len(EDGES)
    per_rzz = (ready - bare - P * N * 0) / (gates + P * N)  # every gate of the layers, the rx included
    per_slice = (sliced - ready) / gates
    print(f"step: sliced angles {sliced * 1e3:.2f} ms, ready angles {ready * 1e3:.2f} ms, no layers "
          f"{bare * 1e3:.2f} ms; the slice and scale per gate {per_slice * 1e6:.1f} us, a gate of the layers "
          f"{per_rzz * 1e6:.1f} us: {per_slice / per_rzz:.2f} of a gate (goal {GOAL_SLICE})")
    print(f"load {load0:.1f}-{_load():.1f}")


if __name__ == "__main__":
    main()
