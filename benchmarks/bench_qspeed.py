"""The quantum road against its peers: single gates through the gate functions, a random circuit,
the fixed cost of one gate call, a batched training step and complex64 in place.

Run: .venv/bin/python benchmarks/bench_qspeed.py [--repeat N] [--threads 1 4] [--max-qubits N] [--only PARTS]
Every thread count runs in its own process (the libraries fix their thread pools when they load);
the tables put them side by side. ratio = pytavlo time / peer time (at most 1: pytavlo as fast or
faster), best of --repeat. The peers come from requirements-bench.txt; a peer that is not installed
is left out. The roads of a case run in turn (interleaved), and the training roads' losses and
gradients are compared with ours before they are timed. The machine load is printed. Not a test.

Cases (complex128 unless said):
- RX on a middle wire and CNOT from wire 0 to the last wire through the gate functions, nothing
  recording, at 20, 22 and 24 qubits, against Qulacs;
- 200 random gates (RX, RY, RZ, CNOT) on 20 qubits through the gate functions, against
  lightning.qubit and Qulacs;
- one gate-function call on a 2-qubit machine, batch 1: a fixed gate, a rotation, a rotation whose
  angle requires grad (absolute times);
- a training step (angle embedding, 3 layers of RY/RZ and a CNOT ring, <Z> on every wire, forward
  and backward, gradients zeroed before each step) at 4q x 32, 8q x 64, 12q x 16 in complex128 and
  complex64, against PennyLane default.qubit with torch and a hand-written batched torch simulation;
- the same circuit as a module of gate classes at 12q x 16, trained by the adjoint layer against
  this package's backpropagation, both precisions;
- complex64 RX in place at 20 qubits against lightning.qubit (complex64).
"""
import argparse
import json
import os
import subprocess
import sys
import timeit

from bench_rnn import _best as interleaved  # best time of each function, their runs taken in turn

THETA = 0.3
GOALS = {  # case prefix -> (peer, largest ratio)
    "RX n=": ("qulacs", 1.0), "CNOT n=": ("qulacs", 1.0), "circuit 200": ("lightning.qubit", 1.0),
    "train": ("default.qubit (torch)", 0.10), "c64 RX": ("lightning.qubit", 1.0),
    "adjoint layer": ("pytavlo backprop", 1.0),
}
TRAIN_TORCH_GOAL = 0.20
CALL_GOALS_US = {"call fixed": 4.0, "call rotation": 6.0, "call rotation (grad)": 12.0}


def best(fn, repeat, number=1):
    fn()
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number


def _optional(name):
    try:
        return __import__(name)
    except Exception:
        return None


# ---- the cases, run in a child process ------------------------------------------------------------
def single_gates(n, repeat, rows):
    import numpy as np

    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn.vqc.common import brelvic as g
    from pytavlo.qnn.vqc.sv.native.corvane import Corvane
    from pytavlo.tensor import QTensor

    qm = Corvane(n, dtype=kcomplex128)
    w = n // 2
    th = QTensor(np.array([THETA]))

    # the machine keeps the gates it is given waiting until its states are read: each run reads them,
    # so that the gate is applied inside the timed run, as the peer's is
    def applied(gate):
        def run():
            gate()
            return qm.states
        return run

    ours = {"RX": applied(lambda: g.rx(qm, w, th)), "CNOT": applied(lambda: g.cnot(qm, [0, n - 1]))}
    qulacs = _optional("qulacs")
    for gate, fn in ours.items():
        case = f"{gate} n={n}"
        if qulacs is None:
            rows.append((case, "pytavlo gate function", best(fn, repeat)))
            continue
        qs = qulacs.QuantumState(n)
        # qulacs' rotations take the opposite sign of the angle; its wire 0 is our last wire
        q = qulacs.gate.RX(n - 1 - w, -THETA) if gate == "RX" else qulacs.gate.CNOT(n - 1, 0)
        t_ours, t_peer = interleaved([fn, lambda q=q, qs=qs: q.update_quantum_state(qs)], repeat)
        rows.append((case, "pytavlo gate function", t_ours))
        rows.append((case, "qulacs", t_peer))


def random_circuit(repeat, rows, n=20, count=200):
    import numpy as np

    from pytavlo.dtype import kcomplex128
    from pytavlo.qnn.vqc.common import brelvic as g
    from pytavlo.qnn.vqc.sv.native.corvane import Corvane
    from pytavlo.tensor import QTensor

    rng = np.random.default_rng(1)
    ops = []
    for _ in range(count):
        k = int(rng.integers(4))
        a = int(rng.integers(n))
        b = int((a + 1 + rng.integers(n - 1)) % n)
        ops.append((k, a, b, float(rng.uniform(0, 2 * np.pi))))
    qm = Corvane(n, dtype=kcomplex128)
    fns = (g.rx, g.ry, g.rz)
    angles = [QTensor(np.array([t])) for _, _, _, t in ops]

    def ours():
        for (k, a, b, _), th in zip(ops, angles, strict=False):
            if k == 3:
                g.cnot(qm, [a, b])
            else:
                fns[k](qm, a, th)
        return qm.states  # the gates wait until the states are read: applied here, inside the timed run

    case = f"circuit {count} gates n={n}"
    roads = [("pytavlo gate functions", ours, lambda: qm.states.to_numpy().reshape(-1))]
    qml = _optional("pennylane")
    if qml is not None:
        try:
            from pennylane_lightning.lightning_qubit._state_vector import LightningStateVector

            sv = LightningStateVector(n, dtype=np.complex128)
            kinds = (qml.RX, qml.RY, qml.RZ)
            pl_ops = [qml.CNOT(wires=[a, b]) if k == 3 else kinds[k](t, wires=a) for k, a, b, t in ops]
            roads.append(("lightning.qubit", lambda: sv.apply_operations(pl_ops), lambda: np.asarray(sv.state)))
        except Exception as e:  # noqa: BLE001  a peer that cannot run this case
            print(f"lightning.qubit skipped: {e}", file=sys.stderr)
    qulacs = _optional("qulacs")
    if qulacs is not None:
        qs = qulacs.QuantumState(n)
        circ = qulacs.QuantumCircuit(n)
        for k, a, b, t in ops:
            if k == 3:
                circ.add_CNOT_gate(n - 1 - a, n - 1 - b)
            else:
                # qulacs' rotations take the opposite sign of the angle
                (circ.add_RX_gate, circ.add_RY_gate, circ.add_RZ_gate)[k](n - 1 - a, -t)
        roads.append(("qulacs", lambda: circ.update_quantum_state(qs), lambda: qs.get_vector()))
    _time_state_roads(case, roads, repeat, rows)


def _time_state_roads(case, roads, repeat, rows, tol=1e-8):
    """(name, run, state) roads from |0...0>: one run each, the states compared with ours, then the
    runs timed in turn."""
    import numpy as np

    for _, run, _ in roads:
        run()
    ref = roads[0][2]()
    for name, _, state in roads[1:]:
        err = float(np.abs(np.asarray(state()).reshape(-1) - ref).max())
        assert err <= tol, f"{case}: the state of {name} differs from ours by {err:.3g}"
    for (name, _, _), t in zip(roads, interleaved([run for _, run, _ in roads], repeat), strict=True):
        rows.append((case, name, t))


def call_costs(repeat, rows):
    import numpy as np

    from pytavlo.qnn.vqc.common import brelvic as g
    from pytavlo.qnn.vqc.sv.native.corvane import Corvane
    from pytavlo.tensor import QTensor

    qm = Corvane(2)
    th = QTensor(np.array([THETA], np.float32))
    thg = QTensor(np.array([THETA], np.float32), requires_grad=True)
    chain = 50
    rows.append(("call fixed", "pytavlo", best(lambda: g.hadamard(qm, 0), repeat, 2000)))
    rows.append(("call rotation", "pytavlo", best(lambda: g.rx(qm, 0, th), repeat, 2000)))

    def reset():
        qm.reset_states(1)

    def graded():
        qm.reset_states(1)
        for _ in range(chain):
            g.rx(qm, 0, thg)

    t = (best(graded, repeat, 20) - best(reset, repeat, 200)) / chain
    rows.append(("call rotation (grad)", "pytavlo", t))


def _ours_step(n, batch, x, w, c64):
    from pytavlo.dtype import kcomplex64, kcomplex128
    from pytavlo.qnn.vqc import Corvane, vqc_angle_embedding
    from pytavlo.qnn.vqc.common import brelvic as g
    from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith
    from pytavlo.tensor import QTensor, tensor

    qm = Corvane(n, dtype=kcomplex64 if c64 else kcomplex128)
    meas = Orvalith([{f"Z{q}": 1.0} for q in range(n)])
    xs = QTensor(x)
    ws = [[[QTensor(w[layer, r, q:q + 1], requires_grad=True) for q in range(n)] for r in range(2)]
          for layer in range(w.shape[0])]
    flat = [p for layer in ws for row in layer for p in row]

    def step():
        for p in flat:  # the gradients cleared before each step, as the peers' steps do
            p.grad = None
        qm.reset_states(batch)
        vqc_angle_embedding(xs, list(range(n)), qm, "X")
        for layer in ws:
            for q in range(n):
                g.ry(qm, q, layer[0][q])
                g.rz(qm, q, layer[1][q])
            for q in range(n):
                g.cnot(qm, [q, (q + 1) % n])
        loss = tensor.sums(meas(qm))
        loss.backward()
        return float(loss.item())

    def grads():
        import numpy as np

        return np.array([p.grad.to_numpy()[0] for p in flat]).reshape(w.shape)
    return step, grads


def pl_step(n, x, w, c64, diff_method="backprop"):
    """The training step on PennyLane's default.qubit through torch, the input batch broadcast in one
    circuit call; returns (step, gradients [layer, 2, n])."""
    import pennylane as qml
    import torch

    dev = qml.device("default.qubit", wires=n)

    @qml.qnode(dev, interface="torch", diff_method=diff_method)
    def circuit(xs, ws):
        for q in range(n):
            qml.RX(xs[:, q], wires=q)
        for layer in ws:
            for q in range(n):
                qml.RY(layer[0, q], wires=q)
                qml.RZ(layer[1, q], wires=q)
            for q in range(n):
                qml.CNOT(wires=[q, (q + 1) % n])
        return [qml.expval(qml.PauliZ(q)) for q in range(n)]

    xt = torch.tensor(x)
    wt = torch.tensor(w, requires_grad=True)

    def step():
        wt.grad = None
        loss = torch.stack(circuit(xt, wt)).sum()
        loss.backward()
        return float(loss.detach())
    return step, lambda: wt.grad.detach().numpy().copy()


def _torch_step(n, batch, x, w, c64):
    """A batched state-vector simulation written directly in torch: the state [batch] + [2] * n,
    gates as tensor contractions on one or two axes."""
    import torch

    cdt, rdt = (torch.complex64, torch.float32) if c64 else (torch.complex128, torch.float64)
    xt = torch.tensor(x)
    wt = torch.tensor(w, requires_grad=True)
    z = torch.tensor([1.0, -1.0], dtype=rdt)

    def one(state, m, q):
        # m: [2, 2] or [batch, 2, 2] on wire q (axis q + 1)
        s = state.movedim(q + 1, -1)
        s = torch.einsum("...ij,...j->...i", m, s) if m.dim() == 2 else torch.einsum(
            "bij,b...j->b...i", m, s)
        return s.movedim(-1, q + 1)

    def rx(t):
        c, s = torch.cos(t / 2).to(cdt), torch.sin(t / 2).to(cdt)
        return torch.stack([torch.stack([c, -1j * s], -1), torch.stack([-1j * s, c], -1)], -2)

    def ry(t):
        c, s = torch.cos(t / 2).to(cdt), torch.sin(t / 2).to(cdt)
        return torch.stack([torch.stack([c, -s], -1), torch.stack([s, c], -1)], -2)

    def rz(t):
        e = torch.exp(-0.5j * t.to(cdt))
        zero = torch.zeros_like(e)
        return torch.stack([torch.stack([e, zero], -1), torch.stack([zero, e.conj()], -1)], -2)

    def cnot(state, c, t):
        s1 = state.select(c + 1, 1)
        ax = t + 1 if t < c else t
        s1 = s1.flip(ax)
        return torch.stack([state.select(c + 1, 0), s1], c + 1)

    def step():
        wt.grad = None
        state = torch.zeros([batch] + [2] * n, dtype=cdt)
        state.view(batch, -1)[:, 0] = 1
        for q in range(n):
            state = one(state, rx(xt[:, q]), q)
        for layer in range(wt.shape[0]):
            for q in range(n):
                state = one(state, ry(wt[layer, 0, q]), q)
                state = one(state, rz(wt[layer, 1, q]), q)
            for q in range(n):
                state = cnot(state, q, (q + 1) % n)
        p = (state.abs() ** 2)
        loss = 0
        for q in range(n):
            loss = loss + (p.movedim(q + 1, -1) * z).sum()
        loss.backward()
        return float(loss.detach())
    return step, lambda: wt.grad.detach().numpy().copy()


def _agree(name, loss, grad, ref_loss, ref_grad, tol):
    import numpy as np

    assert abs(loss - ref_loss) <= tol * max(1.0, abs(ref_loss)), (name, loss, ref_loss)
    scale = max(1.0, float(np.abs(ref_grad).max()))
    err = float(np.abs(np.asarray(grad) - ref_grad).max())
    assert err <= tol * scale, f"{name}: gradients differ from pytavlo's by {err:.3g}"


def training(repeat, rows):
    import numpy as np

    for c64 in (False, True):
        for n, batch in ((4, 32), (8, 64), (12, 16)):
            rng = np.random.default_rng(n)
            x = rng.uniform(0, np.pi, (batch, n))
            w = rng.uniform(0, 2 * np.pi, (3, 2, n))
            if c64:
                x, w = x.astype(np.float32), w.astype(np.float32)
            tol = 2e-4 if c64 else 1e-8
            case = f"train {n}q x {batch}{' c64' if c64 else ''}"
            roads = [("pytavlo", _ours_step(n, batch, x, w, c64))]
            if _optional("torch") is not None:
                roads.append(("torch (hand-written)", _torch_step(n, batch, x, w, c64)))
                if _optional("pennylane") is not None:
                    roads.append(("default.qubit (torch)", pl_step(n, x, w, c64)))
            # every road's loss and gradient agree with ours before anything is timed; each road is
            # run twice first, so a gradient that accumulates across steps shows here
            results = []
            for _, (step, grads) in roads:
                step()
                results.append((step(), grads()))
            for (name, _), (loss, grad) in zip(roads[1:], results[1:], strict=True):
                _agree(name, loss, grad, results[0][0], results[0][1], tol)
            times = interleaved([step for _, (step, _) in roads], repeat)
            for (name, _), t in zip(roads, times, strict=True):
                rows.append((case, name, t))


def module_circuit(n, w, c64, adjoint):
    """The training step's circuit as a module of gate classes on a machine of `n` wires: the angles
    w [layer, 2, n] in RY and RZ gates (parameters in the order RY, RZ per wire per layer), a CNOT
    ring per layer, <Z> on every wire; its machine made with kittering="adjoint" for `adjoint`."""
    from pytavlo.dtype import kcomplex64, kcomplex128
    from pytavlo.nn import Module, ModuleList
    from pytavlo.qnn.vqc import CNOT, RY, RZ, Corvane, Orvalith, vqc_angle_embedding

    dt = kcomplex64 if c64 else kcomplex128

    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=dt, kittering="adjoint" if adjoint else "")
            gates = []
            for layer in range(w.shape[0]):
                for q in range(n):
                    gates.append(RY(has_params=True, trainable=True, wires=q, init_params=float(w[layer, 0, q]),
                                    dtype=dt))
                    gates.append(RZ(has_params=True, trainable=True, wires=q, init_params=float(w[layer, 1, q]),
                                    dtype=dt))
                for q in range(n):
                    gates.append(CNOT(wires=[q, (q + 1) % n], dtype=dt))
            self.gates = ModuleList(gates)
            self.meas = Orvalith(obs=[{f"Z{q}": 1.0} for q in range(n)])

        def forward(self, xs):
            self.qm.reset_states(xs.shape[0])
            vqc_angle_embedding(xs, list(range(n)), self.qm, "X")
            for gate in self.gates:
                gate(q_machine=self.qm)
            return self.meas(q_machine=self.qm)

    return Circuit()


def _module_step(n, x, w, c64, adjoint, optimizer=None):
    """The training step's circuit as a module of gate classes, trained by backpropagation or by
    the adjoint layer, and by `optimizer(parameters)` when given (its step after the backward pass);
    returns (step, gradients)."""
    import numpy as np

    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
    from pytavlo.tensor import QTensor

    circuit = module_circuit(n, w, c64, adjoint)
    model = PellanceAdjoint(circuit) if adjoint else circuit
    opt = optimizer(circuit.parameters()) if optimizer else None
    xs = QTensor(x)

    def step():
        circuit.zero_grad()
        loss = model(xs).sum()
        loss.backward()
        if opt is not None:
            opt.step()
        return float(loss.item())

    def grads():
        # parameters in the order RY, RZ per wire per layer: the layout of w
        g = np.array([p.grad.to_numpy().ravel()[0] for p in circuit.parameters()])
        return g.reshape(w.shape[0], n, 2).transpose(0, 2, 1)
    return step, grads


def adjoint_layer(repeat, rows):
    """The adjoint layer against this package's backpropagation on the training step's circuit."""
    import numpy as np

    for c64 in (False, True):
        n, batch = 12, 16
        rng = np.random.default_rng(n)
        x = rng.uniform(0, np.pi, (batch, n))
        w = rng.uniform(0, 2 * np.pi, (3, 2, n))
        case = f"adjoint layer {n}q x {batch}{' c64' if c64 else ''}"
        roads = [("pytavlo adjoint layer", _module_step(n, x, w, c64, True)),
                 ("pytavlo backprop", _module_step(n, x, w, c64, False))]
        results = []
        for _, (step, grads) in roads:
            step()
            results.append((step(), grads()))
        _agree("adjoint layer", results[0][0], results[0][1], results[1][0], results[1][1], 2e-4 if c64 else 1e-8)
        times = interleaved([step for _, (step, _) in roads], repeat)
        for (name, _), t in zip(roads, times, strict=True):
            rows.append((case, name, t))


def complex64_rx(repeat, rows, n=20):
    import numpy as np

    from pytavlo import _core
    from pytavlo.tensor import QTensor

    x = np.zeros([1] + [2] * n, np.complex64)
    x.flat[0] = 1
    state = QTensor(x).data
    c, s = np.cos(THETA / 2), np.sin(THETA / 2)
    m = QTensor(np.array([[c, -1j * s], [-1j * s, c]], np.complex64)).data
    w = n // 2
    case = f"c64 RX n={n} in place"
    roads = [("pytavlo qapply_", lambda: _core.tavlo.qapply_(state, m, [w]), lambda: np.array(state).reshape(-1))]
    qml = _optional("pennylane")
    if qml is not None:
        try:
            from pennylane_lightning.lightning_qubit._state_vector import LightningStateVector

            sv = LightningStateVector(n, dtype=np.complex64)
            op = [qml.RX(THETA, wires=w)]
            roads.append(("lightning.qubit", lambda: sv.apply_operations(op), lambda: np.asarray(sv.state)))
        except Exception as e:  # noqa: BLE001
            print(f"lightning.qubit skipped: {e}", file=sys.stderr)
    _time_state_roads(case, roads, repeat, rows, tol=1e-5)


def child(args):
    os.environ["PYTAVLO_BENCH_CHILD"] = "1"
    torch = _optional("torch")
    if torch is not None:
        torch.set_num_threads(args.child)
    rows = []
    want = args.only.split(",") if args.only else None
    if not want or "gates" in want:
        for n in (20, 22, 24):
            if n <= args.max_qubits:
                single_gates(n, args.repeat, rows)
    if not want or "circuit" in want:
        random_circuit(args.repeat, rows)
    if not want or "calls" in want:
        call_costs(args.repeat, rows)
    if not want or "train" in want:
        training(args.repeat, rows)
    if not want or "adjoint" in want:
        adjoint_layer(args.repeat, rows)
    if not want or "c64" in want:
        complex64_rx(args.repeat, rows)
    print(json.dumps(rows))


# ---- the driver -------------------------------------------------------------------------------------
def run_child(threads, args):
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "QULACS_NUM_THREADS"):
        env[var] = str(threads)
    cmd = [sys.executable, __file__, "--child", str(threads), "--repeat", str(args.repeat),
           "--max-qubits", str(args.max_qubits), "--only", args.only]
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    ap.add_argument("--max-qubits", type=int, default=24)
    ap.add_argument("--child", type=int, default=0)
    ap.add_argument("--only", default="", help="comma-separated parts: gates,circuit,calls,train,adjoint,c64")
    args = ap.parse_args()
    if args.child:
        child(args)
        return
    load_before = os.getloadavg()
    results = {t: run_child(t, args) for t in args.threads}
    load_after = os.getloadavg()
    print(f"machine: {os.cpu_count()} cores, load average (1/5/15 min) {load_before[0]:.1f}/{load_before[1]:.1f}/"
          f"{load_before[2]:.1f} before, {load_after[0]:.1f}/{load_after[1]:.1f}/{load_after[2]:.1f} after")
    cases = []
    for t in args.threads:
        for case, lib, _ in results[t]:
            if (case, lib) not in cases:
                cases.append((case, lib))
    times = {t: {(c, lib): v for c, lib, v in results[t]} for t in args.threads}
    head = "".join(f"{f'{t} thread(s)':>24}" for t in args.threads)
    print(f"{'case':<28}{'library':<26}{head}")
    for case, lib in cases:
        cells = []
        for t in args.threads:
            v = times[t].get((case, lib))
            ours = next((val for (c, lb), val in times[t].items() if c == case and lb.startswith("pytavlo")), None)
            if v is None:
                cells.append(f"{'-':>24}")
                continue
            cell = f"{v * 1e6:.2f} us" if v < 1e-3 else f"{v * 1e3:.3f} ms"
            if not lib.startswith("pytavlo") and ours is not None:
                cell += f" ({ours / v:.2f}x)"
            cells.append(f"{cell:>24}")
        print(f"{case:<28}{lib:<26}" + "".join(cells))
    print()
    print("goals (ratio = pytavlo / peer):")
    for t in args.threads:
        for case, lib in cases:
            v = times[t].get((case, lib))
            ours = next((val for (c, lb), val in times[t].items() if c == case and lb.startswith("pytavlo")), None)
            if v is None or ours is None:
                continue
            for prefix, (peer, limit) in GOALS.items():
                if case.startswith(prefix) and lib == peer:
                    verdict = "met" if ours / v <= limit else "MISSED"
                    print(f"  {t} thread(s) {case:<28} vs {peer:<22} {ours / v:6.3f}x (goal <= {limit}): {verdict}")
            if case.startswith("train") and lib == "torch (hand-written)":
                verdict = "met" if ours / v <= TRAIN_TORCH_GOAL else "MISSED"
                print(f"  {t} thread(s) {case:<28} vs {lib:<22} {ours / v:6.3f}x (goal <= {TRAIN_TORCH_GOAL}): "
                      f"{verdict}")
            if case in CALL_GOALS_US:
                verdict = "met" if v * 1e6 <= CALL_GOALS_US[case] else "MISSED"
                print(f"  {t} thread(s) {case:<28} {v * 1e6:8.2f} us (goal <= {CALL_GOALS_US[case]} us): {verdict}")


if __name__ == "__main__":
    main()
