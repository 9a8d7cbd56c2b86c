"""The quantum perceptron: gate-combination tables, hypergraph circuits and their keys, the
ancilla readout, the pattern data set, the learning rule and a short training run."""
import os
import random
import re

import numpy as np
import pytest

from pytavlo.qnn.qp.nevrodel import CombinationMap, QuantumNeuron

FALLBACK = (1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1)


@pytest.fixture(scope="module")
def neuron():
    return QuantumNeuron()


def names(circuit):
    return [(op.name, op.qubits, op.controls) for op in circuit.ops]


def test_combination_tables():
    tables = CombinationMap().get_combinations()
    assert [len(t) for t in tables] == [16, 64, 16, 2]
    assert [len(t[0]) for t in tables] == [4, 6, 4, 1]
    assert tables[0][5] == [0, 1, 0, 1] and tables[1][1] == [0, 0, 0, 0, 0, [2, 3]]
    assert tables[1][32] == [[0, 1], 0, 0, 0, 0, 0] and tables[2][8] == [[0, 1, 2], 0, 0, 0]
    assert tables[3] == [[0], [[0, 1, 2, 3]]]
    tables[1][1][5].append(9)
    assert CombinationMap().get_combinations()[1][1] == [0, 0, 0, 0, 0, [2, 3]]
    m = CombinationMap()
    m.n_qubits = 5
    five = m.get_combinations()
    assert [len(t) for t in five] == [32, 2 ** 10, 2 ** 10, 2 ** 5, 2] and len(five[0][16]) == 5


def test_hypergraph_circuits(neuron):
    zero = [[0] * 4, [0] * 6, [0] * 4, [0]]
    assert names(neuron.Hypergraph_state_cicuits(*zero, True)) == [("H", (i,), ()) for i in range(4)]
    assert names(neuron.Hypergraph_state_cicuits(*zero, False)) == []
    assert names(neuron.Hypergraph_state_cicuits(*zero, 1)) == []
    c = neuron.Hypergraph_state_cicuits([0, 0, 0, 1], [0, 0, 0, 0, 0, [2, 3]], [0, 0, 0, [1, 2, 3]],
                                        [[0, 1, 2, 3]], False)
    assert names(c) == [("Z", (3,), ()), ("CZ", (2, 3), ()), ("Z", (3,), (1, 2)), ("Z", (3,), (0, 1, 2))]


def test_candidates_and_their_keys(neuron):
    tables = neuron.cmap.get_combinations()
    inputs, weights = neuron.gen_candidate_circuits(tables)
    assert len(inputs) == len(weights) == 32768
    assert names(weights[1]) == [("Z", (3,), ())] and names(weights[16]) == [("CZ", (2, 3), ())]
    # the constructor's keys are the simulated amplitude signs of every candidate input circuit
    keys = list(neuron.input_state_cir_dict)
    sample = list(range(40)) + random.Random(1).sample(range(32768), 120)
    simulated, _ = neuron.get_circuit_state([inputs[p] for p in sample], [weights[p] for p in sample])
    assert list(simulated) == [keys[p] for p in sample]
    assert keys[0] == (1,) * 16 and all(k[0] == 1 for k in keys) and len(set(keys)) == 32768
    assert list(neuron.weight_state_cir_dict) == keys


def test_five_qubits_are_refused(neuron, monkeypatch):
    monkeypatch.setattr(neuron, "n_qubits", 5)
    with pytest.raises(ValueError, match="Not valid qubits, shoudl >=4"):
        neuron.gen_candidate_circuits(neuron.cmap.get_combinations())
    with pytest.raises(ValueError, match=r"only generate data of 4 qubits,described in thesis\. {16}YOU"):
        neuron.gen_4bitstring_data()


def differing(key, d):
    out = list(key)
    for i in range(1, 1 + d):
        out[i] = 1 - out[i]
    return tuple(out)


@pytest.mark.parametrize("d, fires", [(0, 1), (3, 0)])
def test_readout_fires_on_close_patterns(neuron, d, fires):
    base = next(k for k in neuron.input_state_cir_dict if differing(k, d) in neuron.weight_state_cir_dict)
    got = neuron.active_function(neuron.input_state_cir_dict[base], neuron.weight_state_cir_dict[differing(base, d)])
    assert got == fires


def test_patterns():
    n = QuantumNeuron.__new__(QuantumNeuron)
    for idx, first, last in [(0, 6, (11, 14)), (1, 2, (7, 10))]:
        pos, target = n._pattern(idx)
        assert len(pos) == 43 == len(set(pos)) and tuple(target) not in pos and all(p[0] == 1 for p in pos)
        assert pos[0][first] == 1 and target[first] == 0
        assert all(pos[-1][c] == 1 for c in last)
    assert n._pattern(2) is None


@pytest.mark.parametrize("n, n_train", [(0, 0), (1, 1), (7, 6), (20, 17)])
def test_split(n, n_train, capsys):
    keys = [(i,) for i in range(n)]
    tr, te, trl, tel = QuantumNeuron.random_split_data(None, {k: "c" for k in keys}, {})
    assert (len(tr), len(te)) == (n_train, n - n_train) and list(tr) == list(trl) and set(trl.values()) <= {None}
    assert capsys.readouterr().out == f"total data: {n} / train data: {n_train}\n"


def test_update_rule(neuron):
    key = next(iter(neuron.input_state_cir_dict))
    assert neuron.update(key, FALLBACK, 1, None, None, {key: 1}) == FALLBACK
    with pytest.raises(ValueError, match="label must be 0 or 1, got 2"):
        neuron.update(key, FALLBACK, 1, None, None, {key: 2})
    old = neuron.trial_num
    neuron.trial_num = 0
    try:
        assert neuron.get_predict(key, FALLBACK, neuron.input_state_cir_dict, neuron.weight_state_cir_dict) == FALLBACK
    finally:
        neuron.trial_num = old
    assert neuron.get_predict(key, key, neuron.input_state_cir_dict, neuron.weight_state_cir_dict, 0) == key


def test_pred_counts_and_refuses_empty(neuron, capsys):
    key = next(iter(neuron.input_state_cir_dict))
    assert neuron.pred({key: 1}, key) == 1.0
    assert capsys.readouterr().out == "accuracy: 1.000000, number of test: 1\n"
    for labels, weight, match in [({}, key, "empty test_label"), ({key: 1}, (0,) * 16, "not a weight pattern"),
                                  ({key: 1}, None, "not a weight pattern"),
                                  ({(2,) * 16: 1}, key, "no input pattern")]:
        with pytest.raises(ValueError, match=match):
            neuron.pred(labels, weight)
    assert capsys.readouterr().out == ""


def test_training_needs_data_and_a_test_set_if_one_is_given():
    fresh = QuantumNeuron.__new__(QuantumNeuron)
    fresh.training_data_cir_map = None
    with pytest.raises(RuntimeError, match="call gen_4bitstring_data first"):
        fresh.train({})
    fresh.training_data_cir_map = {}
    with pytest.raises(ValueError, match="test_label holds no patterns"):
        fresh.train({}, {})
    pattern = (1, 0) * 8
    fresh.training_data_cir_map = {pattern: None, (1,) * 16: None}
    with pytest.raises(ValueError, match=r"training_label has no label for 1 of the 2 training patterns, such as "
                                         + re.escape(repr(pattern))):
        fresh.train({(1,) * 16: 1})


def test_training_learns_the_pattern(neuron, tmp_path, monkeypatch, capsys):
    import matplotlib.pyplot as plt

    monkeypatch.chdir(tmp_path)
    figures = len(plt.get_fignums())
    random.seed(5)
    np.random.seed(5)
    # the module's neuron was made before, its machine seeded from whatever NumPy's generator held then
    # (which the tests run before it in this process decide): its shots must not vary with that
    neuron.qvm.set_random_seed(5)
    neuron.random_sample_neg_num = 60
    try:
        training_label, test_label = neuron.gen_4bitstring_data()
        out = capsys.readouterr().out
        assert out.count("postive pattern ") == 44 and "total data: 104 / train data: 89" in out
        w = neuron.train(training_label, test_label, plot_dir="plots/qp")
    finally:
        neuron.random_sample_neg_num = 500
    assert isinstance(w, tuple) and len(w) == 16 and set(w) <= {0, 1}
    assert (tmp_path / "plots" / "qp" / "QP.png").read_bytes()[:4] == b"\x89PNG"
    assert len(plt.get_fignums()) == figures
    labels = {**training_label, **test_label}
    weight = neuron.weight_state_cir_dict[w]
    fire = {k: neuron.active_function(neuron.input_state_cir_dict[k], weight) for k in labels}
    positives = [k for k, v in labels.items() if v == 1]
    negatives = [k for k, v in labels.items() if v == 0]
    base = next(tuple(neuron._pattern(i)[1]) for i in (0, 1) if labels.get(tuple(neuron._pattern(i)[1])) == 1)
    assert fire[base] == 1
    assert sum(fire[k] for k in positives) / len(positives) >= 0.9
    assert sum(1 - fire[k] for k in negatives) / len(negatives) >= 0.8
    # without test labels only the training curve is kept; without a folder nothing is written
    assert len(neuron.train(training_label)) == 16
    assert os.listdir(tmp_path) == ["plots"] and len(plt.get_fignums()) == figures
