"""JAXCircuit against a dense NumPy simulation and the native state-vector machine."""
import collections

import numpy as np
import pytest

jax = pytest.importorskip("jax")
tn = pytest.importorskip("tensornetwork")
import jax.numpy as jnp  # noqa: E402

from pytavlo.qnn.vqc.tn.tn_core.jax_tn import circuit as C  # noqa: E402
from pytavlo.qnn.vqc.tn.tn_core.jax_tn import wendral as W  # noqa: E402

c64, c128 = jnp.complex64, jnp.complex128
PAULI = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
         "Z": np.diag([1.0, -1.0])}


# ---- a dense reference -------------------------------------------------------------------------
def apply_dense(psi, mat, wires):
    """psi as [2]*n; the matrix's first wire the most significant bit."""
    k = len(wires)
    g = np.asarray(mat).reshape([2] * (2 * k))
    out = np.tensordot(g, psi, axes=(list(range(k, 2 * k)), wires))
    return np.moveaxis(out, list(range(k)), wires)


def pauli_dense(word, n):
    ops = [np.eye(2)] * n
    for tok in word.split():
        ops[int(tok[1:])] = ops[int(tok[1:])] @ PAULI[tok[0].upper()]
    m = ops[0]
    for o in ops[1:]:
        m = np.kron(m, o)
    return m


def obs_dense(obs, n):
    return sum(c * pauli_dense(w, n) for w, c in obs.items())


# gate name -> (wires, params, matrix builder); the JAX method has the same name
GATES = {
    "h": (1, 0), "x": (1, 0), "y": (1, 0), "z": (1, 0), "s": (1, 0), "t": (1, 0),
    "rx": (1, 1), "ry": (1, 1), "rz": (1, 1), "u1": (1, 1), "u2": (1, 2), "u3": (1, 3),
    "cnot": (2, 0), "cz": (2, 0), "cy": (2, 0), "swap": (2, 0), "crx": (2, 1), "cry": (2, 1), "crz": (2, 1),
    "toffoli": (3, 0), "cswap": (3, 0),
}


def gate_matrix(name, params):
    if name == "u2":
        return np.asarray(W.u2_matrix_from_flat(jnp.asarray(params), c128))
    if name == "u3":
        return np.asarray(W.u3_matrix_from_flat(jnp.asarray(params), c128))
    fn = getattr(W, name + "_matrix")
    return np.asarray(fn(*params, c128))


def random_circuit(rng, n, n_gates):
    ops = []
    names = [g for g in GATES if GATES[g][0] <= n]
    for _ in range(n_gates):
        name = names[rng.integers(len(names))]
        k, p = GATES[name]
        ops.append((name, [int(w) for w in rng.choice(n, size=k, replace=False)], list(rng.uniform(-3, 3, p))))
    return ops


def build(n, ops, dtype=c64, inputs=None):
    c = C.JAXCircuit(n, dtype, inputs)
    for name, wires, params in ops:
        arg = wires[0] if GATES[name][0] == 1 else wires
        assert getattr(c, name)(arg, *params) is c
    return c


def dense_state(n, ops, inputs=None):
    psi = np.zeros([2] * n, complex)
    psi.flat[0] = 1
    if inputs is not None:
        psi = np.asarray(inputs, complex).reshape([2] * n)
    for name, wires, params in ops:
        psi = apply_dense(psi, gate_matrix(name, params), wires)
    return psi.reshape(-1)


def native_state(n, ops):
    """The same circuit on the native machine, gate by gate (matrices from its own gate library)."""
    from pytavlo.dtype import kcomplex128, kfloat64
    from pytavlo.qnn.vqc import Corvane
    from pytavlo.qnn.vqc.common import brelvic as B
    from pytavlo.tensor import QTensor

    names = {"h": "hadamard", "x": "paulix", "y": "pauliy", "z": "pauliz"}
    qm = Corvane(n, dtype=kcomplex128)
    for name, wires, params in ops:
        fn = getattr(B, names.get(name, name))
        w = wires[0] if len(wires) == 1 else wires
        if params:
            fn(q_machine=qm, wires=w, params=QTensor(np.array([params]), dtype=kfloat64))
        else:
            fn(q_machine=qm, wires=w)
    return qm.states.to_numpy().reshape(-1)


@pytest.mark.parametrize("n,n_gates,seed", [(1, 6, 0), (2, 12, 1), (3, 20, 2), (5, 30, 3), (7, 40, 4),
                                            (10, 60, 5)])
def test_random_circuits_match_dense_and_native(n, n_gates, seed):
    rng = np.random.default_rng(seed)
    ops = random_circuit(rng, n, n_gates)
    want = dense_state(n, ops)
    np.testing.assert_allclose(native_state(n, ops), want, atol=1e-10)
    c = build(n, ops, c128)
    psi = np.asarray(c.state())
    assert psi.dtype == np.complex128
    np.testing.assert_allclose(psi, want, atol=1e-12)
    np.testing.assert_allclose(np.asarray(build(n, ops).state()), want, atol=2e-5)
    # measurements of the same circuit
    probs = np.abs(want) ** 2
    np.testing.assert_allclose(np.asarray(c.probability()), probs, atol=1e-12)
    wires = [int(w) for w in rng.permutation(n)[: max(1, n // 2)]]
    marg = probs.reshape([2] * n).sum(axis=tuple(q for q in range(n) if q not in wires))
    marg = np.transpose(marg, np.argsort(np.argsort(wires))).reshape(-1)
    np.testing.assert_allclose(np.asarray(c.probability(wires)), marg, atol=1e-12)
    obs = {" ".join(rng.choice(list("XYZ")) + str(w) for w in sorted(wires)): 0.7, "Z0": -0.3}
    e = np.vdot(want, obs_dense(obs, n) @ want).real
    np.testing.assert_allclose(float(c.expectation(obs)), e, atol=1e-12)
    kept = sorted(wires)
    t = want.reshape([2] * n)
    traced = [q for q in range(n) if q not in kept]
    rho = np.tensordot(t, t.conj(), axes=(traced, traced)).reshape(2 ** len(kept), -1)
    np.testing.assert_allclose(np.asarray(c.density_matrix(wires)), rho, atol=1e-12)


def test_inputs_reset_and_replacement():
    rng = np.random.default_rng(7)
    v = rng.normal(size=8) + 1j * rng.normal(size=8)
    ops = random_circuit(rng, 3, 10)
    c = build(3, ops, c128, inputs=v.reshape(2, 2, 2))
    np.testing.assert_allclose(np.asarray(c.state()), dense_state(3, ops, v), atol=1e-12)
    w = rng.normal(size=8)
    c.replace_inputs(list(w))
    np.testing.assert_allclose(np.asarray(c.state()), dense_state(3, ops, w), atol=1e-12)
    # a circuit started from the zero product state takes an input under its gates too
    z = build(3, ops, c128)
    z.replace_inputs(v)
    np.testing.assert_allclose(np.asarray(z.state()), dense_state(3, ops, v), atol=1e-12)
    assert len(z._nodes) == 1 + len(ops)
    z.reset()
    np.testing.assert_array_equal(np.asarray(z.state()), np.eye(8)[0])
    # the size check comes before anything changes
    before = np.asarray(c.state())
    for call in (c.replace_inputs, c._init_from_inputs):
        with pytest.raises(ValueError, match="^Input state has 3 elements, expected 8 for 3 qubits$"):
            call(np.ones(3))
        np.testing.assert_array_equal(np.asarray(c.state()), before)
    with pytest.raises(ValueError, match="^Input state has 3 elements, expected 4 for 2 qubits$"):
        C.JAXCircuit(2, inputs=[1, 0, 0])


def test_construction():
    c = C.JAXCircuit(2.0)
    assert c.nqubits == 2 and c.dtype is c64 and c._cached_state is None
    np.testing.assert_array_equal(np.asarray(c.state()), [1, 0, 0, 0])
    assert c.state().dtype == c64
    with pytest.raises(TypeError, match="Argument 'nqubits' has incorrect type"):
        C.JAXCircuit("2")


def test_gate_matrices_follow_the_circuit_dtype():
    c = C.JAXCircuit(3, c128)
    c.h(0).rx(1, 0.3).crz([0, 2], 0.2).u1(1, 0.1).cnot([1, 2]).su4([0, 1], np.linspace(0, 1, 15))
    assert all(n.tensor.dtype == c128 for n in c._nodes)
    single = C.JAXCircuit(1).rx(0, 0.3).u3(0, 0.1, 0.2, 0.3)
    assert all(n.tensor.dtype == c64 for n in single._nodes)


def test_apply_gate_wires_and_dagger():
    cn = np.asarray(W.cnot_matrix())
    a = C.JAXCircuit(2)
    a.x(1)
    a.apply_gate(cn, [1, 0])  # wire 1 is the control
    np.testing.assert_allclose(np.asarray(a.state()), [0, 0, 0, 1])
    b1, b2 = C.JAXCircuit(3).h(0), C.JAXCircuit(3).h(0)
    b1.apply_gate(W.rx_matrix(0.4), 2)
    b2.apply_gate(W.rx_matrix(0.4), [2])
    np.testing.assert_array_equal(np.asarray(b1.state()), np.asarray(b2.state()))
    u = np.asarray(W.u3_matrix_from_flat([0.3, 1.0, -0.4], c128))
    d1 = C.JAXCircuit(1, c128).h(0)
    d1.apply_gate(u, 0, use_dagger=True)
    d2 = C.JAXCircuit(1, c128).h(0)
    d2.apply_gate(u.conj().T, 0)
    np.testing.assert_allclose(np.asarray(d1.state()), np.asarray(d2.state()), atol=1e-12)
    d2.apply_gate(u, 0)
    d2.apply_gate(u, 0, "g", (1,), 1)
    np.testing.assert_allclose(np.asarray(d2.state()), np.asarray(d1.state()), atol=1e-12)


@pytest.mark.parametrize("args,exc,match", [
    ((np.eye(4), [0, 0]), ValueError, "more than once"),
    ((np.eye(4), [0, 3]), ValueError, "not a wire"),
    ((np.eye(2), -1), ValueError, "not a wire"),
    ((np.eye(2), [0, 1]), ValueError, "needs a 4x4 matrix"),
    ((np.eye(2), 0, 5), TypeError, "Argument 'name' has incorrect type"),
    ((np.eye(2), 0, "", [1]), TypeError, "Argument 'param_source' has incorrect type"),
])
def test_apply_gate_refuses_before_changing_the_network(args, exc, match):
    c = C.JAXCircuit(3).h(0)
    nodes, front = list(c._nodes), list(c._front)
    with pytest.raises(exc, match=match):
        c.apply_gate(*args)
    assert c._nodes == nodes and c._front == front and all(e.is_dangling() for e in c._front)
    np.testing.assert_allclose(np.asarray(c.state()), np.kron([1, 1], [1, 0, 0, 0]) / np.sqrt(2), atol=1e-7)


def test_gate_methods_chain_and_refuse():
    c = C.JAXCircuit(2)
    assert c.h(0).cnot((0, 1)) is c
    np.testing.assert_allclose(np.asarray(c.state()), np.array([1, 0, 0, 1]) / np.sqrt(2), atol=1e-7)
    with pytest.raises(TypeError, match=r"^rx\(\) takes exactly 3 positional arguments \(2 given\)$"):
        c.rx(0)
    with pytest.raises(TypeError, match="^u3\\(\\) got an unexpected keyword argument 'lambda'$"):
        c.u3(**{"w": 0, "theta": 0.1, "phi": 0.2, "lambda": 0.3})
    n = len(c._nodes)
    with pytest.raises((TypeError, ValueError)):
        c.rx(0, jnp.array([0.1, 0.2]))
    assert len(c._nodes) == n
    np.testing.assert_allclose(np.asarray(C.JAXCircuit(2).su4([0, 1], np.zeros(15)).state()), [1, 0, 0, 0],
                               atol=1e-7)


EXPECTATIONS = [
    ([], {"Z0": 1.0}, 1.0), ([], {"X0": 1.0}, 0.0), ([], {"I0": 2.5}, 2.5), ([], {"Z0": 1.0, "Z1": -0.5}, 0.5),
    ([("x", 0)], {"Z0": 1.0}, -1.0), ([("x", 0)], {"Z1": 1.0}, 1.0), ([], {}, 0.0),
    ([], {"Z0": 1j}, 0.0), ([], {" z0 ": 1.0, "Z0": 1.0}, 2.0), ([("h", 0), ("s", 0)], {"Y0": 1.0}, 1.0),
    ([("h", 0)], {"X0\t\tZ1": 1.0}, 1.0), ([("h", 0)], {"Z1 X0": 1.0}, 1.0),
]


@pytest.mark.parametrize("gates,obs,want", EXPECTATIONS)
def test_expectation_table(gates, obs, want):
    c = C.JAXCircuit(2)
    for g, w in gates:
        getattr(c, g)(w)
    v = c.expectation(obs)
    assert v.shape == () and v.dtype == jnp.float32
    assert float(v) == pytest.approx(want, abs=1e-6)


def test_expectation_lists_errors_and_cache(monkeypatch):
    c = C.JAXCircuit(3).h(0).cnot([0, 2])
    out = c.expectation([{"Z0 Z2": 1.0}, {"X0 X2": 0.5}, {"Z1": 1.0}])
    np.testing.assert_allclose(np.asarray(out), [1, 0.5, 1], atol=1e-6)
    assert c.expectation([]).shape == (0,)
    # the state-vector road's parser and its errors: one rule for both roads
    for bad, exc in [({"A0": 1.0}, ValueError), ({"Q0": 1.0}, ValueError), ({"Z": 1.0}, ValueError),
                     ({"Z5": 1.0}, ValueError), ({"Z0 X0": 1.0}, ValueError), ({"Z-1": 1.0}, ValueError),
                     ({"": 2.0}, ValueError), ({"  ": 2.0}, ValueError)]:
        with pytest.raises(exc):
            c.expectation(bad)
    with pytest.raises(TypeError, match="Argument 'pauli_dict' has incorrect type"):
        c.expectation(collections.OrderedDict(Z0=1.0))
    with pytest.raises(TypeError, match="Argument 'pauli_dict' has incorrect type"):
        c.expectation([("Z0", 1.0)])
    # the state is contracted once per change, the term paths searched once per structure
    searches = []
    real = C.opt_einsum.contract_path

    def counted(*a, **k):
        # a search of ours: not the replay of a given path, not jax.numpy's own einsum
        if isinstance(k.get("optimize"), str) and not k.get("einsum_call"):
            searches.append(a[0])
        return real(*a, **k)

    monkeypatch.setattr(C.opt_einsum, "contract_path", counted)
    # the state road, whatever the costs say
    monkeypatch.setattr(C.JAXCircuit, "_cheapest_road", lambda self, op, index: "state")
    C._CONTRACTION_PATH_CACHE.clear()
    c = C.JAXCircuit(3).h(0).cnot([0, 2])
    c.expectation({"Z0": 1.0, "Z1": 1.0})
    state = c._cached_state
    c.expectation({"Z1": 2.0, "Z0": 1.0})
    assert c._ensure_state_cached() is state and len(searches) == 3  # the state, one per term network
    c.rx(1, 0.2)
    assert c._cached_state is None
    c.expectation({"Z0": 1.0})
    assert len(searches) == 4  # a new gate network; the term network's path is reused
    c.replace_inputs(np.eye(8)[1])
    assert c._cached_state is None
    c.reset()
    assert c._cached_state is None


@pytest.mark.parametrize("measure", ["expectation", "list", "variance", "compiled"])
def test_coefficient_of_several_values_is_refused(measure):
    # a coefficient array of two values scaled the columns of Z0's matrix: 0.5 p0 - 0.3 p1 was returned
    # as the expectation; one number, a one-element array and a traced scalar stay accepted
    c = C.JAXCircuit(2).ry(0, 0.3)
    run = {"expectation": lambda o: c.expectation(o), "list": lambda o: c.expectation([{"X1": 1.0}, o])[-1],
           "variance": lambda o: c.variance(o) + c.expectation(o) ** 2,
           "compiled": lambda o: c.compile([o])(c)[0]}[measure]
    for bad in (np.array([0.5, 0.3]), jnp.array([0.5, 0.3]), [0.5, 0.3], np.ones((2, 2))):
        with pytest.raises(ValueError, match="'Z0' must be one number"):
            run({"Z0": bad})
    # <Z0> of RY(0.3)|0> is cos 0.3; the variance road adds the squared mean back, giving <O^2> = c^2
    want = 0.25 if measure == "variance" else 0.5 * np.cos(0.3)
    for good in (0.5, np.float32(0.5), np.array([0.5])):
        assert float(run({"Z0": good})) == pytest.approx(want, abs=1e-6)
    assert float(jax.jit(lambda z: run({"Z0": z}))(0.5)) == pytest.approx(want, abs=1e-6)


VARIANCES = [
    ([], {"Z0": 1.0}, 0.0), ([], {"X0": 1.0}, 1.0), ([], {"Z0": 2.0}, 0.0), ([], {"Z0": 1.0, "X0": 1.0}, 1.0),
    ([("h", 0), ("cnot", [0, 1])], {"Z0 Z1": 1.0, "X0 X1": 1.0}, 0.0),
    ([("h", 0)], {"Z0": 1.0, "Y1": 0.5, "Z0 X1": 2.0}, 5.25),
]


@pytest.mark.parametrize("gates,obs,want", VARIANCES)
def test_variance_is_that_of_the_observable(gates, obs, want):
    c = C.JAXCircuit(2)
    for g, w in gates:
        getattr(c, g)(w)
    psi = np.asarray(c.state(), complex)
    o = obs_dense(obs, 2)
    ref = np.vdot(psi, o @ o @ psi).real - np.vdot(psi, o @ psi).real ** 2
    assert ref == pytest.approx(want, abs=1e-6)
    assert float(c.variance(obs)) == pytest.approx(want, abs=1e-5)
    np.testing.assert_allclose(np.asarray(c.variance([obs, {"Z1": 1.0}])), [want, 1 - float(c.expectation(
        {"Z1": 1.0})) ** 2], atol=1e-5)


def test_probability_wires():
    c = C.JAXCircuit(2).x(0)
    np.testing.assert_allclose(np.asarray(c.probability()), [0, 0, 1, 0])
    np.testing.assert_allclose(np.asarray(c.probability(0)), [0, 1])
    np.testing.assert_allclose(np.asarray(c.probability([0])), [0, 1])
    np.testing.assert_allclose(np.asarray(c.probability(1)), [1, 0])
    np.testing.assert_allclose(np.asarray(c.probability([0, 1])), [0, 0, 1, 0])
    np.testing.assert_allclose(np.asarray(c.probability([1, 0])), [0, 1, 0, 0])  # wire 1 leads
    np.testing.assert_allclose(np.asarray(c.probability([])), [1])
    for bad in ([0, 0], [5], [-1], ["0"]):
        with pytest.raises(ValueError):
            c.probability(bad)


def test_sample_and_measure():
    c = C.JAXCircuit(2).x(0)
    np.testing.assert_array_equal(np.asarray(c.sample(shots=3)), [[1, 0]] * 3)
    np.testing.assert_array_equal(np.asarray(c.sample([1, 0], shots=2)), [[0, 1]] * 2)
    assert c.sample(0, shots=2).shape == (2, 1) and c.sample().dtype == jnp.int32
    bell = C.JAXCircuit(2).h(0).cnot([0, 1])
    s = np.asarray(bell.sample(shots=400, key=jax.random.PRNGKey(3)))
    assert set(map(tuple, s)) == {(0, 0), (1, 1)} and 120 < s[:, 0].sum() < 280
    np.testing.assert_array_equal(np.asarray(bell.sample(shots=5)),
                                  np.asarray(bell.sample(shots=5, key=jax.random.PRNGKey(0))))
    for key in range(4):
        o, post = bell.measure(1, key=jax.random.PRNGKey(key))
        want = np.eye(4)[3 * int(o)]
        np.testing.assert_allclose(np.asarray(post), want, atol=1e-6)
        o2, post2 = bell.measure([1], key=jax.random.PRNGKey(key))
        assert int(o2) == int(o)
    g = C.JAXCircuit(2).h(0).s(0).x(1)
    o, post = g.measure()
    psi = np.asarray(g.state())
    want = np.zeros(4, complex)
    want[int(o)] = psi[int(o)] / abs(psi[int(o)])
    np.testing.assert_allclose(np.asarray(post), want, atol=1e-6)
    o, post = g.measure([1, 0])  # outcome bits in listed order: wire 1 first
    assert int(o) in (2, 3)
    assert len(g._nodes) == 5 and g._cached_state is None
    with pytest.raises(ValueError):
        g.sample([0, 0])


def test_density_matrix_and_purity():
    bell = C.JAXCircuit(2).h(0).cnot([0, 1])
    np.testing.assert_allclose(np.asarray(bell.density_matrix([0])), np.eye(2) / 2, atol=1e-7)
    assert float(bell.purity([1])) == pytest.approx(0.5, abs=1e-6)
    four = C.JAXCircuit(4).h(0).cnot([0, 1])
    np.testing.assert_allclose(np.asarray(four.density_matrix([0])), np.eye(2) / 2, atol=1e-7)
    proj = np.outer([1, 0, 0, 1], [1, 0, 0, 1]) / 2
    np.testing.assert_allclose(np.asarray(four.density_matrix([1, 0])), proj, atol=1e-7)
    assert float(four.purity([0, 1])) == pytest.approx(1.0, abs=1e-6)
    assert np.asarray(four.density_matrix([])).shape == (1, 1) and float(four.purity([])) == pytest.approx(1)
    prod = C.JAXCircuit(3, c128).ry(0, 0.3).rx(1, 1.1).h(2)
    one = [np.asarray(C.JAXCircuit(1, c128).ry(0, 0.3).density_matrix([0])),
           np.asarray(C.JAXCircuit(1, c128).rx(0, 1.1).density_matrix([0])),
           np.asarray(C.JAXCircuit(1, c128).h(0).density_matrix([0]))]
    np.testing.assert_allclose(np.asarray(prod.density_matrix([2, 0])), np.kron(one[0], one[2]), atol=1e-12)
    for bad in ([0, 0], [3]):
        with pytest.raises(ValueError):
            prod.density_matrix(bad)


def test_hermitian_expectation():
    zi = np.kron(PAULI["Z"], np.eye(2))
    c = C.JAXCircuit(2).x(1)
    assert float(c.hermitian_expectation({"observables": zi, "wires": (1, 0)})) == pytest.approx(-1)
    assert float(c.hermitian_expectation({"observables": zi, "wires": (0, 1)})) == pytest.approx(1)
    assert float(c.hermitian_expectation({"observables": PAULI["Z"], "wires": 1})) == pytest.approx(-1)
    assert float(c.hermitian_expectation({"observables": [[1, 0, 0, 0], [0, -1, 0, 0], [0, 0, 1, 0],
                                                          [0, 0, 0, -1]]})) == pytest.approx(-1)
    rng = np.random.default_rng(11)
    ops = random_circuit(rng, 4, 25)
    circ = build(4, ops, c128)
    psi = dense_state(4, ops)
    a = rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8))
    h = a + a.conj().T
    for wires in ([2, 0, 3], [3, 1, 0], [1, 2, 3]):
        full = np.asarray(circ._embed_hermitian(h, wires))
        t = np.eye(16).reshape([2] * 4 + [16])
        ref = np.stack([apply_dense(t[..., j], h, wires).reshape(-1) for j in range(16)], axis=1)
        np.testing.assert_allclose(full, ref, atol=1e-12)
        want = np.vdot(psi, ref @ psi).real
        assert float(circ.hermitian_expectation({"observables": h, "wires": wires})) == pytest.approx(want)
    from pytavlo.tensor import QTensor

    t = QTensor(np.kron(PAULI["Z"], PAULI["Z"]).astype(np.complex128))
    want = np.vdot(psi, pauli_dense("Z1 Z3", 4) @ psi).real
    assert float(circ.hermitian_expectation({"observables": t, "wires": [3, 1]})) == pytest.approx(want)
    for bad in ({"observables": zi, "wires": [0, 0]}, {"observables": zi, "wires": [0]}):
        with pytest.raises(ValueError):
            circ.hermitian_expectation(bad)


def test_jit_grad_vmap_of_a_circuit_function():
    def f(th):
        c = C.JAXCircuit(4)
        for w in range(4):
            c.ry(w, th[w])
        c.cnot([0, 1]).crx([1, 2], th[4]).u3(3, th[5], th[6], th[7]).cz([2, 3])
        return c.expectation({"Z0 Z3": 1.0, "X2": 0.5})

    th = jnp.asarray(np.random.default_rng(2).uniform(-2, 2, 8))
    g = np.asarray(jax.jit(jax.grad(f))(th))
    eps = 1e-3
    fd = [(f(th + eps * e) - f(th - eps * e)) / (2 * eps) for e in np.eye(8)]
    np.testing.assert_allclose(g, fd, atol=2e-3)
    batch = jax.vmap(f)(jnp.stack([th, -th, 2 * th]))
    np.testing.assert_allclose(np.asarray(batch), [f(th), f(-th), f(2 * th)], atol=1e-6)

    def g4(w):
        return C.JAXCircuit(2, c128).h(0).su4([0, 1], w).expectation({"Z0 X1": 1.0})

    w = jnp.linspace(-1, 1, 15)
    fd = [(g4(w + 1e-6 * e) - g4(w - 1e-6 * e)) / 2e-6 for e in np.eye(15)]
    np.testing.assert_allclose(np.asarray(jax.grad(g4)(w)), fd, atol=1e-6)


def test_without_the_state_vector_the_closed_network_agrees(monkeypatch):
    rng = np.random.default_rng(3)
    ops = random_circuit(rng, 5, 30)
    obs = [{"Z0 Z1": 1.0, "X3": -0.4}, {"Y2 Z4": 0.8, "I0": 0.1}]
    want = np.asarray(build(5, ops, c128).expectation(obs))
    monkeypatch.setattr(C, "STATE_CACHE_MAX_QUBITS", 2)
    c = build(5, ops, c128)
    np.testing.assert_allclose(np.asarray(c.expectation(obs)), want, atol=1e-12)
    assert c._cached_state is None
    # gates outside the light cone cancel only when unitary: a projector far away still counts
    for far, scale in ((np.asarray(W.rx_matrix(0.3)), 1.0), (np.diag([1.0, 0.0]), 0.5)):
        wide = C.JAXCircuit(5).h(4).ry(0, 0.4)
        wide.apply_gate(far, 4)
        monkeypatch.setattr(C, "STATE_CACHE_MAX_QUBITS", 24)
        full = float(wide.expectation({"Z0": 1.0}))
        monkeypatch.setattr(C, "STATE_CACHE_MAX_QUBITS", 2)
        assert float(wide.expectation({"Z0": 1.0})) == pytest.approx(full, abs=1e-6)
        assert full == pytest.approx(scale * np.cos(0.4), abs=1e-6)


def test_tensornetwork_default_backend_is_left_alone():
    before = tn.backend_contextmanager.get_default_backend()
    assert C._CURRENT_BACKEND is not None
    try:
        tn.set_default_backend("numpy")
        c = C.JAXCircuit(2).h(0).cnot([0, 1])
        assert all(n.backend.name == "jax" for n in c._nodes)
        np.testing.assert_allclose(float(c.expectation({"Z0 Z1": 1.0})), 1.0, atol=1e-6)
        assert tn.backend_contextmanager.get_default_backend() == "numpy"
    finally:
        tn.set_default_backend(before)


# ---- the contraction ---------------------------------------------------------------------------
def _jnode(a):
    return tn.Node(jnp.asarray(a), backend="jax")


def test_contract_opt_einsum():
    rng = np.random.default_rng(0)
    a_, b_ = rng.normal(size=(2, 3)), rng.normal(size=(3, 4))
    a, b = _jnode(a_), _jnode(b_)
    tn.connect(a[1], b[0])
    out = C._contract_opt_einsum([a, b], [a[0], b[1]])
    np.testing.assert_allclose(np.asarray(out.tensor), a_ @ b_, atol=1e-12)
    assert not a[1].is_dangling() and all(e.is_dangling() for e in out.edges)
    np.testing.assert_allclose(np.asarray(C._contract_opt_einsum([a, b], [b[1], a[0]]).tensor), (a_ @ b_).T)
    for order in (None, []):
        np.testing.assert_allclose(float(C._contract_opt_einsum([a, b], order).tensor), (a_ @ b_).sum())
    # an edge to a node outside the list: summed, or an axis when listed
    c = _jnode(np.ones(4))
    tn.connect(b[1], c[0])
    np.testing.assert_allclose(np.asarray(C._contract_opt_einsum([a, b], [a[0], b[1]]).tensor), a_ @ b_)
    np.testing.assert_allclose(np.asarray(C._contract_opt_einsum([a, b], [a[1]]).tensor), a_.sum(0) * b_.sum(1))
    with pytest.raises(ValueError, match="output edge 1 belongs to none of the nodes"):
        C._contract_opt_einsum([a], [a[0], c[0]])
    with pytest.raises(TypeError, match="Argument 'nodes' has incorrect type"):
        C._contract_opt_einsum((a, b))
    with pytest.raises(TypeError, match="Argument 'output_edge_order' has incorrect type"):
        C._contract_opt_einsum([a, b], (a[0],))
    with pytest.raises(TypeError, match="Argument 'optimize' has incorrect type"):
        C._contract_opt_einsum([a, b], None, 3)


def test_many_edges_get_valid_symbols():
    # a chain of 70 matrices: 71 distinct edges, more than the letters of the alphabet twice
    rng = np.random.default_rng(1)
    mats = [rng.normal(size=(2, 2)) for _ in range(70)]
    nodes = [_jnode(m) for m in mats]
    for left, right in zip(nodes, nodes[1:], strict=False):
        tn.connect(left[1], right[0])
    got = C._contract_opt_einsum(nodes, [nodes[0][0], nodes[-1][1]])
    want = np.linalg.multi_dot(mats)
    np.testing.assert_allclose(np.asarray(got.tensor), want, rtol=1e-10)
    inputs, letters = C._index_strings(nodes)
    assert len(set(letters.values())) == 71 and all(s.isalpha() for s in letters.values())


def test_extract_topology():
    expr, path, shapes, roles = C.JAXCircuit(1).extract_topology(np.asarray(PAULI["Z"]), [0])
    assert (expr, shapes, roles) == ("a,b,ba->", [(2,), (2,), (2, 2)], ["ket", "bra", "op"])
    c = C.JAXCircuit(2)
    expr, path, shapes, roles = c.extract_topology(np.asarray(PAULI["Z"]), [1])
    assert expr == "a,b,a,c,cb->" and roles == ["ket", "ket", "bra", "bra", "op"]
    again = c.extract_topology(np.asarray(PAULI["X"]), [1])
    assert again[1] is path
    g = C.JAXCircuit(2).h(0).cnot([0, 1])
    expr, path, shapes, roles = g.extract_topology(np.kron(PAULI["Z"], PAULI["Z"]), [1, 0])
    assert len(shapes) == 2 * len(g._nodes) + 1 and roles[-1] == "op" and roles.count("bra") == 4
    assert g._cached_state is None and all(e.is_dangling() for e in g._front)
    with pytest.raises(TypeError, match="Argument 'index' has incorrect type"):
        g.extract_topology(np.eye(2), (0,))
    # the same closed network contracted by the circuit finds the exported path
    key = (tuple(shapes), tuple(expr[:-2].split(",")), "")
    assert C._CONTRACTION_PATH_CACHE[key] is path
    monkey = C.STATE_CACHE_MAX_QUBITS
    try:
        C.STATE_CACHE_MAX_QUBITS = 0
        assert float(g.expectation({"Z1 Z0": 1.0})) == pytest.approx(1.0, abs=1e-6)
        assert C._CONTRACTION_PATH_CACHE[key] is path
    finally:
        C.STATE_CACHE_MAX_QUBITS = monkey


def test_copy_state():
    c = C.JAXCircuit(2).ry(0, 0.4).cnot([0, 1])
    nodes, front = c._copy_state(True)
    assert all(n.is_dagger and n.flag == "_copy" for n in nodes) and len(front) == 2
    np.testing.assert_allclose(np.asarray(nodes[2].tensor), np.conj(np.asarray(c._nodes[2].tensor)))
    assert [n.id for n in nodes] == [id(n) for n in c._nodes]
    plain, _ = c._copy_state()
    assert all(not n.is_dagger and n.flag == "" for n in plain)
    assert all(e.is_dangling() for e in c._front)


# ---- merging single gates ----------------------------------------------------------------------
def test_merge_single_gates():
    assert C._merge_single_gates([]) == ([], 0)
    state = _jnode(np.array([1.0, 0.0]))
    gates = [_jnode(np.asarray(W.rx_matrix(t, c128))) for t in (0.1, 0.2, 0.3)]
    tn.connect(state[0], gates[0][0])
    tn.connect(gates[0][1], gates[1][0])
    tn.connect(gates[1][1], gates[2][0])
    nodes, total = C._merge_single_gates([state] + gates)
    assert len(nodes) == 1 and len(nodes[0].shape) == 1 and total == 2 + 12 + 2 + 2 + 2
    want = np.asarray(W.rx_matrix(0.6, c128)).T @ np.array([1, 0])
    np.testing.assert_allclose(np.asarray(nodes[0].tensor), want.T, atol=1e-12)
    loose, scalar = _jnode(np.eye(2)), _jnode(np.array(1.0))
    assert C._merge_single_gates([loose, scalar])[0] == [loose, scalar]
    a, b = _jnode(np.ones((2, 2))), _jnode(np.ones((2, 2)))
    tn.connect(a[1], b[0])
    nodes, total = C._merge_single_gates([a, b], 10)
    assert len(nodes) == 1 and total == 14
    assert C._multi_remove([1, 2, 3, 4], [0, 2]) == [2, 4]
    assert C._multi_remove([1, 2, 3, 4], [1, 1]) == [1, 4]
    assert (C._sizen(_jnode(np.ones((2, 2, 2)))), C._sizen(_jnode(np.ones((2, 2, 2))), True)) == (8, 3)
    assert C._sizen(_jnode(np.ones((0, 2))), True) == 0
    with pytest.raises(TypeError, match="Argument 'nodes' has incorrect type"):
        C._merge_single_gates((a,))



def test_state_contraction_never_peaks_above_the_state():
    # deep circuits of long-range CNOTs: the greedy order alone builds intermediates far larger
    # than the 2^n state; the in-order path is taken instead
    rng = np.random.default_rng(0)
    n = 12
    c = C.JAXCircuit(n)
    for _ in range(10):
        for w in range(n):
            c.ry(w, float(rng.uniform(0, 6)))
        perm = rng.permutation(n)
        for i in range(n // 2):
            c.cnot([int(perm[2 * i]), int(perm[2 * i + 1])])
    inputs, letters = C._index_strings(c._nodes)
    out = "".join(letters[id(e)] for e in c._front)
    expr = ",".join(inputs) + "->" + out
    shapes = [tuple(nd.shape) for nd in c._nodes]
    _, greedy = C.opt_einsum.contract_path(expr, *shapes, shapes=True, optimize="greedy")
    assert greedy.largest_intermediate > 2 ** n
    psi = np.asarray(c.state())
    path = C._CONTRACTION_PATH_CACHE[(tuple(shapes), tuple(inputs), out)]
    _, used = C.opt_einsum.contract_path(expr, *shapes, shapes=True, optimize=path)
    assert used.largest_intermediate <= 2 ** n
    assert np.linalg.norm(psi) == pytest.approx(1, abs=1e-5)


@pytest.mark.parametrize("gate,n", [("u2", 2), ("u3", 3)])
def test_u2_u3_keep_the_bits_of_a_large_angle(gate, n):
    # e^{i(phi+lam)} from the sum of the angles lost the smaller angle's bits (off by 0.02 at 1e15)
    from tests.qnn.vqc.common.test_gate_forms import angles_reference
    for k in range(n):
        angles = [0.3, -0.7, 1.1][:n]
        angles[k] = 1e15
        want, _ = angles_reference(gate.upper(), np.array(angles), False)
        for start in (0, 1):  # each column of the matrix, from |0> and |1>
            c = C.JAXCircuit(1, c128)
            if start:
                c.x(0)
            getattr(c, gate)(0, *angles)
            np.testing.assert_allclose(np.asarray(c.state()).reshape(-1), want[:, start], rtol=0, atol=1e-12)
