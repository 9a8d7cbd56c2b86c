"""Two training workloads on both gradient roads against default.qubit (torch, backpropagation) and
lightning.qubit's adjoint method, and the Python share of Pauli-sum measurements.

- QAOA for MaxCut, written with gate functions: Hadamard on every wire, then p = 3 layers of one RZZ
  per edge of an 8-node, 13-edge weighted graph at angle gamma * (2 w), gamma = angles[:, [l]] a
  column of one Parameter [1, 6], and RX(beta * 2) on every wire; the weighted Z_i Z_j sum; Adam
  (lr 0.05), 100 steps.
- VQE of H2: the basis state [1, 1, 0, 0], one DoubleExcitation and two SingleExcitation modules, the
  15-term Hamiltonian; SGD (lr 0.4), 60 steps.
- Pauli sums (`--table pauli`): a 15-term and a 100-term sum (one of them an identity term) at 4 and
  12 qubits (`--qubits`) on a state of one row, complex128 (and complex64 with `--dtypes`): one measurement call
  on a backpropagation machine, and one adjoint-layer step (forward, and backward from a given output
  gradient) less the same run's gates alone (its record-only run). "core" is the time spent inside the
  core calls of `_CORE_CALLS` (the Pauli kernels, the replay, the adjoint node, the backward), timed
  by wrappers around them; "Python" is the rest. Each figure is the least of `--repeat` runs, the
  timed and the clocked runs interleaved.

Each road runs in its own process, the best of `--repeat` runs of the whole loop, one thread
(OMP_NUM_THREADS, OPENBLAS_NUM_THREADS, MKL_NUM_THREADS = 1 and torch.set_num_threads(1)); the Pauli
table runs in this process, on one thread the same way. With --default-threads neither the workloads'
processes nor this one get these settings, and every library runs on its default threads.

    .venv/bin/python benchmarks/bench_adjoint_workloads.py [--table workloads pauli] [--repeat 3]
        [--peers PYTHON]   (the Python of an environment with requirements-bench.txt; default this one)
        [--default-threads] [--dtypes complex64 complex128] [--qubits 4 12 16]

Goals: QAOA backprop <= 0.06 of default.qubit, its adjoint <= 1.2x our backprop and <= 0.7x
lightning's adjoint; VQE adjoint <= 1.2x backprop; Python around a Pauli sum <= 20% of its measurement.
"""
import argparse
import json
import os
import subprocess
import sys
import time

# The Pauli table runs in this process: its threads are set here, before anything loads. A workload's
# process (--road) takes the settings its parent hands it in the environment.
THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
if "--road" not in sys.argv[1:]:
    for _var in THREAD_VARS:
        if "--default-threads" in sys.argv[1:]:
            os.environ.pop(_var, None)
        else:
            os.environ[_var] = "1"

import numpy as np  # noqa: E402

EDGES = [(0, 1, 0.7), (0, 2, 1.3), (1, 2, 0.4), (1, 3, 1.1), (2, 4, 0.9), (3, 4, 1.6), (3, 5, 0.5),
         (4, 6, 1.2), (5, 6, 0.8), (5, 7, 1.4), (6, 7, 0.6), (0, 7, 1.0), (2, 5, 0.3)]
N_QAOA, P_QAOA, QAOA_STEPS = 8, 3, 100
# H2 in a minimal basis, four qubits (Jordan-Wigner): word -> coefficient
H2 = {"I0": -0.04207897647782276, "Z0": 0.17771287465139946, "Z1": 0.1777128746513994,
      "Z2": -0.24274280513140462, "Z3": -0.24274280513140462, "Z0 Z1": 0.17059738328801052,
      "Y0 X1 X2 Y3": 0.04475014401535161, "Y0 Y1 X2 X3": -0.04475014401535161,
      "X0 X1 Y2 Y3": -0.04475014401535161, "X0 Y1 Y2 X3": 0.04475014401535161,
      "Z0 Z2": 0.12293305056183798, "Z0 Z3": 0.1676831945771896, "Z1 Z2": 0.1676831945771896,
      "Z1 Z3": 0.12293305056183798, "Z2 Z3": 0.17627640804319591}
VQE_STEPS = 60


def qaoa_start():
    return np.random.default_rng(3).uniform(0.1, 0.6, size=(1, 2 * P_QAOA))


def qaoa_obs():
    return {f"Z{i} Z{j}": 0.5 * w for i, j, w in EDGES}


# ---- pytavlo ------------------------------------------------------------------------------------------
def _qaoa_model(adjoint):
    from pytavlo.dtype import kcomplex128, kfloat64
    from pytavlo.nn import Module, Parameter
    from pytavlo.qnn.vqc import Corvane, Orvalith, hadamard, rx, rzz
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
    from pytavlo.tensor import QTensor

    class QAOA(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(N_QAOA, dtype=kcomplex128, kittering="adjoint" if adjoint else "")
            self.angles = Parameter([1, 2 * P_QAOA], dtype=kfloat64)
            self.angles.init_from_tensor(QTensor(qaoa_start(), dtype=kfloat64))
            self.cost = Orvalith(obs=qaoa_obs())

        def forward(self, x):
            qm = self.qm
            qm.reset_states(1)
            for w in range(N_QAOA):
                hadamard(qm, w)
            for layer in range(P_QAOA):
                gamma, beta = self.angles[:, [layer]], self.angles[:, [P_QAOA + layer]]
                for i, j, w in EDGES:
                    rzz(qm, [i, j], gamma * (2.0 * w))
                for wire in range(N_QAOA):
                    rx(qm, wire, beta * 2.0)
            return self.cost(q_machine=qm)

    m = QAOA()
    return m, (PellanceAdjoint(m) if adjoint else m)


def _vqe_model(adjoint):
    from pytavlo.dtype import kcomplex128
    from pytavlo.nn import Module
    from pytavlo.qnn.vqc import Corvane, DoubleExcitation, Orvalith, SingleExcitation, vqc_basis_embedding
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint

    class VQE(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(4, dtype=kcomplex128, kittering="adjoint" if adjoint else "")
            self.d = DoubleExcitation(has_params=True, trainable=True, wires=[0, 1, 2, 3], init_params=0.1,
                                      dtype=kcomplex128)
            self.s0 = SingleExcitation(has_params=True, trainable=True, wires=[0, 2], init_params=0.05,
                                       dtype=kcomplex128)
            self.s1 = SingleExcitation(has_params=True, trainable=True, wires=[1, 3], init_params=-0.05,
                                       dtype=kcomplex128)
            self.energy = Orvalith(obs=H2)

        def forward(self, x):
            self.qm.reset_states(1)
            vqc_basis_embedding([1, 1, 0, 0], self.qm)
            self.d(q_machine=self.qm)
            self.s0(q_machine=self.qm)
            self.s1(q_machine=self.qm)
            return self.energy(q_machine=self.qm)

    m = VQE()
    return m, (PellanceAdjoint(m) if adjoint else m)


def run_pytavlo(work, adjoint, repeat):
    from pytavlo.optim import SGD, Adam
    from pytavlo.tensor import QTensor

    best, loss = float("inf"), None
    for _ in range(repeat):
        m, model = (_qaoa_model if work == "qaoa" else _vqe_model)(adjoint)
        opt = Adam(m.parameters(), lr=0.05) if work == "qaoa" else SGD(m.parameters(), lr=0.4)
        x = QTensor(np.zeros((1, 1)))
        t0 = time.perf_counter()
        for _ in range(QAOA_STEPS if work == "qaoa" else VQE_STEPS):
            opt.zero_grad()
            y = model(x).sum()
            y.backward()
            opt.step()
        best = min(best, time.perf_counter() - t0)
        loss = float(y.to_numpy())
    return best, loss


# ---- the peers (their own environment) ----------------------------------------------------------------
def _peer_hamiltonian(qml, terms):
    coeffs, ops = [], []
    for word, c in terms.items():
        factors = [{"X": qml.PauliX, "Y": qml.PauliY, "Z": qml.PauliZ, "I": qml.Identity}[f[0]](int(f[1:]))
                   for f in word.split()]
        coeffs.append(c)
        ops.append(qml.prod(*factors) if len(factors) > 1 else factors[0])
    return qml.Hamiltonian(coeffs, ops)


def run_peer(work, road, repeat):
    import pennylane as qml

    torch_road = road == "default.qubit"
    if torch_road:
        import torch

        if os.environ.get("OMP_NUM_THREADS") == "1":
            torch.set_num_threads(1)
    n = N_QAOA if work == "qaoa" else 4
    dev = qml.device("default.qubit" if torch_road else "lightning.qubit", wires=n)
    H = _peer_hamiltonian(qml, qaoa_obs() if work == "qaoa" else H2)

    @qml.qnode(dev, interface="torch" if torch_road else "autograd",
               diff_method="backprop" if torch_road else "adjoint")
    def circuit(a):
        if work == "qaoa":
            for w in range(n):
                qml.Hadamard(wires=w)
            for layer in range(P_QAOA):
                for i, j, w in EDGES:
                    qml.IsingZZ(a[0, layer] * (2.0 * w), wires=[i, j])
                for w in range(n):
                    qml.RX(a[0, P_QAOA + layer] * 2.0, wires=w)
        else:
            qml.BasisState(np.array([1, 1, 0, 0]), wires=range(4))
            qml.DoubleExcitation(a[0], wires=[0, 1, 2, 3])
            qml.SingleExcitation(a[1], wires=[0, 2])
            qml.SingleExcitation(a[2], wires=[1, 3])
        return qml.expval(H)

    start = qaoa_start() if work == "qaoa" else np.array([0.1, 0.05, -0.05])
    steps = QAOA_STEPS if work == "qaoa" else VQE_STEPS
    best, loss = float("inf"), None
    for _ in range(repeat):
        if torch_road:
            a = torch.tensor(start, dtype=torch.float64, requires_grad=True)
            opt = torch.optim.Adam([a], lr=0.05) if work == "qaoa" else torch.optim.SGD([a], lr=0.4)
            t0 = time.perf_counter()
            for _ in range(steps):
                opt.zero_grad()
                y = circuit(a)
                y.backward()
                opt.step()
            best = min(best, time.perf_counter() - t0)
            loss = float(y.detach())
        else:
            from pennylane import numpy as pnp

            a = pnp.array(start, requires_grad=True)
            opt = qml.AdamOptimizer(0.05) if work == "qaoa" else qml.GradientDescentOptimizer(0.4)
            t0 = time.perf_counter()
            for _ in range(steps):
                a, y = opt.step_and_cost(circuit, a)
            best = min(best, time.perf_counter() - t0)
            loss = float(y)
    return best, loss


# ---- Pauli sums ---------------------------------------------------------------------------------------
def _pauli_sum(n, terms, seed=0):
    rng = np.random.default_rng(seed)
    out = {}
    while len(out) < terms:
        k = int(rng.integers(1, min(n, 4) + 1))
        wires = sorted(rng.choice(n, size=k, replace=False))
        out[" ".join(f"{'XYZ'[rng.integers(3)]}{w}" for w in wires)] = float(rng.uniform(-1, 1))
    out["I0"] = 0.25  # an identity term, as Hamiltonians have
    return out


# The core calls of a measurement (forward and backward): the time spent inside them is the core's,
# the rest of the call is Python.
_CORE_CALLS = (("tavlo.autograd", "expval_pauli_sums"), ("tavlo", "_expval_sums"), ("tavlo", "_replay_expval_sums"),
               ("tavlo", "_pauli_weighted_sum"),
               ("tavlo", "_adjoint_replay_"), ("tavlo.autograd", "clone"), ("tavlo", "_adjoint_node"),
               ("tavlo", "_adjoint_node_inputs"), ("tavlo", "_adjoint_vjp"), ("tavlo", "adjoint_jacobian"),
               ("tavlo.autograd", "backward"))


class _CoreClock:
    """While on, the core calls above are wrapped by a clock that sums the time spent inside them
    (`inside`), so that a call's Python time is its time less `inside`."""

    def __init__(self):
        from pytavlo import _core

        self.places = []
        for path, name in _CORE_CALLS:
            mod = _core
            for part in path.split("."):
                mod = getattr(mod, part)
            if hasattr(mod, name):
                self.places.append((mod, name, getattr(mod, name)))
        self.inside = 0.0

    def _timed(self, fn):
        clock = time.perf_counter

        def timed(*args, **kwargs):
            t0 = clock()
            try:
                return fn(*args, **kwargs)
            finally:
                self.inside += clock() - t0

        return timed

    def __enter__(self):
        for mod, name, fn in self.places:
            setattr(mod, name, self._timed(fn))
        return self

    def __exit__(self, *exc):
        for mod, name, fn in self.places:
            setattr(mod, name, fn)


def _interleaved(fns, repeat):
    """For each of `fns`, (the least time of one run, the least time spent inside its core calls in
    one run), the runs of all of them interleaved (each run timed once as it is, then once with its
    core calls clocked), so that both minima are taken under the same load."""
    clock = _CoreClock()
    call, core = [float("inf")] * len(fns), [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            call[k] = min(call[k], time.perf_counter() - t0)
            with clock:
                clock.inside = 0.0
                fn()
                core[k] = min(core[k], clock.inside)
    return list(zip(call, core, strict=True))


def pauli_table(repeat, dtypes=("complex128",), qubits=(4, 12)):
    print("Python = the call's time less the time inside its core calls (each the least of the runs, interleaved);")
    print("adjoint: the layer's forward and backward less the same run's gates alone (its record-only run)")
    print(f"{'case':<16}{'dtype':<12}{'road':<10}{'call':>12}{'core':>12}{'Python':>12}{'share':>8}")
    for n in qubits:
        for n_terms in (15, 100):
            for dtype in dtypes:
                _pauli_case(n, n_terms, dtype, repeat)


def _pauli_case(n, n_terms, dtype_name, repeat):
    from pytavlo import dtype as dt
    from pytavlo.nn import Module, Parameter
    from pytavlo.qnn.vqc import Corvane, Orvalith, ry
    from pytavlo.qnn.vqc.sv.common.helmish import AdjointRunningScope, PellanceAdjoint
    from pytavlo.tensor import QTensor

    cdtype = dt.kcomplex64 if dtype_name == "complex64" else dt.kcomplex128
    rdtype = dt.kfloat32 if dtype_name == "complex64" else dt.kfloat64
    obs = _pauli_sum(n, n_terms - 1)
    label = f"{n}q {len(obs)} terms"

    def row(road, call, core):
        py = max(call - core, 0.0)
        print(f"{label:<16}{dtype_name:<12}{road:<10}{call * 1e6:>10.1f}us{core * 1e6:>10.1f}us"
              f"{py * 1e6:>10.1f}us{py / call:>8.0%}")

    qm = Corvane(n, dtype=cdtype)
    qm.reset_states(1)
    for w in range(n):
        ry(qm, w, 0.3 + 0.1 * w)
    meas = Orvalith(obs=obs)

    def measure():
        meas(q_machine=qm)

    measure()
    row("backprop", *_interleaved([measure], repeat)[0])

    class Ansatz(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=cdtype, kittering="adjoint")
            self.w = Parameter([1, n], dtype=rdtype)
            self.meas = Orvalith(obs=obs)

        def gates(self):
            self.qm.reset_states(1)
            for w in range(n):
                ry(self.qm, w, self.w[:, [w]])

        def forward(self, x):
            self.gates()
            return self.meas(q_machine=self.qm)

    model = Ansatz()
    layer = PellanceAdjoint(model)
    x = QTensor(np.zeros((1, 1)))
    g = QTensor(np.ones((1, 1)), dtype=rdtype)

    def step():
        layer(x).backward(g)

    def gates():
        with AdjointRunningScope(model.qm):
            model.gates()

    step()
    (whole, whole_core), (alone, alone_core) = _interleaved([step, gates], repeat)
    row("adjoint", whole - alone, whole_core - alone_core)


# ---- driver -------------------------------------------------------------------------------------------
def child(args):
    if args.road in ("default.qubit", "lightning"):
        t, loss = run_peer(args.work, args.road, args.repeat)
    else:
        t, loss = run_pytavlo(args.work, args.road == "adjoint", args.repeat)
    print(json.dumps({"time": t, "loss": loss}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--table", nargs="+", default=["workloads", "pauli"], choices=("workloads", "pauli"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peers", default=sys.executable, help="the Python of the peers' environment")
    ap.add_argument("--roads", nargs="+", default=["backprop", "adjoint", "default.qubit", "lightning"])
    ap.add_argument("--dtypes", nargs="+", default=["complex128"], choices=("complex64", "complex128"))
    ap.add_argument("--qubits", nargs="+", type=int, default=[4, 12], help="the Pauli table's qubit counts")
    ap.add_argument("--default-threads", action="store_true",
                    help="the workloads and the Pauli table on every library's default threads instead of one thread")
    ap.add_argument("--work")
    ap.add_argument("--road")
    args = ap.parse_args()
    if args.road:
        return child(args)
    if args.default_threads:
        env = {k: v for k, v in os.environ.items() if k not in THREAD_VARS}
    else:
        env = dict(os.environ, **dict.fromkeys(THREAD_VARS, "1"))
    print(f"load: {os.getloadavg()[0]:.1f}; {len(os.sched_getaffinity(0))} cores, "
          + ("each library's default threads" if args.default_threads else "one thread"))
    if "workloads" in args.table:
        print(f"{'workload':<10}{'road':<24}{'time':>10}{'loss':>14}{'ratio':>22}")
        for work in ("qaoa", "vqe"):
            res = {}
            for road in args.roads:
                python = sys.executable if road in ("backprop", "adjoint") else args.peers
                cmd = [python, __file__, "--road", road, "--work", work, "--repeat", str(args.repeat)]
                p = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=1800)
                if p.returncode != 0:
                    print(f"{work:<10}{road:<24} failed: {p.stderr.strip().splitlines()[-1:]}")
                    continue
                res[road] = json.loads(p.stdout.strip().splitlines()[-1])
            for road, r in res.items():
                ratio = ""
                if road == "backprop" and "default.qubit" in res:
                    ratio = f"{r['time'] / res['default.qubit']['time']:.3f} of default.qubit"
                elif road == "adjoint" and "backprop" in res:
                    ratio = f"{r['time'] / res['backprop']['time']:.2f}x backprop"
                    if "lightning" in res:
                        ratio += f", {r['time'] / res['lightning']['time']:.2f}x lightning"
                print(f"{work:<10}{road:<24}{r['time']:>9.3f}s{r['loss']:>14.8f}   {ratio}")
    if "pauli" in args.table:
        pauli_table(max(args.repeat, 300), args.dtypes, args.qubits)


if __name__ == "__main__":
    main()
