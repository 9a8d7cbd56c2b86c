"""The torch backend against torch itself, side by side in one process on one thread (best of N).

1. Forwarding cost: `Felgrim.add`, `matmul`, `relu`, `sin`, `index_select` and the Conv2D and
   BatchNorm1d forwards on small torch tensors against the torch call, and the cost of a mistake
   (torch's failure against the native answer the backend raises). `--forwarders` runs this alone.
2. One training step of the hybrid classifier of the main job under `set_backend("torch")` (Linear,
   angle embedding, 2 strongly entangling layers, <Z> on every wire, Linear; cross entropy, Adam,
   batch 16) at 4 and 8 qubits, against the same model written directly in torch with a hand-written
   batched state vector, against PennyLane's TorchLayer (default.qubit, backpropagation) and against
   TorchQuantum's state-vector device, each when installed (requirements-bench.txt; TorchQuantum
   0.1.8 with `pip install --no-deps`, its optional start-up imports stubbed here). Outputs (and the
   gradients against the hand-written model) are checked equal before timing; the goals are printed
   beside the ratios, with the load average.
3. Optimizer steps (`--table optimizers`): one `step()` of each optimizer of the package under the
   torch backend on plain torch parameters with gradients set, against `torch.optim`'s own step on
   the same shapes and values (its default road on the CPU, parameter by parameter, and its
   multi-tensor road `foreach=True`), on 4 x (256x256 + 256) and on 10 x [4, 8] float32 parameters;
   `--several K` steps K optimizers of a row in turn in one process (each on its own parameters), the
   time given per step, with the page faults per step of ours (memory given back and faulted in
   again). The values after the timed steps are checked equal to torch's where the arithmetic is the
   same (`--rows`, `--sizes` choose).

Run `python benchmarks/bench_torch_backend.py --help` for the arguments.
"""
import argparse
import os
import resource
import statistics
import sys
import timeit

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"  # one thread for every library, set before any of them loads

import torch  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
torch.set_num_threads(1)


def best(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def forwarders():
    """Per call, the torch call alone and its overhead through the backend with torch tensors and
    with package tensors: best and median of 15 interleaved rounds of 5000 calls. Then the cost of a
    mistake: torch's own failure against the backend's, which runs the call again on the native
    backend to raise its answer."""
    import statistics

    import torch.nn.functional as tF

    from pytavlo.backends import set_backend

    set_backend("torch")
    from pytavlo.nn import BatchNorm1d, Conv2D
    from pytavlo.torch.felgrim import Felgrim as F
    from pytavlo.tensor import QTensor

    a, b = torch.rand(4, 4), torch.rand(4, 4)
    qa, qb = QTensor(a), QTensor(b)
    idx = torch.tensor([0, 2])
    qidx = QTensor(idx)
    img = torch.rand(2, 3, 8, 8)
    qimg = QTensor(img)
    conv = Conv2D(3, 4, 3)
    w, cb = conv.weights.data, conv.bias.data
    bn = BatchNorm1d(4)
    bn.eval()
    mean, var = bn.global_mean.data, bn.global_variance.data
    g, beta = bn.gamma.data, bn.beta.data
    rows = []
    for name, ours, ours_q, ref in (
        ("a + b", lambda: F.add(a, b), lambda: F.add(qa, qb), lambda: torch.add(a, b)),
        ("matmul", lambda: F.matmul(a, b), lambda: F.matmul(qa, qb), lambda: torch.matmul(a, b)),
        ("relu", lambda: F.relu(a), lambda: F.relu(qa), lambda: torch.relu(a)),
        ("sin", lambda: F.sin(a), lambda: F.sin(qa), lambda: torch.sin(a)),
        ("index_select", lambda: F.index_select(a, 1, idx), lambda: F.index_select(qa, 1, qidx),
         lambda: torch.index_select(a, 1, idx)),
        ("Conv2D", lambda: F.conv2d_forward(conv, img), lambda: conv(qimg), lambda: tF.conv2d(img, w, cb)),
        ("BatchNorm1d", lambda: F.bn_forward(bn, a), lambda: bn(qa),
         lambda: tF.batch_norm(a, mean, var, g, beta, False, 0.1, 1e-5)),
    ):
        t_ref, t_ours, t_q = [], [], []
        for _ in range(15):  # interleaved rounds
            t_ref.append(timeit.timeit(ref, number=5000) / 5000)
            t_ours.append(timeit.timeit(ours, number=5000) / 5000)
            t_q.append(timeit.timeit(ours_q, number=5000) / 5000)
        rows.append((name, min(t_ref) * 1e6, (min(t_ours) - min(t_ref)) * 1e6, (min(t_q) - min(t_ref)) * 1e6,
                     statistics.median(t_ref) * 1e6, (statistics.median(t_ours) - statistics.median(t_ref)) * 1e6,
                     (statistics.median(t_q) - statistics.median(t_ref)) * 1e6))
    print(f"load average: {os.getloadavg()}")
    print("forwarder overhead over the torch call (µs), best | median: torch call | torch tensors | package tensors")
    for name, ref, over, over_q, mref, mover, mover_q in rows:
        print(f"  {name:12s} {ref:7.2f} | +{over:5.2f} | +{over_q:5.2f}    median {mref:7.2f} | +{mover:5.2f} |"
              f" +{mover_q:5.2f}")

    def failing(fn):
        def run():
            try:
                fn()
            except Exception:
                pass

        return run

    six = QTensor(torch.rand(2, 3))
    torch_fail = failing(lambda: six.data.reshape(4, 2))
    ours_fail = failing(lambda: six.reshape(4, 2))
    t_torch, t_ours = [], []
    for _ in range(7):
        t_torch.append(timeit.timeit(torch_fail, number=200) / 200)
        t_ours.append(timeit.timeit(ours_fail, number=200) / 200)
    print(f"a mistake (reshape [2, 3] to [4, 2]), best | median (µs): torch's failure {min(t_torch) * 1e6:7.1f} |"
          f" {statistics.median(t_torch) * 1e6:7.1f}; the backend's native answer {min(t_ours) * 1e6:7.1f} |"
          f" {statistics.median(t_ours) * 1e6:7.1f}")
    set_backend("pytavlo-ad")


class DirectTorch(torch.nn.Module):
    """The hybrid classifier in plain torch: Linear, RY angle embedding, strongly entangling layers
    (Rot = RZ RY RZ on every wire, then a CNOT ring with range r), Pauli-Z expectations, Linear."""

    def __init__(self, model, n_qubits=4, n_layers=2):
        super().__init__()
        sd = {k: v.detach().clone() for k, v in model.state_dict().items()}  # a torch module's state
        self.enc = torch.nn.Linear(4, n_qubits)
        self.head = torch.nn.Linear(n_qubits, 3)
        self.n = n_qubits
        with torch.no_grad():
            self.enc.weight.copy_(sd["encoder.weights"])
            self.enc.bias.copy_(sd["encoder.bias"].reshape(-1))
            self.head.weight.copy_(sd["head.weights"])
            self.head.bias.copy_(sd["head.bias"].reshape(-1))
        angles = [sd[f"ansatz.vqc.{layer}.{i}.params"].reshape(())
                  for layer in range(n_layers) for i in range(3 * n_qubits)]
        self.rot = torch.nn.Parameter(torch.stack(angles).reshape(n_layers * n_qubits, 3))
        self.n_layers = n_layers

    @staticmethod
    def _apply(state, mat, wire, n):
        # state [B] + [2]*n seen as [B, high wires, wire, low wires]; mat [B, 2, 2] or [2, 2]
        view = state.reshape(state.shape[0], 2 ** wire, 2, -1)
        return torch.matmul(mat.reshape(-1, 1, 2, 2), view).view(state.shape)

    @staticmethod
    def _ry(theta):
        c, s = torch.cos(theta / 2).to(torch.complex64), torch.sin(theta / 2).to(torch.complex64)
        return torch.stack([torch.stack([c, -s], -1), torch.stack([s, c], -1)], -2)

    @staticmethod
    def _rz(theta):
        e = torch.exp(-0.5j * theta.to(torch.complex64))
        z = torch.zeros_like(e)
        return torch.stack([torch.stack([e, z], -1), torch.stack([z, e.conj()], -1)], -2)

    def _cnot(self, state, c, t):
        idx0 = [slice(None)] * state.ndim
        idx1 = list(idx0)
        idx0[c + 1], idx1[c + 1] = 0, 1
        part = state[tuple(idx1)].flip(t + 1 if t < c else t)  # X on the target, control axis removed
        return torch.stack([state[tuple(idx0)], part], c + 1)

    def forward(self, x):
        n, b = self.n, x.shape[0]
        angles = self.enc(x)
        state = torch.zeros([b] + [2] * n, dtype=torch.complex64)
        state.view(b, -1)[:, 0] = 1
        for q in range(n):
            state = self._apply(state, self._ry(angles[:, q]), q, n)
        k = 0
        for layer in range(self.n_layers):
            for q in range(n):
                phi, theta, omega = self.rot[k][0], self.rot[k][1], self.rot[k][2]
                k += 1
                for m in (self._rz(phi), self._ry(theta), self._rz(omega)):
                    state = self._apply(state, m, q, n)
            r = (layer % (n - 1)) + 1
            for q in range(n):
                state = self._cnot(state, q, (q + r) % n)
        p = state.abs() ** 2
        z = torch.stack([p.select(q + 1, 0).reshape(b, -1).sum(1) - p.select(q + 1, 1).reshape(b, -1).sum(1)
                         for q in range(n)], 1)
        return self.head(z)


# TorchQuantum's package imports its plotting, data-set and cloud plug-ins at start-up; none of them
# takes part in the state-vector simulation timed here, so they are stood in for by empty modules
_TQ_OPTIONAL = ("torchdiffeq", "pathos", "qiskit_ibm_runtime", "torchvision", "qiskit", "torchpack", "qiskit_aer",
                "opt_einsum_fx")


def _import_torchquantum():
    import importlib.abc
    import importlib.machinery
    import importlib.util
    import types

    if importlib.util.find_spec("torchquantum") is None:
        return None

    class _AnyMeta(type):
        def __getattr__(cls, name):
            if name.startswith("__"):
                raise AttributeError(name)
            return _AnyMeta(name, (), {"__init__": lambda self, *a, **k: None})

    class _Stub(types.ModuleType):
        def __getattr__(self, name):
            if name.startswith("__"):
                raise AttributeError(name)
            return _AnyMeta(name, (), {"__init__": lambda self, *a, **k: None})

    class _Finder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def find_spec(self, name, path, target=None):
            if name.split(".")[0] in _TQ_OPTIONAL:
                return importlib.machinery.ModuleSpec(name, self, is_package=True)
            return None

        def create_module(self, spec):
            m = _Stub(spec.name)
            m.__path__, m.__file__, m.__version__ = [], "/nonexistent/" + spec.name + "/__init__.py", "0.0"
            return m

        def exec_module(self, module):
            pass

    # stand-ins only while TorchQuantum loads (its old Qiskit paths are gone from today's Qiskit);
    # the real modules are back afterwards
    def ours(name):
        return name.split(".")[0] in _TQ_OPTIONAL

    saved = {k: v for k, v in sys.modules.items() if ours(k)}
    for k in saved:
        del sys.modules[k]
    finder = _Finder()
    sys.meta_path.insert(0, finder)
    try:
        import torchquantum
    finally:
        sys.meta_path.remove(finder)
        for k in [k for k in sys.modules if ours(k)]:
            del sys.modules[k]
        sys.modules.update(saved)
    return torchquantum


class _TorchQuantumModel(torch.nn.Module):
    """The same model on TorchQuantum's state-vector device."""

    def __init__(self, tq, direct):
        super().__init__()
        import torchquantum.functional as tqf
        from torchquantum.measurement import expval

        self.tq, self.tqf, self.expval = tq, tqf, expval
        self.enc, self.head, self.n, self.n_layers = direct.enc, direct.head, direct.n, direct.n_layers
        self.rot = torch.nn.Parameter(direct.rot.detach().clone())

    def forward(self, x):
        tq, tqf, n = self.tq, self.tqf, self.n
        qdev = tq.QuantumDevice(n_wires=n, bsz=x.shape[0], device="cpu")
        angles = self.enc(x)
        for q in range(n):
            tqf.ry(qdev, wires=q, params=angles[:, q])
        k = 0
        for layer in range(self.n_layers):
            for q in range(n):
                w = self.rot[k]
                k += 1
                tqf.rz(qdev, wires=q, params=w[0:1])
                tqf.ry(qdev, wires=q, params=w[1:2])
                tqf.rz(qdev, wires=q, params=w[2:3])
            r = (layer % (n - 1)) + 1
            for q in range(n):
                tqf.cnot(qdev, wires=[q, (q + r) % n])
        return self.head(self.expval(qdev, list(range(n)), [tq.PauliZ()] * n))


def _pennylane_model(model, n_qubits, n_layers=2):
    """The same model with PennyLane's TorchLayer in the middle, or None without PennyLane."""
    try:
        import pennylane as qml
    except ImportError:
        return None
    dev = qml.device("default.qubit", wires=n_qubits)

    @qml.qnode(dev, interface="torch", diff_method="backprop")
    def circuit(inputs, weights):
        qml.AngleEmbedding(inputs, wires=range(n_qubits), rotation="Y")
        qml.StronglyEntanglingLayers(weights, wires=range(n_qubits))
        return [qml.expval(qml.PauliZ(q)) for q in range(n_qubits)]

    direct = DirectTorch(model, n_qubits, n_layers)
    layer = qml.qnn.TorchLayer(circuit, {"weights": (n_layers, n_qubits, 3)})
    with torch.no_grad():
        layer.weights.copy_(direct.rot.detach().reshape(n_layers, n_qubits, 3))
    return torch.nn.Sequential(direct.enc, layer, direct.head)


def _gradients_agree(model, direct, qx, qy, loss_fn, tx, ty, n_qubits, n_layers=2):
    """One backward pass of the package model and of the hand-written one from the same weights:
    the gradients of every weight must agree before anything is timed."""
    for net in (model, direct):
        for p in net.parameters():
            p.grad = None
    loss_fn(qy, model(qx)).backward()
    torch.nn.functional.cross_entropy(direct(tx), ty).backward()
    ours = dict(model.named_parameters())
    angles = torch.stack([ours[f"ansatz.vqc.{layer}.{i}.params"].grad.reshape(())
                          for layer in range(n_layers) for i in range(3 * n_qubits)])
    pairs = [(ours["encoder.weights"].grad, direct.enc.weight.grad),
             (ours["encoder.bias"].grad.reshape(-1), direct.enc.bias.grad),
             (ours["head.weights"].grad, direct.head.weight.grad),
             (ours["head.bias"].grad.reshape(-1), direct.head.bias.grad),
             (angles, direct.rot.grad.reshape(-1))]
    same = all(torch.allclose(a, b, atol=1e-5) for a, b in pairs)
    for net in (model, direct):
        for p in net.parameters():
            p.grad = None
    return same


def training_step(n_qubits):
    from main import HybridClassifier, load_data
    from pytavlo.backends import set_backend
    from pytavlo.dtype import kint64
    from pytavlo.nn.loss import CrossEntropyLoss
    from pytavlo.optim import Adam
    from pytavlo.tensor import QTensor
    from pytavlo.utils.initializer import set_random_seed

    (x_train, y_train), _ = load_data(3)
    x, y = x_train[:16], y_train[:16]
    set_backend("torch")
    set_random_seed(3)
    model = HybridClassifier(4, n_qubits=n_qubits)
    opt, loss_fn = Adam(model.parameters(), lr=0.05), CrossEntropyLoss()
    qx, qy = QTensor(x), QTensor(y, dtype=kint64)

    def ours():
        opt.zero_grad()
        loss = loss_fn(qy, model(qx))
        loss.backward()
        opt.step()

    direct = DirectTorch(model, n_qubits)
    topt = torch.optim.Adam(direct.parameters(), lr=0.05)
    tx, ty = torch.tensor(x), torch.tensor(y)

    def torch_step(net, optimizer):
        def step():
            optimizer.zero_grad()
            loss = torch.nn.functional.cross_entropy(net(tx), ty)
            loss.backward()
            optimizer.step()

        return step

    roads = {"torch backend": ours, "direct torch": torch_step(direct, topt)}
    penny = _pennylane_model(model, n_qubits)
    with torch.no_grad():
        out = model(qx).data
        agree = {"direct torch": torch.allclose(out, direct(tx), atol=1e-5)}
        if penny is not None:
            agree["PennyLane"] = torch.allclose(out.double(), penny(tx).double(), atol=1e-4)
    if penny is not None:
        roads["PennyLane"] = torch_step(penny, torch.optim.Adam(penny.parameters(), lr=0.05))
    tq = _import_torchquantum()
    if tq is not None:
        tqm = _TorchQuantumModel(tq, DirectTorch(model, n_qubits))
        with torch.no_grad():
            agree["TorchQuantum"] = torch.allclose(out, tqm(tx), atol=1e-5)
        roads["TorchQuantum"] = torch_step(tqm, torch.optim.Adam(tqm.parameters(), lr=0.05))
    agree["gradients"] = _gradients_agree(model, direct, qx, qy, loss_fn, tx, ty, n_qubits)
    if not all(agree.values()):
        raise SystemExit(f"the roads disagree before timing: {agree}")
    # interleaved, so a change of the machine's load hits every road alike; best of 15 rounds
    times = dict.fromkeys(roads, float("inf"))
    for _ in range(15):
        for name, fn in roads.items():
            times[name] = min(times[name], timeit.timeit(fn, number=5) / 5)
    line = ", ".join(f"{name} {t * 1e3:.2f} ms" for name, t in times.items())
    print(f"{n_qubits} qubits: {line}")
    goals = {"direct torch": 1.05, "PennyLane": 0.7, "TorchQuantum": 0.8}
    for name, goal in goals.items():
        if name in times:
            ratio = times["torch backend"] / times[name]
            print(f"  torch backend / {name}: {ratio:.2f} (goal <= {goal}: {'met' if ratio <= goal else 'missed'})")
        else:
            print(f"  torch backend / {name}: not installed (goal <= {goal})")


# ---- optimizer steps ---------------------------------------------------------------------------------
SIZES = {"large": [(256, 256), (256,)] * 4, "small": [(4, 8)] * 10}


def _optimizer_rows():
    """name: (the package's optimizer, its arguments, torch's optimizer, its arguments, whether the
    arithmetic is the same as torch's, so that the values must agree to the bit)."""
    import pytavlo.optim as po

    to = torch.optim
    return {
        "sgd": (po.SGD, dict(lr=0.01), to.SGD, dict(lr=0.01), True),
        "sgd-momentum": (po.SGD, dict(lr=0.01, momentum=0.9), to.SGD, dict(lr=0.01, momentum=0.9), True),
        "sgd-nesterov": (po.SGD, dict(lr=0.01, momentum=0.9, nesterov=True), to.SGD,
                         dict(lr=0.01, momentum=0.9, nesterov=True), True),
        "adam": (po.Adam, dict(lr=0.01), to.Adam, dict(lr=0.01), False),
        "adam-amsgrad": (po.Adam, dict(lr=0.01, amsgrad=True), to.Adam, dict(lr=0.01, amsgrad=True), False),
        "adamw": (po.AdamW, dict(lr=0.01), to.AdamW, dict(lr=0.01), False),
        "rmsprop": (po.RMSProp, dict(lr=0.01), to.RMSprop, dict(lr=0.01, alpha=0.99, eps=1e-8), True),
        "adagrad": (po.Adagrad, dict(lr=0.01), to.Adagrad, dict(lr=0.01, eps=1e-10), True),
        "adadelta": (po.Adadelta, dict(lr=0.5), to.Adadelta, dict(lr=0.5), True),
        "adamax": (po.Adamax, dict(lr=0.01), to.Adamax, dict(lr=0.01), True),
    }


def _torch_params(shapes, seed):
    gen = torch.Generator().manual_seed(seed)
    ps = [torch.nn.Parameter(torch.randn(s, generator=gen)) for s in shapes]
    for p in ps:
        p.grad = torch.randn(p.shape, generator=gen)
    return ps


def optimizer_steps(rows, sizes, several, rounds):
    """Per row and size: microseconds per step, best and median of `rounds` interleaved rounds, of
    the package's step and torch's two roads, and ours over the faster of torch's."""
    from pytavlo.backends import set_backend

    set_backend("torch")
    table = _optimizer_rows()
    print(f"optimizer steps, one thread, {several} optimizer(s) per process stepped in turn; µs per step, "
          f"best | median of {rounds} rounds")
    print(f"  {'row':14s} {'size':6s} {'ours':>17s} {'torch':>17s} {'torch foreach':>17s}  ours / torch's best"
          f"  faults/step (ours)")
    for name in rows:
        cls, kw, tcls, tkw, same = table[name]
        for size in sizes:
            shapes = SIZES[size]
            number = 20 if size == "large" else 200
            ours = [cls(_torch_params(shapes, k), **kw) for k in range(several)]
            loops = [tcls(_torch_params(shapes, k), foreach=False, **tkw) for k in range(several)]
            multi = [tcls(_torch_params(shapes, k), foreach=True, **tkw) for k in range(several)]
            roads = {"ours": ours, "torch": loops, "foreach": multi}
            times = {k: [] for k in roads}
            faults = [0, 0]

            def turn(opts):
                return lambda: [opt.step() for opt in opts]


            for opts in roads.values():  # the state made before anything is timed
                turn(opts)()
            for _ in range(rounds):
                for road, opts in roads.items():
                    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                    times[road].append(timeit.timeit(turn(opts), number=number) / number / several * 1e6)
                    if road == "ours":
                        faults[0] += resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
                        faults[1] += number * several
            if same:  # the same number of steps from the same values: the same bits
                steps = {road: [p for group in opts[0].param_groups for p in group["params"]]
                         for road, opts in roads.items()}
                if not all(torch.equal(a, b) for a, b in zip(steps["ours"], steps["torch"], strict=True)):
                    raise SystemExit(f"{name} {size}: the values differ from torch's")
            cells = "  ".join(f"{min(times[k]):7.1f} | {statistics.median(times[k]):7.1f}" for k in roads)
            ratio = min(times["ours"]) / min(min(times["torch"]), min(times["foreach"]))
            print(f"  {name:14s} {size:6s} {cells}  {ratio:.2f}  {faults[0] / faults[1]:8.1f}", flush=True)
    set_backend("pytavlo-ad")


def main(argv=None):
    tables = ("forwarders", "training", "optimizers")
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--table", default="forwarders,training",
                        help=f"comma-separated tables among {', '.join(tables)} (default: forwarders,training)")
    parser.add_argument("--forwarders", action="store_true", help="the forwarding table alone (as --table forwarders)")
    parser.add_argument("--qubits", default="4,8", help="qubit counts of the training table (default 4,8)")
    parser.add_argument("--rows", default="all", help="optimizer rows, comma-separated, or all: "
                                                      + ", ".join(_OPTIMIZER_NAMES))
    parser.add_argument("--sizes", default="large,small", help="parameter sets of the optimizer table: large "
                                                                "(4 x (256x256 + 256)), small (10 x [4, 8])")
    parser.add_argument("--several", type=int, default=1, help="optimizers per row stepped in turn (default 1)")
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds of the optimizer table")
    args = parser.parse_args(argv)
    chosen = ["forwarders"] if args.forwarders else [t for t in args.table.split(",") if t]
    unknown = [t for t in chosen if t not in tables]
    rows = list(_OPTIMIZER_NAMES) if args.rows == "all" else [r for r in args.rows.split(",") if r]
    unknown += [r for r in rows if r not in _OPTIMIZER_NAMES]
    sizes = [z for z in args.sizes.split(",") if z]
    unknown += [z for z in sizes if z not in SIZES]
    if unknown:
        parser.error(f"unknown table, row or size: {', '.join(unknown)}")
    if args.several < 1 or args.rounds < 1:
        parser.error("--several and --rounds take a positive count")
    print(f"load average at start: {os.getloadavg()}")
    if "forwarders" in chosen:
        forwarders()
    if "training" in chosen:
        for n in (int(q) for q in args.qubits.split(",")):
            training_step(n)
    if "optimizers" in chosen:
        optimizer_steps(rows, sizes, args.several, args.rounds)
    print(f"load average at end: {os.getloadavg()}")


_OPTIMIZER_NAMES = ("sgd", "sgd-momentum", "sgd-nesterov", "adam", "adam-amsgrad", "adamw", "rmsprop", "adagrad",
                    "adadelta", "adamax")

if __name__ == "__main__":
    main()
