"""The variational classifier, its quantum kernel, its circuits, mini-batching and toy data set."""
import os
import re
import sys

import numpy as np
import pytest

import pymorsk3.core as vorp3
from pytavlo.qnn.svm import crostine as cr


def gates(circuit):
    return [(op.name, op.qubits, tuple(round(float(p), 12) for p in op.params)) for op in circuit.ops]


def exact_state(circuit, n):
    prog = vorp3.QProg()
    prog << circuit
    machine = vorp3.CPUQVM()
    machine.run(prog, shots=1)
    return np.array(machine.result().get_state_vector())


@pytest.fixture(scope="module")
def data():
    np.random.seed(3)
    return cr.gen_vqc_qsvm_data(20, 10, 0.3)


# ---- quantum kernel ---------------------------------------------------------------------------------------


def test_kernel_circuit_is_the_feature_map_then_its_inverse():
    k = cr.QuantumKernel_Tavlo(n_qbits=2)
    x, y = np.array([0.4, 1.9]), np.array([2.5, 0.3])
    enc = lambda a: exact_state(cr._data_encode_block_for_qsvm(a, [0, 1]), 2)  # noqa: E731
    overlap = abs(np.vdot(enc(y), enc(x))) ** 2
    assert abs(exact_state(k.build_circuit(None, 2, x, y), 2)[0]) ** 2 == pytest.approx(overlap)
    counts = k.run_circuit(2, x, x)
    assert counts == {"00": 1024}
    names = [g[0] for g in gates(k.build_circuit(None, 3, [0.1, 0.2, 0.3], [0.3, 0.2, 0.1]))]
    assert names.count("CNOT") == 6 and names[:6] == ["U2", "U1"] * 3


def test_kernel_matrix_is_symmetric_psd_and_separates_the_toy_data(data):
    from sklearn.svm import SVC

    train, test, train_label, test_label, _ = data
    np.random.seed(0)
    kernel = cr.QuantumKernel_Tavlo(n_qbits=2)
    k_train = kernel.evaluate(train)
    assert k_train.shape == (40, 40) and k_train.dtype == np.float64
    assert np.allclose(k_train, k_train.T) and np.allclose(np.diag(k_train), 1.0, atol=0.05)
    assert np.linalg.eigvalsh(k_train).min() > -1e-9
    k_test = kernel.evaluate(test, train)
    assert k_test.shape == (20, 40) and k_test.min() >= 0.0 and k_test.max() <= 1.0
    svc = SVC(kernel="precomputed").fit(k_train, train_label)
    assert svc.score(k_test, test_label) >= 0.8
    # the same pairs in groups of 7 give the same kernel up to shot noise
    small = cr.QuantumKernel_Tavlo(batch_size=7, n_qbits=2).evaluate(test[:6], train[:5])
    assert np.abs(small - k_test[:6, :5]).max() < 0.1


def test_kernel_shapes_equal_rows_and_projection(monkeypatch):
    k = cr.QuantumKernel_Tavlo(batch_size=2.9, n_qbits=2)
    assert k._batch_size == 2 and k._qlist is None and k._clist is None
    assert k.evaluate(np.array([0.3, 0.4])).tolist() == [[1.0]]
    rows = np.array([[0.3, 0.4], [1.0, 2.0], [0.3, 0.4]])
    np.random.seed(1)  # the machines' shots (seeded from NumPy's generator), whatever ran before
    sym = k.evaluate(rows)
    # equal rows are 1 before the projection onto the positive semidefinite matrices; the shots of the
    # two other pairs differ, which gives the matrix a negative eigenvalue of the square of their
    # difference, and its clipping moves every entry by about as much (at most 4e-4 over 60 seeds)
    assert sym[0, 2] == pytest.approx(1.0, abs=1e-3) and sym[2, 0] == pytest.approx(1.0, abs=1e-3)
    assert np.allclose(sym, k.evaluate(rows, rows.copy()), atol=0.06)
    one = k.evaluate([0.3, 0.4], rows)
    assert one.shape == (1, 3) and one[0, 0] == 1.0 and one[0, 2] == 1.0
    # a matrix with a negative eigenvalue comes back with it clipped at 0
    fixed = {(0, 1): 0.9, (0, 2): 0.0, (1, 2): 0.9}

    def fake_run(n, x, y):
        i, j = sorted((int(x[0]), int(y[0])))
        hits = int(round(fixed[(i, j)] * 1000))
        return {"00": hits, "11": 1000 - hits} if hits else {"11": 1000}

    monkeypatch.setattr(k, "run_circuit", fake_run)
    idx = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    raw = np.array([[1, .9, 0], [.9, 1, .9], [0, .9, 1]])
    d, u = np.linalg.eigh(raw)
    assert d.min() < 0
    assert k.evaluate(idx) == pytest.approx(u @ np.diag(np.maximum(d, 0)) @ u.T)
    # no shot on the all-zero outcome is a frequency of 0, not an error; no shots at all is an error
    assert k.evaluate(idx[:1], idx[2:]).tolist() == [[0.0]]
    monkeypatch.setattr(k, "run_circuit", lambda n, x, y: {})
    with pytest.raises(ValueError, match="no shots"):
        k.evaluate(idx[:1], idx[2:])


@pytest.mark.parametrize("kwargs, x, y, error, match", [
    ({"n_qbits": 2}, np.zeros((2, 2, 2)), None, ValueError, "x_vec must be a 1D or 2D array"),
    ({"n_qbits": 2}, np.zeros((2, 2)), np.zeros((1, 1, 2)), ValueError, "y_vec must be a 1D or 2D array"),
    ({"n_qbits": 2}, np.zeros((2, 2)), np.zeros((2, 3)), ValueError,
     "incompatible dimensions.\nx_vec has 2 dimensions, but y_vec has 3."),
    ({}, np.zeros((2, 2)), None, TypeError, "n_qbits"),
    ({"n_qbits": 1}, np.zeros((2, 2)), None, ValueError, "at least 2"),
    # a value that is no real finite number, or a row narrower than the register, is named
    ({"n_qbits": 2}, np.array([[np.nan, 1.0], [0.2, 0.3]]), None, ValueError,
     "x_vec must hold finite numbers; rows [0]"),
    ({"n_qbits": 2}, np.zeros((2, 2)), np.array([[0.1, 0.2], [np.inf, 0.0]]), ValueError,
     "y_vec must hold finite numbers; rows [1]"),
    ({"n_qbits": 2}, np.zeros((2, 2)) + 0.5j, None, ValueError, "x_vec must hold real numbers"),
    ({"n_qbits": 2}, np.zeros((2, 1)), None, ValueError, "x_vec has 1 feature(s) per row; the 2 qubits encode 2"),
    ({"n_qbits": 3}, np.zeros((2, 2)), np.zeros((1, 2)), ValueError, "x_vec has 2 feature(s) per row"),
])
def test_kernel_input_errors(kwargs, x, y, error, match):
    with pytest.raises(error, match=re.escape(match)):
        cr.QuantumKernel_Tavlo(**kwargs).evaluate(x, y)


@pytest.mark.parametrize("batch_size, error", [("9", TypeError), (0, ValueError)])
def test_kernel_batch_size_errors(batch_size, error):
    with pytest.raises(error, match="batch_size"):
        cr.QuantumKernel_Tavlo(batch_size)


# ---- classifier circuits and labels --------------------------------------------------------------------


@pytest.mark.parametrize("key, label", [
    ("101", 1), ("100", 0), ("1", 1), ("0", 0), ("111", 1), ("00", 0), ("11", 0), ("01", 1), ("10", 1),
    ("0110", 0), ("0111", 1), ("", 0), ([1, 1, 0], 1),
])
def test_assign_label(key, label):
    assert cr._assign_label(key, 2) == label
    assert cr._assign_label(key[::-1], 2) == label


def test_assign_label_other_class_counts_and_bad_keys():
    assert cr._assign_label("01", 3) is None and cr._assign_label("1", 1) is None
    with pytest.raises(ValueError):
        cr._assign_label("0a", 3)


def test_return_probabilities():
    assert cr._return_probabilities([], 2).shape == (0, 2)
    probs = cr._return_probabilities([{"00": 512, "01": 256, "11": 256}, {"10": 0.25, "00": 0.25}, {}], 2)
    assert probs.tolist() == [[0.75, 0.25], [0.5, 0.5], [0.0, 0.0]]
    with pytest.raises(ValueError, match="2 classes"):
        cr._return_probabilities([{"0": 1}], 3)


def test_encoding_and_trainable_blocks():
    pi = np.pi
    x = [0.5, 1.5, 2.5]
    pass_2 = [("H", (0,), ()), ("U1", (0,), (1.0,)), ("H", (1,), ()), ("U1", (1,), (3.0,)), ("CNOT", (0, 1), ()),
              ("U1", (1,), (round(2 * (pi - 0.5) * (pi - 1.5), 12),)), ("CNOT", (0, 1), ())]
    assert gates(cr._data_encode_block_for_qsvm(x, [5, 7])) == pass_2 * 2
    assert gates(cr._data_encode_block_for_qsvm(x, [0])) == [("H", (0,), ()), ("U1", (0,), (1.0,))] * 2
    pairs = [g[1] for g in gates(cr._data_encode_block_for_qsvm(x, [0, 1, 2])) if g[0] == "CNOT"]
    assert pairs == [(0, 1), (0, 1), (0, 2), (0, 2), (1, 2), (1, 2)] * 2
    w = np.arange(12) / 10
    block = gates(cr._vqc_block_for_qsvm(w, [0, 1], 3))
    assert block[:5] == [("RY", (0,), (0.0,)), ("RY", (1,), (0.1,)), ("RZ", (0,), (0.2,)), ("RZ", (1,), (0.3,)),
                         ("CZ", (0, 1), ())]
    assert len(block) == 15 and block[-2] == ("RZ", (1,), (1.1,))
    assert gates(cr._vqc_block_for_qsvm(w, [0, 1], 0)) == []
    assert [g[0] for g in gates(cr._vqc_block_for_qsvm(w, [0], 2))] == ["RY", "RZ"] * 2
    with pytest.raises(IndexError):
        cr._vqc_block_for_qsvm(w[:3], [0, 1], 1)


def test_circuit_runs_sampled_and_exact():
    np.random.seed(1)
    machine = vorp3.CPUQVM()
    x, w = [0.3, 1.2], np.random.normal(size=12)
    counts = cr._qcir_func(x, w, [0, 1], machine, 3)
    assert sum(counts.values()) == 1024
    sampled = cr._qcir_func(x, w, [0, 1], machine, 3, 1)
    assert sum(sampled.values()) == 1024
    exact = cr._qcir_func(x, w, [0, 1], machine, 3, True)
    assert sum(exact.values()) == pytest.approx(1.0)
    p_exact = cr._return_probabilities([exact], 2)
    assert np.abs(cr._return_probabilities([counts], 2) - p_exact).max() < 0.08
    prog = vorp3.QProg()
    assert cr._measure_op_for_qsvm(prog, [0, 1], object()) is None
    assert [op.name for op in prog.ops][-2:] == ["MEASURE", "MEASURE"]


# ---- mini-batching and resampling --------------------------------------------------------------------


@pytest.mark.parametrize("n, size, lengths", [
    (40, -1, [40]), (40, 0, [40]), (40, 40, [40]), (40, 99, [40]),
    (100, 40, [50, 50]), (10, 3, [4, 3, 3]), (5, 0.5, [1] * 5),
])
def test_batch_data(n, size, lengths):
    data = np.arange(2 * n, dtype=float).reshape(n, 2)
    labels = np.arange(n)
    batches, label_batches = cr._batch_data(data, labels, size)
    assert [len(b) for b in batches] == lengths and len(label_batches) == len(lengths)
    for b, lb in zip(batches, label_batches, strict=True):
        assert (b[:, 0] == 2 * lb).all()
    if len(lengths) == 1:
        assert np.array_equal(batches[0], data)
    else:
        assert sorted(np.concatenate(label_batches).tolist()) == list(range(n))
    batches, label_batches = cr._batch_data(data, None, size)
    if len(lengths) == 1:
        assert label_batches.shape == (1,) and label_batches[0] is None
    else:
        assert label_batches is None


def test_resample_and_random_state():
    a = np.arange(40)
    assert cr._resample() is None and isinstance(cr._resample(a), np.ndarray)
    assert len(cr._resample(a, a)) == 2
    with pytest.raises(ValueError, match="Cannot sample 50 out of arrays with dim 40 when replace is False"):
        cr._resample(a, n_samples=50, replace=False)
    assert cr._resample(a, n_samples=50).shape == (50,)
    assert sorted(cr._shuffle(a).tolist()) == a.tolist()
    assert cr._check_random_state(None) is cr._check_random_state(np.random) is np.random.mtrand._rand
    r1, r2 = cr._check_random_state(7), cr._check_random_state(7)
    assert r1 is not r2 and r1.rand() == r2.rand() and cr._check_random_state(r1) is r1
    assert isinstance(cr._check_random_state(True), np.random.RandomState)
    for bad in ("abc", np.int64(3)):
        with pytest.raises(ValueError, match="cannot be used to seed a numpy.random.RandomState instance"):
            cr._check_random_state(bad)
    with pytest.raises(ValueError):
        cr._resample(random_state="abc")


# ---- toy data set --------------------------------------------------------------------------------------


def test_toy_data_shapes_grid_and_labels(data):
    train, test, train_label, test_label, total = data
    assert train.shape == (40, 2) and test.shape == (20, 2) and total.shape == (200, 200)
    assert train_label.tolist() == [1] * 20 + [0] * 20 and test_label.tolist() == [1] * 10 + [0] * 10
    assert train_label.dtype == np.int64 and train.dtype == np.float64
    step = 2 * np.pi / 200
    for points, labels in ((train, train_label), (test, test_label)):
        idx = np.round(points / step).astype(int)
        assert np.allclose(idx * step, points)
        assert (total[idx[:, 0], idx[:, 1]] == np.where(labels == 0, 1.0, -1.0)).all()
    np.random.seed(3)
    again = cr.gen_vqc_qsvm_data(20, 10, 0.3)
    assert all(np.array_equal(a, b) for a, b in zip(data, again, strict=False))


def test_toy_data_margins_empty_sets_and_unreachable_gap(tmp_path, monkeypatch):
    grid = np.zeros((200, 200))
    grid[0, 0], grid[1, 1], grid[2, :], grid[3, :] = 0.3, -0.3, 0.5, -0.5
    np.save(tmp_path / "gap_value.npy", grid)
    monkeypatch.setattr(cr, "gap_value_path", str(tmp_path) + os.sep)
    train, test, train_label, test_label, total = cr.gen_vqc_qsvm_data(2, 1, 0.3)
    assert total[0, 0] == 0 and total[1, 1] == 0 and (total[2] == 1).all() and (total[3] == -1).all()
    assert total.sum() == 0 and np.abs(total).sum() == 400
    step = 2 * np.pi / 200
    assert np.allclose(train[:, 0], [3 * step] * 2 + [2 * step] * 2) and np.allclose(test[:, 0], [3 * step, 2 * step])
    state = np.random.get_state()[1].copy()
    empty = cr.gen_vqc_qsvm_data(0, 0, 0.3)
    assert [a.shape for a in empty[:4]] == [(0, 2), (0, 2), (0,), (0,)]
    assert np.array_equal(np.random.get_state()[1], state)
    assert cr.gen_vqc_qsvm_data(0, 2)[1].shape == (4, 2)
    assert cr.gen_vqc_qsvm_data(training_size=0, test_size=1, gap=0)[4][0, 0] == 1.0
    for gap in (0.5, 1.0):
        with pytest.raises(ValueError, match="no grid cell"):
            cr.gen_vqc_qsvm_data(1, 1, gap)


def test_grid_file_is_made_by_the_seeded_script(tmp_path):
    sys.path.insert(0, os.path.join(os.path.dirname(cr.__file__), "..", "..", "..", "scripts"))
    try:
        import make_gap_value
    finally:
        sys.path.pop(0)
    shipped = np.load(cr.gap_value_path + "gap_value.npy")
    assert shipped.shape == (200, 200) and shipped.dtype == np.float64
    small = make_gap_value.gap_values(grid=20)
    assert np.allclose(small, shipped[::10, ::10], atol=1e-9)


def test_plot_writes_only_into_the_given_folder(data, tmp_path, monkeypatch):
    import matplotlib.pyplot as plt

    monkeypatch.chdir(tmp_path)
    model = object.__new__(cr.vqc_qsvm)
    before = len(plt.get_fignums())
    out = tmp_path / "figs"
    out.mkdir()
    assert model.plot(*data, save_dir=str(out)) is None
    assert (out / "Crostine.png").stat().st_size > 0 and len(plt.get_fignums()) == before
    model.plot(*data)
    assert os.listdir(tmp_path) == ["figs"] and len(plt.get_fignums()) == before + 1
    plt.close("all")


# ---- classifier ---------------------------------------------------------------------------------------


def test_classifier_defaults():
    model = cr.vqc_qsvm()
    assert model.initial_parameters.shape == (12,) and model.qubits == [0, 1] and model.num_class == 2
    assert (model.run_obj_time, model._batch_index, model.ret) == (0, 0, {})
    assert (model.minibatch_size, model._maxiter, model.reps) == (40, 40, 3)
    assert cr.vqc_qsvm(rep=5).initial_parameters.shape == (20,)
    np.random.seed(5)
    a = cr.vqc_qsvm(2, 3, 1).initial_parameters
    np.random.seed(5)
    assert np.array_equal(a, cr.vqc_qsvm(2, 3, 1).initial_parameters) and a.shape == (4,)


def test_training_lowers_the_cost_and_classifies_the_toy_data(data, tmp_path):
    train, test, train_label, test_label, _ = data
    np.random.seed(11)
    model = cr.vqc_qsvm(40, 30, 3)
    start = model.initial_parameters.copy()
    thetas = model.train(train, train_label)
    assert np.array_equal(model.initial_parameters, start) and model.opt is thetas
    assert list(model.ret) == ["theta_best", "cost_opt", "cost_plus", "cost_minus", "theta_plus", "theta_minus"]
    assert len(model.ret["cost_plus"]) == 6 and (model.run_obj_time, model._batch_index) == (61, 30)
    first = (model.ret["cost_plus"][0] + model.ret["cost_minus"][0]) / 2
    assert model.ret["cost_opt"] < first - 0.2
    probs, acc = model.predict(test, test_label)
    assert probs.shape == (20, 2) and np.allclose(probs.sum(axis=1), 1.0) and acc >= 0.7
    assert isinstance(acc, np.float64)
    probs, zero = model.predict(test)
    assert probs.shape == (20, 2) and zero == 0 and type(zero) is int
    # saving: twice into one folder, numbers in a plain .npz file
    for _ in range(2):
        assert model.save_thetas(str(tmp_path / "RLT")) is None
    assert sorted(os.listdir(tmp_path / "RLT")) == ["vqc_qsvm_cir.png", "vqc_qsvm_data.npz"]
    with np.load(tmp_path / "RLT" / "vqc_qsvm_data.npz", allow_pickle=False) as saved:
        assert list(saved.files) == list(model.ret)
        assert np.array_equal(saved["theta_best"], thetas) and saved["theta_plus"].shape == (6, 12)
    # a second training runs again, from the start vector
    again = model.train(train[::2], train_label[::2])
    assert again.shape == (12,) and model.opt is again and model.run_obj_time == 122


def test_training_edge_cases_and_errors(data, tmp_path):
    train, _, train_label, _, _ = data
    model = cr.vqc_qsvm(40, 0, 1)
    arities = []
    model.qcir = lambda *args: (arities.append(args[5:]), cr._qcir_func(*args))[1]
    for flag, extra in ((True, (True,)), (1, ()), (False, ())):
        arities.clear()
        model.train(train[:3], train_label[:3], if_directly_run=flag)
        assert set(arities) == {extra}
    model = cr.vqc_qsvm(40, 0, 1)
    for call in (lambda: model.predict(train), lambda: model.save_thetas(str(tmp_path / "out"))):
        with pytest.raises(TypeError, match="not trained"):
            call()
    assert not (tmp_path / "out").exists()
    with pytest.raises(AttributeError):
        model._loss(np.zeros(4))
    thetas = model.train(train, train_label, if_directly_run=True)
    assert thetas.tolist() == [0.0] * 4 and model.ret["cost_plus"] == [] and model.if_directly_run is True
    assert (model.run_obj_time, model._batch_index) == (1, 0)
    model.save_thetas(str(tmp_path / "out"))
    with np.load(tmp_path / "out" / "vqc_qsvm_data.npz") as saved:
        assert saved["theta_plus"].shape == (0, 4) and saved["cost_plus"].shape == (0,)
    with pytest.raises(FileNotFoundError):
        model.save_thetas(str(tmp_path / "missing" / "deeper"))
    # three mini-batches: iteration k on batch k mod 3, the final cost on batch maxiter mod 3
    model = cr.vqc_qsvm(13, 4, 1)
    seen = []
    original = model._ce_cost_fun
    model._ce_cost_fun = lambda p, labels: (seen.append(model._batch_index % 3), original(p, labels))[1]
    model.train(train, train_label)
    assert seen == [0, 0, 1, 1, 2, 2, 0, 0, 1] and len(model._batches) == 3
    # a later training pairs its plus and minus points on one mini-batch too: after a training that
    # ended with its final cost, and after one stopped between a plus and a minus point (both leave
    # an odd count of evaluations)
    seen.clear()
    model.train(train, train_label)
    assert seen == [1, 1, 2, 2, 0, 0, 1, 1, 2]
    rows = len(model._batches[model._batch_index % 3])
    calls = []

    def stop_at_minus(*args):
        calls.append(1)
        if len(calls) > rows:
            raise KeyboardInterrupt
        return cr._qcir_func(*args)

    model.qcir = stop_at_minus
    with pytest.raises(KeyboardInterrupt):
        model.train(train, train_label)
    model.qcir = cr._qcir_func
    seen.clear()
    model.train(train, train_label)
    assert seen == [2, 2, 0, 0, 1, 1, 2, 2, 0]
    with pytest.raises(ValueError, match="label must be 0 or 1"):
        model.predict(train[:2], np.array([0, 2]))
    with pytest.raises(AssertionError):
        model._ce_cost_fun(np.zeros((2, 3)), np.array([0, 1]))


def test_prediction_ties_and_accuracy():
    model = cr.vqc_qsvm(40, 1, 1)
    model.opt = np.zeros(4)
    model.qcir = lambda x, w, q, m, r: {"00": 512, "01": 512} if x[0] == 0 else {"00": 1000, "01": 24}
    probs, acc = model.predict(np.array([[0.0, 0.0], [1.0, 0.0]]), np.array([0, 1]))
    assert probs[0].tolist() == [0.5, 0.5] and acc == 0.5
    assert model.predict(np.array([[0.0, 0.0], [1.0, 0.0]]), np.array([0, 0]))[1] == 1.0


_ROWS = np.array([[0.5, 1.0], [2.0, 3.0], [4.0, 5.0]])


@pytest.mark.parametrize("rows, labels, match", [
    (_ROWS, np.array([-1, 1, 1]), r"train_labels must be 0 or 1, got \['-1'\]"),   # not two classes 0/1
    (_ROWS, np.array([0, 2, 1]), r"train_labels must be 0 or 1, got \['2'\]"),
    (_ROWS, np.array([0.5, 1, 0]), "train_labels must be 0 or 1"),
    (_ROWS, np.array([0, 1]), "one label per sample"),
    (np.hstack([_ROWS, _ROWS[:, :1]]), np.array([0, 1, 1]), r"\(n, 2\)\), got shape \(3, 3\)"),
    (np.zeros((0, 2)), np.zeros(0, int), "train_data holds no samples"),
    (np.array([[0.5, np.nan], [1, 2], [3, 4]]), np.array([0, 1, 1]), r"finite numbers; rows \[0\]"),
    (np.array([[0.5, np.inf], [1, 2], [3, 4]]), np.array([0, 1, 1]), "finite"),
])
def test_training_refuses_mistaken_input(rows, labels, match):
    model = cr.vqc_qsvm(40, 1, 1)
    model.qcir = lambda *a: pytest.fail("no circuit may run on refused input")
    with pytest.raises(ValueError, match=match):
        model.train(rows, labels)
    assert isinstance(model.opt, cr.SPSA)


@pytest.mark.parametrize("rows, labels, match", [
    (np.array([[np.nan, 0.0]]), None, "data must hold finite numbers"),
    (np.zeros((0, 2)), None, "data holds no samples"),
    (np.array([[0.1, 0.2, 0.3]]), None, r"got shape \(1, 3\)"),
    (np.array([[0.1, 0.2]]), np.array([-1]), "label must be 0 or 1"),
])
def test_prediction_refuses_mistaken_input(rows, labels, match):
    model = cr.vqc_qsvm(40, 1, 1)
    model.opt = np.zeros(4)
    with pytest.raises(ValueError, match=match):
        model.predict(rows, labels)
    # labels given as 0/1 in another type are the same labels
    probs, acc = model.predict(np.array([[0.1, 0.2]]), [True])
    assert probs.shape == (1, 2) and 0 <= acc <= 1


def road_kernel_of_100_samples():
    # the projection of a kernel of 100 rows: a solver and a product NumPy's BLAS would share
    np.random.seed(5)
    x = np.random.default_rng(1).uniform(0, 2 * np.pi, (100, 2))
    return [cr.QuantumKernel_Tavlo(n_qbits=2).evaluate(x)]


def test_the_kernel_has_the_same_bits_under_every_thread_setting():
    from tests import samebits

    roads = {"the symmetric kernel of 100 samples": road_kernel_of_100_samples}
    samebits.run(__file__, roads).check("the symmetric kernel of 100 samples", parallel=False)
