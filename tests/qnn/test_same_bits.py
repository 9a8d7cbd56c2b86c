"""Circuit results with the same bits on every run, under any load and any thread count: each road
(values and gradients) runs under the settings of tests/samebits.py, in child processes. The states are
large enough that the gate kernels and their backward passes enter parallel regions under four threads."""
import numpy as np

from tests import samebits


def _state(rows, n, seed):
    from pytavlo import _core

    r = np.random.default_rng(seed)
    a = r.standard_normal((rows, 1 << n)) + 1j * r.standard_normal((rows, 1 << n))
    return _core.Tensor(a.reshape([rows] + [2] * n), None, -1)


def road_gate_kernels():
    # the gate kernel's backward: the state's gradient and the operator's, summed over every amplitude
    # (a shared operator also over the rows), on one long row and on a batch of short ones, with and
    # without controls, for full and diagonal operators
    from pytavlo import _core

    tv, ad = _core.tavlo, _core.tavlo.autograd
    out = []
    for rows, n, per_row in ((1, 16, False), (64, 10, False), (64, 10, True)):
        x, g = _state(rows, n, rows + n), _state(rows, n, 7)
        x.requires_grad = True
        for wires, controls, diag in (([0], [], False), ([n - 1], [2], False), ([3], [], True), ([1, 4], [], False)):
            k = 1 << len(wires)
            shape = ([rows] if per_row else []) + ([k] if diag else [k, k])
            m = _core.Tensor(np.random.default_rng(k).standard_normal(shape) + 0.5j, None, -1)
            m.requires_grad = True
            y = (tv.qapply_diag if diag else tv.qapply)(x, m, wires, controls, False)
            ad.backward([y], [g])
            out += [y, m.grad]
        out.append(x.grad)
    return out


def road_gates_backprop():
    # gate functions on one 16-qubit state, backpropagated: each gate's backward sums over the state
    from pytavlo.qnn.vqc import Corvane, Orvalith, cnot, crx, rx, ry, rz
    from pytavlo.tensor import QTensor

    n = 16
    qm = Corvane(n)
    qm.reset_states(1)
    angles = [QTensor(np.array([0.3 + 0.1 * i]), requires_grad=True) for i in range(3 * n)]
    for q in range(n):
        ry(qm, wires=q, params=angles[q])
    for q in range(0, n - 1, 2):
        cnot(qm, wires=[q, q + 1])
    for q in range(n):
        rx(qm, wires=q, params=angles[n + q])
    for q in range(n - 1):
        crx(qm, wires=[q, q + 1], params=angles[2 * n + q])
    rz(qm, wires=n - 1, params=angles[-1])
    out = Orvalith(obs={"Z0": 1.0, "X3 Y4": 0.5, "Z15": -0.25})(q_machine=qm)
    out.sum().backward()
    return [out] + [a.grad for a in angles]


def _module_step(n, batch, layers, seed):
    # the benchmarks' training step: a module of gate classes on a Corvane (angle embedding, RY/RZ
    # layers, a CNOT ring, <Z> on every wire), its backward by backpropagation and an Adam step
    import os
    import sys

    sys.path.insert(0, os.path.join(samebits.ROOT, "benchmarks"))
    from bench_qspeed import _module_step as module_step
    from pytavlo.optim import Adam

    rng = np.random.default_rng(seed)
    x, w = rng.uniform(0, np.pi, (batch, n)), rng.uniform(0, 2 * np.pi, (layers, 2, n))
    step, grads = module_step(n, x, w, False, False, lambda ps: Adam(ps, lr=0.01))
    losses = []
    for _ in range(2):
        losses.append(step())
        losses += grads().ravel().tolist()
    return [np.array(losses)]


def road_training_16q():
    # large states: the gates one by one over the state, split over the threads
    return _module_step(16, 2, 1, 16)


def road_training_segments():
    # small states in a batch: the gates wait in segments run row by row
    return _module_step(8, 256, 2, 8)


ROADS = {
    "the gate kernel's backward, state and operator gradients": road_gate_kernels,
    "gates and their backward on a 16-qubit state": road_gates_backprop,
    "training step of a gate module, 16 qubits x 2": road_training_16q,
    "training step of gate segments, 8 qubits x 256": road_training_segments,
}

bits, test_same_bits = samebits.module_tests(__file__, ROADS)
