"""Long core calls (those that run without the interpreter lock) against another thread that replaces
the memory of a tensor they read or write: reshape_ (which takes new memory for a tensor whose strides
cannot take the new shape), shallow_copy_raw_data, `.data = ...` and `del`.

Every race must end as one of the two orders run one after the other (the call, then the replacement;
the replacement, then the call), to the bit: the call works on the memory its tensors had when it
began, and that memory stays alive until it ends, even when the replacement freed its last Python
owner and the thread then fills fresh blocks (which the block cache hands out again) with other
values. Each kind of call races in a child process under a time limit, so that a crash or a hang
fails its case instead of the suite."""
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from tests.threads import beside_a_call

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROUNDS = 8
MUTATIONS = ("reshape_", "shallow_copy_raw_data", ".data =", "del")


def _qt(values, **kw):
    from pytavlo.dtype import kcomplex128, kfloat64
    from pytavlo.tensor import QTensor

    return QTensor(values, dtype=kcomplex128 if np.iscomplexobj(values) else kfloat64, **kw)


def _strided(values):
    """A float64 tensor of the transpose of `values`, alone holding its memory, whose strides cannot
    take another shape (reshape_ gives it new memory and frees the old)."""
    return _qt(values).transpose([1, 0]).detach()


# Each kind: make(rng) -> env with "target" (the tensor replaced), "other" (what shallow_copy_raw_data
# and `.data =` put in its place), "shape" (for reshape_) and what `call` needs; call(env) -> the
# arrays the call returns.
def _sum_case(rng):
    return {"target": _strided(rng.standard_normal((1024, 2048))), "other": _qt(rng.standard_normal((2048, 1024))),
            "shape": [1 << 21]}


def _sum_call(env):
    return [env["target"].sum().to_numpy()]


def _matmul_case(rng):
    return {"target": _strided(rng.standard_normal((512, 512))), "b": _qt(rng.standard_normal((512, 512))),
            "other": _qt(rng.standard_normal((512, 512))), "shape": [256, 1024]}


def _matmul_call(env):
    return [(env["target"] @ env["b"]).to_numpy()]


WIRES, ROWS = 16, 4


def _segment_case(rng):
    from pytavlo import _core

    def state():
        s = rng.standard_normal((ROWS, 2 ** WIRES)) + 1j * rng.standard_normal((ROWS, 2 ** WIRES))
        return _qt((s / np.linalg.norm(s, axis=1, keepdims=True)).reshape((ROWS,) + (2,) * WIRES))

    target = state()
    angle = _qt(np.array([0.3]), requires_grad=True)
    seg = _core.tavlo._GateSegment(target.data, False)
    for w in range(WIRES):
        seg.rotation(angle.data, "xy"[w % 2], w, [], False)
    return {"target": target, "other": state(), "shape": [ROWS * 2, 2 ** (WIRES - 1)], "seg": seg, "angle": angle}


def _segment_call(env):
    return [env["seg"].run().to_numpy()]


def _backward_case(rng):
    x = _qt(rng.standard_normal(1 << 20))
    w = _qt(rng.standard_normal(1 << 20), requires_grad=True)
    return {"target": w, "leaf": w.data, "y": (x * w).sum(), "other": _qt(rng.standard_normal(1 << 20)),
            "shape": [1024, 1024]}


def _backward_call(env):
    env["y"].backward()
    return []


def _leaf_grad(env):
    from pytavlo.tensor import QTensor

    g = env["leaf"].grad
    return [None if g.is_undefined() else QTensor(g).to_numpy()]


def _step_case(rng):
    from pytavlo import _core

    p = _qt(rng.standard_normal(1 << 20))
    return {"target": p, "leaf": p.data, "g": _core.Tensor(rng.standard_normal(1 << 20)),
            "m": _core.Tensor(rng.standard_normal(1 << 20)), "other": _qt(rng.standard_normal(1 << 20)),
            "shape": [1024, 1024]}


def _step_call(env):
    from pytavlo import _core

    _core.tavlo.SGDstep(env["target"].data, env["g"], 0.25, env["m"], 0.5, False)
    return []


def _leaf_and_momentum(env):
    from pytavlo.tensor import QTensor

    return [QTensor(env["leaf"]).to_numpy(), QTensor(env["m"]).to_numpy()]


def _zero_grad_case(rng):
    from pytavlo import _core

    p = _qt(rng.standard_normal(1 << 20), requires_grad=True)
    p.data.set_grad(_core.Tensor(rng.standard_normal(1 << 20)))
    return {"target": p, "leaf": p.data, "other": _qt(rng.standard_normal((1024, 1024))), "shape": [1024, 1024]}


def _zero_grad_call(env):
    env["target"].zero_grad()
    return []


# kind: (make, call, read); read(env) -> what the call wrote (None for a missing gradient), read once
# both threads ended
KINDS = {"sum": (_sum_case, _sum_call, None), "matmul": (_matmul_case, _matmul_call, None),
         "gate segment": (_segment_case, _segment_call, None),
         "backward": (_backward_case, _backward_call, _leaf_grad),
         "optimizer step": (_step_case, _step_call, _leaf_and_momentum),
         "zero_grad": (_zero_grad_case, _zero_grad_call, _leaf_grad)}


def _mutate(env, how):
    if how == "reshape_":
        env["target"].reshape_(env["shape"])
    elif how == "shallow_copy_raw_data":
        env["target"].data.shallow_copy_raw_data(env["other"].data)
    elif how == ".data =":
        env["target"].data = env["other"].data
    else:
        del env["target"]
    del env["other"]
    # fresh blocks of the size just freed, filled with other values
    env["junk"] = [_qt(np.full(env["numel"], 7.5, env["dtype"])) for _ in range(3)]


class _Bits:
    """An array compared by its shape, dtype and bits (without a copy of its bytes)."""

    def __init__(self, a):
        self.a = a

    def __eq__(self, other):
        if not isinstance(other, _Bits):  # an outcome that was a refusal: (kind, text)
            return NotImplemented
        a, b = self.a, other.a
        return (a.shape, a.dtype.str) == (b.shape, b.dtype.str) and np.array_equal(
            np.ascontiguousarray(a).view(np.uint8), np.ascontiguousarray(b).view(np.uint8))


def _outcome(f, env):
    """What f(env) gave, as comparable values: its arrays (by their bits) or its error."""
    if f is None:
        return ()
    try:
        return tuple(None if a is None else _Bits(a) for a in f(env))
    except Exception as e:  # noqa: BLE001 (a refusal is one of the outcomes compared)
        return (type(e).__name__, str(e))


def _after(read, env):
    """What the call wrote, and the fresh blocks taken after the replacement (a write into memory
    freed meanwhile shows there)."""
    return _outcome(read, env), _outcome(lambda e: [j.to_numpy() for j in e["junk"]], env)


class _Draws:
    """The draws of a generator seeded with 7, as the cases make them: the values of every case are the
    same each time, so they are drawn once per case and then handed out again, copied, in their order."""

    made = {}

    def __init__(self, key):
        self.rng, self.drawn, self.next = np.random.default_rng(7), _Draws.made.setdefault(key, []), 0

    def standard_normal(self, shape):
        if self.next == len(self.drawn):
            self.drawn.append(self.rng.standard_normal(shape))
        self.next += 1
        return self.drawn[self.next - 1].copy()


def _make(make):
    env = make(_Draws(make))
    a = env["target"].to_numpy()
    env["numel"], env["dtype"] = a.size, a.dtype
    return env


def _race(kind):
    """Runs in the child: every replacement of MUTATIONS against the call of `kind`, ROUNDS times."""
    make, call, read = KINDS[kind]
    failures = []
    for how in MUTATIONS:
        orders = []
        for call_first in (True, False):
            env = _make(make)
            if call_first:
                t0 = time.perf_counter()
                result = _outcome(call, env)
                took = time.perf_counter() - t0
                _mutate(env, how)
            else:
                _mutate(env, how)
                result = _outcome(call, env)
            orders.append((result, _after(read, env)))
        delays = np.random.default_rng(1).uniform(0, 1.2 * took, ROUNDS)
        for r, delay in enumerate(delays):
            env = _make(make)
            start, got = threading.Barrier(2), []

            def run_call(env=env, start=start, got=got):
                start.wait()
                got.append(_outcome(call, env))

            def replace(env=env, start=start, delay=delay, how=how):
                start.wait()
                time.sleep(delay)
                try:
                    _mutate(env, how)
                except Exception as e:  # noqa: BLE001 (reported below)
                    failures.append(f"{kind} against {how}: the replacement raised {e!r}")

            threads = [threading.Thread(target=run_call), threading.Thread(target=replace)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if (got[0], _after(read, env)) not in orders:
                failures.append(f"{kind} against {how}, round {r} (replaced after {delay * 1e3:.2f} ms): "
                                f"neither order's result")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_long_call_works_on_the_memory_its_tensors_had_when_it_began(kind):
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    code = f"from tests.core.test_long_call_hold import _race; _race({kind!r}); print('raced')"
    res = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True, timeout=180)
    assert res.returncode == 0 and "raced" in res.stdout, f"exit {res.returncode}\n{res.stdout}\n{res.stderr[-4000:]}"


def _replace_inside_backward(where):
    """Runs in the child: code that backward runs reshapes a tensor in place (a post-accumulate hook
    its leaf, a Function's backward a value the graph saved) and replaces another tensor's memory,
    while another thread keeps running long calls; the pass ends with the gradients of the graph
    as recorded."""
    from pytavlo import _core
    from pytavlo.native.autograd import Function
    from pytavlo.tensor import QTensor, to_tensor

    rng = np.random.default_rng(3)
    n = 1 << 20
    xv, wv = rng.standard_normal(n), rng.standard_normal(n)
    x, w = _qt(xv), _qt(wv, requires_grad=True)
    spare, other = _qt(rng.standard_normal(n)), _qt(rng.standard_normal((512, 512)))

    reshaped = w if where == "hook" else x

    def replace(*_):
        _core.Tensor.reshape_(reshaped.data, [1024, 1024])
        spare.data.shallow_copy_raw_data(other.data)

    class Replacing(Function):
        @staticmethod
        def forward(ctx, t):
            return t * 1.0

        @staticmethod
        def backward(ctx, g):
            replace()
            return g

    if where == "hook":
        w.data.set_post_accumulate_grad_hooks({0: replace})
        y = (x * w).sum()
    else:
        y = (x * to_tensor(Replacing.apply(*Function.preprocess(w)))).sum()
    stop = threading.Event()
    a = _qt(rng.standard_normal((384, 384)))

    def busy():
        while not stop.is_set():
            a @ a

    other_thread = threading.Thread(target=busy)
    other_thread.start()
    try:
        y.backward()
    finally:
        stop.set()
        other_thread.join()
    assert reshaped.shape == [1024, 1024] and spare.shape == [512, 512]
    assert isinstance(w.grad, QTensor)
    np.testing.assert_array_equal(w.grad.to_numpy(), xv.reshape(w.shape))


@pytest.mark.parametrize("where", ["hook", "Function"])
def test_code_that_backward_runs_replaces_memory_without_waiting_for_itself(where):
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    code = f"from tests.core.test_long_call_hold import _replace_inside_backward as f; f({where!r}); print('done')"
    res = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert res.returncode == 0 and "done" in res.stdout, f"exit {res.returncode}\n{res.stdout}\n{res.stderr[-4000:]}"


# how a thread replaces the gradient object of a tensor of its own: q -> None
GRAD_REPLACEMENTS = {
    "grad = None": lambda q: setattr(q, "grad", None),
    "grad = a new gradient": lambda q: setattr(q, "grad", _qt(np.ones(4))),
    "zero_grad of a tensor without a gradient": lambda q: q.data.zero_grad(),  # the core makes the zeros
    # a module's zero_grad: every parameter's gradient dropped in one call
    "gradients dropped together": lambda q: __import__("pytavlo")._core.tavlo._drop_grads([q.data]),
}


def _gradient_owner(how):
    q = _qt(np.zeros(4), requires_grad=True)
    if how != "zero_grad of a tensor without a gradient":
        q.grad = _qt(np.full(4, 2.0))
    return q


def _replace_beside(other):
    """Runs in the child: every replacement of GRAD_REPLACEMENTS beside the other thread's call."""
    for how in GRAD_REPLACEMENTS:
        _replace_beside_one(other, how)
    print("replaced")


@pytest.mark.parametrize("other", ["long call", "backward pass over other tensors", "backward pass over this one"])
def test_a_gradient_is_replaced_beside_another_threads_calls_unless_its_pass_writes_that_gradient(other):
    """Only a backward pass reads and writes gradient fields without the GIL, and only those of the
    leaves it reaches: a thread replaces the gradient of a tensor of its own while another thread's
    long call, or its backward pass over other tensors, runs (with a switch interval far longer than
    the test, the lock comes back to the caller only after the replacement), but waits for the end of
    another thread's pass that writes that gradient (the pass has accumulated its leaves' gradients
    and taken the lock back when the replacement goes on). In a child of one OpenMP thread under a
    time limit: a team spinning on every core would hold the replacing thread off its core past the
    end of the call, and a hang fails the case instead of the suite."""
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""), OMP_NUM_THREADS="1")
    code = f"from tests.core.test_long_call_hold import _replace_beside; _replace_beside({other!r})"
    res = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True, timeout=180)
    assert res.returncode == 0 and "replaced" in res.stdout, \
        f"exit {res.returncode}\n{res.stdout}\n{res.stderr[-4000:]}"


def _replace_beside_one(other, how):
    rng = np.random.default_rng(5)
    q = _gradient_owner(how)
    if other == "long call":
        a = _qt(rng.standard_normal((768, 768)))
        call = lambda: a @ a  # noqa: E731
    else:
        # a pass of some milliseconds: a chain of 50 products
        w = _qt(rng.standard_normal(1 << 20), requires_grad=True)
        y = w
        for _ in range(50):
            y = y * 1.001
        y = y.sum()
        if other.endswith("this one"):
            y = y + (q * 3.0).sum()
        call = lambda: y.backward(retain_graph=True)  # noqa: E731 (run again when the other thread woke late)

    waits = other.endswith("this one")

    def replace():
        GRAD_REPLACEMENTS[how](q)
        return not waits or not w.data.grad.is_undefined()

    began, during_the_call, pass_done = beside_a_call(call, 50, replace)
    assert began and during_the_call == (not waits) and pass_done, f"{other}, {how}"
    if how in ("grad = None", "gradients dropped together"):
        assert q.grad is None
    elif how.startswith("grad ="):
        np.testing.assert_array_equal(q.grad.to_numpy(), np.ones(4))
    else:
        np.testing.assert_array_equal(q.grad.to_numpy(), np.zeros(4))



def _end_beside_daemons(how):
    """Runs in the child: daemon threads keep running long calls (products, reductions, backward passes,
    products through the tensor's own operator, replacements that wait for the others' calls) when the
    program ends, by returning or by an uncaught KeyboardInterrupt. Python ends such threads where they
    take the GIL back, and the process must end as the program did."""
    rng = np.random.default_rng(2)
    a, big = _qt(rng.standard_normal((300, 300))), _qt(rng.standard_normal(1 << 18))

    def backward():
        w = _qt(rng.standard_normal(1 << 18), requires_grad=True)
        while True:
            (w * big).sum().backward()
            w.grad = None

    def replace():
        while True:
            _strided(rng.standard_normal((64, 32))).reshape_([2048])

    def again(call):
        while True:
            call()

    kinds = [lambda f=f: again(f) for f in (lambda: a @ a, lambda: big.sum(), lambda: big * big)] + [backward, replace]
    started = threading.Barrier(len(kinds) + 1)

    def run(kind):
        started.wait()
        kind()

    for kind in kinds:
        threading.Thread(target=run, args=(kind,), daemon=True).start()
    started.wait()
    time.sleep(0.1)
    print("ending", flush=True)
    if how == "KeyboardInterrupt":
        raise KeyboardInterrupt


@pytest.mark.parametrize("how, status", [("return", 0), ("KeyboardInterrupt", -signal.SIGINT)])
def test_a_program_ends_as_it_did_while_daemon_threads_run_long_calls(how, status):
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""), OMP_NUM_THREADS="1")
    code = f"from tests.core.test_long_call_hold import _end_beside_daemons; _end_beside_daemons({how!r})"
    for _ in range(3):  # the threads meet the end of the interpreter at other points each time
        res = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True,
                             timeout=120)
        assert "ending" in res.stdout and res.returncode == status, f"exit {res.returncode}\n{res.stderr[-4000:]}"
