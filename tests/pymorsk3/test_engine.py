"""The engine against the dense reference: random circuits of every gate, exact and sampled."""
import numpy as np
import pytest
from scipy.stats import chi2, unitary_group

from pymorsk3 import _kernel, core as v
from pymorsk3._engine.ops import GATES

from .dense import REF, run_dense

NAMES = sorted(GATES)


def random_circuit(rng, n, depth):
    prog = v.QProg(n)
    ref = []
    for _ in range(depth):
        name = NAMES[rng.integers(len(NAMES))]
        if name == "BARRIER":
            qs = list(rng.choice(n, size=rng.integers(1, n + 1), replace=False))
            prog << v.BARRIER(qs)
            continue
        if name == "UNITARY":
            k = int(rng.integers(1, min(n, 3) + 1))
            qs = [int(q) for q in rng.choice(n, size=k, replace=False)]
            mat = unitary_group.rvs(1 << k, random_state=rng)
            g = v.UNITARY(qs, mat)
            ps = []
        elif name == "MULTIRZ":
            k = int(rng.integers(1, n + 1))
            qs = [int(q) for q in rng.choice(n, size=k, replace=False)]
            ps = [float(rng.uniform(-4, 4))]
            mat = None
            g = v.MULTIRZ(qs, ps[0])
        else:
            k, npar, _ = REF[name]
            if k > n:
                continue
            qs = [int(q) for q in rng.choice(n, size=k, replace=False)]
            ps = [float(x) for x in rng.uniform(-4, 4, size=npar)]
            mat = None
            g = getattr(v, name)(*qs, *ps)
        free = [q for q in range(n) if q not in qs]
        cs = []
        if free and rng.random() < 0.3:
            cs = [int(q) for q in rng.choice(free, size=int(rng.integers(1, min(len(free), 2) + 1)), replace=False)]
            g = g.control(cs)
        dag = bool(rng.random() < 0.3)
        if dag:
            g = g.dagger()
        prog << g
        ref.append((name, qs, ps, cs, dag, mat))
    return prog, ref


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8])
def test_random_circuits_exact(n):
    rng = np.random.default_rng(100 + n)
    for _ in range(6 if n < 8 else 2):
        prog, ref = random_circuit(rng, n, 30)
        m = v.CPUQVM()
        m.run(prog, shots=1)
        np.testing.assert_allclose(m.result().get_state_vector(), run_dense(ref, n), atol=1e-10)


def test_every_gate_appears():
    rng = np.random.default_rng(7)
    seen = set()
    for _ in range(8):
        _, ref = random_circuit(rng, 4, 40)
        seen.update(r[0] for r in ref)
    assert seen >= set(NAMES) - {"BARRIER"}


@pytest.mark.parametrize("n", [3, 6])
def test_random_circuits_sampled_chi_square(n):
    rng = np.random.default_rng(200 + n)
    prog, ref = random_circuit(rng, n, 25)
    p_ref = np.abs(run_dense(ref, n)) ** 2
    prog << v.measure(list(range(n)), list(range(n)))
    shots = 20000
    m = v.CPUQVM(seed=9)
    m.run(prog, shots=shots)
    counts = m.result().get_counts()
    assert sum(counts.values()) == shots
    obs = np.array([counts.get(format(i, f"0{n}b"), 0) for i in range(1 << n)])
    exp = p_ref * shots
    big = exp >= 5
    stat = np.sum((obs[big] - exp[big]) ** 2 / exp[big])
    rest_o, rest_e = obs[~big].sum(), exp[~big].sum()
    dof = big.sum() - 1
    if rest_e >= 5:
        stat += (rest_o - rest_e) ** 2 / rest_e
        dof += 1
    assert stat < chi2.ppf(0.999, max(dof, 1))


def test_kernel_interface_errors_and_rows():
    s = _kernel.zero_state(3, batch=2)
    H = np.array([[1, 1], [1, -1]], complex) / np.sqrt(2)
    _kernel.apply(s, H, [0])
    a = np.asarray(s).reshape(2, 8)
    np.testing.assert_allclose(a[:, 0], [2 ** -0.5] * 2)
    np.testing.assert_allclose(a[:, 4], [2 ** -0.5] * 2)    # wire 0 is the most significant bit
    for bad in ([3], [0, 0]):
        with pytest.raises(ValueError):
            _kernel.apply(s, np.eye(1 << len(bad), dtype=complex), bad)
    with pytest.raises(ValueError):
        _kernel.apply(s, H, [0], [0])
    with pytest.raises(ValueError):
        _kernel.apply(s, np.eye(4, dtype=complex), [0])
    _kernel.apply_diag(s, np.array([1, -1], complex), [2], [0])
    np.testing.assert_allclose(np.asarray(s).reshape(2, 8)[:, 4], [2 ** -0.5] * 2)


@pytest.mark.parametrize("name,n", [("U2", 2), ("U3", 3)])
def test_u2_u3_keep_the_bits_of_a_large_angle(name, n):
    # e^i(p+lam) from the sum of the angles lost the smaller angle's bits (off by 0.02 at 1e15)
    from tests.qnn.vqc.common.test_gate_forms import angles_reference
    for k in range(n):
        ps = [0.3, -0.7, 1.1][:n]
        ps[k] = 1e15
        want, _ = angles_reference(name, np.array(ps), False)
        for start in (0, 1):  # each column of the matrix, from |0> and |1>
            prog = v.QProg(1)
            if start:
                prog << v.X(0)
            prog << getattr(v, name)(0, *ps)
            m = v.CPUQVM()
            m.run(prog, shots=1)
            np.testing.assert_allclose(m.result().get_state_vector(), want[:, start], rtol=0, atol=1e-12)
