"""The cost of counting long core calls: the same calls on two builds of the core, this checkout's
and another checkout's (an earlier commit, built the same way), one OpenMP thread.

A call that releases the interpreter lock counts itself while it runs, so that the calls replacing a
tensor's memory in place wait for it to end; small calls keep the lock and count nothing. The goal:
nothing measurable on a small call, and a negligible share of a call just above the size at which the
lock is released.

Cases (float64):
- small add: a + b of 16 elements (keeps the lock);
- exp 2^15: exp of 32768 elements, the smallest size that releases the lock;
- sum 2^15: the sum of 32768 elements;
- two threads: two Python threads, each 2000 times exp of 32768 elements of its own (the count is
  one shared word that both threads write).

Roads: "base" (the other checkout) and "this" run in child processes of their own, pinned by
taskset to one core range; rounds alternate the order of the roads. Before anything is timed, each
road's results are checked equal to the bit. Each child prints, per case, the best of its repeats (in
microseconds per call); printed per case: best and median over the rounds of each road, the ratio
this / base, and the load (/proc/loadavg, 1 minute) seen. Not a test.

    .venv/bin/python benchmarks/bench_long_calls.py --base /path/to/other/checkout [--rounds 9] [--cores 12-13]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import hashlib, json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
from pytavlo import _core
ad = _core.tavlo.autograd
rng = np.random.default_rng(0)
small = [_core.Tensor(rng.standard_normal(16)) for _ in range(2)]
big = _core.Tensor(rng.standard_normal(1 << 15))
own = [_core.Tensor(rng.standard_normal(1 << 15)) for _ in range(2)]
cases = {
    "small add": (lambda: small[0] + small[1], 20000),
    "exp 2^15": (lambda: ad.exp(big), 2000),
    "sum 2^15": (lambda: ad.sum(big), 4000),
}
out = {"check": {k: hashlib.sha256(np.asarray(f()).tobytes()).hexdigest() for k, (f, _) in cases.items()}}
def best_of(f, n, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(n):
            f()
        best = min(best, (time.perf_counter() - t0) / n)
    return best * 1e6
out["times"] = {k: best_of(f, n) for k, (f, n) in cases.items()}
def two_threads():
    def work(t):
        for _ in range(2000):
            ad.exp(t)
    ts = [threading.Thread(target=work, args=(t,)) for t in own]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return (time.perf_counter() - t0) / 4000 * 1e6
out["times"]["two threads"] = min(two_threads() for _ in range(5))
got = [None, None]
ts = [threading.Thread(target=lambda i=i: got.__setitem__(i, np.asarray(ad.exp(own[i])).tobytes())) for i in range(2)]
for t in ts:
    t.start()
for t in ts:
    t.join()
out["check"]["two threads"] = [hashlib.sha256(g).hexdigest() for g in got]
print(json.dumps(out))
"""


def _load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def _run(root, cores):
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=root)
    cmd = ["taskset", "-c", cores, sys.executable, "-c", CHILD, root]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600, check=True, cwd=root)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True, help="another checkout of pytavlo with its core built")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--cores", default="12-13", help="taskset core list for the children")
    args = ap.parse_args()
    roads = {"base": os.path.abspath(args.base), "this": HERE}
    checks = {name: _run(root, args.cores)["check"] for name, root in roads.items()}
    if checks["base"] != checks["this"]:
        sys.exit(f"the roads give other results: {checks}")
    samples = {name: {} for name in roads}
    loads = []
    for r in range(args.rounds):
        order = list(roads) if r % 2 == 0 else list(roads)[::-1]
        for name in order:
            loads.append(_load())
            for case, t in _run(roads[name], args.cores)["times"].items():
                samples[name].setdefault(case, []).append(t)
    print(f"rounds {args.rounds}, cores {args.cores}, load {min(loads):.1f} to {max(loads):.1f}")
    print(f"{'case':<12} {'base best':>10} {'base med':>10} {'this best':>10} {'this med':>10} "
          f"{'best ratio':>10} {'med ratio':>10}   (us per call)")
    for case in samples["base"]:
        b, t = samples["base"][case], samples["this"][case]
        bb, bm, tb, tm = min(b), statistics.median(b), min(t), statistics.median(t)
        print(f"{case:<12} {bb:>10.3f} {bm:>10.3f} {tb:>10.3f} {tm:>10.3f} {tb / bb:>10.3f} {tm / bm:>10.3f}")


if __name__ == "__main__":
    main()
