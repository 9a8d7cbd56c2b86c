"""A quantum perceptron on four qubits: inputs and weights are hypergraph states.

A 16-element 0/1 pattern is the sign pattern of a four-qubit hypergraph state (a Hadamard layer
followed by Z, CZ and multi-controlled Z gates on chosen sets of qubits). The neuron applies the
weight pattern's diagonal circuit to the input state, maps the overlap onto an ancilla and fires
when the ancilla reads 1 in more than half of its shots. Circuits run on the SDK's CPU simulator.

The plotting back end is left to matplotlib (``MPLBACKEND`` or its own choice, which is a file
back end on a machine without a display); pyplot is imported only when a plot is drawn.
"""
import os
import random
from itertools import combinations
from math import ceil

import numpy as np

from pytavlo.tensor import QTensor
from pytavlo._extras import needs_extra

_FALLBACK_WEIGHT = (1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1)

# base patterns of the data set: cells (row-major 4 x 4), zero cells, clear cells, clear pairs
_PATTERNS = (
    ((1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1), (6, 9, 10, 11, 14), (5, 7, 13, 15),
     ((5, 7), (5, 13), (7, 15), (13, 15))),
    ((1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1), (2, 5, 6, 7, 10), (1, 3, 9, 11),
     ((1, 3), (1, 9), (3, 11), (9, 11))),
)


def _sdk():
    import pymorsk3.core as vorp3
    return vorp3


class CombinationMap:
    """Every choice of hyperedges of each order on ``n_qubits`` qubits, as tables of gate placements."""

    def __init__(self):
        self.n_qubits = 4

    def get_combinations(self):
        n = self.n_qubits
        qubits = list(range(0, n, 1))
        subsets = [list(combinations(qubits, m)) for m in range(2, n + 1)]
        tables = [[[int(ch) for ch in "{:04b}".format(i)] for i in range(2 ** n)]]
        for subset in subsets:
            c = len(subset)
            fmt = "{:0" + str(c) + "b}"
            table = []
            for i in range(2 ** c):
                row = [int(ch) for ch in fmt.format(i)]
                for j in range(c):
                    if row[j] != 0:
                        row[j] = list(subset[j])
                table.append(row)
            tables.append(table)
        return tables


class QuantumNeuron:
    """Class for the quantum perceptron algorithm: An aritifical neuron implemented on an actual quantum processor

    Example::

        perceptron = QuantumNeuron()
        training_label, test_label = perceptron.gen_4bitstring_data()
        trained_para = perceptron.train(training_label, test_label)
        perceptron.pred(test_label, trained_para)
    """

    def __init__(self):
        vorp3 = _sdk()
        self.n_qubits = 4
        self.qvm = vorp3.CPUQVM()
        self.qubits = list(range(self.n_qubits + 1))
        self.cbits = [0]
        self.trial_num = 40
        self.cmap = CombinationMap()
        combos = self.cmap.get_combinations()
        data_circuits_input, data_circuits_weight = self.gen_candidate_circuits(combos)
        keys = self._hypergraph_keys(combos)
        self.input_state_cir_dict = dict(zip(keys, data_circuits_input, strict=False))
        self.weight_state_cir_dict = dict(zip(keys, data_circuits_weight, strict=False))
        self.training_data_cir_map = None
        self.test_data_cir_map = None
        self.random_sample_neg_num = 500

    def get_gate_combinations(self):
        return self.cmap.get_combinations()

    # ---- circuits --------------------------------------------------------------------------------

    def _z_gates(self, z_position):
        vorp3, q = _sdk(), self.qubits
        return [vorp3.Z(q[j]) for j, entry in enumerate(z_position) if entry == 1]

    def _cz_gates(self, control_z_positon):
        vorp3, q = _sdk(), self.qubits
        return [vorp3.CZ(q[int(e[0])], q[int(e[1])]) for e in control_z_positon if isinstance(e, list)]

    def _ccz_gates(self, control_2_z_positon):
        vorp3, q = _sdk(), self.qubits
        return [vorp3.Z(q[int(e[-1])]).control([q[int(c)] for c in e[:-1]])
                for e in control_2_z_positon if isinstance(e, list)]

    def _cccz_gates(self, control_3_z_positon):
        vorp3, q = _sdk(), self.qubits
        return [vorp3.Z(q[3]).control([q[i] for i in range(self.n_qubits - 1)])
                for e in control_3_z_positon if isinstance(e, list)]

    def _h_gates(self):
        vorp3, q = _sdk(), self.qubits
        return [vorp3.H(q[i]) for i in range(self.n_qubits)]

    def Hypergraph_state_cicuits(self, z_position, control_z_positon, control_2_z_positon, control_3_z_positon,
                                 flag):
        circuit = _sdk().Brelvic()
        if flag is True:
            circuit << self._h_gates()
        circuit << self._z_gates(z_position) << self._cz_gates(control_z_positon)
        circuit << self._ccz_gates(control_2_z_positon) << self._cccz_gates(control_3_z_positon)
        return circuit

    def _row_gates(self, tables):
        """The gates of every row of the four tables (single Z, order 2, 3, 4), built once: gates
        are immutable, so every candidate circuit can share them."""
        builders = (self._z_gates, self._cz_gates, self._ccz_gates, self._cccz_gates)
        return [[build(row) for row in table] for build, table in zip(builders, tables, strict=False)]

    def gen_candidate_circuits(self, control_z_combinations_list):
        data_circuits_input, data_circuits_weight = [], []
        if self.n_qubits != 4:
            raise ValueError("Not valid qubits, shoudl >=4")
        tables = control_z_combinations_list[-4:]
        single, order2, order3, order4 = self._row_gates(tables)
        brelvic, h_layer = _sdk().Brelvic, self._h_gates()
        for a in order4:
            for b in order3:
                for c in order2:
                    for d in single:
                        data_circuits_input.append(brelvic() << h_layer << d << c << b << a)
                        data_circuits_weight.append(brelvic() << d << c << b << a)
        return data_circuits_input, data_circuits_weight

    def _state_key(self, circuit):
        vorp3 = _sdk()
        prog = vorp3.QProg()
        prog << circuit
        self.qvm.run(prog, shots=1)
        state = self.qvm.result().get_state_vector()
        return tuple(0 if np.real(a) < 0 else 1 for a in state)

    def get_circuit_state(self, data_circuits_input, data_circuits_weight):
        keys = [self._state_key(circuit) for circuit in data_circuits_input]
        input_state_cir_dict = dict(zip(keys, data_circuits_input, strict=False))
        weight_state_cir_dict = dict(zip(keys, data_circuits_weight, strict=False))
        return input_state_cir_dict, weight_state_cir_dict

    def _hypergraph_keys(self, tables):
        """The keys ``get_circuit_state`` reads off the candidate input circuits, without simulating
        all of them. Every gate after the Hadamard layer is diagonal with entries +-1, so a
        candidate's amplitude signs are the product of the sign patterns of its four rows; each
        row's pattern is read off one simulated circuit (the Hadamard layer and that row), in the
        simulator's own amplitude order."""
        h_layer, brelvic = self._h_gates(), _sdk().Brelvic
        signs = [np.array([[1 if bit else -1 for bit in self._state_key(brelvic() << h_layer << gates)]
                           for gates in rows]) for rows in self._row_gates(tables[-4:])]
        single, order2, order3, order4 = signs
        product = (order4[:, None, None, None, :] * order3[None, :, None, None, :]
                   * order2[None, None, :, None, :] * single[None, None, None, :, :])
        return [tuple(row) for row in (product.reshape(-1, product.shape[-1]) > 0).astype(int).tolist()]

    def active_function(self, input_circuits, weight_circuits):
        vorp3 = _sdk()
        q = self.qubits
        a = self.n_qubits + 1
        circuit = vorp3.Brelvic()
        circuit << input_circuits << weight_circuits
        for i in range(self.n_qubits):
            circuit << vorp3.H(q[i])
        for i in range(self.n_qubits):
            circuit << vorp3.X(q[i])
        circuit << vorp3.X(q[a - 1]).control([q[i] for i in range(self.n_qubits)])
        prog = vorp3.QProg()
        prog << circuit << vorp3.measure(q[a - 1], self.cbits[0])
        self.qvm.run(prog, shots=1000)
        counts = self.qvm.result().get_counts()
        if len(counts) == 2:
            p = counts["1"] / (counts["0"] + counts["1"])
        elif len(counts) == 1:
            p = 1 if "1" in counts else 0
        else:
            raise RuntimeError(f"the ancilla readout gave {len(counts)} outcomes, expected one or two")
        return 1 if p > 0.5 else 0

    # ---- data --------------------------------------------------------------------------------------

    def _pattern(self, idx):
        index = next((i for i in range(len(_PATTERNS)) if idx == i), None)
        if index is None:
            return None
        cells, zeros, clears, pairs = _PATTERNS[index]
        w_target = np.array(cells)

        def variant(sets):
            v = w_target.copy()
            for cell, value in sets:
                v[cell] = value
            return tuple(v)

        positive_data = [variant([(z, 1)]) for z in zeros]
        positive_data += [variant([(c, 0)]) for c in clears]
        positive_data += [variant([(c, 0), (z, 1)]) for c in clears for z in zeros]
        positive_data += [variant([(a, 0), (b, 0)]) for a, b in pairs]
        positive_data += [variant([(a, 1), (b, 1)]) for a, b in combinations(zeros, 2)]
        return positive_data, w_target

    def gen_4bitstring_data(self):
        """generate 4 bit bitstring data for pattern recognition

        The two base patterns, as 4 x 4 matrices::

            [[1.0000000, 1.0000000, 1.0000000, 1.0000000],      [[1.0000000, 1.0000000, 0.0000000, 1.0000000],
             [1.0000000, 1.0000000, 0.0000000, 1.0000000],       [1.0000000, 0.0000000, 0.0000000, 0.0000000],
             [1.0000000, 0.0000000, 0.0000000, 0.0000000],       [1.0000000, 1.0000000, 0.0000000, 1.0000000],
             [1.0000000, 1.0000000, 0.0000000, 1.0000000]]       [1.0000000, 1.0000000, 1.0000000, 1.0000000]]

        The chosen pattern and 43 near variants are labelled 1, ``random_sample_neg_num`` other
        patterns 0; the set is split 85 % / 15 % into training and test. Returns (training labels,
        test labels) and sets the two data maps.
        """
        if self.n_qubits != 4:
            raise ValueError("this function only generate data of 4 qubits,described in thesis."
                             "                YOU should generate your own bitstring data with label 0 and 1.")
        idx = random.choice([0, 1])
        positive_data, w_target = self._pattern(idx)
        positive_data.append(tuple(w_target))
        remaining = dict(self.input_state_cir_dict)
        cir_dicts, label_dicts = {}, {}
        for k, key in enumerate(positive_data):
            print("postive pattern " + str(k))
            print(QTensor(np.array(key)).reshape([4, 4]))
            cir_dicts[key] = remaining[key]
            label_dicts[key] = 1
            del remaining[key]
        negatives = random.sample(list(remaining.keys()), self.random_sample_neg_num)
        neg_cir = {key: remaining[key] for key in negatives}
        neg_label = {key: 0 for key in negatives}
        cir_dicts.update(neg_cir)
        label_dicts.update(neg_label)
        training_cir, test_cir, training_label, test_label = self.random_split_data(cir_dicts, label_dicts)
        self.training_data_cir_map = training_cir
        self.test_data_cir_map = test_cir
        return training_label, test_label

    def random_split_data(self, cir_dicts, label_dicts):
        keys = list(cir_dicts.keys())
        random.shuffle(keys)
        n = len(keys)
        n_train = int(ceil(n * 0.85))
        print("total data: " + str(n) + " / train data: " + str(n_train))
        train_cir, test_cir, train_label, test_label = {}, {}, {}, {}
        for i, key in enumerate(keys):
            cir, label = (train_cir, train_label) if i < n_train else (test_cir, test_label)
            cir[key] = cir_dicts[key]
            label[key] = label_dicts.get(key)
        return train_cir, test_cir, train_label, test_label

    # ---- training ----------------------------------------------------------------------------------

    def train(self, training_label, test_label=None, plot_dir=None):
        """use bitstring train data and label to find the best quantum circuits.

        :param training_label: dict of bitstring train data and its label 0 or 1
        :param test_label: dict of bitstring test data and its label 0 or 1, default:None (no
            validation scores and no validation curve)
        :param plot_dir: folder for the accuracy plot "QP.png", made when missing; default: None
            (the plot is drawn and closed, nothing is written)
        :return: found weight vector.
        """
        if self.training_data_cir_map is None:
            raise RuntimeError("the perceptron has no training data: call gen_4bitstring_data first")
        if test_label is not None and len(test_label) == 0:
            raise ValueError("test_label holds no patterns: pass None to train without validation")
        unlabelled = [k for k in self.training_data_cir_map if k not in training_label]
        if unlabelled:
            raise ValueError(f"training_label has no label for {len(unlabelled)} of the "
                             f"{len(self.training_data_cir_map)} training patterns, such as {unlabelled[0]!r}")
        w = tuple(int(v) for v in np.random.randint(0, 2, 16))
        t_acc, e_acc = [], []
        for c, k in enumerate(self.training_data_cir_map.keys()):
            input_circuit = self.input_state_cir_dict[k]
            try:
                weight_circuit = self.weight_state_cir_dict[w]
            except Exception:
                w = _FALLBACK_WEIGHT
                weight_circuit = self.weight_state_cir_dict[w]
            p = self.active_function(input_circuit, weight_circuit)
            w = self.update(k, w, p, self.input_state_cir_dict, self.weight_state_cir_dict, training_label)
            if c % 20 == 0:
                t = self._flat(w)
                t_acc.append(self.pred(training_label, t))
                if test_label is not None:
                    e_acc.append(self.pred(test_label, t))
        w = self._flat(w)
        self._plot(t_acc, e_acc, plot_dir)
        return w

    def _flat(self, w):
        return tuple(int(v) for v in np.array(w).reshape(self.n_qubits, self.n_qubits).flatten())

    @staticmethod
    def _plot(t_acc, e_acc, plot_dir=None):
        with needs_extra:
            import matplotlib.pyplot as plt
        fig = plt.figure()
        x = np.arange(1, 20 * len(t_acc) + 1, 20)
        plt.plot(x, t_acc, color="blue", label="train")
        if e_acc:
            plt.plot(x, e_acc, color="red", label="validation")
        plt.title("quantum perceptron")
        plt.xlabel("iteration")
        plt.ylabel("accuracy")
        plt.legend(loc="upper right")
        try:
            if plot_dir is not None:
                os.makedirs(plot_dir, exist_ok=True)
                fig.savefig(os.path.join(plot_dir, "QP.png"))
        finally:
            plt.close(fig)

    def update(self, in_vector, w_vector, pred, input_dataset, weight_dataset, training_label):
        label = training_label[in_vector]
        for name, value in (("prediction", pred), ("label", label)):
            if value not in (0, 1):
                raise ValueError(f"the perceptron's {name} must be 0 or 1, got {value!r}")
        if pred == label:
            return w_vector
        return self.get_predict(in_vector, w_vector, input_dataset, weight_dataset, label)

    def get_predict(self, in_vector, w_vector, input_dataset, weight_dataset, label=0):
        candidate = w_vector
        for _ in range(self.trial_num):
            candidate = list(candidate)
            for i in range(2 ** self.n_qubits):
                if candidate[i] != in_vector[i]:
                    candidate[i] = random.choice([0, 1])
            candidate = tuple(candidate)
            input_circuit = input_dataset[in_vector]
            try:
                weight_circuit = weight_dataset[candidate]
            except Exception:
                continue
            if self.active_function(input_circuit, weight_circuit) == label:
                break
        try:
            return candidate if candidate in weight_dataset else w_vector
        except Exception:
            return w_vector

    def pred(self, test_label, found_weight):
        """Use test data and found_weight to evaliation"""
        if len(test_label) == 0:
            raise ValueError("pred needs at least one labelled pattern, got an empty test_label")
        try:
            weight_circuit = self.weight_state_cir_dict[tuple(found_weight)]
        except (KeyError, TypeError):
            raise ValueError(f"found_weight {found_weight!r} is not a weight pattern of the perceptron (16 values "
                             "0 or 1 that sign a hypergraph state, the first of them 1)") from None
        missing = [k for k in test_label if k not in self.input_state_cir_dict]
        if missing:
            raise ValueError(f"test_label holds {len(missing)} keys that are no input pattern, such as {missing[0]!r}")
        correct = 0
        for k in test_label.keys():
            p = self.active_function(self.input_state_cir_dict[k], weight_circuit)
            if test_label[k] == p:
                correct = correct + 1
        ratio = correct / len(test_label)
        print("accuracy: " + format(ratio, "4f") + ", number of test: " + str(len(test_label)))
        return ratio


if __name__ == "__main__":
    perceptron = QuantumNeuron()
    tl, test_label = perceptron.gen_4bitstring_data()
    trained_para = perceptron.train(tl, test_label)
    perceptron.pred(test_label, trained_para)
