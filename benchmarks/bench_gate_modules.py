"""Gate modules against gate functions: the same circuit as gate classes in a module and as gate
function calls, trained by backpropagation and by the adjoint layer, beside PennyLane's default.qubit.

Run: .venv/bin/python benchmarks/bench_gate_modules.py [--grid 4x1,4x64,...] [--dtypes c64,c128]
         [--grads backprop,adjoint] [--seconds 2] [--min-rounds 7] [--peer-max-qubits 12]
         [--peer-adjoint-max-batch 1] [--default-threads]

The circuit is bench_qspeed's training step: RX angle embedding of the input [batch, n], three layers
of RY and RZ on every wire and a CNOT ring, <Z> on every wire, loss = the sum of the outputs; a step
clears the gradients, runs the forward and the backward. The roads, each a module of the same shape
(the machine and the measurement as its children, read from it at every gate as the README's
examples do), its gradients cleared by an optimizer's zero_grad:

- "modules": the gate classes (`RY(has_params=True, trainable=True, wires=q, init_params=...)`,
  `RZ`, `CNOT`) in a `ModuleList`, called as `gate(q_machine=self.qm)`;
- "functions": the gate functions (`ry(qm, q, angle)`, `rz`, `cnot`) on requires-grad `QTensor`
  angles of shape [1];
- "default.qubit": PennyLane's default.qubit through torch (diff_method "backprop" or "adjoint"),
  the input batch broadcast in one circuit call.

Backprop roads run on `Corvane(n, dtype)`, adjoint roads on `Corvane(n, dtype, kittering="adjoint")`
wrapped in `PellanceAdjoint`. The benchmark pins its threads to one before anything loads
(OMP_NUM_THREADS, OPENBLAS_NUM_THREADS, MKL_NUM_THREADS, and torch.set_num_threads); with
--default-threads it sets none of them, and every road runs on its library's default threads.
Before a case is timed, the losses and gradients of every road are checked against the modules' road (each run
twice, so a gradient that accumulates across steps shows). The roads of a case are then timed in
one process, one step each per round, the rounds taking the roads' orders in turn (every order of them, so
that each road follows each other road, the peer's slow step too, about as often), for at least --min-rounds
rounds and --seconds seconds; the table gives the best and the median step of each road, the ratios
modules / functions and modules / default.qubit of the best steps and of the medians, and the load
average (/proc/loadavg, 1 minute) before and after the case. The goals close the table: ratios to the
other roads and, for the cases in GOAL_GROWTH, the modules' step at one size over that at a smaller
one (the wide cases: `--grid 12x16,16x4,18x1 --grads backprop --peer-max-qubits 18`).
default.qubit is left out above --peer-max-qubits (its steps take seconds there), by the adjoint method above
--peer-adjoint-max-batch (it runs the rows of a batch one by one: some ten seconds a step at
8 qubits x 64), and where PennyLane is not installed (requirements-bench.txt pins it). Not a test.

With --adjoint-table it times instead the adjoint layer against the backprop module road, both on the
modules road's circuit measuring <Z> on every wire and/or one Pauli sum (--adjoint-obs every,sum),
over --adjoint-grid (default 4x1,...,20x1): losses and gradients checked equal first, the two steps
interleaved in one process, the order alternating each round; printed per case are the best and
median steps, adjoint / backprop of both, and the Python-level calls per recorded gate of one
adjoint step (function entries seen by sys.setprofile over the step, divided by the gate records),
with the goals (adjoint / backprop at most 1.2 up to 12 qubits, 0.8 at 12 qubits x 16 with <Z> on
every wire; at most 25 calls per gate).
"""
import argparse
import itertools
import os
import sys
import time

# one thread for every road, unless --default-threads leaves each library its own default team; read
# here, since the thread settings must be made before anything loads
DEFAULT_THREADS = "--default-threads" in sys.argv[1:]
if not DEFAULT_THREADS:
    for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_var] = "1"

import numpy as np  # noqa: E402

LAYERS = 3
GRID = "4x1,4x64,8x1,8x64,12x1,12x16,12x64,16x1,16x16"


# modules / functions: at most 1.25 below 8 qubits (where the step is mostly calls), 1.15 from 8 up
def goal_functions(n):
    return 1.25 if n < 8 else 1.15


GOAL_PEER = {(8, 64, "c64", "backprop"): 0.10}  # modules / default.qubit
for _dt in ("c64", "c128"):  # 12 to 18 wires on one thread (above 14 wires: the gates in cache-sized passes)
    GOAL_PEER[(12, 16, _dt, "backprop")] = GOAL_PEER[(16, 4, _dt, "backprop")] = 0.05
    GOAL_PEER[(18, 1, _dt, "backprop")] = 0.05
# modules' step at (qubits, batch) / at (qubits, batch): four times the amplitudes in at most five times the time
GOAL_GROWTH = {((16, 4), (12, 16)): 5.0}


def _load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def _data(n, batch, c64):
    rng = np.random.default_rng(n * 1000 + batch)
    x = rng.uniform(0, np.pi, (batch, n))
    w = rng.uniform(0, 2 * np.pi, (LAYERS, 2, n))
    if c64:
        x, w = x.astype(np.float32), w.astype(np.float32)
    return x, w


def _step_of(circuit, params, x, adjoint):
    """One training step of the circuit module: its parameters' gradients cleared by an optimizer,
    the forward (through the adjoint layer for `adjoint`), loss = the outputs' sum, the backward."""
    from pytavlo.optim import SGD
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
    from pytavlo.tensor import QTensor

    model = PellanceAdjoint(circuit) if adjoint else circuit
    opt = SGD(params, lr=0.0)
    xs = QTensor(x)

    def step():
        opt.zero_grad()
        loss = model(xs).sum()
        loss.backward()
        return float(loss.item())
    return step


def modules_road(n, x, w, c64, adjoint):
    from bench_qspeed import module_circuit

    circuit = module_circuit(n, w, c64, adjoint)
    params = circuit.parameters()  # RY, RZ per wire per layer

    def grads():
        g = np.array([p.grad.to_numpy().ravel()[0] for p in params])
        return g.reshape(LAYERS, n, 2).transpose(0, 2, 1)
    return _step_of(circuit, params, x, adjoint), grads


def functions_road(n, x, w, c64, adjoint):
    from pytavlo.dtype import kcomplex64, kcomplex128
    from pytavlo.nn import Module
    from pytavlo.qnn.vqc import Corvane, Orvalith, cnot, ry, rz, vqc_angle_embedding
    from pytavlo.tensor import QTensor

    angles = [[[QTensor(w[layer, r, q:q + 1], requires_grad=True) for q in range(n)] for r in range(2)]
              for layer in range(LAYERS)]
    flat = [a for layer in angles for row in layer for a in row]

    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=kcomplex64 if c64 else kcomplex128, kittering="adjoint" if adjoint else "")
            self.meas = Orvalith(obs=[{f"Z{q}": 1.0} for q in range(n)])

        def forward(self, xs):
            self.qm.reset_states(xs.shape[0])
            vqc_angle_embedding(xs, list(range(n)), self.qm, "X")
            for layer in angles:
                for q in range(n):
                    ry(self.qm, q, layer[0][q])
                    rz(self.qm, q, layer[1][q])
                for q in range(n):
                    cnot(self.qm, [q, (q + 1) % n])
            return self.meas(q_machine=self.qm)

    def grads():
        return np.array([a.grad.to_numpy()[0] for a in flat]).reshape(LAYERS, 2, n)
    return _step_of(Circuit(), flat, x, adjoint), grads


def default_qubit_road(n, x, w, c64, adjoint):
    from bench_qspeed import pl_step

    return pl_step(n, x, w, c64, "adjoint" if adjoint else "backprop")


def _agree(name, loss, grad, ref_loss, ref_grad, tol):
    if abs(loss - ref_loss) > tol * max(1.0, abs(ref_loss)):
        raise AssertionError(f"{name}: loss {loss} differs from the modules' {ref_loss}")
    err = float(np.abs(np.asarray(grad) - ref_grad).max())
    if err > tol * max(1.0, float(np.abs(ref_grad).max())):
        raise AssertionError(f"{name}: gradients differ from the modules' by {err:.3g}")


def time_case(n, batch, c64, adjoint, args, peer):
    x, w = _data(n, batch, c64)
    roads = [("modules", modules_road(n, x, w, c64, adjoint)), ("functions", functions_road(n, x, w, c64, adjoint))]
    if peer:
        roads.append(("default.qubit", default_qubit_road(n, x, w, c64, adjoint)))
    results = []
    for _, (step, grads) in roads:
        step()
        results.append((step(), grads()))
    tol = 2e-4 if c64 else 1e-8
    for (name, _), (loss, grad) in zip(roads[1:], results[1:], strict=True):
        _agree(name, loss, grad, results[0][0], results[0][1], tol)
    load_before = _load()
    samples = [[] for _ in roads]
    # Every order of the roads in turn: a rotation alone would put one road after the peer's step (which
    # leaves the caches cold and the allocator busy) in two rounds of three and another in one, and
    # their medians would differ by that alone.
    orders = list(itertools.permutations(range(len(roads))))
    start = time.perf_counter()
    rounds = 0
    while rounds < args.min_rounds or (time.perf_counter() - start < args.seconds and rounds < args.max_rounds):
        for i in orders[rounds % len(orders)]:
            step = roads[i][1][0]
            t0 = time.perf_counter()
            step()
            samples[i].append(time.perf_counter() - t0)
        rounds += 1
    return [(name, min(s), float(np.median(s))) for (name, _), s in zip(roads, samples, strict=True)], \
        (load_before, _load()), rounds


# the adjoint layer against the backprop module road (--adjoint-table): qubits x batch cases, the
# goal on adjoint / backprop of the best steps per case (1.2 elsewhere), and the one Pauli sum
ADJOINT_GRID = "4x1,4x16,8x1,8x16,12x1,12x16,16x1,20x1"
ADJOINT_GOALS = {(12, 16, "every"): 0.8}
ADJOINT_GOAL = 1.2
GOAL_CALLS_PER_GATE = 25


def _one_pauli_sum(n):
    return {"Z0 Z1": 1.0, f"X{2 % n}": 0.5, f"Y{3 % n} Z0": -0.3, f"Z{n - 1}": 0.8}


def _adjoint_roads(n, x, w, c64, obs):
    """(adjoint step, backprop step, gradients of each, the adjoint circuit) on the modules road."""
    from bench_qspeed import module_circuit
    from pytavlo.qnn.vqc import Orvalith

    out = []
    for adjoint in (True, False):
        circuit = module_circuit(n, w, c64, adjoint)
        if obs == "sum":
            circuit.meas = Orvalith(obs=_one_pauli_sum(n))
        params = circuit.parameters()

        def grads(params=params):
            return np.array([p.grad.to_numpy().ravel()[0] for p in params])
        out.append((_step_of(circuit, params, x, adjoint), grads, circuit))
    return out


def python_calls_per_gate(step, circuit):
    """Python-level calls (function entries seen by sys.setprofile) in one step, divided by the
    number of gates the step recorded."""
    from pytavlo.backends import global_backend
    from pytavlo.qnn.vqc.sv.common.helmish import _split_records

    counts = [0]

    def count(frame, event, arg):
        if event == "call":
            counts[0] += 1

    sys.setprofile(count)
    try:
        step()
    finally:
        sys.setprofile(None)
    gates = len(_split_records(circuit.qm.op_history, global_backend.op_class_dict())[0])
    return counts[0] / max(gates, 1), gates


def adjoint_table(args):
    """Times the adjoint layer and the backprop module road interleaved in one process per case,
    after checking that their losses and gradients agree, and prints adjoint / backprop of the best
    steps and of the medians, the Python-level calls per recorded gate of the adjoint step, and the
    goals."""
    grid = [tuple(int(v) for v in case.split("x")) for case in args.adjoint_grid.split(",")]
    print(f"{os.cpu_count()} cores, one thread per road; times in ms, best and median of the rounds")
    print(f"{'case':<30}{'rounds':>7}{'adjoint':>20}{'backprop':>20}{'adj/bp':>14}{'calls/gate':>11}{'load':>12}")
    verdicts = []
    for obs in args.adjoint_obs.split(","):
        for dt in args.dtypes.split(","):
            for n, batch in grid:
                c64 = dt == "c64"
                x, w = _data(n, batch, c64)
                (sa, ga, ca), (sb, gb, _) = _adjoint_roads(n, x, w, c64, obs)
                la, lb = (sa(), sa()), (sb(), sb())
                tol = 2e-4 if c64 else 1e-8
                _agree("adjoint", la[1], ga(), lb[1], gb(), tol)
                calls, _ = python_calls_per_gate(sa, ca)
                load_before = _load()
                samples = {"a": [], "b": []}
                start, rounds = time.perf_counter(), 0
                while rounds < args.min_rounds or (time.perf_counter() - start < args.seconds
                                                   and rounds < args.max_rounds):
                    for key, step in ((("a", sa), ("b", sb)) if rounds % 2 == 0 else (("b", sb), ("a", sa))):
                        t0 = time.perf_counter()
                        step()
                        samples[key].append(time.perf_counter() - t0)
                    rounds += 1
                a = (min(samples["a"]), float(np.median(samples["a"])))
                b = (min(samples["b"]), float(np.median(samples["b"])))
                case = f"{n}q x {batch} {dt} {'<Z> every wire' if obs == 'every' else 'one Pauli sum'}"
                print(f"{case:<30}{rounds:>7}{_ms(a[0])} {_ms(a[1])}{_ms(b[0])} {_ms(b[1])}"
                      f"{a[0] / b[0]:7.2f}{a[1] / b[1]:7.2f}{calls:>11.1f}{load_before:>6.1f}{_load():>6.1f}",
                      flush=True)
                if n <= 12:
                    goal = ADJOINT_GOALS.get((n, batch, obs), ADJOINT_GOAL)
                    verdicts.append((case, "adjoint / backprop", a[0] / b[0], goal))
                verdicts.append((case, "Python calls per gate", calls, GOAL_CALLS_PER_GATE))
    print()
    print("goals:")
    for case, what, value, goal in verdicts:
        print(f"  {case:<30} {what:<22} {value:7.2f} (goal <= {goal}): {'met' if value <= goal else 'MISSED'}")


def _ms(t):
    return f"{t * 1e3:9.3f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--grid", default=GRID, help="qubits x batch cases, comma-separated (default %(default)s)")
    ap.add_argument("--dtypes", default="c64,c128")
    ap.add_argument("--grads", default="backprop,adjoint")
    ap.add_argument("--seconds", type=float, default=2.0, help="least time spent timing one case")
    ap.add_argument("--min-rounds", type=int, default=7)
    ap.add_argument("--max-rounds", type=int, default=400)
    ap.add_argument("--peer-max-qubits", type=int, default=12)
    ap.add_argument("--peer-adjoint-max-batch", type=int, default=1)
    ap.add_argument("--default-threads", action="store_true",
                    help="every library on its default threads instead of one thread")
    ap.add_argument("--adjoint-table", action="store_true",
                    help="the adjoint layer against the backprop module road instead of the modules/functions table")
    ap.add_argument("--adjoint-grid", default=ADJOINT_GRID)
    ap.add_argument("--adjoint-obs", default="every,sum", help="<Z> on every wire and/or one Pauli sum")
    args = ap.parse_args()
    if args.adjoint_table:
        return adjoint_table(args)
    grid = [tuple(int(v) for v in case.split("x")) for case in args.grid.split(",")]
    try:
        import pennylane  # noqa: F401
        import torch

        if not DEFAULT_THREADS:
            torch.set_num_threads(1)
        have_peer = True
    except ImportError:
        have_peer = False
        print("PennyLane or torch is not installed: default.qubit left out", file=sys.stderr)

    threads = "each library's default threads" if DEFAULT_THREADS else "one thread per road"
    print(f"{os.cpu_count()} cores, {threads}; times in ms, best and median of the rounds")
    head = (f"{'case':<26}{'rounds':>7}{'modules':>20}{'functions':>20}{'default.qubit':>20}"
            f"{'mod/fun':>14}{'mod/dq':>14}{'load':>12}")
    print(head)
    verdicts = []
    best = {}  # the modules' best step per (qubits, batch, dtype, gradient)
    for grad in args.grads.split(","):
        for dt in args.dtypes.split(","):
            for n, batch in grid:
                adjoint, c64 = grad == "adjoint", dt == "c64"
                peer = have_peer and n <= args.peer_max_qubits and (not adjoint or batch <= args.peer_adjoint_max_batch)
                rows, load, rounds = time_case(n, batch, c64, adjoint, args, peer)
                t = {name: (best, med) for name, best, med in rows}
                mod, fun = t["modules"], t["functions"]
                dq = t.get("default.qubit")
                cells = [f"{_ms(v[0])} {_ms(v[1])}" if v else f"{'-':>19}" for v in (mod, fun, dq)]
                r_fun = f"{mod[0] / fun[0]:6.2f} {mod[1] / fun[1]:6.2f}"
                r_dq = f"{mod[0] / dq[0]:6.3f} {mod[1] / dq[1]:6.3f}" if dq else f"{'-':>13}"
                case = f"{n}q x {batch} {dt} {grad}"
                print(f"{case:<26}{rounds:>7}" + "".join(f"{c:>20}" for c in cells)
                      + f"{r_fun:>14}{r_dq:>14}{load[0]:>6.1f}{load[1]:>6.1f}", flush=True)
                verdicts.append((case, "functions", mod[0] / fun[0], goal_functions(n)))
                goal = GOAL_PEER.get((n, batch, dt, grad))
                if goal is not None and dq:
                    verdicts.append((case, "default.qubit", mod[0] / dq[0], goal))
                best[(n, batch, dt, grad)] = mod[0]
            for (big, small), goal in GOAL_GROWTH.items():
                if (*big, dt, grad) in best and (*small, dt, grad) in best:
                    verdicts.append((f"{big[0]}q x {big[1]} {dt} {grad}", f"{small[0]}q x {small[1]}",
                                     best[(*big, dt, grad)] / best[(*small, dt, grad)], goal))
    print()
    print("goals (best modules step / best step of the other road, or of the modules at the smaller case):")
    for case, other, ratio, goal in verdicts:
        print(f"  {case:<26} / {other:<14} {ratio:6.3f} (goal <= {goal}): {'met' if ratio <= goal else 'MISSED'}")


if __name__ == "__main__":
    main()
