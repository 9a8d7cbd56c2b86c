"""Children made by fork after the parent entered parallel regions: by os.fork, by a multiprocessing
pool with the fork start method, by the fork server (whose own process entered regions when it loaded
its modules), and by os.fork while another thread of the parent is inside a long core call. A child
must run its kernels and get the parent's numbers to the bit: on its calling thread alone by default,
on a fresh team when the user set OMP_NUM_THREADS. The long calls and backward passes of the threads
it did not take must not hold up its replacements of memory, shapes and gradients.

Each case runs in a child process under a timeout, so that a child that hangs fails the case."""
import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_OMP = ("OMP_NUM_THREADS", "OMP_DYNAMIC", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_THREAD_LIMIT")


def numbers(_=None):
    """Sums, a squared error, gates on a state of 2^17 amplitudes and adjoint derivatives, all large
    enough for parallel regions: their digest, the regions they entered and the team reported after."""
    import numpy as np

    from pytavlo import _core
    from tests.samebits import digest

    tv, ad = _core.tavlo, _core.tavlo.autograd
    before = tv._parallel_regions()
    rng = np.random.default_rng(5)
    n = 17

    def ct(a):
        return _core.Tensor(np.ascontiguousarray(a), None, -1)

    psi = rng.standard_normal(2 ** n) + 1j * rng.standard_normal(2 ** n)
    psi = (psi / np.linalg.norm(psi)).reshape((1,) + (2,) * n)
    x, y = ct(rng.standard_normal(1 << 20)), ct(rng.standard_normal(1 << 20))
    m = ct(np.array([[0.8, -0.6j], [-0.6j, 0.8]]))
    state = ct(psi)
    for w in (0, 8, 16):
        tv.qapply_(state, m, [w], [], False)
    ops = [(m, False, [w], [], False, ct(np.array([[0, 1], [1, 0]], complex)), w) for w in (0, 9, 16)]
    jac = tv.adjoint_jacobian(ct(psi), [ct(np.roll(psi, 1))], ops, n)
    out = [ad.sum(x), ad.mse_loss(x, y), state, jac]
    return {"digest": digest(out), "regions": tv._parallel_regions() - before, "team": tv._team_size()}


def _wait(pid, seconds=30):
    """The exit status of child `pid`, or None when it is still running after `seconds` (it is then killed)."""
    import time

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


def _fork_numbers():
    """numbers() in a child made by os.fork, through a pipe: None when the child hung or failed."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            os.write(w, json.dumps(numbers()).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    status = _wait(pid)
    with os.fdopen(r) as f:
        text = f.read()
    return json.loads(text) if status == 0 else {"status": status}


def _case(how):
    """Runs in the child of the test: the parent's numbers, then the children's."""
    import multiprocessing
    import threading

    parent = numbers()
    children = []
    if how == "os.fork":
        children = [_fork_numbers()]
    elif how == "fork pool":
        with multiprocessing.get_context("fork").Pool(2) as pool:
            children = pool.map(numbers, range(2), chunksize=1)
    elif how == "forkserver":
        ctx = multiprocessing.get_context("forkserver")
        ctx.set_forkserver_preload(["tests.core._fork_server_warm"])
        with ctx.Pool(2) as pool:
            children = pool.map(numbers, range(2), chunksize=1)
    elif how == "fork beside a long call":
        # another thread inside long adjoint sweeps, which run without the GIL, while this one forks
        import numpy as np

        from pytavlo import _core

        tv = _core.tavlo
        n = 18
        ket = _core.Tensor(np.ones((1,) + (2,) * n, complex) / 2 ** (n / 2), None, -1)
        m = _core.Tensor(np.array([[0.8, -0.6j], [-0.6j, 0.8]]), None, -1)
        ops = [(m, False, [w % n], [], False, m, w) for w in range(24)]
        inside, stop = threading.Event(), threading.Event()

        def sweeps():
            while not stop.is_set():
                inside.set()
                tv.adjoint_jacobian(ket, [ket], ops, 24)

        t = threading.Thread(target=sweeps)
        t.start()
        try:
            inside.wait()
            children = [_fork_numbers() for _ in range(3)]
        finally:
            stop.set()
            t.join()
    print("FORK " + json.dumps({"parent": parent, "children": children}))


@pytest.mark.parametrize("how, variables", [
    ("os.fork", {}),
    ("fork pool", {}),
    ("forkserver", {}),
    ("fork beside a long call", {}),
    ("os.fork", {"OMP_NUM_THREADS": "2"}),
], ids=["os.fork", "fork pool", "forkserver", "fork beside a long call", "os.fork, OMP_NUM_THREADS=2"])
def test_a_forked_child_runs_its_kernels_and_gets_the_parents_numbers(how, variables):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two cores: with one the core enters no region")
    env = {k: v for k, v in os.environ.items() if k not in _OMP}
    env.update(variables, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""))
    code = f"from tests.core.test_fork import _case; _case({how!r})"
    try:
        out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True,
                             timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{how}: a child hung")
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(next(ln for ln in out.stdout.splitlines() if ln.startswith("FORK "))[5:])
    parent, children = got["parent"], got["children"]
    assert parent["regions"] > 0  # the parent's runtime has a team when it forks
    assert children and all("digest" in c for c in children), children  # no child hung or failed
    assert {c["digest"] for c in children} == {parent["digest"]}
    if variables.get("OMP_NUM_THREADS") == "2":
        # the user's count: the child starts a team of its own
        assert all(c["team"] == 2 and c["regions"] > 0 for c in children), children
    else:
        # the calling thread alone: no region is entered
        assert all(c["team"] == 1 and c["regions"] == 0 for c in children), children


def _replacements_beside(other):
    """Runs in the child of the test: another thread keeps running `other` (long calls, or backward passes
    that write a leaf's gradient) while this one forks. The forked child replaces memory, a shape and
    that leaf's gradient, each of which waits for the long calls or passes of every thread it has, and
    runs a long call of its own."""
    import threading
    import time

    import numpy as np

    from pytavlo.dtype import kfloat64
    from pytavlo.tensor import QTensor

    rng = np.random.default_rng(11)

    def qt(a, **kw):
        return QTensor(a, dtype=kfloat64, **kw)

    w = qt(rng.standard_normal(1 << 20), requires_grad=True)
    if other == "long calls":
        a = qt(rng.standard_normal((1024, 1024)))
        call = lambda: a @ a  # noqa: E731
    else:
        y = w
        for _ in range(100):
            y = y * 1.001
        y = y.sum()
        call = lambda: y.backward(retain_graph=True)  # noqa: E731
    stop, running = threading.Event(), threading.Event()

    def keep_calling():
        while not stop.is_set():
            running.set()
            call()

    t = threading.Thread(target=keep_calling)
    t.start()
    try:
        running.wait()
        time.sleep(0.05)  # inside a call: each takes tens of milliseconds, the gaps between them microseconds
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                # strides that no other shape takes: reshape_ gives it new memory
                target = qt(rng.standard_normal((256, 512))).transpose([1, 0]).detach()
                target.reshape_([256 * 512])
                spare = qt(rng.standard_normal((64, 64)))
                spare.data.shallow_copy_raw_data(qt(np.ones((8, 8))).data)
                w.grad = None
                w.grad = qt(np.full(1 << 20, 2.0))
                b = qt(rng.standard_normal((512, 512)))
                assert np.allclose((b @ b).to_numpy(), b.to_numpy() @ b.to_numpy())
                assert target.shape == [256 * 512] and spare.shape == [8, 8]
                assert float(w.grad.to_numpy()[0]) == 2.0
                code = 0
            finally:
                os._exit(code)
        status = _wait(pid, 60)
    finally:
        stop.set()
        t.join()
    print("FORKED", status)


@pytest.mark.parametrize("other", ["long calls", "backward passes"])
def test_a_forked_child_is_not_held_up_by_the_calls_of_the_threads_it_did_not_take(other):
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""), OMP_NUM_THREADS="1")
    code = f"from tests.core.test_fork import _replacements_beside; _replacements_beside({other!r})"
    out = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", code], cwd=ROOT, env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and "FORKED 0" in out.stdout, \
        f"exit {out.returncode} (FORKED None: the forked child hung)\n{out.stdout}\n{out.stderr[-4000:]}"


def _forks_beside(keep_calling, child, forks, spacing=0.0):
    """Another thread runs `keep_calling(stop, running)` (which sets `running` once inside its calls and
    returns when `stop` is set) while this one forks `forks` children, sleeping spacing * (i % 4) before
    the i-th; each child exits with `child()`'s status. Prints the children's statuses (None: a child
    that hung)."""
    import threading
    import time

    stop, running = threading.Event(), threading.Event()
    t = threading.Thread(target=keep_calling, args=(stop, running))
    t.start()
    statuses = []
    try:
        running.wait()
        for i in range(forks):
            time.sleep(spacing * (i % 4))
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    code = child()
                finally:
                    os._exit(code)
            statuses.append(_wait(pid, 20))
    finally:
        stop.set()
        t.join()
    print("FORKED", statuses)


def _run_forks(case, forks, timeout):
    """Runs `case` of this module in a child process of one OpenMP thread: every child it forked must
    have ended with status 0."""
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get("PYTHONPATH", ""), OMP_NUM_THREADS="1")
    code = f"from tests.core.test_fork import {case}; {case}()"
    out = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", code], cwd=ROOT, env=env,
                         capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0 and f"FORKED {[0] * forks}" in out.stdout, \
        f"exit {out.returncode}\n{out.stdout}\n{out.stderr[-4000:]}"


def _forks_beside_first_products():
    """Runs in the child of the test: another thread keeps making each dtype's next product its first
    (the check of the product's cuts runs again) while this one forks. Each forked child runs a product
    of every dtype, which must not wait for a check that a thread it did not take was running."""
    import numpy as np

    from pytavlo import _core
    from tests.samebits import digest

    ad = _core.tavlo.autograd
    rng = np.random.default_rng(3)
    mats = [_core.Tensor(rng.standard_normal((64, 64)).astype(dt), None, -1)
            for dt in (np.float32, np.float64, np.complex64, np.complex128)]
    want = digest([ad.matmul(a, a) for a in mats])

    def first_products(stop, running):
        while not stop.is_set():
            for a in mats:
                ad._blas_fail_cut_check(False)
                running.set()
                ad.matmul(a, a)  # large enough to run without the GIL

    _forks_beside(first_products, lambda: 0 if digest([ad.matmul(a, a) for a in mats]) == want else 2, 12)


def test_a_forked_child_runs_its_first_products_beside_another_threads_first_products():
    # a status None is a child that hung, 2 one whose products had other bits than the parent's
    _run_forks("_forks_beside_first_products", 12, 300)


def _forks_beside_accumulations():
    """Runs in the child of the test: another thread keeps adding to a leaf's gradient (passes that are
    mostly that accumulation) while this one forks. Each forked child runs a pass into the same leaf,
    which must not wait for an accumulation of a thread it did not take."""
    import numpy as np

    from pytavlo.dtype import kfloat64
    from pytavlo.tensor import QTensor

    w = QTensor(np.zeros(1 << 20), dtype=kfloat64, requires_grad=True)
    ones = QTensor(np.ones(1 << 20), dtype=kfloat64)

    def accumulate(stop, running):
        while not stop.is_set():
            running.set()
            (w * ones).sum().backward()

    def child():
        w.grad = None
        (w * ones).sum().backward()
        return 0 if float(w.grad.to_numpy()[0]) == 1.0 else 2

    # forks at other points of the other thread's passes
    _forks_beside(accumulate, child, 20, spacing=0.002)


def test_a_forked_child_adds_to_a_gradient_that_another_thread_was_adding_to():
    # a status None is a child that hung, 2 one whose gradient was not its own pass's
    _run_forks("_forks_beside_accumulations", 20, 600)
