"""The example scripts run from start to end (a few epochs of the main job, its plot and reload)."""
import concurrent.futures
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Every run the tests read: its script and arguments, "{dir}" standing for the fresh folder it runs in,
# and the test that reads it (a parametrized test reads the run of its script).
RUNS = {
    "main": ("test_main_job_trains_plots_and_reloads",
             "main.py", "--epochs", "3", "--min-accuracy", "0.5", "--out", "{dir}/results"),
    "main below threshold": ("test_main_job_reports_an_accuracy_below_its_threshold_as_failure",
                             "main.py", "--epochs", "1", "--min-accuracy", "1.01", "--out", "{dir}"),
    "basic_training.py": ("test_basic_training_example", "basic_training.py"),
    "variational_classifier.py": ("test_variational_classifier_example", "variational_classifier.py"),
    "vqe_h2.py": ("test_vqe_example_reaches_the_exact_ground_energy", "vqe_h2.py"),
    "sdk_layers.py": ("test_sdk_layers_example", "sdk_layers.py"),
    "qiskit_cirq_layers.py": ("test_qiskit_and_cirq_layers_example", "qiskit_cirq_layers.py"),
    "qgan_lognormal.py": ("test_ready_made_model_examples_write_only_into_their_folder",
                          "qgan_lognormal.py", "--out", "results/here"),
    "quantum_kernel_svm.py": ("test_ready_made_model_examples_write_only_into_their_folder",
                              "quantum_kernel_svm.py", "--out", "results/here"),
    "qaoa_maxcut.py": ("test_ready_made_model_examples_write_only_into_their_folder",
                       "qaoa_maxcut.py", "--out", "results/here"),
    "quantum_recurrent.py": ("test_quantum_recurrent_layers_example", "quantum_recurrent.py"),
    "torch_hybrid.py": ("test_torch_hybrid_example", "torch_hybrid.py"),
    "tn_light_cone.py": ("test_tensor_network_example", "tn_light_cone.py"),
}


def run(script, *args, cwd):
    return subprocess.run([sys.executable, os.path.join(ROOT, "examples", script), *args], cwd=cwd,
                          capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYTHONPATH": ROOT})


@pytest.fixture(scope="module")
def runs(request, tmp_path_factory):
    """The runs of RUNS that the selected tests read, started when the module's first test asks: one per
    core at a time (at most four), in the tests' order, each in a folder of its own; a test waits for
    the one it reads (`runs(key)` gives the finished process and its folder). The scripts are separate
    programs, so on two cores two of them run in the time of one after the other."""
    selected = set()
    for item in request.session.items:
        if item.module is request.module:
            callspec = getattr(item, "callspec", None)
            selected.add((item.originalname, callspec.params.get("script") if callspec else None))
    workers = max(1, min(4, len(os.sched_getaffinity(0))))
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
    started = {}
    for key, (test, script, *args) in RUNS.items():
        if (test, None) in selected or (test, script) in selected:
            where = tmp_path_factory.mktemp(key.replace(" ", "_").replace(".py", ""))
            args = [a.replace("{dir}", str(where)) for a in args]
            started[key] = (pool.submit(run, script, *args, cwd=where), where)
    try:
        yield lambda key: (started[key][0].result(), started[key][1])
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def test_main_job_trains_plots_and_reloads(runs):
    r, where = runs("main")
    out = where / "results"
    assert r.returncode == 0, r.stderr[-2000:]
    assert "test accuracy:" in r.stdout and "reloaded model predicts the same: True" in r.stdout
    # not a terminal: one line per epoch instead of a redrawn bar
    assert [line.split(":")[0] for line in r.stdout.splitlines() if line.startswith("epoch ")] == [
        "epoch 1/3", "epoch 2/3", "epoch 3/3"]
    assert "\r" not in r.stderr
    png = (out / "training_curves.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n"


def test_main_job_reports_an_accuracy_below_its_threshold_as_failure(runs):
    r, _ = runs("main below threshold")
    assert r.returncode != 0 and "below the threshold" in r.stderr


def test_basic_training_example(runs):
    r, _ = runs("basic_training.py")
    assert r.returncode == 0, r.stderr[-2000:]
    assert "reloaded model equal to the trained one: True" in r.stdout


def _numbers(line):
    import re

    return [float(v) for v in re.findall(r"-?\d+\.\d+(?:e[-+]?\d+)?", line)]


def test_variational_classifier_example(runs):
    r, _ = runs("variational_classifier.py")
    assert r.returncode == 0, r.stderr[-2000:]
    loss, acc = _numbers(r.stdout.strip().splitlines()[-1])
    assert acc >= 0.9 and loss < 0.5


def test_vqe_example_reaches_the_exact_ground_energy(runs):
    r, _ = runs("vqe_h2.py")
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.strip().splitlines()
    exact = _numbers(lines[0])[0]
    assert abs(exact - (-1.857275)) < 1e-5
    for line in lines[1:]:
        assert abs(_numbers(line)[0] - exact) < 1e-5, line


def test_sdk_layers_example(runs):
    r, _ = runs("sdk_layers.py")
    assert r.returncode == 0, r.stderr[-2000:]
    assert "both versions agree: True" in r.stdout
    before = _numbers(r.stdout.splitlines()[0])
    after = _numbers(r.stdout.splitlines()[1])
    assert sum(after) < sum(before)


def test_qiskit_and_cirq_layers_example(runs):
    r, _ = runs("qiskit_cirq_layers.py")
    assert r.returncode == 0, r.stderr[-2000:]
    assert "Qiskit and Cirq layers agree: True" in r.stdout
    lines = r.stdout.strip().splitlines()
    assert _numbers(lines[1]) == _numbers(lines[2])


@pytest.mark.parametrize("script, kinds", [
    ("qgan_lognormal.py", ["_trained_qgan_param.npz", "_PDF.png", "_loss_curve.png"]),
    ("quantum_kernel_svm.py", ["Crostine.png", "vqc_qsvm_cir.png", "vqc_qsvm_data.npz"]),
    ("qaoa_maxcut.py", ["exp.xls", "params.xls"]),
])
def test_ready_made_model_examples_write_only_into_their_folder(runs, script, kinds):
    r, tmp_path = runs(script)
    assert r.returncode == 0, r.stderr[-2000:]
    assert os.listdir(tmp_path) == ["results"]
    names = os.listdir(tmp_path / "results" / "here")
    assert sorted(k for k in kinds for n in names if n.endswith(k)) == sorted(kinds) and len(names) == len(kinds)
    lines = r.stdout.strip().splitlines()
    if script == "qgan_lognormal.py":
        before, after = _numbers(lines[0])
        assert after < before / 1.5
    elif script == "quantum_kernel_svm.py":
        assert _numbers(lines[0])[0] >= 0.8 and _numbers(lines[1])[0] >= 0.7
    else:
        best = _numbers(lines[0])[0]
        assert best == 6.5 and -_numbers(lines[2])[0] >= 0.85 * best       # depth 2 within 15 % of the cut
        assert all(len(line) < 200 for line in lines)


def test_quantum_recurrent_layers_example(runs):
    r, tmp_path = runs("quantum_recurrent.py")
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.strip().splitlines()
    assert [line.split(":")[0] for line in lines] == ["QLSTM", "QGRU", "QRNN"]
    for line in lines:
        before, after = _numbers(line)
        assert after <= 0.3 * before, line
    assert os.listdir(tmp_path) == []


def test_readme_examples_are_the_scripts_that_run():
    import re

    readme = open(os.path.join(ROOT, "README.md")).read()
    blocks = re.findall(r"```python\n# examples/(\S+)\n(.*?)```", readme, re.S)
    assert sorted(name for name, _ in blocks) == ["qaoa_maxcut.py", "qgan_lognormal.py", "qiskit_cirq_layers.py",
                                                   "quantum_kernel_svm.py", "quantum_recurrent.py", "sdk_layers.py",
                                                   "tn_light_cone.py", "torch_hybrid.py",
                                                   "variational_classifier.py", "vqe_h2.py"]
    for name, code in blocks:
        script = open(os.path.join(ROOT, "examples", name)).read()
        assert code.strip() in script, name


def test_vqe_example_matrix_has_the_machines_bit_order():
    # The example's dense Hamiltonian must give the machine's energy on the machine's own state: a
    # matrix built with the other bit order swaps the Z0 and Z1 terms, whose coefficients differ.
    import importlib.util

    import numpy as np

    spec = importlib.util.spec_from_file_location("vqe_h2", os.path.join(ROOT, "examples", "vqe_h2.py"))
    vqe = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(vqe)
    model = vqe.Ansatz()
    energy = float(model(None).to_numpy().item())
    psi = model.qm.states.to_numpy().reshape(-1)
    h = vqe.hamiltonian_matrix(vqe.H2)
    swap = np.eye(4)[[0, 2, 1, 3]]
    assert np.isclose(np.vdot(psi, h @ psi).real, energy, atol=1e-10)
    assert abs(np.vdot(psi, swap @ h @ swap @ psi).real - energy) > 1e-3  # the state tells the orders apart


def test_torch_hybrid_example(runs):
    r, _ = runs("torch_hybrid.py")
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.strip().splitlines()
    loss, acc = _numbers(lines[0])
    assert acc >= 0.8 and loss < 0.5
    assert lines[1] == "reloaded model predicts the same: True"


def _light_cone_zz(theta, n=6):
    """<Z0 Z1> of the circuit of examples/tn_light_cone.py on n qubits, by a NumPy state vector (wire 0
    the most significant bit): its light cone spans wires 0 to 3, so any n >= 4 gives the 30-qubit value."""
    import numpy as np

    psi = np.zeros([2] * n)
    psi[(0,) * n] = 1.0
    for d, t in enumerate(theta):
        for w in range(n):
            a = t * (1 + 0.1 * w) / 2
            ry = [[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]]
            psi = np.moveaxis(np.tensordot(ry, psi, axes=([1], [w])), 0, w)
        for w in range(d % 2, n - 1, 2):
            psi = psi.copy()
            one = (slice(None),) * w + (1,)
            psi[one] = np.flip(psi[one], axis=w)          # CNOT(w, w + 1): flip wire w + 1 where wire w is 1
    z = np.array([1.0, -1.0])
    return float(z @ (psi ** 2).reshape(2, 2, -1).sum(axis=2) @ z)


def test_tensor_network_example(runs):
    r, _ = runs("tn_light_cone.py")
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.strip().splitlines()
    assert lines[0].endswith("equal to 8 qubits: True"), lines[0]
    # the 30 and 8 qubit runs agreeing says nothing of the value both give: compare the printed
    # expectation, its gradient and the batch with a plain state vector of the light cone's wires
    import numpy as np

    theta = np.array([0.4, 0.9])
    value, grad = _light_cone_zz(theta), [(_light_cone_zz(theta + d) - _light_cone_zz(theta - d)) / 2e-6
                                          for d in 1e-6 * np.eye(2)]
    assert np.allclose(_numbers(lines[0]), [value, *grad], atol=2e-5), (lines[0], value, grad)
    batch = [_light_cone_zz(t) for t in (theta, 2 * theta, -theta)]
    assert lines[1].startswith("batch of three:") and np.allclose(_numbers(lines[1]), batch, atol=2e-5), lines[1]
    assert lines[2].startswith("state of 30 qubits refused")
    assert lines[3].endswith("lower: True"), lines[3]
