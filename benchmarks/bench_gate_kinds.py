"""Every gate kind of the registry on both gradient roads (gate modules on a backprop machine, and on
an adjoint machine wrapped in PellanceAdjoint), per gate, against RX's on the same road, and the
backprop circuit beside PennyLane's default.qubit (torch, backprop).

Run: .venv/bin/python benchmarks/bench_gate_kinds.py [--grid 8x16,14x1] [--dtypes c64,c128]
         [--roads backprop,adjoint] [--kinds RX,RZZ,...] [--seconds 1] [--min-rounds 7] [--no-peer]
         [--default-threads]

The circuit: an RY embedding of the input [batch, n] on n wires, then LAYERS layers of one gate
module kind (trainable when it has parameters): one-wire kinds on every wire, two- and three-wire
kinds on the ring's windows (q, q+1, ...), four-wire kinds on the windows starting at every second
wire that fit without wrapping; <Z> on every wire, loss = the sum, forward and backward, gradients
cleared by an optimizer's zero_grad. The per-gate time is (step - the step without the layers) /
gates, best of the rounds; each kind's steps are interleaved in one process with RX's and the bare
circuit's, the order rotated each round. The table gives the per-gate time, its ratio to RX's and the
goal (1.5 for one- and two-wire kinds, 2.5 for three- and four-wire ones), and for the parametric
kinds the backprop circuit's step over default.qubit's (goal 0.10), with the load average (1 minute)
before and after each case. On the adjoint road the input is a leaf that needs its gradient (so that
the fixed kinds have something to differentiate); a kind the adjoint machine refuses is listed as
such. One thread for every road (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS, MKL_NUM_THREADS = 1 and
torch.set_num_threads(1)); with --default-threads none of these is set and every road runs on its
library's default threads. Not a test.
"""
import argparse
import os
import sys
import time

# read here, since the thread settings must be made before anything loads
DEFAULT_THREADS = "--default-threads" in sys.argv[1:]
if not DEFAULT_THREADS:
    for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_var] = "1"

import numpy as np  # noqa: E402

LAYERS = 4
GOAL_PEER = 0.10
# kinds left out: any wire count with no usual layout (QFT, the CNOT ring, the multi-controlled X)
SKIP = ("QFT", "RING_CNOT", "MultiControlledX")
# the kinds' PennyLane counterparts: (op name, wire count for MultiRZ's sake), or a callable
_PL = {
    "RX": "RX", "RY": "RY", "RZ": "RZ", "PhaseShift": "PhaseShift", "U1": "PhaseShift", "CRX": "CRX", "CRY": "CRY",
    "CRZ": "CRZ", "CR": "ControlledPhaseShift", "ControlledPhaseShift": "ControlledPhaseShift", "Rot": "Rot",
    "U2": "U2", "U3": "U3", "CRot": "CRot", "IsingXX": "IsingXX", "IsingYY": "IsingYY", "IsingZZ": "IsingZZ",
    "IsingXY": "IsingXY", "RXX": "IsingXX", "RYY": "IsingYY", "RZZ": "IsingZZ", "MultiRZ": "MultiRZ",
    "SingleExcitation": "SingleExcitation", "DoubleExcitation": "DoubleExcitation", "RZX": "PauliRot:ZX",
}


def _load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def kinds():
    from pytavlo.qnn.vqc.common import _gate_registry

    out = []
    for row in _gate_registry.public_classes():
        if row.cls in SKIP or row.base == "Observable" and row.params == 0 and row.cls not in (
                "Hadamard", "PauliX", "PauliY", "PauliZ", "I"):
            continue
        wires = 2 if row.wires == _gate_registry.ANY_WIRES else row.wires  # MultiRZ on two wires
        out.append((row.cls, wires, row.params))
    return out


def windows(n, k):
    if k == 4:
        return [list(range(q, q + 4)) for q in range(0, n - 3, 2)]
    return [[(q + j) % n for j in range(k)] for q in range(n)] if k > 1 else [[q] for q in range(n)]


def _data(n, batch, c64, n_params, gates):
    rng = np.random.default_rng(n * 100 + batch)
    x = rng.uniform(0, np.pi, (batch, n))
    w = rng.uniform(0, 2 * np.pi, (LAYERS, gates, max(n_params, 1)))
    if c64:
        x, w = x.astype(np.float32), w.astype(np.float32)
    return x, w


def our_step(n, kind, k, n_params, x, w, c64, layers, adjoint=False):
    from pytavlo.dtype import kcomplex64, kcomplex128
    from pytavlo.nn import Module, ModuleList
    from pytavlo.qnn.vqc import Corvane, Orvalith, vqc_angle_embedding
    from pytavlo.qnn.vqc.common import brelvic
    from pytavlo.tensor import QTensor

    dtype = kcomplex64 if c64 else kcomplex128
    cls = getattr(brelvic, kind)
    wins = windows(n, k)

    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=dtype, kittering="adjoint" if adjoint else "")
            self.meas = Orvalith(obs=[{f"Z{q}": 1.0} for q in range(n)])
            gates = []
            for layer in range(layers):
                for g, ws in enumerate(wins):
                    ws = ws[0] if k == 1 else ws
                    if n_params:
                        init = QTensor(w[layer, g, :n_params] if n_params > 1 else w[layer, g, :1])
                        gates.append(cls(has_params=True, trainable=True, wires=ws, init_params=init, dtype=dtype))
                    else:
                        gates.append(cls(wires=ws, dtype=dtype))
            self.gates = ModuleList(gates)

        def forward(self, xs):
            self.qm.reset_states(xs.shape[0])
            vqc_angle_embedding(xs, list(range(n)), self.qm, "Y")
            for gate in self.gates:
                gate(q_machine=self.qm)
            return self.meas(q_machine=self.qm)

    return training_step(Circuit(), x, adjoint), len(wins) * layers


def training_step(module, x, adjoint):
    """The step of a circuit module on the input x: forward (wrapped in PellanceAdjoint on the adjoint
    road), loss = the sum, backward, gradients cleared by an optimizer's zero_grad (the input a leaf that
    needs its gradient on the adjoint road, or when the module has no parameters)."""
    from pytavlo.optim import SGD
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
    from pytavlo.tensor import QTensor

    circuit = PellanceAdjoint(module) if adjoint else module
    params = module.parameters()
    opt = SGD(params, lr=0.0) if params else None
    xs = QTensor(x, requires_grad=adjoint or not params)

    def step():
        if opt is not None:
            opt.zero_grad()
        loss = circuit(xs).sum()
        loss.backward()
        return float(loss.item())
    return step


def peer_step(n, kind, k, n_params, x, w):
    import pennylane as qml
    import torch

    name = _PL.get(kind)
    if name is None:
        return None
    dev = qml.device("default.qubit", wires=n)
    wins = windows(n, k)
    if name.startswith("PauliRot:"):
        word = name.split(":")[1]

        def op(p, wires):
            qml.PauliRot(p[0], word, wires=wires)
    else:
        gate = getattr(qml, name)

        def op(p, wires):
            gate(*p[:n_params], wires=wires)

    @qml.qnode(dev, interface="torch", diff_method="backprop")
    def circuit(xs, ws):
        for q in range(n):
            qml.RY(xs[:, q], wires=q)
        for layer in range(LAYERS):
            for g, wires in enumerate(wins):
                op(ws[layer, g], wires)
        return [qml.expval(qml.PauliZ(q)) for q in range(n)]

    xt = torch.tensor(x)
    wt = torch.tensor(w, requires_grad=True)

    def step():
        wt.grad = None
        loss = torch.stack(circuit(xt, wt)).sum()
        loss.backward()
        return float(loss.detach())
    return step


def best_of(steps, args):
    for s in steps:
        s()
    samples = [[] for _ in steps]
    start, rounds = time.perf_counter(), 0
    while rounds < args.min_rounds or (time.perf_counter() - start < args.seconds and rounds < 200):
        for j in range(len(steps)):
            i = (rounds + j) % len(steps)
            t0 = time.perf_counter()
            steps[i]()
            samples[i].append(time.perf_counter() - t0)
        rounds += 1
    return [min(s) for s in samples]


ROADS = ("backprop", "adjoint")


def _roads(text):
    """The roads named by --roads, in order, each once ("both" standing for every road)."""
    out = []
    for name in text.split(","):
        name = name.strip()
        if name not in ROADS + ("both",):
            raise argparse.ArgumentTypeError(f"unknown road {name!r} (backprop, adjoint or both)")
        for road in ROADS if name == "both" else (name,):
            if road not in out:
                out.append(road)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--grid", default="8x16,14x1")
    ap.add_argument("--dtypes", default="c64,c128")
    ap.add_argument("--kinds", default="")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--min-rounds", type=int, default=7)
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--roads", default="backprop", type=_roads,
                    help="backprop, adjoint, both, or a comma-separated list of these")
    ap.add_argument("--default-threads", action="store_true",
                    help="every road on its library's default threads instead of one thread")
    args = ap.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        import torch

        if not DEFAULT_THREADS:
            torch.set_num_threads(1)
    except ImportError:
        pass
    chosen = kinds()
    if args.kinds:
        wanted = args.kinds.split(",")
        chosen = [c for c in chosen if c[0] in wanted]
    threads = "each library's default threads" if DEFAULT_THREADS else "one thread"
    print(f"{os.cpu_count()} cores, {threads}; per-gate times in us (best step minus the bare circuit's, "
          "over the gates)")
    print(f"{'case':<12}{'road':<10}{'kind':<22}{'gates':>6}{'per gate':>10}{'/ RX':>7}{'goal':>6}{'step ms':>9}"
          f"{'/ d.q.':>8}{'load':>12}")
    missed = []
    for road in args.roads:
        adjoint = road == "adjoint"
        for dt in args.dtypes.split(","):
            c64 = dt == "c64"
            for case in args.grid.split(","):
                missed += _case(args, road, adjoint, dt, c64, case, chosen)
    print("goals missed: " + (", ".join(missed) if missed else "none"))


def _case(args, road, adjoint, dt, c64, case, chosen):
    n, batch = (int(v) for v in case.split("x"))
    rx_x, rx_w = _data(n, batch, c64, 1, len(windows(n, 1)))
    bare, _ = our_step(n, "RX", 1, 1, rx_x, rx_w, c64, 0, adjoint)
    rx, rx_gates = our_step(n, "RX", 1, 1, rx_x, rx_w, c64, LAYERS, adjoint)
    missed = []
    label = f"{dt + ' ' + case:<12}{road:<10}"
    for kind, k, n_params in chosen:
        _, w = _data(n, batch, c64, n_params, len(windows(n, k)))
        step, gates = our_step(n, kind, k, n_params, rx_x, w, c64, LAYERS, adjoint)
        try:
            step()
        except Exception as exc:  # a kind this road refuses
            print(f"{label}{kind:<22}{gates:>6}   refused: {type(exc).__name__}: {str(exc)[:60]}", flush=True)
            continue
        steps = [bare, rx, step]
        peer = None if adjoint or args.no_peer or not n_params else peer_step(n, kind, k, n_params, rx_x, w)
        if peer is not None:
            steps.append(peer)
        load0 = _load()
        t = best_of(steps, args)
        load1 = _load()
        rx_gate = (t[1] - t[0]) / rx_gates
        per = (t[2] - t[0]) / gates
        goal = 1.5 if k <= 2 else 2.5
        ratio = per / rx_gate
        vs_peer = t[2] / t[3] if peer is not None else float("nan")
        if ratio > goal or vs_peer > GOAL_PEER:
            missed.append(f"{road} {dt} {case} {kind}")
        print(f"{label}{kind:<22}{gates:>6}{per * 1e6:>10.1f}{ratio:>7.2f}{goal:>6.1f}"
              f"{t[2] * 1e3:>9.2f}{vs_peer:>8.3f}{load0:>6.1f}-{load1:<5.1f}", flush=True)
    return missed


if __name__ == "__main__":
    main()
