"""The least-squares SVM solved by HHL: its system, its circuits and its predictions."""
import numpy as np
import pytest

import pymorsk
from pytavlo.qnn.qsvm import qsvm as qs

TRAIN = [[0.9, 0.1], [0.1, 0.9], [0.8, 0.3]]
LABELS = [1, -1, 1]


@pytest.fixture(scope="module")
def model():
    return qs.QSVM(TRAIN, LABELS)


def classical_decision(model, testvec):
    a, b = model.get_matrix()
    solution = np.linalg.solve(np.asarray(a), np.asarray(b)).ravel()
    x = np.asarray(model.X_halden, dtype=float)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    t = np.asarray(testvec, dtype=float) / np.linalg.norm(testvec)
    return solution[0] + solution[1:1 + model.M] @ (x @ t)


def test_model_attributes(model):
    assert model.X_halden is TRAIN and model.n == 1 and model.M == 3 and model.C == 0.6
    assert model.X.shape == (3, 2) and model.lable.shape == (1, 3)
    assert all(type(t) is np.ndarray for t in (model.X, model.lable, model.kernel))  # arrays, no matrix class
    x = np.asarray(TRAIN) / np.linalg.norm(TRAIN, axis=1, keepdims=True)
    assert np.asarray(model.kernel) == pytest.approx(np.abs(x @ x.T), abs=1e-7)
    assert [qs.QSVM([[1.0] * d], [1]).n for d in (2, 3, 4, 5, 8)] == [1, 2, 2, 3, 3]


@pytest.mark.parametrize("m, size", [(1, 2), (3, 4), (4, 8), (7, 8), (8, 16)])
def test_system_is_grown_to_a_power_of_two_by_an_identity_block(m, size):
    rng = np.random.default_rng(m)
    x = rng.uniform(0.1, 1.0, size=(m, 2))
    y = np.where(np.arange(m) % 2 == 0, 1.0, -1.0)
    model = qs.QSVM(x, y)
    a, b = model.get_matrix()
    assert type(a) is type(b) is np.ndarray and a.shape == (size, size) and b.shape == (size, 1)
    a, b, k = np.asarray(a), np.asarray(b).ravel(), np.asarray(model.kernel)
    assert a[0, :m + 1].tolist() == [0.0] + [1.0] * m and a[:m + 1, 0].tolist() == [0.0] + [1.0] * m
    assert a[1:m + 1, 1:m + 1] == pytest.approx(k + np.eye(m) / 0.6)
    pad = size - m - 1
    assert (np.array_equal(a[m + 1:, m + 1:], np.eye(pad)) and not a[m + 1:, :m + 1].any()
            and not a[:m + 1, m + 1:].any())
    assert b.tolist() == [0.0] + y.tolist() + [0.0] * pad
    assert abs(np.linalg.det(a)) > 1e-6
    again = model.get_matrix()
    assert np.array_equal(np.asarray(again[0]), a)


def test_regularisation_and_label_checks():
    assert np.asarray(qs.QSVM(TRAIN, LABELS, "0.5").get_matrix()[0])[1, 1] == pytest.approx(1.0 + 2.0)
    column = qs.QSVM(TRAIN, np.array(LABELS).reshape(3, 1))
    assert column.lable.shape == (1, 3)
    for bad, match in (([1, -1], "2 labels for 3"), ([1, -1, 1, 1], "4 labels for 3"),
                       ([1, 0, 1], r"-1 or 1, got \[0.0, 1.0\]"), ([2, -2, 2], "-1 or 1")):
        with pytest.raises(ValueError, match=match):
            qs.QSVM(TRAIN, bad)
    for c in (0, 0.0, "0"):
        with pytest.raises(ValueError, match="must not be 0"):
            qs.QSVM(TRAIN, LABELS, c)
    with pytest.raises(IndexError):
        qs.QSVM([], [])


@pytest.mark.parametrize("testvec, expected", [
    ([0.95, 0.05], 1), ([0.05, 0.95], -1), ([0.7, 0.4], 1), ([0.2, 0.8], -1),
])
def test_predict_classifies_the_small_example(model, testvec, expected):
    assert model.predict(testvec) == expected == np.sign(classical_decision(model, testvec))
    assert model.predict(testvec=testvec) == expected


@pytest.mark.parametrize("train, testvec", [
    (TRAIN, [0.9]),                                       # one feature short, fits on the data qubit
    ([[0.9, 0.1, 0.2], [0.1, 0.9, 0.3]], [0.9, 0.1]),     # short: the third feature was read as 0
    ([[0.9, 0.1, 0.2], [0.1, 0.9, 0.3]], [0.9, 0.1, 0.2, 0.5]),  # long: the fourth amplitude was taken
])
def test_predict_refuses_a_sample_of_another_feature_count(train, testvec):
    # the amplitude encoding pads to the data register's size, so these were predicted without a word
    model = qs.QSVM(train, [1, -1, 1][:len(train)])
    with pytest.raises(ValueError, match=f"got {len(testvec)} values for {len(train[0])} features"):
        model.predict(testvec)
    assert model.predict([train[0]]) == 1  # one sample as a row of a batch still counts its values


def test_predict_agrees_with_the_classical_solution_on_padded_systems():
    rng = np.random.default_rng(7)
    x = rng.uniform(0.05, 1.0, size=(5, 4))
    y = [1, -1, 1, -1, 1]
    model = qs.QSVM(x, y, 0.8)
    for testvec in rng.uniform(0.05, 1.0, size=(4, 4)):
        decision = classical_decision(model, testvec)
        assert model.predict(list(testvec)) == np.sign(decision)


@pytest.mark.parametrize("p, expected", [(0.5, 0), (0.7, -1), (0.3, 1), (float("nan"), 0)])
def test_decision_from_the_control_qubit(model, monkeypatch, p, expected):
    monkeypatch.setattr(pymorsk.CPUQVM, "get_prob_dict", lambda self, q: {"0": 1 - p, "1": p})
    assert model.predict([0.9, 0.1]) == expected


def test_failing_solution_branch_is_bounded(model, monkeypatch):
    runs = []
    monkeypatch.setattr(pymorsk.CPUQVM, "directly_run", lambda self, prog: runs.append(1) or {"c0": False})
    with pytest.raises(RuntimeError, match="did not read 1 in 64 runs"):
        model.predict([0.9, 0.1])
    assert len(runs) == 64


def test_machine_holder_releases_its_machine():
    holder = qs.InitCorvane("GPU")
    machine = holder.m_machine
    assert isinstance(machine, pymorsk.CPUQVM)
    machine.qAlloc()
    del holder
    with pytest.raises(RuntimeError, match="finalized"):
        machine.qAlloc()


def ops(circuit):
    return [(op.name, op.qubits, op.controls) for op in circuit.ops]


def test_training_circuit_index_patterns():
    holder = qs.InitCorvane()
    machine = holder.m_machine
    q_index, q_psi = machine.qAlloc_many(3), machine.qAlloc_many(1)
    samples = [[1.0, 0.0]] * 8
    got = ops(qs.cir_train(q_index, q_psi, samples))
    xs = [op for op in got if op[0] == "X"]
    per_sample = []
    for i in range(8):
        expected = [q for j, q in enumerate((0, 1, 2)) if not (i + 1) >> j & 1]
        per_sample += [("X", (q,), ()) for q in expected] * 2
    assert xs == per_sample
    assert xs[:4] == [("X", (1,), ()), ("X", (2,), ())] * 2
    encodes = [op for op in got if op[0] != "X"]
    assert len(encodes) == 8 and all(op[1] == (3,) and op[2] == (0, 1, 2) for op in encodes)
    assert qs.cir_train(q_index, q_psi, []).ops == []


def test_test_circuit_gates():
    holder = qs.InitCorvane()
    machine = holder.m_machine
    q_index, q_psi = machine.qAlloc_many(1), machine.qAlloc_many(1)
    got = ops(qs.cir_test(q_index, q_psi, [0.6, 0.8]))
    assert [op[0] for op in got][:2] == ["H", "X"] and got[3][0] == "X"
    assert got[2][1] == (1,) and got[2][2] == (0,) and got[4][1] == (1,) and got[4][2] == ()


def test_one_feature_data_trains_and_predicts_with_the_signs():
    # one feature: every encoded state is the one-dimensional state (kernel 1), the sign its phase
    model = qs.QSVM([[0.9], [0.5], [-0.7]], [1, 1, -1])
    assert model.n == 0 and np.allclose(model.kernel, 1.0, atol=1e-12)
    for testvec in ([0.8], [-0.4]):
        assert model.predict(testvec) == np.sign(classical_decision(model, testvec)) != 0
