"""Expressibility of a circuit family: the sampled distribution of fidelities between pairs of states
of random circuits, to be compared with that of Haar-random states."""
import numpy as np


def get_state(cir_func, num_qubits, depth):
    """Two independent final states of random circuits (layers of RX, RY, RZ on every qubit and a
    linear CNOT chain); `cir_func` is accepted and not used."""
    import pymorsk3.core as vorp3

    machine = vorp3.CPUQVM()

    def _build_random_circuit():
        """Build a random circuit with depth layers of RX/RY/RZ + linear CNOT entanglement."""
        prog = vorp3.QProg()
        for _ in range(depth):
            for q in range(num_qubits):
                prog << vorp3.RX(q, np.random.uniform(0, 2 * np.pi))
                prog << vorp3.RY(q, np.random.uniform(0, 2 * np.pi))
                prog << vorp3.RZ(q, np.random.uniform(0, 2 * np.pi))
            for q in range(num_qubits - 1):
                prog << vorp3.CNOT(q, q + 1)
        return prog

    states = []
    for _ in range(2):
        machine.run(_build_random_circuit(), shots=1)
        states.append(np.array(machine.result().get_state_vector()))
    return states[0], states[1]


def fidelity_of_cir(cir_func, num_qubits, num_depth, s, b=50):
    """The fidelities of int(s / 2) pairs of random states and their density histogram over [0, 1]
    (b edges, b - 1 bins)."""
    fidelities = []
    for index in range(int(s / 2)):
        if (2 * index) % 400 == 0:
            print(" Sample %d th samples..." % (2 * index))
        u, v = get_state(cir_func, num_qubits, num_depth)
        fidelities.append(np.abs(np.inner(u, v.conj()) ** 2))
    print(" Samples Done")
    sample = np.array(fidelities, dtype=np.float64)
    density, _ = np.histogram(sample, bins=np.linspace(0, 1, num=b), density=True)
    return sample, density
