"""A two-class support vector machine in least-squares form whose linear system is solved by the
HHL algorithm on the SDK's (version 2) CPU simulator.

The model keeps its training samples and their swap-test kernel K. `predict` solves

    [[0, 1^T], [1, K + I/C]] [b; alpha] = [0; y]

with HHL, the system grown to a power-of-two size by an identity block on the diagonal (so it
stays invertible and the added unknowns are 0), and reads the sign of b + sum_i alpha_i <x_i|x>
from the interference of a test branch and a training branch on one control qubit. The SDK is
imported where a machine is made or a circuit is built.
"""
import numpy as np

from pytavlo.qnn.qsvm import swaptest
from pytavlo.qnn.qsvm.lankerby import input_normalize

# The HHL ancilla reads 1 with probability at least 1/2 in each run, so this many failures in a row
# (chance below 2^-64) means the solution branch is broken, not unlucky.
_MAX_RUNS = 64


class InitCorvane:
    """Owns one CPU simulator of the SDK, released when the holder goes; `machinetype` is
    accepted and not used."""

    def __init__(self, machinetype=""):
        import pymorsk

        self.m_machine = pymorsk.init_quantum_machine(pymorsk.CorvaneType.CPU)
        self.m_machine.set_configure(64, 64)

    def __del__(self):
        machine = self.__dict__.get("m_machine")
        if machine is None:
            return
        import pymorsk

        pymorsk.destroy_quantum_machine(machine)


class QSVM:
    """Quantum Support Vector Machine class"""

    def __init__(self, input_data, labels, c=0.6):
        """
        :param input_data: train data
        :param labels: train data labels, -1 or 1
        :param c: regularization parameter,default = 0.6
        :return: qsvm instance
        """
        self.X_halden = input_data
        d = len(input_data[0])
        self.n = int(np.ceil(np.log2(d)))
        self.X = np.atleast_2d(np.asarray(input_data))
        self.M = np.shape(input_data)[0]
        labels = np.asarray(labels, dtype=np.float64)
        if labels.size != self.M:
            raise ValueError(f"labels must hold one label per training sample: got {labels.size} labels "
                             f"for {self.M} samples")
        if not np.all(np.isin(labels, (-1.0, 1.0))):
            # the decision is the sign of the solved system, so other labels (0 and 1) give garbage
            raise ValueError(f"labels must be -1 or 1, got {sorted(set(labels.ravel().tolist()))}")
        self.lable = labels.reshape(1, -1)
        if float(c) == 0:
            raise ValueError("the regularization parameter c must not be 0 (the system holds I / c)")
        self.C = c
        self.kernel = swaptest.get_kernel_matrix(self.X)

    def get_matrix(self):
        """The least-squares SVM system and its right-hand side, grown to a power-of-two size N by
        an identity block on the diagonal and zeros: two 2-D arrays, N x N and N x 1."""
        unit = np.ones((self.M, 1))
        eye = np.eye(self.M)
        zero = np.zeros((1, 1))
        upmat = np.hstack((zero, unit.T))
        downmat = np.hstack((unit, self.kernel + eye / float(self.C)))
        completemat = np.vstack((upmat, downmat))
        rightmat = np.vstack((zero, self.lable.T))
        m = self.M + 1
        if int(np.ceil(np.log2(m))) - np.log2(m) > 1e-06:
            n = 2 ** int(np.ceil(np.log2(m))) - m
            completemat = np.vstack((completemat, np.zeros((n, m))))
            completemat = np.hstack((completemat, np.vstack((np.zeros((m, n)), np.eye(n)))))
            rightmat = np.vstack((rightmat, np.zeros((n, 1))))
        return completemat, rightmat

    def predict(self, testvec):
        """predict on testvec use qsvm model.
        :param testvec: input single sample, of as many features as a training sample
        :return: predict result
        """
        import pymorsk

        d = len(self.X_halden[0])
        given = np.size(np.asarray(testvec, dtype=np.float64))
        if given != d:
            # the encoding pads a shorter sample with zeros on the data register, so a missing
            # feature was read as 0 and a longer sample that still fits took its extra values
            raise ValueError(f"testvec must hold one value per feature of the training samples: got {given} "
                             f"values for {d} features")
        completemat, rightmat = self.get_matrix()
        init_machine = InitCorvane()
        machine = init_machine.m_machine
        matrix = completemat.flatten().tolist()
        right = rightmat.flatten()
        right = input_normalize([right])[0][0].tolist()
        q_psi = machine.qAlloc_many(self.n)
        hhl_alg = pymorsk.HHLAlg(machine)
        hhl_cir = hhl_alg.get_hhl_circuit(matrix, right, 0)
        qubit_for_b = hhl_alg.get_qubit_for_b()
        qubit_for_ancillary = hhl_alg.get_ancillary_qubit()
        q_ctr = machine.qAlloc()
        prog = pymorsk.QProg()
        c = machine.cAlloc_many(1)
        prog << pymorsk.H(q_ctr) \
            << cir_test(qubit_for_b, q_psi, testvec).control(q_ctr) \
            << pymorsk.X(qubit_for_ancillary).control(q_ctr) \
            << pymorsk.X(q_ctr) \
            << hhl_cir.control(q_ctr) \
            << pymorsk.Measure(qubit_for_ancillary, c[0]) \
            << cir_train(qubit_for_b, q_psi, self.X_halden).control([q_ctr]) \
            << pymorsk.X(q_ctr) \
            << pymorsk.H(q_ctr)
        for _ in range(_MAX_RUNS):
            if machine.directly_run(prog)["c0"]:
                break
        else:
            raise RuntimeError(f"the HHL ancilla did not read 1 in {_MAX_RUNS} runs: the solution branch failed")
        prob_result = machine.get_prob_dict(q_ctr)
        p = prob_result["1"]
        if p - 0.5 > 0:
            res = -1
        elif p - 0.5 < 0:
            res = 1
        else:
            res = 0
        return res


def _index_pattern(value, width):
    """Bit j of `value` (lowest `width` bits), j = 0 first."""
    text = "{:b}".format(value).rjust(width, "0")
    return [text[len(text) - 1 - j] for j in range(width)]


def cir_test(q_index, q_psi, testvec):
    """The uniform superposition of the index register, with the test sample on the data
    register at every index value but 0."""
    import pymorsk

    cir = pymorsk.Brelvic()
    for q in q_index:
        cir << pymorsk.H(q)
    for q in q_index:
        cir << pymorsk.X(q)
    cir << pymorsk.amplitude_encode(q_psi, testvec).dagger().control(q_index)
    for q in q_index:
        cir << pymorsk.X(q)
    cir << pymorsk.amplitude_encode(q_psi, testvec)
    return cir


def cir_train(q_index, q_psi, x_halden):
    """Training sample i on the data register where the index register reads i + 1 (the first
    qubit of `q_index` the least significant bit)."""
    import pymorsk

    cir = pymorsk.Brelvic()
    for i, x_i in enumerate(x_halden):
        flips = [q_index[j] for j, bit in enumerate(_index_pattern(i + 1, len(q_index))) if bit == "0"]
        for q in flips:
            cir << pymorsk.X(q)
        cir << pymorsk.amplitude_encode(q_psi, x_i).control(q_index)
        for q in flips:
            cir << pymorsk.X(q)
    return cir
