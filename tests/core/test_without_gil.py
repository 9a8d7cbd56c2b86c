"""Long core calls leave the interpreter lock to other Python threads; small ones keep it. Several
Python threads running the same long calls at once get the bits of one thread alone."""

import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kcomplex128
from pytavlo.tensor import QTensor
from tests.threads import beside_a_call, run_together

tv, ad = _core.tavlo, _core.tavlo.autograd
BIG, SMALL = 16, 3  # qubits (or log2 of the elements) of a long call and of a small one


def _state(n, seed=0):
    rng = np.random.default_rng(seed)
    s = rng.normal(size=(1,) + (2,) * n) + 1j * rng.normal(size=(1,) + (2,) * n)
    return _core.Tensor(s / np.linalg.norm(s), None, -1)


def _rx(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return _core.Tensor(np.array([[c, -1j * s], [-1j * s, c]]), None, -1)


def _qapply(n):
    state, m = _state(n), _rx(0.3)
    return lambda: tv.qapply(state, m, [0], [], False)


def _gate_function(n):
    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic as b

    qm = Corvane(n, dtype=kcomplex128)
    angle = QTensor(np.array([[0.4]]))

    def call():
        qm.reset_states(1)
        b.rx(q_machine=qm, wires=0, params=angle)
        return qm.states

    return call


def _gate_segment(n):
    # recorded one-target gates of a small machine wait in a segment, run when the states are read
    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic as b

    qm = Corvane(n, dtype=kcomplex128)
    angle = QTensor(np.array([[0.4]]), requires_grad=True)

    def call():
        qm.reset_states(2)
        for w in range(n):
            b.ry(q_machine=qm, wires=w, params=angle)
        return qm.states

    return call


def _measurement(n):
    from pytavlo.qnn.vqc import Corvane, Orvalith
    from pytavlo.qnn.vqc.common import brelvic as b

    qm = Corvane(n, dtype=kcomplex128)
    qm.reset_states(1)
    for w in range(n):
        b.hadamard(q_machine=qm, wires=w)
    meas = Orvalith(obs={"Z0 X1": 1.0})
    return lambda: meas(q_machine=qm)


def _adjoint_sweep(n):
    state, m = _state(n), _rx(0.3)
    deriv = _core.Tensor(np.array([[-0.1, -0.5j], [-0.5j, -0.1]]), None, -1)
    ops = [(m, False, [w % n], [], False, deriv, w) for w in range(4)]
    return lambda: tv.adjoint_jacobian(state, [state], ops, 4)


def _backward(n):
    x = np.linspace(-1, 1, 2 ** n)

    def call():
        t = QTensor(x, requires_grad=True)
        (t * t).sum().backward()
        return t.grad

    return call


def _elementwise(n):
    a, b = QTensor(np.linspace(0, 1, 2 ** n)), QTensor(np.linspace(1, 2, 2 ** n))
    return lambda: (a * b).exp()


def _reduction(n):
    a = _core.Tensor(np.linspace(0, 1, 2 ** n))
    return lambda: ad.sum(a, [0], False)


def _contraction(n):
    k = 2 ** (n // 2)
    a = _core.Tensor(np.random.default_rng(1).normal(size=(k, k)))
    return lambda: ad.matmul(a, a)


def _einsum(n):
    rng = np.random.default_rng(2)
    a, b = _core.Tensor(rng.normal(size=(2 ** max(n - 4, 0), 16))), _core.Tensor(rng.normal(size=(16, 16)))
    return lambda: ad.einsum("ij,jk->ik", [a, b])


# backward() leaves the lock whatever the graph: its work is not known before it runs
ALWAYS = {"backward"}
# calls whose long form at BIG lasts a few microseconds (a sum of 2**16 numbers about 5, one gate about 30):
# the other thread must wake and take the lock while one runs, which on a loaded machine can fail every try
LONGER = {"reduction": 20, "qapply": 18}
CALLS = {"qapply": _qapply, "gate function": _gate_function, "gate segment": _gate_segment,
         "measurement": _measurement, "adjoint sweep": _adjoint_sweep, "backward": _backward,
         "elementwise": _elementwise, "reduction": _reduction, "contraction": _contraction, "einsum": _einsum}


def _as_array(r):
    r = getattr(r, "data", r)
    return np.array(r.to_numpy() if hasattr(r, "to_numpy") else r)


def _lets_others_run(call, tries):
    """Whether another Python thread ran while `call` ran."""
    return beside_a_call(call, tries)[1]


@pytest.mark.parametrize("name", CALLS)
def test_long_calls_let_other_threads_run_and_small_ones_keep_the_lock(name):
    long_call, small_call = CALLS[name](LONGER.get(name, BIG)), CALLS[name](SMALL)
    long_call(), small_call()  # anything loaded or cached on the first call
    assert _lets_others_run(long_call, tries=2000)
    if name not in ALWAYS:
        assert not _lets_others_run(small_call, tries=20)


def test_threads_running_long_calls_at_once_get_the_bits_of_one():
    alone = {name: _as_array(make(BIG)()) for name, make in CALLS.items()}
    own = [{name: make(BIG) for name, make in CALLS.items()} for _ in range(3)]  # each thread its own machines

    def run(calls):
        return lambda: [{name: _as_array(call()) for name, call in calls.items()} for _ in range(3)]

    for rounds in run_together([run(calls) for calls in own]):
        for result in rounds:
            for name, ref in alone.items():
                np.testing.assert_array_equal(result[name], ref, err_msg=name)


def _zero_states(k):
    return lambda: tv._zero_states(1 << (k - 12), 12, True)


def _clone(k):
    t = _core.Tensor(np.linspace(0, 1, 1 << k))
    return lambda: ad.clone(t, 0)


def _fill(k):
    t = _core.Tensor(np.linspace(0, 1, 1 << k))
    return lambda: t.fill_(0.5)


def _copy(k):
    src, dst = _core.Tensor(np.linspace(0, 1, 1 << k)), _core.Tensor(np.zeros(1 << k))
    return lambda: tv.copyTensor(src, dst)


@pytest.mark.parametrize("make", [_zero_states, _clone, _fill, _copy], ids=["zero states", "clone", "fill_", "copy"])
def test_fills_and_copies_keep_the_lock_up_to_four_times_the_size_of_other_calls(make):
    """A fill or a copy moves an element in well under a nanosecond: at the size where other calls let
    go of the lock (a 15-qubit state) it keeps it, from four times that size it lets others run."""
    small, large = make(15), make(17)
    small(), large()
    assert not _lets_others_run(small, tries=20)
    assert _lets_others_run(large, tries=2000)
