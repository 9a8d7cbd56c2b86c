"""The kernels whose work is cut into fixed pieces (sums over leading axes, matrix products, the gate
kernel's backward, conv2d's backward, circuit training steps), a small dense model's training step
and the Python of a training step outside the circuit ("step paths": parameter lists, gradient reads
and resets, optimizer steps), timed in two or more checkouts of the package side by side: one
long-lived child per checkout and thread setting, sampled in turn, so that every checkout sees the
same machine load. Prints the best and the median time of each case per checkout, with /proc/loadavg
beside each round.

    python benchmarks/bench_checkouts.py /path/to/checkout-a /path/to/checkout-b [--threads 1 default]
        [--rounds 15] [--cases sum0 matmul "step 72p" ...]

Each checkout must hold its built core (`scripts/setup.sh` there); the children import the package
from the checkout's folder. The first checkout is the baseline of the ratios."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _cases():
    """name -> function of one call; built in the child."""
    import numpy as np

    from pytavlo import _core

    tv, ad = _core.tavlo, _core.tavlo.autograd
    rng = np.random.default_rng(0)

    def ct(a, grad=False):
        t = _core.Tensor(np.ascontiguousarray(a), None, -1)
        t.requires_grad = grad
        return t

    cases = {}
    for name, shape, dt in (("sum0 4096x300 f64", (4096, 300), np.float64),
                            ("sum0 4096x300 f32", (4096, 300), np.float32),
                            ("sum0 200000x8 f64", (200000, 8), np.float64),
                            ("sum0 64x100000 f64", (64, 100000), np.float64)):
        x = ct(rng.standard_normal(shape).astype(dt))
        cases[name] = lambda x=x: ad.sum(x, [0], False)
    for m, k, n, dt in ((64, 256, 256, np.float64), (96, 700, 64, np.float64), (256, 256, 256, np.float64),
                        (512, 512, 512, np.float64), (1000, 300, 8, np.float64), (256, 256, 256, np.float32),
                        (128, 128, 128, np.complex128)):
        a, b = ct(rng.standard_normal((m, k)).astype(dt)), ct(rng.standard_normal((k, n)).astype(dt))
        cases[f"matmul {m}x{k}x{n} {np.dtype(dt).name}"] = lambda a=a, b=b: ad.matmul(a, b)

    def gate_backward(rows, n, per_row):
        st = rng.standard_normal((rows, 1 << n)) + 1j * rng.standard_normal((rows, 1 << n))
        x, g = ct(st.reshape([rows] + [2] * n), True), ct(st[::-1].copy().reshape([rows] + [2] * n))
        m = ct(rng.standard_normal(([rows] if per_row else []) + [2, 2]) + 0.5j, True)

        def run():
            y = tv.qapply(x, m, [n // 2], [], False)
            ad.backward([y], [g])
        return run

    cases["gate backward 1x20q"] = gate_backward(1, 20, False)
    cases["gate backward 64x10q"] = gate_backward(64, 10, False)
    cases["gate backward 64x10q per row"] = gate_backward(64, 10, True)
    cases["gate backward 8192x2q"] = gate_backward(8192, 2, False)

    def conv_backward(n, c, hw, oc, dt):
        x = ct(rng.standard_normal((n, c, hw, hw)).astype(dt), True)
        w = ct(rng.standard_normal((oc, c, 3, 3)).astype(dt), True)
        b = ct(rng.standard_normal(oc).astype(dt), True)

        def run():
            y = ad.conv2d(x, w, b, oc, [3, 3], [1, 1], [0, 0], 1, [1, 1])
            ad.backward([y], [ct(np.ones(tuple(y.shape), dt))])
        return run

    cases["conv2d backward 64x3x16x16 f64"] = conv_backward(64, 3, 16, 8, np.float64)
    cases["conv2d backward 32x16x32x32 f32"] = conv_backward(32, 16, 32, 32, np.float32)

    sys.path.insert(0, HERE)
    from bench_qspeed import _module_step

    from pytavlo.optim import Adam

    for n, batch in ((16, 2), (8, 256), (4, 8)):
        r = np.random.default_rng(n)
        x, w = r.uniform(0, np.pi, (batch, n)), r.uniform(0, 2 * np.pi, (2, 2, n))
        step, _ = _module_step(n, x, w, False, False, lambda ps: Adam(ps, lr=0.01))
        cases[f"training step {n}q x {batch}"] = step
    cases["training step Linear 8x2 x 16"] = _linear_step()
    cases.update(_step_path_cases())
    return cases


def _linear_step():
    """One SGD step of a small dense model (nn.Linear 8 -> 2, a batch of 16, loss = sum): little but
    the fixed Python of a step (the module call, the backward's start, the optimizer)."""
    import numpy as np

    from pytavlo.nn import Linear
    from pytavlo.optim import SGD
    from pytavlo.tensor import QTensor, sums

    model = Linear(8, 2)
    opt = SGD(model.parameters(), lr=0.01)
    x = QTensor(np.random.default_rng(8).uniform(size=(16, 8)).astype(np.float32))

    def step():
        opt.zero_grad()
        sums(model(x)).backward()
        opt.step()
    return step


def _step_path_cases():
    """The Python of a training step outside the circuit, on bench_qspeed's 12-qubit module (72
    parameters in 112 modules) after one backward pass: the parameter list, a gradient read of each
    parameter, Module.zero_grad and the optimizers' step and zero_grad, each after the gradients are
    put back (the "put back" case times that part alone)."""
    import numpy as np

    from bench_qspeed import module_circuit
    from pytavlo.optim import SGD, Adam
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
    from pytavlo.tensor import QTensor

    rng = np.random.default_rng(12)
    circuit = module_circuit(12, rng.uniform(0, 2 * np.pi, (3, 2, 12)), False, True)
    PellanceAdjoint(circuit)(QTensor(rng.uniform(0, np.pi, (8, 12)))).sum().backward()
    params = circuit.parameters()
    grads = [p.grad for p in params]
    sgd, adam = SGD(params, lr=1e-3), Adam(params, lr=1e-3)

    def put_back():
        for p, g in zip(params, grads, strict=True):
            p.grad = g

    def after_put_back(fn):
        def run():
            put_back()
            return fn()
        return run

    # every case but the parameter lists runs on the gradients put back (a zero_grad drops them)
    return {"step 72p parameters()": circuit.parameters,
            "step 72p named_parameters()": lambda: list(circuit.named_parameters()),
            "step 72p put back": put_back,
            "step 72p put back+grad reads": after_put_back(lambda: [p.grad for p in params]),
            "step 72p put back+zero_grad": after_put_back(circuit.zero_grad),
            "step 72p put back+SGD.step": after_put_back(sgd.step),
            "step 72p put back+Adam.step": after_put_back(adam.step),
            "step 72p put back+SGD.zero_grad": after_put_back(sgd.zero_grad)}


def child(wanted):
    """Reads case names from stdin; answers each with the best time of a few calls."""
    cases = _cases()
    names = [n for n in cases if not wanted or any(n.startswith(w) for w in wanted)]
    for n in names:
        cases[n]()  # warm-up
    print(json.dumps(names), flush=True)
    serve(cases)


def serve(cases):
    """In a child: answers each line [name, calls] of stdin with the best time of that many calls."""
    for line in sys.stdin:
        name, calls = json.loads(line)
        fn = cases[name]
        best = float("inf")
        for _ in range(calls):
            t0 = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - t0)
        print(json.dumps(best), flush=True)


def sample_in_turn(kids, names, rounds, calls, settle=0.0):
    """Samples every case in every child (serve) in turn, so that all see the same load; returns the
    times {(name, child index): [best of `calls` per round]} and /proc/loadavg's 1-minute load per round.
    Closes the children's stdin and waits for them at the end."""
    times = {(n, i): [] for n in names for i in range(len(kids))}
    loads = []
    for r in range(rounds):
        with open("/proc/loadavg") as f:
            loads.append(f.read().split()[0])
        for n in names:
            # in turn, under the same load; each round starts with the next child, so that none is always
            # the one sampled right after another's last calls (the first of a fixed order timed up to a
            # quarter slower than the same build second)
            for i in [(r + j) % len(kids) for j in range(len(kids))]:
                k = kids[i]
                k.stdin.write(json.dumps([n, calls]) + "\n")
                k.stdin.flush()
                times[(n, i)].append(json.loads(k.stdout.readline()))
                if settle:
                    time.sleep(settle)
    for k in kids:
        k.stdin.close()
        k.wait()
    return times, loads


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkouts", nargs="*")
    ap.add_argument("--threads", nargs="+", default=["1", "default"])
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--calls", type=int, default=3, help="calls per sample (the best is kept)")
    ap.add_argument("--cases", nargs="*", default=[])
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.cases)
    for threads in args.threads:
        kids = []
        for path in args.checkouts:
            env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}
            if threads != "default":
                env["OMP_NUM_THREADS"] = threads
            env["PYTHONPATH"] = os.path.abspath(path)
            py = os.path.join(path, ".venv", "bin", "python")
            py = py if os.path.exists(py) else sys.executable
            kids.append(subprocess.Popen([py, os.path.abspath(__file__), "--child", "--cases", *args.cases],
                                         cwd=path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        names = [json.loads(k.stdout.readline()) for k in kids][0]
        times, loads = sample_in_turn(kids, names, args.rounds, args.calls)
        print(f"threads {threads}; load (1 min) over the rounds: {' '.join(loads)}")
        print(f"{'case':34s}" + "".join(f"{'best/median ' + str(i):>24s}" for i in range(len(kids))) + "   ratio")
        for n in names:
            cells, bests = "", []
            for i in range(len(kids)):
                ts = times[(n, i)]
                bests.append(min(ts))
                cells += f"{min(ts) * 1e3:11.3f} {statistics.median(ts) * 1e3:11.3f} ms"[:24].rjust(24)
            ratio = " ".join(f"{b / bests[0]:.3f}" for b in bests[1:])
            print(f"{n:34s}{cells}   {ratio}")
        print()


if __name__ == "__main__":
    main()
