"""Matrix products and the training steps of linear layers, timed in one or more checkouts of pytavlo
and in torch, each in its own long-lived child process, sampled in turn so that every library sees the
same machine load. Prints the best and the median time of each case per child, with /proc/loadavg
beside each round, and the ratios to the first checkout and to torch.

    python benchmarks/bench_gemm.py [checkout ...] [--threads default 1] [--rounds 10] [--cases WORD ...]
        [--cpus 0-3]

With no checkout, this one. Each checkout must hold its built core (`scripts/setup.sh` or
`scripts/dev.sh` there). Under `--threads N` every child runs with OMP_NUM_THREADS=N and torch with
torch.set_num_threads(N); under `default` each library picks its own team. `--cpus` pins the children
with taskset (for one-thread timings on a shared machine). Before timing, every child's results are
checked against NumPy (products) or against torch's (training steps), so like is compared with like.
Not a test."""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_checkouts import sample_in_turn, serve  # noqa: E402
PRODUCTS = [(64, 256, 256), (256, 256, 256), (512, 512, 512), (1024, 1024, 1024), (2048, 2048, 2048),
            (1000, 300, 8), (96, 700, 64)]
DTYPES = ["float32", "float64", "complex64", "complex128"]
STEPS = [("Linear 512-512", (512, 512)), ("MLP 784-512-512-10", (784, 512, 512, 10))]
BATCHES = [32, 128, 512]


def _operands(m, k, n, dt, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)

    def one(shape):
        x = rng.standard_normal(shape)
        if dt.startswith("complex"):
            x = x + 1j * rng.standard_normal(shape)
        return x.astype(dt)

    return one((m, k)), one((k, n))


def _case_list():
    out = []
    for m, k, n in PRODUCTS:
        for dt in DTYPES:
            if m * k * n > 1024 ** 3 and dt != "float32":
                continue
            out.append((f"matmul {m}x{k}x{n} {dt}", ("matmul", m, k, n, dt)))
    for name, widths in STEPS:
        for batch in BATCHES:
            out.append((f"{name} step x{batch}", ("step", widths, batch)))
    return out


def _step_data(widths, batch):
    import numpy as np

    rng = np.random.default_rng(1)
    x = rng.standard_normal((batch, widths[0])).astype(np.float32)
    y = rng.standard_normal((batch, widths[-1])).astype(np.float32)
    ws = [(rng.standard_normal((o, i)) / np.sqrt(i)).astype(np.float32)
          for i, o in zip(widths[:-1], widths[1:], strict=True)]
    bs = [np.zeros(o, np.float32) for o in widths[1:]]
    return x, y, ws, bs


def _pytavlo_case(spec):
    """A function of one call, and the numbers to check."""
    from pytavlo.tensor import QTensor

    if spec[0] == "matmul":
        _, m, k, n, dt = spec
        a, b = _operands(m, k, n, dt)
        qa, qb = QTensor(a), QTensor(b)
        return (lambda: qa.matmul(qb)), (lambda: qa.matmul(qb).to_numpy())
    from pytavlo.dtype import kfloat32
    from pytavlo.nn import Linear, Module
    from pytavlo.nn.activation import ReLu
    from pytavlo.nn.loss import MeanSquaredError
    from pytavlo.optim import SGD

    _, widths, batch = spec
    x, y, ws, bs = _step_data(widths, batch)
    layers = [Linear(i, o, dtype=kfloat32) for i, o in zip(widths[:-1], widths[1:], strict=True)]
    for layer, w, b in zip(layers, ws, bs, strict=True):
        layer.weights.copy_value_from(QTensor(w))
        layer.bias.copy_value_from(QTensor(b))

    class Net(Module):
        def __init__(self):
            super().__init__()
            for i, layer in enumerate(layers):
                setattr(self, f"l{i}", layer)
            self.act = ReLu()

        def forward(self, h):
            for i, layer in enumerate(layers):
                h = layer(h)
                if i + 1 < len(layers):
                    h = self.act(h)
            return h

    net, loss_fn, qx, qy = Net(), MeanSquaredError(), QTensor(x), QTensor(y)
    opt = SGD(net.parameters(), lr=1e-3)

    def step():
        opt.zero_grad()
        loss = loss_fn(qy, net(qx))
        loss.backward()
        opt.step()
        return loss

    def check():
        # the first step's loss and the first layer's weight gradient
        opt.zero_grad()
        loss = loss_fn(qy, net(qx))
        loss.backward()
        return [loss.to_numpy(), layers[0].weights.grad.to_numpy()]

    return step, check


def _torch_case(spec):
    import torch

    if spec[0] == "matmul":
        _, m, k, n, dt = spec
        a, b = (torch.from_numpy(x) for x in _operands(m, k, n, dt))
        return (lambda: a @ b), (lambda: (a @ b).numpy())
    _, widths, batch = spec
    x, y, ws, bs = _step_data(widths, batch)
    layers = []
    for i, (w, b) in enumerate(zip(ws, bs, strict=True)):
        lin = torch.nn.Linear(w.shape[1], w.shape[0])
        with torch.no_grad():
            lin.weight.copy_(torch.from_numpy(w))
            lin.bias.copy_(torch.from_numpy(b))
        layers.append(lin)
        if i + 1 < len(ws):
            layers.append(torch.nn.ReLU())
    net = torch.nn.Sequential(*layers)
    tx, ty = torch.from_numpy(x), torch.from_numpy(y)
    opt = torch.optim.SGD(net.parameters(), lr=1e-3)

    def step():
        opt.zero_grad()
        loss = torch.nn.functional.mse_loss(net(tx), ty)
        loss.backward()
        opt.step()
        return loss

    def check():
        opt.zero_grad()
        loss = torch.nn.functional.mse_loss(net(tx), ty)
        loss.backward()
        return [loss.detach().numpy(), layers[0].weight.grad.numpy()]

    return step, check


def child(lib, wanted):
    """Builds the cases, prints their check values, then answers [name, calls] lines with best times."""
    import numpy as np

    if lib == "torch":
        import torch

        if os.environ.get("OMP_NUM_THREADS"):
            torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))
    make = _torch_case if lib == "torch" else _pytavlo_case
    cases, checks = {}, {}
    for name, spec in _case_list():
        if wanted and not any(w in name for w in wanted):
            continue
        fn, check = make(spec)
        cases[name] = fn
        got = check()
        got = got if isinstance(got, list) else [got]
        checks[name] = [np.asarray(g).tolist() if np.asarray(g).size <= 1 else
                        [float(np.abs(np.asarray(g)).max()), np.asarray(g).ravel()[:64].real.tolist()]
                        for g in got]
        if spec[0] == "matmul":
            a, b = _operands(*spec[1:])
            want = a.astype(np.complex128 if "complex" in spec[4] else np.float64) @ b
            err = np.abs(got[0] - want).max() / max(np.abs(want).max(), 1e-30)
            tol = 1e-5 if spec[4] in ("float32", "complex64") else 1e-13
            assert err < tol, f"{lib} {name}: relative error {err} against NumPy"
        fn()  # warm-up
    print(json.dumps({"names": list(cases), "checks": checks}), flush=True)
    serve(cases)


def _same_steps(name, checks):
    """The training steps of every child start from the same numbers: loss and gradient agree."""
    import numpy as np

    if "step" not in name:
        return
    ref = checks[-1][name]  # torch
    for c in checks[:-1]:
        got = c[name]
        assert np.allclose(got[0], ref[0], rtol=1e-4), f"{name}: loss {got[0]} against torch's {ref[0]}"
        assert np.allclose(got[1][1], ref[1][1], rtol=1e-3, atol=1e-6), f"{name}: gradients differ from torch's"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkouts", nargs="*")
    ap.add_argument("--threads", nargs="+", default=["default"])
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--calls", type=int, default=5, help="calls per sample (the best is kept)")
    ap.add_argument("--cases", nargs="*", default=[])
    ap.add_argument("--cpus", default="", help="taskset core list for the children")
    ap.add_argument("--settle", type=float, default=0.02,
                    help="seconds to wait after each sample, so that a child's idle threads, still spinning "
                         "after its calls, have left the cores before the next child runs")
    ap.add_argument("--child", default="", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.cases)
    checkouts = [os.path.abspath(p) for p in args.checkouts] or [os.path.dirname(HERE)]
    labels = [os.path.basename(p) for p in checkouts] + ["torch"]
    for threads in args.threads:
        kids = []
        for i, lib in enumerate(labels):
            env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "MKL_", "OPENBLAS_"))}
            if threads != "default":
                env["OMP_NUM_THREADS"] = threads
            path = checkouts[i] if i < len(checkouts) else os.path.dirname(HERE)
            env["PYTHONPATH"] = path
            cmd = [sys.executable, os.path.abspath(__file__), "--child", "torch" if lib == "torch" else "pytavlo",
                   "--cases", *args.cases]
            if args.cpus:
                cmd = ["taskset", "-c", args.cpus] + cmd
            kids.append(subprocess.Popen(cmd, cwd=path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True))
        heads = [json.loads(k.stdout.readline()) for k in kids]
        names, checks = heads[0]["names"], [h["checks"] for h in heads]
        for n in names:
            _same_steps(n, checks)
        times, loads = sample_in_turn(kids, names, args.rounds, args.calls, args.settle)
        print(f"threads {threads}; {args.rounds} rounds of {args.calls} calls; load (1 min) over the rounds: "
              f"{' '.join(loads)}")
        ratios = [f"{lab}/{labels[0]}" for lab in labels[1:-1]] + [f"{lab}/torch" for lab in labels[:-1]]
        print(f"{'case':30s}" + "".join(f"{lab + ' best/median':>22s}" for lab in labels) +
              "".join(f"{r:>16s}" for r in ratios))
        for n in names:
            cells, bests = "", []
            for i in range(len(kids)):
                ts = times[(n, i)]
                bests.append(min(ts))
                cells += f"{min(ts) * 1e3:9.3f} {statistics.median(ts) * 1e3:9.3f} ms".rjust(22)
            rs = [b / bests[0] for b in bests[1:-1]] + [b / bests[-1] for b in bests[:-1]]
            print(f"{n:30s}{cells}" + "".join(f"{r:16.3f}" for r in rs))
        print(flush=True)


if __name__ == "__main__":
    main()
