"""An independent dense reference simulator: full 2^n matrices, little-endian (qubit k = bit k
of the index), gate matrices from matrix exponentials of their generators."""
import numpy as np
from scipy.linalg import expm

I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], complex)
Y = np.array([[0, -1j], [1j, 0]])
Z = np.diag([1.0 + 0j, -1])
H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def rot(P, t):
    return expm(-0.5j * t * P)


def ctrl(U):
    k = U.shape[0]
    m = np.eye(2 * k, dtype=complex)
    m[k:, k:] = U
    return m


def u3(t, p, lam):
    return np.array([[np.cos(t / 2), -np.exp(1j * lam) * np.sin(t / 2)],
                     [np.exp(1j * p) * np.sin(t / 2), np.exp(1j * (p + lam)) * np.cos(t / 2)]])


def excitation(t, d, i, j):
    g = np.zeros((d, d), complex)
    g[i, j] = -1j
    g[j, i] = 1j
    return expm(-0.5j * t * g)


SWAPM = np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], complex)

# name -> (n qubits, n params, matrix function); matrix index: first qubit most significant
REF = {
    "I": (1, 0, lambda: I2), "H": (1, 0, lambda: H), "X": (1, 0, lambda: X), "Y": (1, 0, lambda: Y),
    "Z": (1, 0, lambda: Z), "S": (1, 0, lambda: np.diag([1, 1j])),
    "T": (1, 0, lambda: np.diag([1, np.exp(1j * np.pi / 4)])),
    "SDG": (1, 0, lambda: np.diag([1, -1j])), "TDG": (1, 0, lambda: np.diag([1, np.exp(-1j * np.pi / 4)])),
    "X1": (1, 0, lambda: rot(X, np.pi / 2)), "Y1": (1, 0, lambda: rot(Y, np.pi / 2)),
    "Z1": (1, 0, lambda: rot(Z, np.pi / 2)),
    "RX": (1, 1, lambda t: rot(X, t)), "RY": (1, 1, lambda t: rot(Y, t)), "RZ": (1, 1, lambda t: rot(Z, t)),
    "U1": (1, 1, lambda t: np.diag([1, np.exp(1j * t)])), "U2": (1, 2, lambda p, lam: u3(np.pi / 2, p, lam)),
    "U3": (1, 3, u3), "ROT": (1, 3, lambda a, b, c: rot(Z, c) @ rot(Y, b) @ rot(Z, a)),
    "CNOT": (2, 0, lambda: ctrl(X)), "CY": (2, 0, lambda: ctrl(Y)), "CZ": (2, 0, lambda: ctrl(Z)),
    "CH": (2, 0, lambda: ctrl(H)), "SWAP": (2, 0, lambda: SWAPM),
    "ISWAP": (2, 0, lambda: expm(0.25j * np.pi * (np.kron(X, X) + np.kron(Y, Y)))),
    "CSWAP": (3, 0, lambda: ctrl(SWAPM)), "TOFFOLI": (3, 0, lambda: ctrl(ctrl(X))),
    "CCZ": (3, 0, lambda: ctrl(ctrl(Z))),
    "CR": (2, 1, lambda t: ctrl(np.diag([1, np.exp(1j * t)]))), "CRX": (2, 1, lambda t: ctrl(rot(X, t))),
    "CRY": (2, 1, lambda t: ctrl(rot(Y, t))), "CRZ": (2, 1, lambda t: ctrl(rot(Z, t))),
    "CROT": (2, 3, lambda a, b, c: ctrl(rot(Z, c) @ rot(Y, b) @ rot(Z, a))),
    "RXX": (2, 1, lambda t: rot(np.kron(X, X), t)), "RYY": (2, 1, lambda t: rot(np.kron(Y, Y), t)),
    "RZZ": (2, 1, lambda t: rot(np.kron(Z, Z), t)), "RZX": (2, 1, lambda t: rot(np.kron(Z, X), t)),
    "ISINGXY": (2, 1, lambda t: expm(0.25j * t * (np.kron(X, X) + np.kron(Y, Y)))),
    "SINGLE_EXCITATION": (2, 1, lambda t: excitation(t, 4, 1, 2)),
    "DOUBLE_EXCITATION": (4, 1, lambda t: excitation(t, 16, 3, 12)),
}


def embed(M, qubits, controls, n):
    """The 2^n matrix of M on `qubits` (first = most significant of M's index), applied only
    where every control is 1."""
    k = len(qubits)
    D = 1 << n
    U = np.zeros((D, D), complex)
    for i in range(D):
        if not all((i >> c) & 1 for c in controls):
            U[i, i] = 1
            continue
        sub = 0
        for q in qubits:
            sub = (sub << 1) | ((i >> q) & 1)
        base = i
        for q in qubits:
            base &= ~(1 << q)
        for j in range(1 << k):
            tgt = base
            for pos, q in enumerate(qubits):
                if (j >> (k - 1 - pos)) & 1:
                    tgt |= 1 << q
            U[tgt, i] += M[j, sub]
    return U


def gate_matrix(name, params, matrix=None, n_qubits=None):
    if name == "UNITARY":
        return np.asarray(matrix)
    if name == "MULTIRZ":
        g = np.array([[1.0]])
        for _ in range(n_qubits):
            g = np.kron(g, Z)
        return rot(g, params[0])
    return REF[name][2](*params)


def run_dense(ops, n):
    """ops: (name, qubits, params, controls, dagger, matrix)."""
    psi = np.zeros(1 << n, complex)
    psi[0] = 1
    for name, qs, ps, cs, dag, mat in ops:
        M = gate_matrix(name, ps, mat, len(qs))
        if dag:
            M = M.conj().T
        psi = embed(M, qs, cs, n) @ psi
    return psi
