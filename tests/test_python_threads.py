"""Python threads that each train a model of their own: every step of every thread loses no gradient
and has the bits of the same step run alone.

The interpreter is made to hand over between threads fifty times as often as it does by default (a
switch interval of 0.1 ms instead of 5 ms), so that state the threads share shows within a few steps
on small models (without it, a model of 16 qubits, whose calls free the interpreter lock for
longer, was needed to show the lost gradients)."""
import sys

import numpy as np
import pytest

from pytavlo.dtype import kcomplex128, kfloat64
from tests.threads import run_together

STEPS = 200
WIRES = 3
LAYERS = 1
BATCH = 2


@pytest.fixture
def switch_often():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    yield
    sys.setswitchinterval(old)


def _circuit_module(kind, seed):
    """A circuit module of the native backend: RX angle embedding, LAYERS layers of RY and RZ on every
    wire and a CNOT ring, <Z> on every wire. `kind`: "adjoint" (gate classes, the adjoint layer),
    "classes" (gate classes, backpropagation) or "functions" (gate functions of trained parameters,
    backpropagation)."""
    from pytavlo.nn import Module, ModuleList, Parameter
    from pytavlo.qnn.vqc import Corvane, Orvalith
    from pytavlo.qnn.vqc.common import brelvic as b
    from pytavlo.tensor import QTensor, cat

    rng = np.random.default_rng(seed)
    n = WIRES

    class Circuit(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=kcomplex128, kittering="adjoint" if kind == "adjoint" else "")
            init = rng.uniform(-np.pi, np.pi, (LAYERS, 2, n))
            if kind == "functions":
                self.w = Parameter((LAYERS, 2, n), dtype=kfloat64)
                self.w.init_from_tensor(QTensor(init, dtype=kfloat64))
            else:
                gates = []
                for layer in range(LAYERS):
                    for w in range(n):
                        for k, cls in enumerate((b.RY, b.RZ)):
                            gates.append(cls(has_params=True, trainable=True, wires=w, dtype=kcomplex128,
                                             init_params=init[layer, k, w].reshape(1, 1)))
                self.gates = ModuleList(gates)
            self.meas = ModuleList([Orvalith(obs={f"Z{w}": 1.0}) for w in range(n)])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for w in range(n):
                b.rx(q_machine=self.qm, wires=w, params=x[:, [w]])
            for layer in range(LAYERS):
                for w in range(n):
                    if kind == "functions":
                        b.ry(q_machine=self.qm, wires=w, params=self.w[layer, 0, w])
                        b.rz(q_machine=self.qm, wires=w, params=self.w[layer, 1, w])
                    else:
                        self.gates[2 * (layer * n + w)](q_machine=self.qm)
                        self.gates[2 * (layer * n + w) + 1](q_machine=self.qm)
                for w in range(n):
                    b.cnot(q_machine=self.qm, wires=[w, (w + 1) % n])
            return cat([m(q_machine=self.qm) for m in self.meas], 1)

    return Circuit()


def _native_trainer(kind, seed):
    """A function that trains a model of `kind` for STEPS steps and returns, per step, its loss and
    every parameter's gradient (None when one was missing) in one array."""
    from pytavlo.optim import SGD
    from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
    from pytavlo.tensor import QTensor

    circuit = _circuit_module(kind, seed)
    model = PellanceAdjoint(circuit) if kind == "adjoint" else circuit
    params = list(circuit.parameters())
    opt = SGD(params, lr=0.05)
    xs = np.random.default_rng(seed + 1000).uniform(0, np.pi, (STEPS, BATCH, WIRES))

    def train():
        out = []
        for x in xs:
            opt.zero_grad()
            loss = model(QTensor(x)).sum()
            loss.backward()
            grads = [p.grad for p in params]
            if any(g is None for g in grads):
                out.append(None)
            else:
                out.append(np.concatenate([loss.to_numpy().ravel()] + [g.to_numpy().ravel() for g in grads]))
            opt.step()
        return out

    return train


def _torch_trainer(seed):
    """The same circuit under the torch backend, trained by torch.optim (the backend must be set)."""
    import torch

    from pytavlo.qnn.vqc import CNOT, RY, RZ, Corvane, Orvalith, rx
    from pytavlo.torch import unary_operators_preprocess as as_torch

    n = WIRES
    rng = np.random.default_rng(seed)

    class Model(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(n, dtype=kcomplex128)
            self.rotations = torch.nn.ModuleList()
            init = rng.uniform(-np.pi, np.pi, (LAYERS, 2, n))
            for layer in range(LAYERS):
                for w in range(n):
                    for k, cls in enumerate((RY, RZ)):
                        self.rotations.append(cls(has_params=True, trainable=True, wires=w, dtype=kcomplex128,
                                                  init_params=init[layer, k, w].reshape(1, 1)))
            self.ring = torch.nn.ModuleList([CNOT(wires=[w, (w + 1) % n]) for w in range(n)])
            self.meas = torch.nn.ModuleList([Orvalith(obs={f"Z{w}": 1.0}) for w in range(n)])

        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            for w in range(n):
                rx(q_machine=self.qm, wires=w, params=x[:, [w]])
            for layer in range(LAYERS):
                for g in self.rotations[2 * n * layer:2 * n * (layer + 1)]:
                    g(q_machine=self.qm)
                for g in self.ring:
                    g(q_machine=self.qm)
            return torch.cat([as_torch(m(q_machine=self.qm)) for m in self.meas], dim=1)

    model = Model()
    params = list(model.parameters())
    opt = torch.optim.SGD(params, lr=0.05)
    xs = torch.tensor(np.random.default_rng(seed + 1000).uniform(0, np.pi, (STEPS, BATCH, WIRES)))

    def train():
        out = []
        for x in xs:
            opt.zero_grad()
            loss = model(x).sum()
            loss.backward()
            grads = [p.grad for p in params]
            if any(g is None for g in grads):
                out.append(None)
            else:
                out.append(np.concatenate([loss.detach().numpy().ravel()]
                                          + [g.numpy().ravel() for g in grads]))
            opt.step()
        return out

    return train


def _check_side_by_side(make_trainers):
    """Runs the trainers alone, one after the other, then fresh ones in a thread each, started
    together; every thread's every step must have the bits of its step alone."""
    alone = [train() for train in make_trainers()]
    results = run_together(make_trainers())
    for i, (ref, got) in enumerate(zip(alone, results, strict=True)):
        assert len(got) == STEPS and all(r is not None for r in ref)
        for step, (r, g) in enumerate(zip(ref, got, strict=True)):
            assert g is not None, f"thread {i}: step {step} lost a parameter's gradient"
            np.testing.assert_array_equal(g, r, err_msg=f"thread {i}, step {step}")


def test_native_models_train_side_by_side_as_alone(switch_often):
    # two adjoint layers (whose measurements replay their records while the other thread records its
    # gates), beside backpropagation through gate classes and through gate functions
    kinds = ("adjoint", "classes", "functions", "adjoint")
    _check_side_by_side(lambda: [_native_trainer(k, seed) for seed, k in enumerate(kinds)])


def test_torch_backend_models_train_side_by_side_as_alone(switch_often):
    pytest.importorskip("torch")
    from pytavlo.backends import get_backend_name, set_backend

    before = get_backend_name()
    set_backend("torch")
    try:
        _check_side_by_side(lambda: [_torch_trainer(seed) for seed in range(2)])
    finally:
        set_backend(before)


def test_passes_of_threads_that_share_a_leaf_add_every_part_into_its_gradient():
    # parameters shared by threads (gradients of several batches taken at once): every thread's
    # backward() runs without the GIL, so passes reach the leaf together, the first of them finding no
    # gradient yet; each pass's part must be in the sum (integers, exact in any order)
    from pytavlo.tensor import QTensor

    size, passes, threads = 1 << 18, 100, 4
    w = QTensor(np.zeros(size), dtype=kfloat64, requires_grad=True)
    ones = QTensor(np.ones(size), dtype=kfloat64)

    def run():
        for _ in range(passes):
            (w * ones).sum().backward()

    run_together([run] * threads)
    np.testing.assert_array_equal(w.grad.to_numpy(), np.full(size, float(threads * passes)))


@pytest.mark.parametrize("retains", [(False,) * 4, (True, True, True, False)], ids=["none-retain", "one-frees"])
def test_passes_of_threads_through_one_graph_run_it_once_it_is_freed(retains, switch_often):
    # one result that each thread's loss is computed from: passes that free the graph run it one at a
    # time as they would one after the other, so of passes started together the first to reach the
    # shared node runs it and every later one is refused as a pass through a freed graph. Each pass that
    # ran added its part (all of them when none frees the graph, at least the one that frees it). Run
    # together on the old tree two freeing passes both ran the node and both added their parts, or the
    # process ended.
    from pytavlo.tensor import QTensor

    size, rounds = 1 << 16, 60

    def run(shared, retain):
        try:
            (shared * 3.0).sum().backward(retain_graph=retain)
            return True
        except RuntimeError as e:
            assert "freed" in str(e)
            return False

    for _ in range(rounds):
        w = QTensor(np.ones(size), dtype=kfloat64, requires_grad=True)
        shared = (w * 2.0).exp()  # saves its result for the backward
        ran = sum(run_together([lambda s=shared, r=r: run(s, r) for r in retains]))
        assert ran >= 1 if any(retains) else ran == 1
        np.testing.assert_allclose(w.grad.to_numpy(), np.full(size, ran * 6.0 * np.exp(2.0)), rtol=1e-12)


def test_a_refused_pass_keeps_the_parts_it_added_and_of_freeing_passes_one_runs_every_shared_node(switch_often):
    # two results X and Y that both threads' losses use, each thread's loss taking them in another
    # order, beside a term of the thread's own leaf: both passes free the graph, so one runs X and Y
    # and the other is refused at the first of them it reaches (never each at the one the other ran:
    # both would be refused and the shared leaf get no part at all). The refused pass has already
    # added its own leaf's whole part, as a pass refused half-way in one thread does; the shared leaf
    # has the part of the pass that ran, and nothing of the refused one.
    from pytavlo.tensor import QTensor

    size, rounds = 1 << 16, 40

    def run(x, y, own):
        try:
            ((x * 1.0).sum() + (own * 5.0).sum() + (y * 1.0).sum()).backward()
            return True
        except RuntimeError as e:
            assert "freed" in str(e)
            return False

    for _ in range(rounds):
        w, v1, v2 = (QTensor(np.ones(size), dtype=kfloat64, requires_grad=True) for _ in range(3))
        x, y = (w * 2.0).exp(), (w * 3.0).exp()
        ran = run_together([lambda: run(x, y, v1), lambda: run(y, x, v2)])  # noqa: B023 (run at once)
        assert sum(ran) == 1
        np.testing.assert_allclose(w.grad.to_numpy(), np.full(size, 2.0 * np.exp(2.0) + 3.0 * np.exp(3.0)),
                                   rtol=1e-12)
        for v in (v1, v2):
            np.testing.assert_array_equal(v.grad.to_numpy(), np.full(size, 5.0))


def test_hooks_of_a_leaf_replaced_while_another_threads_passes_write_its_gradient(switch_often):
    # one thread sets and clears the hooks of a leaf while another thread's backward passes (without
    # the GIL) accumulate into it: a pass runs the hooks it found, or none, and every pass adds its part.
    # On the old tree the clearing freed the hooks that a pass had found and was about to run (a
    # SystemError from the pass, or the process ended).
    from pytavlo.tensor import QTensor

    size, passes, rounds = 1 << 16, 20, 10

    def backward(w, done):
        try:
            for _ in range(passes):
                (w * 2.0).sum().backward()
        finally:
            done.append(True)

    def flip(w, done, fired):
        while not done:
            w.data.set_post_accumulate_grad_hooks({0: fired.append})
            w.data.set_post_accumulate_grad_hooks(None)

    for _ in range(rounds):
        w = QTensor(np.ones(size), dtype=kfloat64, requires_grad=True)
        done, fired = [], []
        run_together([lambda: backward(w, done), lambda: flip(w, done, fired)])  # noqa: B023 (run at once)
        np.testing.assert_array_equal(w.grad.to_numpy(), np.full(size, 2.0 * passes))
        assert len(fired) <= passes


def test_threads_that_use_one_stale_view_at_once_each_record_its_fresh_history(switch_often):
    # a view of a result that was then written in place takes the result's new history when next used;
    # ops on large tensors record without the GIL, so threads that use the view at once refresh it
    # together (one at a time, the later ones find it fresh): each thread's result reaches the leaf
    # through the write and the view, and so does a later use of the view in one thread
    from pytavlo import _core
    from pytavlo.tensor import to_tensor

    ad = _core.tavlo.autograd
    size, threads, rounds = 1 << 17, 4, 30
    three = _core.Tensor(np.array(3.0))
    for _ in range(rounds):
        w = _core.Tensor(np.ones(size))
        w.requires_grad = True
        base = ad.mul(w, 1.0)
        view = ad.narrow(base, 0, 0, size // 2)
        base.mul_(three)
        outs = run_together([lambda: ad.mul(view, 2.0)] * threads)  # noqa: B023 (run at once)
        total = to_tensor(view).sum()
        for o in outs:
            total = total + to_tensor(o).sum()
        total.backward()
        expected = np.zeros(size)
        expected[: size // 2] = 3.0 * (2.0 * threads + 1.0)
        np.testing.assert_array_equal(np.array(w.grad), expected)


def test_threads_that_use_one_view_whose_base_has_other_memory_keep_its_history(switch_often):
    # a result given other memory, then written in place: a view taken of it before keeps the old
    # memory, untouched by the write, and its own history; the first use of the view finds that and
    # drops its record of the base, while the other threads that use it at once may be reading the
    # record without a lock. On the old tree the drop freed the record under them: the process ended
    # (a segmentation fault, or the C library's report of a corrupted heap), about once in 30,000 such
    # rounds on two busy cores, so that the rounds below show it only now and then
    from pytavlo import _core
    from pytavlo.tensor import to_tensor

    ad = _core.tavlo.autograd
    size, threads, rounds = 1 << 17, 2, 2000
    three = _core.Tensor(np.array(3.0))
    expected = np.zeros(size)
    expected[: size // 2] = 2.0 * threads
    for _ in range(rounds):
        w = _core.Tensor(np.ones(size))
        w.requires_grad = True
        base = ad.mul(w, 1.0)
        view = ad.narrow(base, 0, 0, size // 2)
        base.shallow_copy_raw_data(_core.Tensor(np.ones(size)))
        base.mul_(three)
        outs = run_together([lambda: ad.mul(view, 2.0)] * threads)  # noqa: B023 (run at once)
        total = to_tensor(outs[0]).sum()
        for o in outs[1:]:
            total = total + to_tensor(o).sum()
        total.backward()
        np.testing.assert_array_equal(np.array(w.grad), expected)
