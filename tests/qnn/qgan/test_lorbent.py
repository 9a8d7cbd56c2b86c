"""The quantum GAN: circuit and layer with its parameter-shift gradient, the helpers' worked values,
the training interface, its parameter file and figures, and a short seeded training run."""
import contextlib
import io
import os
import zipfile
from collections import OrderedDict

import numpy as np
import pytest

from pytavlo.dtype import kfloat32
from pytavlo.optim import Adam
from pytavlo.qnn.qgan import lorbent as L
from pytavlo.tensor import QTensor, sums
from pytavlo.utils.initializer import set_random_seed


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


@pytest.fixture
def data():
    return np.random.default_rng(3).lognormal(mean=1, sigma=1, size=3000)


def fast_opts():
    return dict(opt_g=lambda p: Adam(p, lr=0.01, beta1=0.7, beta2=0.99, amsgrad=True),
                opt_d=lambda p: Adam(p, lr=0.01, amsgrad=True))


# ---- helpers ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("pk, qk, value", [
    ([0.5, 0.5], [0.25, 0.75], 0.143841), ([0.25, 0.75], [0.5, 0.5], 0.130812), ([1, 3], [2, 2], 0.130812),
    ([1, 3], [5], 0.130812), ([0.3, 0.7], [0.3, 0.7], 0.0), ([0.0, 1.0], [0.5, 0.5], np.log(2)),
])
def test_kl_values(pk, qk, value, monkeypatch):
    api = L.QGANAPI.__new__(L.QGANAPI)
    api._grid_elements = np.arange(len(pk), dtype=float)
    api._prob_data = qk
    monkeypatch.setattr(api, "_run_with", lambda param, d: (QTensor(np.array([pk], dtype=np.float64)),
                                                             [[float(i)] for i in range(len(pk))]), raising=False)
    if len(qk) == 1:
        api._prob_data = np.array(qk)
    assert float(api.eval_metric(None, "KL")) == pytest.approx(value, abs=1e-6)


@pytest.mark.parametrize("weights, x, gt, value", [
    ([1], [[0.5]], [[1]], 0.693147), ([1], [[0.0]], [[1]], 9.210340), ([1], [[1.0]], [[0]], 9.210340),
    ([0.5, 0.5], [[0.25], [0.75]], [[0], [0]], 0.836988), ([0, 0], [[0.25], [0.75]], [[1], [0]], 0.0),
    ([[0.5], [0.5]], [[0.25], [0.75]], [[0], [0]], 0.836988),
])
def test_weighted_cross_entropy(weights, x, gt, value):
    out = L._weights_cross_entropy(QTensor(np.array(weights, np.float32)), QTensor(np.array(x, np.float32)),
                                   QTensor(np.array(gt, np.float32)))
    assert out.shape == [1, 1] and float(out.to_numpy()[0, 0]) == pytest.approx(value, abs=1e-4)
    with pytest.raises(RuntimeError, match="input and gt should be same"):
        L._weights_cross_entropy(QTensor(np.ones(2, np.float32)), QTensor(np.ones((2, 1), np.float32)),
                                 QTensor(np.ones(2, np.float32)))


def test_discretize_and_truncate():
    d, grid, elements, prob = L._discretize_and_truncate(np.array([0.2, 3.9, 3.9, 9.0]), np.array([0, 7]), [3])
    assert d.tolist() == [[0.0], [4.0], [4.0]] and list(elements) == list(range(8))
    assert prob == pytest.approx([1 / 3, 1e-10, 1e-10, 1e-10, 2 / 3, 1e-10, 1e-10, 1e-10])
    d, *_ = L._discretize_and_truncate(np.array([-0.5, 7.5, 2.5, 2.6, -0.51, 7.51]), np.array([[0, 7]]), [3])
    assert d.ravel().tolist() == [0.0, 7.0, 2.0, 3.0]
    d, grid, elements, _ = L._discretize_and_truncate(np.array([[0.9, 2.2], [0.1, 5.0]]),
                                                      np.array([[0, 1], [0, 3]]), [1, 2])
    assert d.tolist() == [[1.0, 2.0]] and elements == [[a, b] for a in (0.0, 1.0) for b in (0.0, 1.0, 2.0, 3.0)]
    with pytest.raises(ValueError, match="no sample lies within the bounds"):
        L._discretize_and_truncate(np.array([9.0, 10.0]), np.array([0, 7]), [3])
    with pytest.raises(ValueError, match="at least one qubit"):
        L._discretize_and_truncate(np.array([1.0]), np.array([0, 7]), [0])


def test_parsing_and_validation():
    probs, keys = L._parse_dict_fun({"00": 0.5, "11": 0.5}, 2)
    assert probs == [0.5, 0, 0, 0.5] and list(keys) == ["00", "01", "10", "11"]
    assert L._parse_dict_fun({"0": 0.5, "1": 0.5}, 3)[0] == [0] * 8
    assert L._validate_tavlo_input(0.5).shape == (1, 1) and L._validate_tavlo_input([[1, 2, 3]]).shape == (3,)
    with pytest.raises(ValueError, match="should not more than two dim"):
        L._validate_tavlo_input(np.zeros((1, 2, 2)))
    assert [L._validate_tavlo_output([0.1, 0.9], f).shape for f in (False, True, 1)] == [(1, 2), (2, 1), (1, 2)]
    w = np.arange(6.0)
    assert L._validate_tavlo_weights(w) is not w
    with pytest.raises(ValueError, match="should not more than 1 dim"):
        L._validate_tavlo_weights(np.zeros((2, 3)))
    od = L._validate_tavlo_weights(OrderedDict(a=np.zeros(2), b=np.ones((2, 2))))
    assert list(od) == ["a", "b"]
    grid = np.arange(8.0)
    assert L._generate_gdata([format(i, "03b") for i in range(8)], 3, grid) == [[g] for g in grid]
    assert L._generate_gdata(["110"], [1, 2], [np.array([5, 6]), np.array([7, 8, 9, 10])]) == [[6, 9]]


def test_default_circuit():
    probs, _ = L._parse_dict_fun(L.qgenrator_cir(None, np.zeros(6), 3, 1), 3)
    assert probs == pytest.approx([1 / 8] * 8)
    names = [op.name for op in L.qgenrator_cir.circuit.ops]
    assert names == ["H"] * 3 + ["RY"] * 3 + ["CZ"] * 3 + ["RY"] * 3
    L.qgenrator_cir(np.ones(2), np.zeros(3), 3, 0)
    assert len(L.qgenrator_cir.circuit.ops) == 6


# ---- the layer and modules ----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, err, match", [
    (dict(para_num=0), ValueError, "positive number of circuit parameters"),
    (dict(diff_method="finite_diff"), ValueError, "parameter_shift' only"),
    (dict(diff_method="PARAMETER_SHIFT"), ValueError, "diff method should be"),
    (dict(diff_method=None), TypeError, "diff_method"),
])
def test_layer_refuses_unsupported_options(kwargs, err, match):
    args = dict(qprog_with_meansure=L.qgenrator_cir, para_num=6, data_grid=np.arange(8.0), num_qubits=3)
    args.update(kwargs)
    with pytest.raises(err, match=match):
        L.QGANLayer(**args)


def test_generator_gradient_equals_finite_differences():
    g = L.QuantumGenerator(L.qgenrator_cir, 3, np.arange(8.0), 1)
    assert [p.shape for p in g.parameters()] == [[6]] and list(g.state_dict()) == ["qgenrator.m_para"]
    assert L.QGANLayer(L.qgenrator_cir, 6, None, 3, delta=1).delta == 1.0
    w = np.random.default_rng(0).normal(size=(2, 8)).astype(np.float32)
    x = QTensor(np.ones((2, 1), np.float32))
    probs, samples = g.forward(x)
    assert probs.shape == [2, 8] and probs.dtype == kfloat32 and samples == [[float(i)] for i in range(8)]
    sums(probs * QTensor(w)).backward()
    grad = g.qgenrator.m_para.grad.to_numpy()
    theta = g.qgenrator.m_para.to_numpy().astype(np.float64)

    def f(t):
        p, _ = L._parse_dict_fun(L.qgenrator_cir(None, t, 3, 1), 3)
        return float(np.dot(p, w.sum(axis=0)))
    fd = [(f(theta + 1e-5 * e) - f(theta - 1e-5 * e)) / 2e-5 for e in np.eye(6)]
    assert grad == pytest.approx(fd, abs=1e-5) and g.qgenrator.w_jacobian.shape == (2, 8, 6)
    # an integer placeholder input still gives probabilities in the weights' type
    assert g.forward(QTensor([[1]]))[0].to_numpy().sum() == pytest.approx(1.0, abs=1e-6)


def test_discriminator():
    d = L.ClassicDiscriminator()
    assert sum(int(np.prod(p.shape)) for p in d.parameters()) == 1141
    out = d.forward(np.linspace(-3, 3, 7, dtype=np.float32).reshape(7, 1))
    assert out.shape == [7, 1] and np.all((out.to_numpy() > 0) & (out.to_numpy() < 1))


# ---- the training interface -----------------------------------------------------------------------------

def test_constructor_defaults_and_errors(data):
    api = L.QGANAPI(data)
    assert api._bounds.tolist() == [0, 7] and api._num_qubits == [3] and api._use_default_cir
    assert list(api._data_grid) == list(np.arange(8.0)) and api._save_dir == "tmp" and api._ret == {}
    assert len(api._start_time) == 21 and api._start_time.startswith("_")
    for bad, msg in [(list(data), "data should be numpy.array"), (data.reshape(-1, 1), " true data to generated"),
                     (data[:100], " data not enough for train")]:
        with pytest.raises(ValueError, match=msg):
            L.QGANAPI(bad, batch_size=2000)
    api = L.QGANAPI(data, 2, bounds=[0.0, 1.0], batch_size=10, if_save_param_dir=None)
    assert list(api._grid_elements) == pytest.approx([0, 1 / 3, 2 / 3, 1])
    api._num_qubits = [2, 1]
    api._set_data_grid(np.array([[0, 3], [10, 11]]))
    assert api._grid_elements == [[float(a), float(b)] for a in range(4) for b in (10, 11)]


def test_given_optimizers_are_used(data):
    made = []
    api = L.QGANAPI(data, batch_size=100, opt_g=lambda p: made.append("g") or Adam(p, lr=0.5),
                    opt_d=Adam(L.ClassicDiscriminator().parameters()), if_save_param_dir=None)
    assert made == ["g"] and api._optimizer_gen.lr == 0.5
    with pytest.raises(TypeError, match="an optimizer must be"):
        L.QGANAPI(data, batch_size=100, opt_g="adam")


def test_eval_metric_and_parameter_swap(data, capsys):
    api = L.QGANAPI(data, batch_size=100, if_save_param_dir=None)
    before = api._m_para().data
    kl = api.eval_metric(None, None)
    assert "use KL metric" in capsys.readouterr().out and kl == api.eval_metric(None, "kl")
    assert api.eval_metric(np.zeros(6, np.float32), "CE") > 0 and api._m_para().data is before
    with pytest.raises(TypeError, match="metric"):
        api.eval_metric(None, 1)
    with pytest.raises(ValueError, match="use 'kl' or 'ce'"):
        api.eval_metric(None, "Kl")
    for wrong in (np.zeros(2, np.float32), np.zeros(7)):     # too few or too many angles for the circuit
        with pytest.raises(ValueError, match=r"param: the generator parameters must have shape \[6\]"):
            api.eval_metric(wrong, "kl")
    assert api._m_para().data is before


def test_best_parameters_are_kept(data, monkeypatch):
    api = L.QGANAPI(data, batch_size=100, if_save_param_dir=None)
    metrics = iter([0.5, 0.4, 0.6, 0.55, 0.3])
    monkeypatch.setattr(api, "eval_metric", lambda param, metric: next(metrics))
    kept = []
    for step in range(5):
        api._m_para().data = L.CoreTensor(np.full(6, float(step), np.float32))
        api._fun_of_update_results(None)
        kept.append(float(api._ret["quantum_parameters"][0]))
    assert kept == [0, 1, 1, 1, 4] and api._ret["metric"] == 0.3


def test_training_halves_the_metric_writes_files_and_round_trips(data, tmp_path, capsys):
    np.random.seed(3)
    set_random_seed(0)  # the generator's initial weights, whatever ran before
    save = tmp_path / "results"
    api = L.QGANAPI(data, 3, batch_size=300, num_epochs=60, tol_rel_ent=0.1, if_save_param_dir=str(save),
                    **fast_opts())
    start = api.eval_metric(None, "kl")
    api.train()
    out = capsys.readouterr().out
    assert "Reach tolerence, end train function!" in out and "total_d_loss.to_numpy() " in out
    assert api._ret["metric"] <= start / 2
    assert oct(os.stat(save).st_mode & 0o777) == "0o700"
    param = api.get_trained_quantum_parameters()
    assert np.array_equal(param, api._ret["quantum_parameters"])
    with np.load(api._param_path(), allow_pickle=False) as f:
        assert set(f.files) == {"d_loss", "g_loss", "num_of_qubits", "reps", "metric", "quantum_parameters"}
    api.eval(api._raw_data)
    names = sorted(os.listdir(save))
    assert sum(n.endswith("_PDF.png") for n in names) == 1 and sum(n.endswith("_loss_curve.png") for n in names) == 1
    assert api.eval_metric(param, "kl") == pytest.approx(api._ret["metric"])
    circuit = api.get_circuits_with_trained_param([0, 1, 2])
    assert [op.name for op in circuit.ops].count("RY") == 6
    probs = api.load_param_and_eval(param)
    assert probs.shape == (8,) and api._m_para().to_numpy() == pytest.approx(param)
    other = L.QGANAPI(data, 3, batch_size=300, if_save_param_dir=str(save))
    assert other._param_path() != api._param_path()


def test_circuit_export_errors(data):
    api = L.QGANAPI(data, batch_size=100, if_save_param_dir=None)
    with pytest.raises(ValueError, match=r"\[3\] and input qubits length 2 not same!"):
        api.get_circuits_with_trained_param([0, 1])
    with pytest.raises(KeyError, match="quantum_parameters"):                   # nothing trained yet
        quiet(api.get_circuits_with_trained_param, [0, 1, 2])
    user = L.QGANAPI(data, batch_size=100, q_g_cir=L.qgenrator_cir, if_save_param_dir=None)
    with pytest.raises(RuntimeError, match="CAN NOT GET CIRCUITS WITH NOT DEFAULT CIRCUITS"):
        user.get_circuits_with_trained_param([0, 1, 2])


# ---- loading parameters and reading the parameter file -----------------------------------------------

def test_loaded_parameters_stay_trainable_and_bad_ones_are_refused(data, monkeypatch):
    np.random.seed(5)
    api = L.QGANAPI(data, batch_size=1000, num_epochs=1, if_save_param_dir=None, tol_rel_ent=0.0, **fast_opts())
    m_para = api._m_para()
    trained = m_para.to_numpy().copy()
    for bad, match in [(np.zeros(5), r"shape \[6\], got \[5\]"), (np.zeros((1, 6)), r"got \[1, 6\]"),
                       (np.full(6, np.nan), "finite"), (np.array(["a"] * 6), "real numbers")]:
        with pytest.raises(ValueError, match=match):
            api.load_param_and_eval(bad)
        assert np.array_equal(m_para.to_numpy(), trained) and m_para.requires_grad
    # a failure after loading (here while drawing) puts the previous values back
    monkeypatch.setattr(api, "_distribution_figure", lambda *a: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        api.load_param_and_eval(np.ones(6))
    assert np.array_equal(m_para.to_numpy(), trained) and m_para.requires_grad
    monkeypatch.undo()
    api._raw_data = None
    probs = api.load_param_and_eval(np.zeros(6))
    assert probs.to_numpy() == pytest.approx(np.full((1, 8), 1 / 8), abs=1e-6)
    assert m_para.requires_grad and m_para.dtype == kfloat32
    quiet(api.train)                                    # training goes on from the loaded values
    assert not np.allclose(m_para.to_numpy(), 0.0)


def _record(**changes):
    record = dict(d_loss=np.float64(0.7), g_loss=np.float64(0.6), num_of_qubits=np.int64(3), reps=np.int64(1),
                  metric=np.float64(0.1), quantum_parameters=np.linspace(0, 1, 6).astype(np.float32))
    record.update(changes)
    return {k: v for k, v in record.items() if v is not None}


def _truncated(path):
    np.savez(path, **_record())
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def _written(**changes):
    def write(path):
        with open(path, "wb") as f:
            np.savez_compressed(f, **_record(**changes))
    return write


def _huge_header(path):
    # a parameter member whose header claims 8 Gi numbers but holds six: refused before any allocation
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": "<f8", "fortran_order": False, "shape": (2 ** 30,)})
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for key, value in _record(quantum_parameters=None).items():
            with z.open(key + ".npy", "w") as member:
                np.lib.format.write_array(member, np.asarray(value))
        z.writestr("quantum_parameters.npy", buf.getvalue() + bytes(48))


def _text(path):
    with open(path, "w") as f:
        f.write("not a parameter file")


@pytest.mark.parametrize("write, match", [
    (_written(junk=np.zeros(1)), r"unexpected members \['junk'\]"),
    (_written(quantum_parameters=np.zeros(2_000_000)), "more than the"),   # 16 MB inflated, refused unread
    (_truncated, "not a valid parameter record"),
    (_huge_header, r"declares shape \[1073741824\]"),
    (_text, "not a valid parameter record"),
    (_written(metric=None), r"missing keys \['metric'\]"),
    (_written(quantum_parameters=np.array(["a"] * 6)), "real numbers"),
    (_written(quantum_parameters=np.array([None] * 6, dtype=object)), "allow_pickle"),
    (_written(quantum_parameters=np.zeros(5)), r"shape \[6\], got \[5\]"),
    (_written(quantum_parameters=np.full(6, np.nan)), "finite"),
    (_written(metric=np.zeros(3)), "single number"),
])
def test_parameter_file_is_checked_before_it_is_used(data, tmp_path, write, match, capsys):
    api = L.QGANAPI(data, batch_size=100, if_save_param_dir=str(tmp_path))
    write(api._param_path())
    for read in (api.get_trained_quantum_parameters, lambda: api.get_circuits_with_trained_param([0, 1, 2])):
        with pytest.raises(ValueError, match=match) as err:
            read()
        assert api._param_path() in str(err.value)
    assert "try to run quantum generator" not in capsys.readouterr().out


def test_a_good_parameter_file_is_read(data, tmp_path):
    api = L.QGANAPI(data, batch_size=100, if_save_param_dir=str(tmp_path))
    _written()(api._param_path())
    assert quiet(api.get_trained_quantum_parameters).tolist() == pytest.approx(np.linspace(0, 1, 6).tolist())
    assert [op.name for op in quiet(api.get_circuits_with_trained_param, [0, 1, 2]).ops].count("RY") == 6


def test_eval_and_circuit_export_report_and_raise(data, tmp_path, capsys):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    api = L.QGANAPI(data, batch_size=100, if_save_param_dir=str(blocker))
    api._ret.update(quantum_parameters=np.zeros(6, np.float32), metric=0.1)
    with pytest.raises(OSError):
        api.eval(data)
    assert "try to plot result error." in capsys.readouterr().out
    api._save_dir = None
    api._ret["quantum_parameters"] = np.zeros(2, np.float32)       # too few angles for the circuit
    with pytest.raises(IndexError):
        api.get_circuits_with_trained_param([0, 1, 2])
    assert "run created quantum circuits for generator error!" in capsys.readouterr().out
