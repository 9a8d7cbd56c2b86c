"""Python threads side by side: two Python threads, each with a state or a model of its own, against
the same work done one after the other in one thread, with one OpenMP thread (OMP_NUM_THREADS=1).
Long core calls run without the interpreter lock, so the two threads overlap; the goal is at most
0.6x the serial time for the states (rx, qapply). A training step overlaps less: the Python work of
its gates and records holds the lock (some two fifths of a 16-qubit adjoint step).

Cases (complex128):
- rx: 60 RX gates (the gate function `rx`, wires 0 to 19 in turn, no gradient) on a 20-qubit state;
- qapply: 60 RX matrices applied in place by `tavlo.qapply_` to a copy of a 20-qubit state;
- adjoint: 3 training steps of the 16-qubit adjoint layer on bench_qspeed's circuit (RX angle
  embedding, two layers of RY and RZ on every wire and a CNOT ring, <Z> on every wire, loss = sum,
  batch 2), each with an SGD step;
- adjoint12x8: the same at 12 qubits, batch 8, three layers (goal: at most 0.7x the serial time).

Roads: "serial" runs the first thread's work and then the second's in the main thread; "threads"
runs each in a thread of its own, started together. Before anything is timed, fresh works run in two
threads are checked to give the bits of the same works run alone. In a round each case is timed on both roads,
the order of the roads alternating from round to round; the load (/proc/loadavg, 1 minute) is read
beside every sample. Printed per case: best and median of each road, the ratio threads / serial of
the bests and of the medians, and the loads seen. Not a test.

--pin-threads pins each thread of the "threads" road to a core of its own (of the cores the process
may use): the kernel otherwise sometimes keeps two threads that hand the interpreter lock to each
other on one core for a whole run, which shows as a high median. Give the process two cores that
share an L3 cache (/sys/devices/system/cpu/cpuN/cache/index3/shared_cpu_list): across two L3 groups
the kernel does not look for the idle core when it wakes a thread, and the lines of every block the
threads hand each other travel between the groups.

    .venv/bin/python benchmarks/bench_py_threads.py [--rounds 7] [--cases rx,qapply,adjoint] [--pin-threads]
"""
import argparse
import os
import statistics
import threading
import time

os.environ["OMP_NUM_THREADS"] = "1"  # before the core loads: one OpenMP thread per Python thread

import numpy as np  # noqa: E402

N_RX, GATES, TRAIN_WIRES, TRAIN_STEPS = 20, 60, 16, 3


def _load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def _rx_case():
    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.tensor import QTensor

    angles = [QTensor(np.array([[0.1 + 0.01 * i]])) for i in range(GATES)]

    def make(seed):
        qm = Corvane(N_RX, dtype=kcomplex128)

        def work():
            qm.reset_states(1)
            for i, a in enumerate(angles):
                b.rx(q_machine=qm, wires=i % N_RX, params=a)
            return qm.states.to_numpy()

        return work

    return make


def _qapply_case():
    from pytavlo import _core

    tv = _core.tavlo
    mats = []
    for i in range(GATES):
        c, s = np.cos(0.1 + 0.01 * i), np.sin(0.1 + 0.01 * i)
        mats.append(_core.Tensor(np.array([[c, -1j * s], [-1j * s, c]]), None, -1))

    def make(seed):
        x = np.zeros([1] + [2] * N_RX, np.complex128)
        x.flat[seed] = 1

        def work():
            state = _core.Tensor(x, None, -1)  # a fresh state: every run applies the gates to the same one
            for i, m in enumerate(mats):
                tv.qapply_(state, m, [i % N_RX], [], False)
            return np.array(state)

        return work

    return make


def _adjoint_case(n=None, batch=2, layers=2):
    from bench_qspeed import _module_step
    from pytavlo.optim import SGD

    n = TRAIN_WIRES if n is None else n

    def make(seed):
        rng = np.random.default_rng(seed)
        x, w = rng.uniform(0, np.pi, (batch, n)), rng.uniform(0, 2 * np.pi, (layers, 2, n))
        step, grads = _module_step(n, x, w, False, True, lambda ps: SGD(ps, lr=0.01))

        def work():
            losses = [step() for _ in range(TRAIN_STEPS)]
            return np.concatenate([losses, grads().ravel()])

        return work

    return make


CASES = {"rx": _rx_case, "qapply": _qapply_case, "adjoint": _adjoint_case,
         "adjoint12x8": lambda: _adjoint_case(12, 8, 3)}


def _serial(works):
    t = time.perf_counter()
    for w in works:
        w()
    return time.perf_counter() - t


def _side_by_side(works, pin=False):
    """The works' results, each run in a thread of its own (started together; with `pin`, each on a
    core of its own), and the time from the start to the end of the last."""
    start = threading.Barrier(len(works) + 1)
    out = [None] * len(works)
    cores = sorted(os.sched_getaffinity(0))

    def run(i):
        if pin and len(cores) >= len(works):
            os.sched_setaffinity(0, {cores[i]})  # this thread alone
        start.wait()
        out[i] = works[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(works))]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return out, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--pin-threads", action="store_true")
    args = ap.parse_args()
    print(f"OMP_NUM_THREADS=1, two Python threads{' (each pinned to a core)' if args.pin_threads else ''}, "
          f"{args.rounds} rounds; load before {_load():.2f}")
    print(f"{'case':8s} {'serial best/median ms':>22s} {'threads best/median ms':>23s} "
          f"{'ratio best':>10s} {'ratio median':>12s}  loads")
    for name in args.cases.split(","):
        make = CASES[name]()
        # fresh works (a training case changes its model) in two threads give the bits of them alone
        alone = [make(seed)() for seed in (0, 1)]
        side_by_side, _ = _side_by_side([make(0), make(1)])
        same = all(np.array_equal(a, b) for a, b in zip(alone, side_by_side, strict=True))
        works = [make(0), make(1)]
        for w in works:
            w()  # warm up: caches, the block cache, first-call imports
        times = {"serial": [], "threads": []}
        loads = []
        for r in range(args.rounds):
            for road in (("serial", "threads") if r % 2 == 0 else ("threads", "serial")):
                times[road].append(_serial(works) if road == "serial" else _side_by_side(works, args.pin_threads)[1])
                loads.append(_load())
        sb, sm = min(times["serial"]), statistics.median(times["serial"])
        tb, tm = min(times["threads"]), statistics.median(times["threads"])
        print(f"{name:8s} {sb * 1e3:10.1f} /{sm * 1e3:10.1f} {tb * 1e3:11.1f} /{tm * 1e3:10.1f} "
              f"{tb / sb:10.2f} {tm / sm:12.2f}  {min(loads):.1f}-{max(loads):.1f}"
              + ("" if same else "  (the threads' results differ from a single thread's!)"))


if __name__ == "__main__":
    main()
