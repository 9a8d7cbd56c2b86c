"""The core's threads on a machine where other programs run. A parallel region waits for its slowest
thread, and a thread whose core runs another program starts late; a team larger than the cores that
are free makes each region wait so. This times threaded work with the machine's cores idle, with
--busy of them busy and with all of them busy, on the default settings against one thread, the old
main's default and the candidates that were weighed.

Cases (complex128 unless said):
- rx: 20 RX gates in place (`tavlo.qapply_`, on wires 0 to 19 in turn) on a 20-qubit state;
- train: training steps of the circuit of bench_qspeed's steps (angle embedding, 2 layers of RY/RZ
  and a CNOT ring, <Z> on every wire, loss = sum) as a module of gate classes, forward, backward and
  an Adam step, on each road of --train-roads: "backprop" (backpropagation) and "adjoint" (the
  machine in adjoint mode wrapped in PellanceAdjoint), at the wires x batches of --train-grid, in
  the precisions of --dtypes (c128, c64);
- mul: the elementwise product of two 2^21 tensors, and the same in torch (its own thread count,
  and one thread);
- small: training steps of 2 and 4 wires in batches of 3 and 32 (3 layers), by the adjoint layer
  and by backpropagation: far too little work to share out, which never wakes the team;
- mm: matrix products `autograd.matmul(a, b)` of the shapes of MM (m x k x n and the element type),
  from 64x256x256 float32, whose regions hold fewer blocks than a large team has threads, to 512^3
  and 1024^3.

Roads, each a child process started once for the whole run, its environment set before it loads
anything: "1 thread" (OMP_NUM_THREADS=1); "default" (none of the variables set); "old main" (the
package of --old DIR, a checkout of the old main with its core built in place, no variables set);
and the candidates: the whole team under libgomp's waiting (OMP_DYNAMIC=false: the old main's
policy), passive waiting, a short spin (GOMP_SPINCOUNT=SPIN_COUNT of pytavlo/_openmp.py), the team
sized to the free cores with libgomp's own spin (GOMP_SPINCOUNT=300000, its default) or passive,
and libgomp's dynamic teams (OMP_DYNAMIC=true). --roads picks some of them by name; a name made
of variables ("GOMP_SPINCOUNT=10000 OMP_DYNAMIC=false") is a road with those set.

Settings: idle, --busy cores busy, all N busy: busy loops (`python -c "while True: pass"`), one per
busy core (--crowd K: K per core when all are busy, a machine crowded past its cores; --duty F: those
loops busy F of the time, in bursts and pauses of some milliseconds); neighbours: a torch process and
a NumPy process on the same cores, each timing the products of MM on its library's default threads
in samples of --sample seconds with 50 ms between samples, as another benchmark would (the torch
one left out where torch is not installed). N = the cores
the benchmark may use (its affinity, or --cores); the benchmark pins itself to them before it starts
anything, so the children, their threads and the loops share them. In a
setting, --rounds rounds; in a round every case is timed on every road in turn (the order rotated
each round), one sample each, with a pause between samples so that the last road's spinning threads
are asleep. A sample is the steps run in --sample seconds (at least one; the small cases' steps timed
in batches of 3), every step's time kept: a case's best is the quickest step of all its samples, its
median the median step. The children's results are compared before anything is timed.

Goals: mm beside the neighbours, the products of 512^3 and up on the default at most 1.0x one thread
at the best and at the median. rx, idle, the default at most 1.1x the old default (the old main
road, else the whole team under OMP_DYNAMIC=false); rx with --busy cores busy at most 0.5x one
thread, with all busy at most 1.5x. The training steps, at the best and at the median: idle, the
default at most 1.0x one thread, and at most 0.5x where one thread's step takes 30 ms or more at 16
qubits and up; with --busy cores busy at most 0.6x one thread at those steps; with all busy at most
1.5x one thread. The small steps with all busy at most 1.2x one thread. The load (/proc/loadavg)
before and after each setting, the default's team at the end of each case, and the regions each step
entered are printed, and after the neighbours end, each adaptive road's time of 512^3 products until
its team is whole again and stays so (10 s at most). Not a test.

    .venv/bin/python benchmarks/bench_busy_cores.py [--rounds 4] [--sample 0.4] [--busy 3] [--crowd 1]
        [--old DIR] [--cores 8-14] [--roads "NAME;..."] [--cases rx,train,mul,small,mm]
        [--settings idle,busy,all,neighbours]
        [--train-grid 12x1,16x2,...] [--train-roads adjoint,backprop] [--dtypes c128,c64]

The products beside a torch process and a NumPy process on seven cores, then idle again:
    .venv/bin/python benchmarks/bench_busy_cores.py --cores 8-14 --cases mm --settings neighbours,idle \
        --roads default --rounds 8

The training rows of the goals (12 to 20 qubits, batches 1 to 16, both precisions, both roads), one
thread against the default only:
    .venv/bin/python benchmarks/bench_busy_cores.py --cases train --roads default --dtypes c128,c64 \
        --train-grid 12x1,12x4,12x16,14x1,14x4,14x16,16x1,16x2,16x4,16x16,18x1,18x4,20x1,20x2

Every core shared and crowded (four cores, five loops on each), the default against fixed teams:
    .venv/bin/python benchmarks/bench_busy_cores.py --cores 0-3 --settings all --crowd 5 --cases rx,train \
        --roads "default;OMP_NUM_THREADS=2;OMP_NUM_THREADS=4"

What was measured on the 15-core machine this was written on, and shaped the core's threading:
- A unit of work of core/parallel.h (one element of a simple elementwise op, one amplitude through
  one gate pass) takes 0.4 to 1 ns on one core. With 4 threads against one, a region gains from about
  8 to 16 thousand units for an add or a gate pass and from 2 to 8 thousand for the fused adjoint row
  sweep, the replay and the gate segment; the grain (32768 units per thread) sits 2 to 16 times above
  that break-even, and the op-by-op adjoint sweep, which gains only from some 40 thousand, has a grain
  of its own.
- A region of the whole team of 15 took 8 ms however little it held as soon as anything else ran (a
  load of 3), and 8 to 40 ms with every core busy (a load of 13 to 26), while teams of 2 to 14 took 1
  to 4 us at a load of 4 (the team of 15 about 60 us with OMP_WAIT_POLICY=passive). A member whose
  core runs another program starts a scheduler slice late (some milliseconds), however short the
  region; with three of 7 cores busy, 20 gates on a 20-qubit state took 160 ms on the whole team
  against some 25 ms on one thread, and a training step at 16 qubits 2 to 4 s against 60 to 70 ms.
- libgomp's idle threads spin 300000 rounds after a region (7 to 9 ms) before they sleep, holding
  their cores; a thread that slept takes 0.1 to 1.5 ms to wake, so the package's shorter spin
  (GOMP_SPINCOUNT=30000, about 1 ms) still bridges the gaps between the regions of a training step.
- The team policy's clocks: the steady clock costs some 35 ns a read, a thread's CPU clock a system
  call of 1 to 1.5 us (on this machine), so the members read theirs in about one region per
  millisecond of regions only. /proc/loadavg would cost a system call per read, counts the whole
  machine (cores outside the process's affinity too) and the team's own spinning threads, and knows
  nothing of the time a region actually waits.
- Under `taskset -c 0-3` at a load of 22 the policy before this one (which judged a team by how late
  its members were, not by how fast it was) sat at one thread for a whole run while a fixed team of 4
  was 5.5x faster; --crowd reproduces such a machine.

The old main's package for --old, built in place from the commit before this policy (from this
checkout, with its environment):
    git worktree add /tmp/old-main COMMIT
    cmake -S /tmp/old-main -B /tmp/old-main/build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DPYTAVLO_INPLACE=ON -DPython_EXECUTABLE=$PWD/.venv/bin/python && cmake --build /tmp/old-main/build/dev
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRAIN = "14x4,16x2,18x1,20x1"  # wires x batch
SMALL = [(2, 3), (2, 32), (4, 3), (4, 32)]
MM = [(64, 256, 256, "float32"), (256, 256, 256, "float64"), (512, 512, 512, "float32"),
      (512, 512, 512, "float64"), (512, 512, 512, "complex128"), (1024, 1024, 1024, "float64")]
NEIGHBOUR_PAUSE = 0.05  # a neighbour's wait between its samples
PAUSE = 0.03  # between samples: libgomp's idle threads spin for some 10 ms at most

def roads_known(spin):
    """name -> (variables, library)."""
    return {
        "1 thread": ({"OMP_NUM_THREADS": "1"}, "pytavlo"),
        "default": ({}, "pytavlo"),
        "old main": ({}, "old"),
        "whole team": ({"OMP_DYNAMIC": "false"}, "pytavlo"),
        "whole team, passive": ({"OMP_DYNAMIC": "false", "OMP_WAIT_POLICY": "passive"}, "pytavlo"),
        "whole team, short spin": ({"OMP_DYNAMIC": "false", "GOMP_SPINCOUNT": spin}, "pytavlo"),
        "sized team, long spin": ({"GOMP_SPINCOUNT": "300000"}, "pytavlo"),
        "sized team, passive": ({"OMP_WAIT_POLICY": "passive"}, "pytavlo"),
        "OMP_DYNAMIC=true": ({"OMP_DYNAMIC": "true"}, "pytavlo"),
        "torch": ({}, "torch"),
        "torch, 1 thread": ({"OMP_NUM_THREADS": "1"}, "torch"),
    }

GOALS = {"idle": 1.1, "busy": 0.5, "all": 1.5, "small": 1.2, "neighbours": 1.0}
TRAIN_GOALS = {"idle": 1.0, "large idle": 0.5, "busy": 0.6, "all": 1.5}  # the training steps against one thread


# ---- the cases, in a child --------------------------------------------------------------------------
def _probe(n, seed=7):
    import numpy as np

    rng = np.random.default_rng(seed)
    return rng.standard_normal(n) + 1j * rng.standard_normal(n)


def _digest(values):
    """A few numbers that change with any amplitude: the overlap with a fixed random vector, the norm."""
    import numpy as np

    v = np.asarray(values).reshape(-1)
    d = np.vdot(_probe(v.size), v)
    return [float(d.real), float(d.imag), float(np.linalg.norm(v))]


def _pytavlo_cases(wanted, args):
    """name -> (unit, steps per timing, check values)."""
    import numpy as np

    from bench_qspeed import _agree, _module_step
    from pytavlo import _core
    from pytavlo.optim import Adam

    tv, ad = _core.tavlo, _core.tavlo.autograd
    cases = {}
    if "rx" in wanted:
        n = 20
        x = np.zeros([1] + [2] * n, np.complex128)
        x.flat[0] = 1
        mats = []
        for i in range(20):
            c, s = np.cos(0.1 + 0.05 * i), np.sin(0.1 + 0.05 * i)
            mats.append(_core.Tensor(np.array([[c, -1j * s], [-1j * s, c]]), None, -1))
        state = _core.Tensor(x, None, -1)

        def rx():
            for i, m in enumerate(mats):
                tv.qapply_(state, m, [i % n], [], False)
        rx()
        cases["rx"] = (rx, 1, _digest(np.array(state)))
    if "train" in wanted:
        for spec in args.train_grid.split(","):
            n, batch = (int(v) for v in spec.split("x"))
            for dt in args.dtypes.split(","):
                for road in args.train_roads.split(","):
                    rng = np.random.default_rng(n)
                    x, w = rng.uniform(0, np.pi, (batch, n)), rng.uniform(0, 2 * np.pi, (2, 2, n))
                    step, grads = _module_step(n, x, w, dt == "c64", road == "adjoint",
                                               lambda ps: Adam(ps, lr=0.01))
                    losses = [step(), step()]
                    name = f"train {road} {n}q x {batch}" + (" c64" if dt == "c64" else "")
                    cases[name] = (step, 1, losses + grads().ravel().tolist())
    if "mul" in wanted:
        v = _probe(1 << 21)
        a, b = _core.Tensor(v, None, -1), _core.Tensor(v[::-1].copy(), None, -1)
        cases["mul"] = (lambda: ad.mul(a, b), 1, _digest(np.array(ad.mul(a, b))))
    if "mm" in wanted:
        for shape in MM:
            a, b = _mm_operands(np, *shape)
            ta, tb = _core.Tensor(a, None, -1), _core.Tensor(b, None, -1)
            cases[_mm_name(*shape)] = (lambda ta=ta, tb=tb: ad.matmul(ta, tb), 1,
                                       _digest(np.array(ad.matmul(ta, tb)).astype(np.complex128)))
    if "small" in wanted:
        for n, batch in SMALL:
            rng = np.random.default_rng(n * 100 + batch)
            x, w = rng.uniform(0, np.pi, (batch, n)), rng.uniform(0, 2 * np.pi, (3, 2, n))
            got = {}
            for road in ("adjoint", "backprop"):
                step, grads = _module_step(n, x, w, False, road == "adjoint")
                step()
                got[road] = (step, step(), grads())
            _agree(f"adjoint {n}q x {batch}", *got["adjoint"][1:], *got["backprop"][1:], 1e-8)
            for road, (step, loss, grad) in got.items():
                cases[f"small {n}q x {batch} {road}"] = (step, 3, [loss] + grad.ravel().tolist())
    return cases


def _mm_name(m, k, n, dtype):
    return f"mm {m}x{k}x{n} {dtype}"


def _mm_operands(np, m, k, n, dtype, seed=5):
    rng = np.random.default_rng(seed)

    def draw(shape):
        v = rng.standard_normal(shape)
        if dtype.startswith("complex"):
            v = v + 1j * rng.standard_normal(shape)
        return np.ascontiguousarray(v.astype(dtype))

    return draw((m, k)), draw((k, n))


# A neighbour: torch or NumPy timing the products of MM on its library's default threads, in samples
# of some time with a pause between them, as another benchmark on the same cores would.
_NEIGHBOUR = """import sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
from bench_busy_cores import MM, NEIGHBOUR_PAUSE, _mm_operands
lib, seconds = sys.argv[2], float(sys.argv[3])
pairs = [_mm_operands(np, *shape) for shape in MM]
if lib == "torch":
    import torch
    pairs = [(torch.from_numpy(a), torch.from_numpy(b)) for a, b in pairs]
while True:
    for a, b in pairs:
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            a @ b
        time.sleep(NEIGHBOUR_PAUSE)
"""


def neighbours(seconds):
    """The torch and NumPy neighbours (torch's only where it is installed), on this process's cores."""
    libs = ["numpy"]
    try:
        import importlib.util

        if importlib.util.find_spec("torch") is not None:
            libs.insert(0, "torch")
    except ImportError:
        pass
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS")}
    return [subprocess.Popen([sys.executable, "-c", _NEIGHBOUR, os.path.join(ROOT, "benchmarks"), lib, str(seconds)],
                             env=env, stdin=subprocess.DEVNULL) for lib in libs]


def _torch_cases(wanted):
    import numpy as np
    import torch

    if os.environ.get("OMP_NUM_THREADS") == "1":
        torch.set_num_threads(1)
    cases = {}
    if "mul" in wanted:
        v = _probe(1 << 21)
        a, b = torch.from_numpy(v), torch.from_numpy(v[::-1].copy())
        cases["mul"] = (lambda: a * b, 1, _digest((a * b).numpy()))
    del np
    return cases


def child(args):
    wanted = args.cases.split(",")
    cases = _torch_cases(wanted) if args.child == "torch" else _pytavlo_cases(wanted, args)
    regions = None
    if args.child != "torch":
        from pytavlo import _core

        tv = _core.tavlo
        regions = tv._parallel_regions
        team = getattr(tv, "_team_size", None)
    print(json.dumps({"checks": {name: c[2] for name, c in cases.items()}}), flush=True)
    for line in sys.stdin:
        if line.startswith("regrow "):
            print(json.dumps(_regrow(cases, *line[len("regrow "):].rsplit(" ", 1), team)), flush=True)
            continue
        name, seconds = line.rsplit(" ", 1)
        unit, number, _ = cases[name]
        times = []
        r0 = regions() if regions else 0
        begin = time.perf_counter()
        end = begin + float(seconds)
        while True:
            t0 = time.perf_counter()
            for _ in range(number):
                unit()
            t1 = time.perf_counter()
            times.append((t1 - t0) / number)
            if t1 >= end:
                break
        steps = len(times) * number
        out = {"times": times, "total": t1 - begin, "steps": steps,
               "regions": (regions() - r0) / steps if regions else None, "team": team() if regions and team else None}
        print(json.dumps(out), flush=True)


def _regrow(cases, name, limit, team, hold=0.25):
    """Runs a case until the team is one thread per core of the affinity and stays so for `hold`
    seconds of steps (a trial of the whole team that loses does not count), or for `limit` seconds of
    steps: the time of the steps until the team was whole for good (about the time of regions) and the
    team at the end."""
    unit, number, _ = cases[name]
    whole, spent, steps, since = len(os.sched_getaffinity(0)), 0.0, 0, None
    if team is None:  # a package that does not report its team
        return {"seconds": spent, "steps": steps, "team": None, "whole": whole}
    while spent < float(limit) and (since is None or spent - since < hold):
        t0 = time.perf_counter()
        for _ in range(number):
            unit()
        spent += time.perf_counter() - t0
        steps += number
        if team() < whole:
            since = None
        elif since is None:
            since = spent
    return {"seconds": spent if since is None else since, "steps": steps, "team": team(), "whole": whole}


# ---- the driver -------------------------------------------------------------------------------------
class Road:
    def __init__(self, name, variables, lib, args):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        for var in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DYNAMIC"):
            env.pop(var, None)
        env.update(variables)
        # the package of this checkout (or the old main's) first on the path
        first = args.old if lib == "old" else ROOT
        env["PYTHONPATH"] = os.pathsep.join([first, os.path.join(ROOT, "benchmarks")] +
                                            ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else []))
        cases = args.cases
        if lib == "torch":
            cases = ",".join(c for c in args.cases.split(",") if c == "mul")
        self.name, self.lib = name, lib
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child",
                                      "torch" if lib == "torch" else "pytavlo", "--cases", cases,
                                      "--train-grid", args.train_grid, "--train-roads", args.train_roads,
                                      "--dtypes", args.dtypes],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.checks = json.loads(self.proc.stdout.readline())["checks"]

    def sample(self, case, seconds):
        self.proc.stdin.write(f"{case} {seconds}\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def _cores(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def _check(roads):
    """Every road's results against the one-thread road's (the same cases computed the same way)."""
    import numpy as np

    ref = roads[0].checks
    for road in roads[1:]:
        for case, got in road.checks.items():
            want = ref[case]
            err = float(np.abs(np.array(got) - np.array(want)).max())
            scale = max(1.0, float(np.abs(np.array(want)).max()))
            single = case.endswith((" c64", " float32", " complex64"))  # single precision
            tol = 1e-4 if single else 1e-9
            assert err <= tol * scale, f"{road.name} / {case}: results differ by {err:.3g}"


# A loop busy for `duty` of the time, in bursts and pauses of some milliseconds at random (the work of
# other programs that also wait, as builds and tests do).
_DUTY_LOOP = """import random, sys, time
duty = float(sys.argv[1])
while True:
    end = time.perf_counter() + random.expovariate(1 / (0.01 * duty))
    while time.perf_counter() < end:
        pass
    time.sleep(random.expovariate(1 / (0.01 * (1 - duty))))
"""


def busy_loops(count, duty=1.0):
    code = ["-c", "while True:\n    pass"] if duty >= 1 else ["-c", _DUTY_LOOP, str(duty)]
    return [subprocess.Popen([sys.executable] + code, stdin=subprocess.DEVNULL) for _ in range(count)]


def _load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:4])


def _fmt(t):
    return f"{t * 1e6:.0f} us" if t < 1e-3 else f"{t * 1e3:.2f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--sample", type=float, default=0.4)
    ap.add_argument("--busy", type=int, default=3)
    ap.add_argument("--crowd", type=int, default=1, help="busy loops per core when all are busy")
    ap.add_argument("--duty", type=float, default=1.0, help="the share of the time those loops are busy")
    ap.add_argument("--old", default="", help="a checkout of the old main with its core built in place")
    ap.add_argument("--cores", default="", help="the cores to run on, e.g. 8-14 (default: this process's)")
    ap.add_argument("--roads", default="", help="road names separated by ';' (default: all)")
    ap.add_argument("--cases", default="rx,train,mul,small,mm")
    ap.add_argument("--settings", default="idle,busy,all,neighbours")
    ap.add_argument("--train-grid", default=TRAIN, help="wires x batch of the training steps, e.g. 12x1,16x2")
    ap.add_argument("--train-roads", default="backprop,adjoint")
    ap.add_argument("--dtypes", default="c128", help="c128, c64 or both, of the training steps")
    ap.add_argument("--child", default="")
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    sys.path.insert(0, ROOT)
    from pytavlo._openmp import SPIN_COUNT  # plain Python: loads no native code

    known = roads_known(SPIN_COUNT)
    if args.cores:
        os.sched_setaffinity(0, _cores(args.cores))
    cores = sorted(os.sched_getaffinity(0))
    n = len(cores)
    names = [r.strip() for r in args.roads.split(";")] if args.roads else list(known)
    names = ["1 thread"] + [r for r in names if r != "1 thread" and (r != "old main" or args.old)]
    for name in names:  # a name of variables, e.g. "GOMP_SPINCOUNT=10000 OMP_DYNAMIC=false", is a road of its own
        if name not in known:
            known[name] = (dict(v.split("=", 1) for v in name.split()), "pytavlo")
    try:
        import torch  # noqa: F401
    except ImportError:
        names = [r for r in names if known[r][1] != "torch"]
    if "mul" not in args.cases.split(","):
        names = [r for r in names if known[r][1] != "torch"]
    roads = [Road(name, *known[name], args) for name in names]
    _check(roads)
    settings = [(s, {"idle": 0, "busy": min(args.busy, n), "all": n * args.crowd, "neighbours": 0}[s])
                for s in args.settings.split(",")]
    cases = [c for c in roads[0].checks]
    results = {}  # (setting, case, road) -> best sample
    try:
        for setting, busy in settings:
            load_before = _load()
            loops = neighbours(args.sample) if setting == "neighbours" else \
                busy_loops(busy, args.duty if setting == "all" else 1.0)
            try:
                time.sleep(0.5)
                for r in range(args.rounds):
                    for case in cases:
                        order = [rd for rd in roads if case in rd.checks]
                        k = r % len(order)
                        for road in order[k:] + order[:k]:
                            time.sleep(PAUSE)
                            seconds = args.sample / (2 if case.startswith("small") else 1)
                            got = road.sample(case, seconds)
                            key = (setting, case, road.name)
                            prev = results.get(key)
                            if prev is not None:
                                got["times"] = prev["times"] + got["times"]
                                got["total"] += prev["total"]
                                got["steps"] += prev["steps"]
                                got["regions"] = prev["regions"] if got["regions"] is None else got["regions"]
                            got["last team"] = got.pop("team")
                            results[key] = got
            finally:
                for p in loops:
                    p.kill()
                for p in loops:
                    p.wait()
            results[(setting, "load")] = (load_before, _load())
            if setting == "neighbours":
                results[(setting, "regrow")] = _regrow_all(roads, cases)
    finally:
        for road in roads:
            road.close()
    print(f"cores: {n} ({','.join(map(str, cores))}); rounds {args.rounds}, sample {args.sample} s; "
          f"GOMP_SPINCOUNT of the default: {SPIN_COUNT}")
    report(results, settings, cases, roads, n, args)


def _regrow_all(roads, cases, limit=10.0):
    """After the neighbours end: each adaptive road's time of products until its team is whole again."""
    case = next((c for c in cases if c.startswith("mm 512")), cases[0])
    out = {}
    for road in roads:
        if road.lib == "torch" or road.name == "1 thread":
            continue
        time.sleep(PAUSE)
        road.proc.stdin.write(f"regrow {case} {limit}\n")
        road.proc.stdin.flush()
        out[road.name] = (case, json.loads(road.proc.stdout.readline()))
    return out


def _median(values):
    v = sorted(values)
    k = len(v) // 2
    return v[k] if len(v) % 2 else (v[k - 1] + v[k]) / 2


def _large(case, one_best):
    """A training step of 16 qubits and up whose one-thread step takes 30 ms or more."""
    wires = int(case.split()[2].rstrip("q"))
    return wires >= 16 and one_best >= 0.030


def report(results, settings, cases, roads, n, args):
    crowd = f", {args.crowd} loops each" if args.crowd > 1 else ""
    crowd += f", busy {args.duty:.0%} of the time" if args.duty < 1 else ""
    label = {"idle": "idle", "busy": f"{min(args.busy, n)} of {n} busy", "all": f"all {n} busy{crowd}",
             "neighbours": "beside torch and NumPy neighbours"}
    base = "old main" if args.old else "whole team"
    met = []
    one_idle = {}  # case -> one thread's best, idle (else in the first setting)
    for setting, _ in settings:
        before, after = results[(setting, "load")]
        print(f"\n== {label[setting]}  (/proc/loadavg before: {before}; after: {after})")
        print(f"{'case':<30}{'road':<28}{'best':>10}{'/ 1 thread':>11}{'median':>11}{'/ 1 thread':>11}"
              f"{'steps':>7}{'regions/step':>13}{'team':>5}")
        for case in cases:
            one = results[(setting, case, "1 thread")]
            one_idle.setdefault(case, min(one["times"]))
            for road in roads:
                got = results.get((setting, case, road.name))
                if got is None:
                    continue
                # torch against its own one thread
                ref = results.get((setting, case, "torch, 1 thread")) if road.lib == "torch" else None
                ref = ref or one
                bst, med = min(got["times"]), _median(got["times"])
                ref_bst, ref_med = min(ref["times"]), _median(ref["times"])
                regions = "" if got["regions"] is None else f"{got['regions']:.1f}"
                team = "" if got.get("last team") is None else str(got["last team"])
                print(f"{case:<30}{road.name:<28}{_fmt(bst):>10}{bst / ref_bst:>10.2f}x"
                      f"{_fmt(med):>11}{med / ref_med:>10.2f}x{got['steps']:>7}{regions:>13}{team:>5}")
            ours = results.get((setting, case, "default"))
            if ours is None:
                continue
            ratios = (min(ours["times"]) / min(one["times"]), _median(ours["times"]) / _median(one["times"]))
            what = f"{case}, {label[setting]}: default / 1 thread"
            if case.startswith("mm"):
                m, k, nn = (int(v) for v in case.split()[1].split("x"))
                if setting == "neighbours" and min(m, k, nn) >= 512:
                    met.append((what, ratios, GOALS["neighbours"]))
            elif case.startswith("small"):
                if setting == "all":
                    met.append((what, ratios, GOALS["small"]))
            elif case.startswith("train"):
                large = _large(case, one_idle[case])
                if setting == "idle":
                    met.append((what, ratios, TRAIN_GOALS["large idle" if large else "idle"]))
                elif setting == "busy" and large:
                    met.append((what, ratios, TRAIN_GOALS["busy"]))
                elif setting == "all":
                    met.append((what, ratios, TRAIN_GOALS["all"]))
            elif case == "rx":
                if setting == "idle" and (setting, case, base) in results:
                    old = results[(setting, case, base)]["times"]
                    met.append((f"{case}, idle: default / {base}",
                                (min(ours["times"]) / min(old), _median(ours["times"]) / _median(old)), GOALS["idle"]))
                elif setting in ("busy", "all"):
                    met.append((what, ratios, GOALS[setting]))
        for name, (case, got) in results.get((setting, "regrow"), {}).items():
            if got["team"] is None:
                continue
            state = "whole again" if got["team"] >= got["whole"] else f"still {got['team']} of {got['whole']}"
            print(f"after the neighbours end, {name}: {state} after {got['seconds']:.2f} s of {case} "
                  f"({got['steps']} steps)")
    print("\ngoals (best, median):")
    for what, (r_best, r_med), goal in met:
        ok = r_best <= goal and r_med <= goal
        print(f"  {what:<66}{r_best:>6.2f}x{r_med:>7.2f}x  (at most {goal}x)  {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
