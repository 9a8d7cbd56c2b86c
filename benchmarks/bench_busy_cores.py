"""Small training steps on a machine whose cores are all busy: the default thread count against one
thread. A state of a few wires in a small batch is far too little work to share out; a kernel that
still wakes the OpenMP team then waits for threads that the busy cores schedule late, and the step
gets slower with every core the machine has.

Steps: the training step's circuit (angle embedding, 3 layers of RY/RZ and a CNOT ring, <Z> on every
wire, forward and backward, gradients zeroed first) as a module of gate classes, at 2 and 4 wires,
batch 3 and 32, trained by the adjoint layer (a machine made with kittering="adjoint") and by
backpropagation, complex128. A busy-loop process runs on every core while the steps are timed. Each
thread count runs in its own child process (OMP_NUM_THREADS is read when the runtime starts): the
default (OMP_NUM_THREADS unset) and 1, in turn for --rounds rounds (each round the other first), so
that both meet the same load from elsewhere. The children check the adjoint gradients against
backpropagation's before timing, the parent checks that every child gives the same losses and
gradients. Time = best over the rounds and --repeat samples of --number steps each (short samples:
on a shared machine the best of many catches the quiet moments); ratio = default / one thread. Goal:
at most 1.2x. The parallel regions the children entered are printed. Not a test.

    .venv/bin/python benchmarks/bench_busy_cores.py [--rounds 4] [--repeat 30] [--number 3] [--idle]
"""
import argparse
import json
import os
import subprocess
import sys
import time

CASES = [(2, 3), (2, 32), (4, 3), (4, 32)]  # (wires, batch)
ROADS = ("adjoint", "backprop")
GOAL = 1.2
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def child(args):
    import numpy as np

    from bench_qspeed import _agree, _module_step
    from pytavlo import _core

    rows = []
    for n, batch in CASES:
        rng = np.random.default_rng(n * 100 + batch)
        x = rng.uniform(0, np.pi, (batch, n))
        w = rng.uniform(0, 2 * np.pi, (3, 2, n))
        steps = {road: _module_step(n, x, w, False, road == "adjoint") for road in ROADS}
        got = {}
        for road, (step, grads) in steps.items():
            step()
            got[road] = (step(), grads())
        _agree(f"adjoint {n}q x {batch}", *got["adjoint"], *got["backprop"], 1e-8)
        samples = {road: [] for road in ROADS}
        for _ in range(args.repeat):  # the roads in turn, so that both see the same load
            for road, (step, _) in steps.items():
                t0 = time.perf_counter()
                for _ in range(args.number):
                    step()
                samples[road].append((time.perf_counter() - t0) / args.number)
        for road in ROADS:
            rows.append({"case": f"{n}q x {batch}", "road": road, "time": min(samples[road]),
                         "loss": got[road][0], "grad": got[road][1].ravel().tolist()})
    regions = _core.tavlo._parallel_regions() if hasattr(_core.tavlo, "_parallel_regions") else None
    print(json.dumps({"rows": rows, "regions": regions}))


def busy_loops(count):
    """One spinning process per core, ended by the caller."""
    return [subprocess.Popen([sys.executable, "-c", "while True:\n    pass"], stdin=subprocess.DEVNULL)
            for _ in range(count)]


def run_child(threads, args):
    # this checkout's package first on the path, whichever checkout the environment points at
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    env.pop("OMP_NUM_THREADS", None)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    cmd = [sys.executable, __file__, "--child", "--repeat", str(args.repeat), "--number", str(args.number)]
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True, timeout=1800).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=30)
    ap.add_argument("--number", type=int, default=3)
    ap.add_argument("--idle", action="store_true", help="run without the busy loops")
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    import numpy as np

    cores = len(os.sched_getaffinity(0))  # the cores this run may use (all the machine's without taskset)
    load_before = os.getloadavg()
    loops = [] if args.idle else busy_loops(cores)
    try:
        time.sleep(0.5)
        results = {"default": [], "1": []}
        for i in range(args.rounds):  # which count goes first alternates
            for name, threads in (("default", 0), ("1", 1))[::1 if i % 2 == 0 else -1]:
                results[name].append(run_child(threads, args))
    finally:
        for p in loops:
            p.kill()
        for p in loops:
            p.wait()
    load_after = os.getloadavg()
    print(f"machine: {cores} cores, {'no busy loops' if args.idle else f'{len(loops)} busy loops'}, "
          f"load average (1/5/15 min) {load_before[0]:.1f}/{load_before[1]:.1f}/{load_before[2]:.1f} before, "
          f"{load_after[0]:.1f}/{load_after[1]:.1f}/{load_after[2]:.1f} after")
    for name in ("default", "1"):
        regions = [r["regions"] for r in results[name]]
        if None not in regions:
            print(f"parallel regions entered by each child with {name} thread(s): {regions}")
    print(f"{'case':<12}{'road':<12}{'default threads':>18}{'1 thread':>14}{'ratio':>9}  goal <= {GOAL}x")
    ref = results["1"][0]["rows"]
    for child_rows in results["default"] + results["1"]:
        for got, want in zip(child_rows["rows"], ref, strict=True):
            err = float(np.abs(np.array(got["grad"]) - np.array(want["grad"])).max())
            assert abs(got["loss"] - want["loss"]) <= 1e-9 and err <= 1e-9, (got["case"], got["road"], err)
    worst = 0.0
    for i, row in enumerate(ref):
        t_many = min(r["rows"][i]["time"] for r in results["default"])
        t_one = min(r["rows"][i]["time"] for r in results["1"])
        ratio = t_many / t_one
        worst = max(worst, ratio)
        print(f"{row['case']:<12}{row['road']:<12}{t_many * 1e6:>15.1f} us{t_one * 1e6:>11.1f} us{ratio:>8.2f}x  "
              f"{'met' if ratio <= GOAL else 'MISSED'}")
    print(f"worst ratio {worst:.2f}x: goal {'met' if worst <= GOAL else 'MISSED'}")


if __name__ == "__main__":
    main()
