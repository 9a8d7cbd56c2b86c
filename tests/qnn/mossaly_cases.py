"""Random circuits and Pauli sums for the batch-module tests, and their exact expectations."""
import numpy as np
import pymorsk3.core as vorp
from pymorsk3.hamiltonian import PauliOperator


def random_circuit(rng, prog, qubits, depth=10):
    """Appends `depth` random gates on `qubits` (a list of qubit numbers or objects) to `prog`."""
    n = len(qubits)
    for _ in range(depth):
        k = int(rng.integers(n))
        r = rng.random()
        if r < 0.25:
            prog << vorp.RX(qubits[k], float(rng.normal()))
        elif r < 0.5:
            prog << vorp.RY(qubits[k], float(rng.normal()))
        elif r < 0.65:
            prog << vorp.RZ(qubits[k], float(rng.normal()))
        elif r < 0.75:
            prog << vorp.H(qubits[k])
        elif n > 1:
            prog << vorp.CNOT(qubits[k], qubits[(k + 1) % n])
    return prog


def random_word(rng, wires, letters="XYZI", p=0.7):
    return " ".join(f"{rng.choice(list(letters))}{w}" for w in wires if rng.random() < p)


def random_pauli_sum(rng, n, terms=5):
    """Words over wires 0..n-1 with X, Y, Z and explicit I factors; an identity term now and
    then (the empty word or a word of I factors only)."""
    d = {}
    while len(d) < terms:
        d[random_word(rng, range(n))] = float(np.round(rng.normal(), 3))
    return d


def exact_expectation(prog, pauli_sum):
    """The SDK engine's exact expectation; words of I factors only are identity terms."""
    total = 0.0
    for word, c in pauli_sum.items():
        factors = [f for f in word.split() if f[0] != "I"]
        if not factors:
            total += c
        else:
            total += c * vorp.expval_pauli_operator(prog, PauliOperator({" ".join(factors): 1.0}))
    return total


def evaluate(module, road, u, r, out, obs):
    """Expectations [circuit][observable] from one submission's results, as the layers fold them."""
    taskid, coffs, offsets = r
    if road == "per_term":
        return np.array(module.calc_exp_asyn_batched(out, offsets, coffs, obs))[:, None]
    n = len(obs)
    if road == "qwc":
        flat = module.calc_exp_asyn_batched_qwc(out, offsets, u._qwc_group_infos, u._qwc_identity_map, n)
        return np.array(flat).reshape(-1, n)
    cols = [module.calc_exp_asyn_batched(out, [o for j, o in enumerate(offsets) if j % n == s], coffs, obs[s])
            for s in range(n)]
    return np.array(cols).T
