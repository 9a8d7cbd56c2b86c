"""Kernel values between real vectors by the swap test on the SDK's CPU simulator, or by plain inner
products.

Each vector is amplitude-encoded into its own register; a controlled-SWAP test with one ancilla
gives P0, the probability that the ancilla reads 0, and the kernel value sqrt(2·P0 − 1) is the
absolute overlap of the two encoded states.
"""
import numpy as np
import pymorsk3.core as vorp3

from pytavlo.qnn.utils.utils import host_matmul


def construct_swap_test_circuit(q_input1, q_input2, q_anc):
    circuit = vorp3.Brelvic()
    circuit << vorp3.H(q_anc)
    for i in range(len(q_input1)):
        circuit << vorp3.SWAP(q_input1[i], q_input2[i]).control([q_anc])
    circuit << vorp3.H(q_anc)
    return circuit


def swap_test_result(input_1, input_2, machine=None):
    """The absolute overlap of the two amplitude-encoded vectors, from one swap test. The vectors
    must have one length, as their inner product needs."""
    d = len(input_1)
    if len(input_2) != d:
        # both registers take the size of the first vector, and the encoding pads a vector that fits
        # with zeros: vectors of 3 and 4 values gave an overlap where their inner product has none
        raise ValueError(f"the swap test compares vectors of one length, got {d} and {len(input_2)} values")
    if machine is None:
        machine = vorp3.CPUQVM()
    n = int(np.ceil(np.log2(d)))
    q_input1 = list(range(n))
    q_input2 = list(range(n, 2 * n))
    q_anc = 2 * n
    prog = vorp3.QProg()
    prog << vorp3.Encode().amplitude_encode(q_input1, np.asarray(input_1).tolist()).get_circuit()
    prog << vorp3.Encode().amplitude_encode(q_input2, np.asarray(input_2).tolist()).get_circuit()
    prog << construct_swap_test_circuit(q_input1, q_input2, q_anc)
    machine.run(prog, shots=1)
    p0 = machine.result().get_prob_dict([q_anc])["0"]
    # orthogonal states give P0 = 1/2, which rounding can leave just below: the overlap is then 0
    return np.sqrt(max(p0 * 2 - 1, 0.0))


def _rows(x):
    """A data matrix as a 2-D array: a one-dimensional input is one row."""
    return np.atleast_2d(np.asarray(x))


def kerneltrans(x_input, vector, method="c"):
    """The kernel column [m, 1] of every row of `x_input` against `vector`: "c" inner products
    ([m, k] for a vector of k rows), "q" swap tests (with the vector's first row)."""
    x_input = _rows(x_input)
    vector = _rows(vector)
    if method == "c":
        return host_matmul(x_input, vector.T)  # NumPy's BLAS product of many rows follows its thread count
    if method == "q":
        machine = vorp3.CPUQVM()
        column = [swap_test_result(row, vector[0], machine) for row in x_input]
        return np.array(column, dtype=np.float64).reshape(-1, 1)
    raise NameError("Method is not recognized")


def get_kernel_matrix(x_input, method="q"):
    """The m x m kernel matrix of the rows of `x_input` (entry [j, i] = k(row j, row i))."""
    x_input = _rows(x_input)
    m = x_input.shape[0]
    kernel = np.zeros((m, m))
    for i in range(m):
        kernel[:, i:i + 1] = kerneltrans(x_input, x_input[i:i + 1, :], method)
    return kernel
