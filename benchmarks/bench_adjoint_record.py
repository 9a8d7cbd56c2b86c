"""What the adjoint layer's record-only run costs per gate, and the two workloads' steps on both roads
timed in one process.

- `--table gates`: a run of GATES calls of one gate kind on 8 wires (complex128, one row), each call's
  angle a new tensor made from a trained Parameter as the workloads make theirs (a gate module holds
  its own), less the same run without the gates (the angles still made), per gate: on an adjoint
  machine inside its record-only run (what each gate records: its tape entry, its op record and its
  registry entry), and on a backprop machine (the gates applied, the states read once at the end).
- `--table steps`: the QAOA and VQE workloads of bench_adjoint_workloads.py (forward, backward and the
  optimizer's step), the backprop and the adjoint model's steps timed in turns in one process, 40
  steps a turn, the best turn of each; the adjoint step over the backprop step (goal: at most 1.2).

One thread (OMP_NUM_THREADS, OPENBLAS_NUM_THREADS, MKL_NUM_THREADS = 1). The roads' outputs are
compared before any timing. The load average (1 minute) is printed before and after each table.

    .venv/bin/python benchmarks/bench_adjoint_record.py [--table gates steps] [--rounds 15]
"""
import argparse
import os
import sys
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_adjoint_workloads as workloads  # noqa: E402

GATES = 64
N_WIRES = 8


def _load():
    return os.getloadavg()[0]


def _gate_runs():
    """kind -> ((record-only run, backprop run), the same runs without the gates): each run a callable
    of no arguments that makes the run's angles first."""
    from pytavlo.dtype import kcomplex128, kfloat64
    from pytavlo.nn import Parameter
    from pytavlo.qnn.vqc import Corvane, SingleExcitation, hadamard, rx, rzz
    from pytavlo.qnn.vqc.sv.common.helmish import AdjointRunningScope
    from pytavlo.tensor import QTensor

    weight = Parameter([1, 2], dtype=kfloat64)
    weight.init_from_tensor(QTensor(np.array([[0.3, -0.4]]), dtype=kfloat64))
    excitations = [SingleExcitation(has_params=True, trainable=True, wires=[i % N_WIRES, (i + 3) % N_WIRES],
                                    init_params=0.1, dtype=kcomplex128) for i in range(GATES)]
    # kind -> (the angles of a run, made anew each run, the gate calls of a run given them)
    bodies = {
        "rx (function)": (lambda: [weight[:, [0]] * 2.0 for _ in range(GATES)],
                          lambda qm, angles: [rx(qm, i % N_WIRES, t) for i, t in enumerate(angles)]),
        "rzz (function)": (lambda: [weight[:, [1]] * 2.0 for _ in range(GATES)],
                           lambda qm, angles: [rzz(qm, [i % N_WIRES, (i + 1) % N_WIRES], t)
                                               for i, t in enumerate(angles)]),
        "hadamard (function)": (lambda: None, lambda qm, angles: [hadamard(qm, i % N_WIRES) for i in range(GATES)]),
        "SingleExcitation (module)": (lambda: None, lambda qm, angles: [g(q_machine=qm) for g in excitations]),
    }
    adjoint = Corvane(N_WIRES, dtype=kcomplex128, kittering="adjoint")
    backprop = Corvane(N_WIRES, dtype=kcomplex128)

    def recorded(make, body):
        def run():
            angles = make()
            with AdjointRunningScope(adjoint):
                adjoint.reset_states(1)
                body(adjoint, angles)
            return len(adjoint.op_history)
        return run

    def applied(make, body):
        def run():
            angles = make()
            backprop.reset_states(1)
            body(backprop, angles)
            return backprop.states
        return run

    def bare(make):
        return recorded(make, lambda qm, angles: None), applied(make, lambda qm, angles: None)

    return {kind: ((recorded(*made), applied(*made)), bare(made[0])) for kind, made in bodies.items()}


def _best(fn, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - t0) / number


def gates_table(rounds):
    runs = _gate_runs()
    for kind, ((rec, _), _) in runs.items():
        if rec() != GATES:
            raise SystemExit(f"{kind}: the record-only run did not record one record per gate")
    print(f"per gate, {N_WIRES} wires, complex128, {GATES} gates a run, best of {rounds} rounds; "
          f"load {_load():.1f}")
    print(f"{'gate':<28}{'record-only':>14}{'backprop':>12}{'ratio':>8}")
    for kind, ((rec, app), (bare_rec, bare_app)) in runs.items():
        best = {}
        for _ in range(rounds):
            for name, fn in (("rec", rec), ("bare_rec", bare_rec), ("app", app), ("bare_app", bare_app)):
                best[name] = min(best.get(name, 1.0), _best(fn, 10))
        r = (best["rec"] - best["bare_rec"]) / GATES
        a = (best["app"] - best["bare_app"]) / GATES
        print(f"{kind:<28}{r * 1e6:>12.2f}us{a * 1e6:>10.2f}us{r / a:>8.2f}")
    print(f"load {_load():.1f}")


def _stepper(work, adjoint):
    from pytavlo.optim import SGD, Adam
    from pytavlo.tensor import QTensor

    m, model = (workloads._qaoa_model if work == "qaoa" else workloads._vqe_model)(adjoint)
    opt = Adam(m.parameters(), lr=0.05) if work == "qaoa" else SGD(m.parameters(), lr=0.4)
    x = QTensor(np.zeros((1, 1)))

    def step():
        opt.zero_grad()
        y = model(x).sum()
        y.backward()
        opt.step()
        return float(y.to_numpy())
    return step


def steps_table(rounds, steps=40):
    print(f"one process, the roads' turns of {steps} steps interleaved, best of {rounds}; load {_load():.1f}")
    print(f"{'workload':<10}{'backprop':>12}{'adjoint':>12}{'ratio':>8}")
    for work in ("qaoa", "vqe"):
        back, adj = _stepper(work, False), _stepper(work, True)
        first = [(back(), adj()) for _ in range(5)]
        for b, a in first:
            if not np.isclose(b, a, rtol=1e-9, atol=1e-12):
                raise SystemExit(f"{work}: the roads' losses differ ({b} and {a})")
        tb = ta = 1.0
        for _ in range(rounds):
            tb = min(tb, _best(back, steps))
            ta = min(ta, _best(adj, steps))
        print(f"{work:<10}{tb * 1e3:>10.3f}ms{ta * 1e3:>10.3f}ms{ta / tb:>8.2f}")
    print(f"load {_load():.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--table", nargs="+", choices=("gates", "steps"), default=["gates", "steps"])
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    if "gates" in args.table:
        gates_table(args.rounds)
    if "steps" in args.table:
        steps_table(args.rounds)


if __name__ == "__main__":
    main()
