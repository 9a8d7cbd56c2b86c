"""The small objects every op makes and drops (a result's tensor object and inline storage, its
autograd node, a leaf's gradient accumulator) come from per-thread lists of freed blocks. A block must
never be handed to two live objects, whichever thread made it, freed it or has ended since, and a
forked child must carry on with the lists of the thread that forked."""
import gc
import os
import select
import signal
import sys
import threading
import weakref

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.tensor import QTensor

T = _core.Tensor
ad = _core.tavlo.autograd


def leaf(values):
    t = T(np.asarray(values, dtype=np.float64), None, None)
    t.requires_grad = True
    return t


def angle(x, k):
    """x[:, [k % width]] * k, as a gate angle is made: the two core calls of the tensor's methods."""
    col = ad._select_plain_key(x, (slice(None), [k % x.shape[1]]), QTensor).data
    return ad._mul_number(col, float(k), QTensor).data


def churn(rounds, width=6, live=150):
    """Gate angles of a leaf [1, width], many alive at once and half of them dropped in a shuffled
    order while as many are made again, then a backward over the newer ones; returns the mismatches
    seen (empty when every value and gradient is right)."""
    rng = np.random.default_rng(rounds)
    base = np.arange(width, dtype=np.float64) + 1.0
    bad = []
    for r in range(rounds):
        x = leaf(base.reshape(1, width))
        held = [(k, angle(x, k)) for k in range(live)]
        for i in rng.permutation(live)[: live // 2]:
            held[i] = None  # freed blocks are handed out again at once below
        more = [(k, angle(x, k)) for k in range(live)]
        for k, a in [e for e in held if e is not None] + more:
            if np.array(a).tolist() != [[base[k % width] * k]]:
                bad.append((r, k))
        loss = ad.sum(ad.cat([a for _, a in more], 1))
        ad.backward([loss], [T(np.array(1.0), None, None)], False, False, [])
        want = np.zeros((1, width))
        for k in range(live):
            want[0, k % width] += k
        if not np.array_equal(np.array(x.grad), want):
            bad.append((r, "grad"))
    return bad


def test_results_made_and_dropped_on_one_thread_keep_their_own_memory():
    assert churn(4) == []


def test_results_made_freed_and_handed_between_threads_keep_their_own_memory():
    # each worker churns on its own; the results it hands over are dropped by the main thread after
    # the worker has ended, and the main thread's own results are dropped by a worker
    handed, bad, lock = [], [], threading.Lock()
    mine = [ad._mul_number(T(np.full(8, float(k)), None, None), 2.0, QTensor).data for k in range(100)]

    def work(i):
        out = churn(3)
        kept = [ad._mul_number(T(np.full(8, float(i)), None, None), 3.0, QTensor).data for _ in range(100)]
        with lock:
            bad.extend(out)
            handed.append((i, kept))

    def drop():
        mine.clear()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)] + [threading.Thread(target=drop)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []
    assert mine == []
    for i, kept in handed:
        for t in kept:
            np.testing.assert_array_equal(np.array(t), np.full(8, 3.0 * i))
    handed.clear()  # the ended workers' blocks, freed here
    assert churn(2) == []


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_makes_and_drops_small_results():
    assert churn(1) == []  # the parent's lists hold blocks when it forks
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave without running the parent's exit handlers
        try:
            seen = churn(2)
            t = threading.Thread(target=lambda: seen.extend(churn(1)))
            t.start()
            t.join()
            os.write(w, b"bad" if seen else b"ok")
        finally:
            os._exit(0)
    os.close(w)
    try:
        ready, _, _ = select.select([r], [], [], 120)  # a child that hangs fails the case
        got = os.read(r, 8) if ready else b"no answer"
    finally:
        os.close(r)
        if not ready:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert got == b"ok"


def _result(k):
    """A fresh core tensor object, made by the core for a result that nothing else holds."""
    return ad._mul_number(T(np.full(3, float(k)), None, None), 2.0, QTensor).data


class _CoreSub(T):
    pass


# how a core tensor's Python object was made: for a new result, by the generic cast (a second
# owner held the tensor), or by a Python subclass of the core class
_MADE = {
    "result": _result,
    "generic cast": lambda k: ad.resolve_conj(T(np.full(3, float(k)), None, None)),
    "subclass": lambda k: _CoreSub(np.full(3, float(k)), None, None),
}


@pytest.mark.parametrize("made", list(_MADE))
def test_a_tensor_object_dropped_leaves_no_object_and_no_stale_entry(made):
    make = _MADE[made]
    gc.collect()
    before = sys.getrefcount(T), sys.getrefcount(_CoreSub)
    for k in range(300):
        t = make(k)
        # the object found again for the same core tensor is this one; a stale entry left by an
        # object freed at the same address before would be found instead
        assert t.add_(T(np.zeros(3), None, None)) is t
        np.testing.assert_array_equal(np.array(t), np.full(3, float(2 * k if made == "result" else k)))
        del t
    gc.collect()
    assert (sys.getrefcount(T), sys.getrefcount(_CoreSub)) == before  # each object holds its class


@pytest.mark.parametrize("made", list(_MADE))
def test_a_tensor_objects_attributes_weak_references_and_cycles_go_with_it(made):
    class Held:
        def __call__(self, t):
            pass

    t = _MADE[made](1)
    held, hook = Held(), Held()
    t.note = held
    t.set_post_accumulate_grad_hooks({0: hook})  # held by the core tensor itself
    gone = []
    ref = weakref.ref(t, lambda r: gone.append(r))
    held_ref, hook_ref = weakref.ref(held), weakref.ref(hook)
    del held, hook
    assert ref() is t and t.note is held_ref() and hook_ref() is not None
    del t  # freed at once, the core tensor with it: no cycle
    assert gone == [ref] and ref() is None and held_ref() is None and hook_ref() is None

    if made == "subclass":
        return  # the collector does not free a cycle through a Python subclass object's attributes
    t = _MADE[made](2)
    t.me = t  # a cycle through the object's attributes, freed by the collector
    ref = weakref.ref(t)
    del t
    gc.collect()
    assert ref() is None

