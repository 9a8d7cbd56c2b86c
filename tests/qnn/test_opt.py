"""SPSA and gradient pruning over models of the native machine."""
import numpy as np
import pytest

from pytavlo.dtype import kfloat64
from pytavlo.nn import Module, Parameter
from pytavlo.optim import Adam
from pytavlo.qnn.opt import (SPSA, Gradient_Prune_Instance, helper_function_for_cost_plus_minus_run,
                             helper_function_for_save_best_theta)
from pytavlo.qnn.qmlp.qmlp import build_qmlp_vqc
from pytavlo.qnn.vqc import Corvane, Orvalith, cnot, ry
from pytavlo.tensor import QTensor, sin, sums
from pytavlo.utils.initializer import set_random_seed


class _Quadratic(Module):
    """Cost sum((w - x)^2); counts its calls and can be told to fail at a given call."""

    def __init__(self, n=4, fail_at=None):
        super().__init__()
        self.w = Parameter((n,))
        self.calls = 0
        self.fail_at = fail_at

    def forward(self, x):
        self.calls += 1
        if self.calls == self.fail_at:
            raise RuntimeError("model failed")
        d = self.w - x
        return sums(d * d)


class _Constant(_Quadratic):
    def forward(self, x):
        self.calls += 1
        return sums(self.w * 0.0)


class _Slope(_Quadratic):
    def forward(self, x):
        return sums(self.w * 3.0)


class _Circuit(Module):
    """<Z1> after RY(a), RY(b) and a CNOT from wire 0 to 1: cos(a) cos(b), -1 at its minimum."""

    def __init__(self):
        super().__init__()
        self.w = Parameter((2,))
        self.qm = Corvane(2)
        self.ma = Orvalith(obs=[{"Z1": 1.0}])

    def forward(self, x):
        self.qm.reset_states(1)
        ry(self.qm, 0, self.w[0])
        ry(self.qm, 1, self.w[1])
        cnot(self.qm, [0, 1])
        return self.ma(self.qm)


@pytest.mark.parametrize("kwargs, parameters", [
    ({}, [0.804584147163, 0.2, 0.602, 0.101, 100.0]),
    ({"maxiter": 20}, [0.0968717174979, 0.2, 0.602, 0.101, 2.0]),
    ({"maxiter": 20, "c0": 4.0}, [4.0, 0.2, 0.602, 0.101, 2.0]),
    ({"c4": 5}, [0.147033757887, 0.2, 0.602, 0.101, 5.0]),
    ({"maxiter": 0}, [0.05, 0.2, 0.602, 0.101, 0.0]),
])
def test_settings(kwargs, parameters):
    opt = SPSA(**kwargs)
    np.testing.assert_allclose(opt._parameters, parameters, rtol=1e-11)
    assert opt._options == {"last_avg": 1}
    assert (opt._trained_params, opt._model, opt._cali_flag) == (None, None, False)


def test_settings_refused():
    assert SPSA(20.9)._maxiter == 20
    with pytest.raises(TypeError, match="Argument 'maxiter' has incorrect type"):
        SPSA("20")
    with pytest.raises(AssertionError):
        SPSA(last_avg=0)


@pytest.mark.parametrize("kwargs, message", [
    # each of these gave nan iterates, with nothing but a warning of numpy's division
    ({"c4": -1}, "c4 must be greater than -1, got -1"),
    ({"c4": -1.5, "c0": 0.1}, "c4 must be greater than -1, got -1.5"),
    ({"c4": float("nan"), "c0": 0.1}, "c4 must be greater than -1, got nan"),
    ({"c1": 0.0}, "the perturbation size c1 must be a finite number other than 0, got 0.0"),
    ({"c1": float("inf")}, "the perturbation size c1 must be a finite number other than 0, got inf"),
])
def test_gain_settings_that_give_no_number_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        SPSA(20, **kwargs)
    # the default gain of a negative offset is a complex power: refused as a type
    with pytest.raises(TypeError, match="is not real for c4 = -1.5"):
        SPSA(20, c4=-1.5)
    np.random.seed(0)
    cost, best = SPSA(20, c4=-0.5, c1=-0.2).optimize(lambda v: float(np.sum(v ** 2)), np.ones(3), 20)[:2]
    assert np.all(np.isfinite(best)) and cost < 3


def test_optimize():
    np.random.seed(0)
    opt = SPSA(200)
    cost, best, cost_plus, cost_minus, plus, minus = opt.optimize(lambda v: float(np.sum((v - 1) ** 2)),
                                                                  np.zeros(4), 200, save_steps=50)
    assert np.all(np.abs(best - 1) < 0.01) and cost == pytest.approx(np.sum((best - 1) ** 2))
    assert len(cost_plus) == len(cost_minus) == len(plus) == len(minus) == 4
    calls = []
    out = opt.optimize(lambda v: calls.append(v) or 0.0, np.zeros(3), 0)
    assert len(calls) == 1 and np.all(out[1] == 0) and out[2:] == [[], [], [], []]
    # more iterates asked for than run: theta_best is still their mean
    start = np.array([1.0, 2.0])
    np.testing.assert_allclose(opt.optimize(lambda v: 0.0, start, 3, last_avg=10)[1], start)


def _spsa_reference(f, start, maxiter, parameters, last_avg, seed):
    """The SPSA iteration in NumPy, its perturbations drawn as the optimizer draws them (one +-1 per
    entry of the parameters, from NumPy's generator seeded with `seed`); the mean of the last
    iterates."""
    rng = np.random.RandomState(seed)
    c0, c1, c2, c3, c4 = parameters
    theta = np.array(start, dtype=np.float64)
    best = np.zeros_like(theta)
    for k in range(maxiter):
        a, c = c0 / (k + 1 + c4) ** c2, c1 / (k + 1) ** c3
        d = 2 * rng.randint(2, size=theta.shape) - 1
        theta = theta - a * (f(theta + c * d) - f(theta - c * d)) * d / (2 * c)
        if k >= maxiter - last_avg:
            best += theta / min(last_avg, maxiter)
    return best


@pytest.mark.parametrize("start, settings, last_avg", [
    # a vector; None: optimize is given the optimizer's own options, as its callers pass them
    (np.array([0.2, 0.5, -1.0]), {"c0": 0.3, "c1": 0.1, "c2": 0.7, "c3": 0.2, "c4": 3}, None),
    (np.array([0.2, 0.5, -1.0]), {"c0": 0.3, "last_avg": 7}, None),
    (np.array([0.2, 0.5, -1.0]), {"c0": 0.3, "last_avg": 7}, 2),
    # a square matrix: a perturbation of one entry per row would broadcast along the columns
    (np.array([[0.2, 0.5], [-1.0, 0.3]]), {"c0": 0.3, "last_avg": 3}, None),
    (np.zeros((3, 2)), {"c0": 0.3}, None),
])
def test_optimize_against_numpy(start, settings, last_avg):
    def f(v):
        return float(np.sum(np.sin(v) ** 2 + 0.3 * v * np.arange(v.size).reshape(v.shape)))

    opt = SPSA(40, **settings)
    np.random.seed(5)
    got = opt.optimize(f, start, 40, **(opt._options if last_avg is None else {"last_avg": last_avg}))[1]
    averaged = opt._last_avg if last_avg is None else last_avg
    np.testing.assert_allclose(got, _spsa_reference(f, start, 40, opt._parameters, averaged, 5), atol=1e-12)


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
def test_step_against_numpy_on_either_backend(backend):
    # the torch backend's modules hand their parameters out as a generator, which the optimizer
    # could not index; the update of two parameters of two shapes, perturbations drawn per parameter
    from pytavlo.backends import set_backend

    set_backend(backend)
    try:
        model = _TwoShapes()
        start = [model.a.to_numpy(), model.b.to_numpy()]
        x = np.array([1.0, -2.0, 0.5, 3.0])
        opt = SPSA(30, last_avg=5, c0=0.2, c1=0.15, c4=2, init_para=model.parameters(), model=model,
                   calibrate_flag=True)
        np.random.seed(3)
        _, best = opt._step(QTensor(x))
        got = [model.a.to_numpy(), model.b.to_numpy()] + [b.to_numpy() for b in best]
    finally:
        set_backend("pytavlo-ad")

    def f(flat):
        a, b = flat[:6].reshape(2, 3), flat[6:]
        return np.sum(np.sin(a) ** 2) + 0.5 * np.sum((b - x) ** 2)

    # the reference draws one vector of both parameters' signs, in the optimizer's order
    rng = np.random.RandomState(3)
    theta = np.concatenate([s.reshape(-1) for s in start])
    mean = np.zeros_like(theta)
    c0, c1, c2, c3, c4 = opt._parameters
    for k in range(30):
        a, c = c0 / (k + 1 + c4) ** c2, c1 / (k + 1) ** c3
        d = 2 * rng.randint(2, size=10) - 1
        theta = theta - a * (f(theta + c * d) - f(theta - c * d)) * d / (2 * c)
        if k >= 25:
            mean += theta / 5
    want = [theta[:6].reshape(2, 3), theta[6:], mean[:6].reshape(2, 3), mean[6:]]
    for g, w in zip(got, want, strict=True):
        np.testing.assert_allclose(g, w, atol=1e-12)


class _TwoShapes(Module):
    def __init__(self):
        super().__init__()
        self.a = Parameter((2, 3), dtype=kfloat64)
        self.b = Parameter((4,), dtype=kfloat64)

    def forward(self, x):
        return sums(sin(self.a) * sin(self.a)) + sums((self.b - x) * (self.b - x)) * 0.5


def test_step_trains_every_direction_of_a_model():
    set_random_seed(0)
    np.random.seed(1)
    model = _Quadratic()
    target = QTensor(np.array([1.0, -2.0, 0.5, 3.0], np.float32))
    opt = SPSA(150, init_para=model.parameters(), model=model)
    params, best = opt._step(target)
    assert params[0] is model.w
    assert model.calls == 50 + 2 * 150 and opt._cali_flag is True and opt._parameters[1] == 0.2
    np.testing.assert_allclose(best[0].to_numpy(), model.w.to_numpy())
    model.calls = 0
    opt._step(target)
    assert model.calls == 2 * 150
    # a single perturbation reused by every iteration would move w along one line only
    model = _Quadratic()
    SPSA(150, c0=0.5, init_para=model.parameters(), model=model, calibrate_flag=True)._step(target)
    np.testing.assert_allclose(model.w.to_numpy(), target.to_numpy(), atol=0.05)


def test_step_on_a_circuit():
    set_random_seed(0)
    np.random.seed(2)
    model = _Circuit()
    with_x = QTensor(np.zeros(1, np.float32))
    SPSA(60, init_para=model.parameters(), model=model)._step(with_x)
    assert model(with_x).item() < -0.95


def test_averages_and_calibration_failures():
    set_random_seed(0)
    np.random.seed(4)
    model = _Constant()
    before = model.w.to_numpy().copy()
    opt = SPSA(3, last_avg=10, init_para=model.parameters(), model=model)
    with pytest.raises(RuntimeError, match="calibration failed"):
        opt._step(QTensor(np.zeros(4, np.float32)))
    assert opt._cali_flag is False and opt._parameters[0] == SPSA(3)._parameters[0]
    # the 25 perturbed pairs of the calibration leave the parameters exactly as they were
    np.testing.assert_array_equal(model.w.to_numpy(), before)
    opt._cali_flag = True
    _, best = opt._step(QTensor(np.zeros(4, np.float32)))
    np.testing.assert_array_equal(model.w.to_numpy(), before)  # no slope: every step is 0
    np.testing.assert_allclose(best[0].to_numpy(), before, atol=1e-6)  # the mean of three float32 iterates


@pytest.mark.parametrize("kwargs, offset, decay", [({}, 0.1, 0.602), ({"c4": 5}, 5, 0.602),
                                                   ({"c4": 5, "c2": 1.0}, 5, 1.0)])
def test_calibrated_first_step(kwargs, offset, decay):
    # a cost of slope 3 in one angle: every gradient estimate is exactly 3, so the calibrated gain a
    # is 2 pi / 10 over 3 and the first step moves the angle by a / (1 + c4) ** c2: the calibrated
    # gain takes the place of c0, the gains' offset and decay apply to it
    model = _Slope(n=1)
    before = model.w.to_numpy()
    SPSA(1, init_para=model.parameters(), model=model, **kwargs)._step(QTensor(np.zeros(1, np.float32)))
    np.testing.assert_allclose(model.w.to_numpy() - before, [-2 * np.pi / 10 / (1 + offset) ** decay], rtol=1e-5)


@pytest.mark.parametrize("fail_at", [1, 2])
def test_parameters_restored_when_the_model_fails(fail_at):
    model = _Quadratic(fail_at=fail_at)
    before = model.w.to_numpy()
    delta = [QTensor(np.array([1.0, -1.0, 1.0, 1.0], np.float32))]
    with pytest.raises(RuntimeError, match="model failed"):
        helper_function_for_cost_plus_minus_run(model, [model.w], QTensor(np.zeros(4, np.float32)), 0.3, delta)
    np.testing.assert_allclose(model.w.to_numpy(), before, atol=1e-6)
    model = _Quadratic(fail_at=fail_at + 10)
    before = model.w.to_numpy()
    opt = SPSA(2, init_para=model.parameters(), model=model)
    with pytest.raises(RuntimeError, match="model failed"):
        opt.calibrate(model, QTensor(np.zeros(4, np.float32)))
    np.testing.assert_allclose(model.w.to_numpy(), before, atol=1e-6)


def test_helpers():
    model = _Quadratic()
    before = model.w.to_numpy()
    x = QTensor(np.zeros(4, np.float32))
    delta = [QTensor(np.array([1.0, -1.0, 1.0, -1.0], np.float32))]
    plus, minus, params = helper_function_for_cost_plus_minus_run(model, [model.w], x, 0.5, delta)
    w = before.astype(np.float64)
    d = np.array([1.0, -1.0, 1.0, -1.0])
    assert plus == pytest.approx(np.sum((w + 0.5 * d) ** 2), rel=1e-5)
    assert minus == pytest.approx(np.sum((w - 0.5 * d) ** 2), rel=1e-5)
    assert params[0] is model.w and model.calls == 2
    np.testing.assert_allclose(model.w.to_numpy(), before, atol=1e-6)
    best = [QTensor(np.ones(4, np.float32))]
    assert helper_function_for_save_best_theta(best, [QTensor(np.full(4, 3.0, np.float32))], 2) is best
    np.testing.assert_allclose(best[0].to_numpy(), 2.5)


# ---- gradient pruning -------------------------------------------------------------------------------
def _backward(params):
    for p in params:
        p.grad = None
    loss = None
    for k, p in enumerate(params):
        term = sums(p * p * (k + 1.0))
        loss = term if loss is None else loss + term
    loss.backward()
    return np.concatenate([p.grad.to_numpy().reshape(-1) for p in params])


def test_pruning_windows():
    set_random_seed(0)
    params = [Parameter((2,)), Parameter((2,))]
    gp = Gradient_Prune_Instance(4)
    for call in range(1, 8):
        full = _backward(params)
        gp.step(params)
        kept = np.concatenate([p.grad.to_numpy() for p in params])
        pruned = 2 if call in (5, 6) else 0
        assert np.count_nonzero(kept == 0) == pruned
        np.testing.assert_array_equal(kept[kept != 0], full[kept != 0])
        np.testing.assert_allclose(gp.last_abs_grad.to_numpy(), np.abs(kept), rtol=1e-6)
        assert gp.count2 == 4 * call and gp.count1 == 2 * max(0, min(call, 6) - 4)
        if call == 6:
            assert gp.is_accumulation and gp.pruning_steps == 0 and gp.accumulation_steps == 0
            np.testing.assert_allclose(gp.sum_abs_grad.to_numpy(), 0.01)


def test_pruning_masks_the_gradients_and_its_own_tensors_in_place():
    set_random_seed(0)
    params = [Parameter((3,)), Parameter((2,))]
    gp = Gradient_Prune_Instance(5, 0.4, 1, 1)
    held = (gp.mask_of_shift_params, gp.last_abs_grad)
    for call in range(4):
        _backward(params)
        grads = [p.grad for p in params]  # held across the step, as an optimizer or a hook may
        gp.step(params)
        got = np.concatenate([g.to_numpy() for g in grads])
        np.testing.assert_array_equal(got, np.concatenate([p.grad.to_numpy() for p in params]))
        assert np.count_nonzero(got == 0) == (3 if call % 2 else 0)
        assert gp.mask_of_shift_params is held[0] and gp.last_abs_grad is held[1]
        np.testing.assert_allclose(held[1].to_numpy(), np.abs(got), rtol=1e-6)
        np.testing.assert_array_equal(held[0].to_numpy() == 1, got != 0)


@pytest.mark.parametrize("ratio, windows, pruned", [
    (0.5, (1, 1), [0, 2, 0, 2]),
    (1.0, (4, 2), [0, 0, 0, 0, 0, 0]),
    (0.5, (4, 2), [0, 0, 0, 0, 3, 3]),
])
def test_pruning_settings(ratio, windows, pruned):
    params = [Parameter((3,)), Parameter((2,))] if pruned[-1] == 3 else [Parameter((2,)), Parameter((2,))]
    n = sum(p.numel() for p in params)
    gp = Gradient_Prune_Instance(n, ratio, *windows)
    for want in pruned:
        _backward(params)
        gp.step(params)
        got = np.concatenate([p.grad.to_numpy() for p in params])
        assert np.count_nonzero(got == 0) == want


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
def test_pruning_keeps_the_ratio_of_gradients_on_either_backend(backend):
    # the kept elements are drawn without replacement: a repeated draw would keep fewer than the ratio
    from pytavlo.backends import set_backend

    set_backend(backend)
    try:
        set_random_seed(1)
        params = [Parameter((6,)), Parameter((4,))]
        gp = Gradient_Prune_Instance(10, 0.8, 1, 1)
        for call in range(16):
            full = _backward(params)
            gp.step(params)
            got = np.concatenate([p.grad.to_numpy() for p in params])
            assert np.count_nonzero(got == 0) == (2 if call % 2 else 0)
            np.testing.assert_array_equal(got[got != 0], full[got != 0])
    finally:
        set_backend("pytavlo-ad")


class _TwoVectors(Module):
    def __init__(self):
        super().__init__()
        self.a = Parameter((6,))
        self.b = Parameter((4,))


@pytest.mark.parametrize("backend", ["pytavlo-ad", "torch"])
def test_pruning_a_module_on_either_backend(backend):
    # a module of the torch backend hands out torch parameters, whose gradients the pruning read as
    # package tensors (it failed on them); the gradients are masked where the module holds them
    from pytavlo.backends import set_backend

    set_backend(backend)
    try:
        set_random_seed(2)
        model = _TwoVectors()
        gp = Gradient_Prune_Instance(10, 0.3, 1, 1)
        for call in range(4):
            _backward([model.a, model.b])
            full = np.concatenate([model.a.grad.to_numpy(), model.b.grad.to_numpy()])
            gp.step(model.parameters())
            got = np.concatenate([model.a.grad.to_numpy(), model.b.grad.to_numpy()])
            assert np.count_nonzero(got == 0) == (7 if call % 2 else 0)
            np.testing.assert_array_equal(got[got != 0], full[got != 0])
            np.testing.assert_allclose(gp.last_abs_grad.to_numpy(), np.abs(got), rtol=1e-6)
    finally:
        set_backend("pytavlo-ad")


def test_pruning_refusals():
    flat, square = Parameter((2,)), Parameter((2, 2))
    _backward([flat, square])
    before = square.grad.to_numpy()
    with pytest.raises(ValueError, match="GBP algo only accpet 1 dim parameters as input"):
        Gradient_Prune_Instance(6).step([flat, square])
    np.testing.assert_array_equal(square.grad.to_numpy(), before)
    with pytest.raises(AssertionError):
        Gradient_Prune_Instance(4).step([flat, Parameter((3,))])
    other = Parameter((3,))
    _backward([flat, other])
    kept = flat.grad.to_numpy()
    gp = Gradient_Prune_Instance(5, 0.2, 1, 1)
    gp.step([flat, other])
    with pytest.raises(ValueError, match="parameter 1 has no gradient"):
        gp.step([flat, Parameter((3,))])  # a pruning call
    np.testing.assert_array_equal(flat.grad.to_numpy(), kept)
    # the refused call did not count: the next one is the pruning call, keeping one element of five
    gp.step([flat, other])
    assert np.count_nonzero(np.concatenate([flat.grad.to_numpy(), other.grad.to_numpy()])) == 1


@pytest.mark.parametrize("container", [list, tuple, iter, lambda ps: (p for p in ps)],
                         ids=["list", "tuple", "iterator", "generator"])
def test_pruning_takes_any_sequence_of_parameters(container):
    # a generator read once for the element count left nothing to mask: no gradient was pruned
    set_random_seed(0)
    params = [Parameter((3,)), Parameter((3,))]
    gp = Gradient_Prune_Instance(6, 0.5, 1, 1)
    for pruned in (0, 3, 0, 3):
        _backward(params)
        gp.step(container(params))
        got = np.concatenate([p.grad.to_numpy() for p in params])
        assert np.count_nonzero(got == 0) == pruned
    assert gp.count1 == 6 and gp.count2 == 24


@pytest.mark.parametrize("kwargs, message", [
    # below 0 every gradient of a pruning window was zeroed; above 1 the first pruning call failed
    ({"prune_ratio": -0.5}, r"prune_ratio must lie in \[0, 1\], got -0.5"),
    ({"prune_ratio": 1.5}, r"prune_ratio must lie in \[0, 1\], got 1.5"),
    ({"prune_ratio": float("nan")}, r"prune_ratio must lie in \[0, 1\], got nan"),
    # a window of no calls never ended: no pruning at all, or pruning at every call after the first window
    ({"accumulation_window_size": 0}, "accumulation_window_size must be a positive whole number of calls, got 0"),
    ({"pruning_window_size": 0}, "pruning_window_size must be a positive whole number of calls, got 0"),
    ({"pruning_window_size": 1.5}, "pruning_window_size must be a positive whole number of calls, got 1.5"),
])
def test_pruning_settings_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        Gradient_Prune_Instance(6, **kwargs)
    assert Gradient_Prune_Instance(6, prune_ratio=0, pruning_window_size=np.int64(1)).pruning_window_size == 1


@pytest.mark.parametrize("windows", [(1, 1), (2, 1), (3, 2)])
def test_pruning_draws_by_the_magnitudes_of_its_window(windows):
    # the last call of each accumulation window makes two elements' gradients far larger than any
    # other: the pruning calls after it keep exactly those two
    set_random_seed(0)
    p = Parameter((5,))
    gp = Gradient_Prune_Instance(5, 0.4, *windows)
    for big in ([0, 3], [1, 4], [2, 3], [0, 1]):
        for call in range(windows[0]):
            g = np.full(5, 1e-3, dtype=np.float32)
            if call == windows[0] - 1:
                g[big] = 1e3
            p.grad = QTensor(g)
            gp.step([p])
        for _ in range(windows[1]):
            p.grad = QTensor(np.ones(5, dtype=np.float32))
            gp.step([p])
            assert np.flatnonzero(p.grad.to_numpy()).tolist() == big


def test_pruning_a_circuit_model():
    set_random_seed(1)
    circuit = build_qmlp_vqc(2)
    gp = Gradient_Prune_Instance(16, accumulation_window_size=1, pruning_window_size=1)
    x = QTensor(np.random.default_rng(0).uniform(0, 1, (3, 2)).astype(np.float32))
    for _call in range(2):
        circuit.w.grad = None
        sums(circuit(x)).backward()
        gp.step(circuit.parameters())
    pruned = circuit.w.grad.to_numpy() == 0
    assert np.count_nonzero(pruned) >= 8
    # the optimizer reads the pruned gradient: a first Adam step leaves those angles where they are
    before = circuit.w.to_numpy()
    Adam(circuit.parameters(), lr=0.1).step()
    after = circuit.w.to_numpy()
    np.testing.assert_array_equal(after[pruned], before[pruned])
    assert np.all(after[~pruned] != before[~pruned])


# ---- metric tensor, quantum Fisher information, natural-gradient step ------------------------------
import pymorsk  # noqa: E402

from pytavlo.qnn.opt import (apply_grad, block_diag, diag, get_metric_tensor, insert_pauli_for_mt,  # noqa: E402
                             marginal_prob, pymorsk_config_wrapper, quantum_fisher, valid_input)


def _fixed(*probs):
    """Layer functions that return the given probability vectors and record the params they saw."""
    seen = []

    def make(p):
        def f(config, params, types, bits, wires):
            seen.append(params)
            return p
        return f
    return [make(p) for p in probs], seen


@pytest.mark.parametrize("types, bits, probs, expected", [
    ([["RZ"]], [[0]], [[1.0, 0.0]], [[0.0]]),
    ([["RZ"]], [[0]], [[0.5, 0.5]], [[0.25]]),
    # wire 0 marginal [0.3, 0.7]: variance 1 - 0.16, wire 1 marginal [0.4, 0.6]: 1 - 0.04;
    # <Z0 Z1> = 0.1 - 0.2 - 0.3 + 0.4 = 0, so the covariance is -(-0.4)(-0.2) = -0.08
    ([["RX", "RY"]], [[0, 1]], [[0.1, 0.2, 0.3, 0.4]], [[0.21, -0.02], [-0.02, 0.24]]),
    # two gates on one wire: the covariance is the variance
    ([["RX", "RZ"]], [[1, 1]], [[0.1, 0.2, 0.3, 0.4]], [[0.24, 0.24], [0.24, 0.24]]),
    # two layers: one block each, nothing between them
    ([["RX", "RY"], ["RZ"]], [[0, 1], [0]], [[0.5, 0, 0, 0.5], [0.3, 0.2, 0.4, 0.1]],
     [[0.25, 0.25, 0], [0.25, 0.25, 0], [0, 0, 0.25 * (1 - 0.0)]]),
])
def test_metric_tensor_entries(types, bits, probs, expected):
    funcs, _ = _fixed(*[np.array(p) for p in probs])
    mt = get_metric_tensor(None, np.zeros(3), types, bits, funcs, None)
    np.testing.assert_allclose(mt.to_numpy(), expected, atol=1e-12)
    qf = quantum_fisher(None, np.zeros(3), types, bits, funcs, None)
    np.testing.assert_allclose(qf.to_numpy(), 4 * np.array(expected), atol=1e-12)


def test_metric_tensor_refuses_other_gates_and_passes_params():
    funcs, seen = _fixed(np.array([0.5, 0.5]), np.array([0.5, 0.5]))
    with pytest.raises(ValueError, match="Only support RX RY RZ"):
        get_metric_tensor(None, np.zeros(2), [["RX"], ["rx"]], [[0], [0]], funcs, None)
    assert len(seen) == 2  # every layer ran before the blocks were computed
    params = np.arange(2.0)
    get_metric_tensor(None, params, [["RX"]], [[0]], funcs, None)
    assert seen[-1] is params
    get_metric_tensor(None, QTensor(params), [["RX"]], [[0]], funcs, None)
    assert isinstance(seen[-1], np.ndarray) and np.array_equal(seen[-1], params)
    with pytest.raises(ValueError):
        get_metric_tensor(None, params, [], [], [], None)


def _state(theta):
    """Reference state of the circuit below, qubit 0 the first tensor factor."""
    def rot(p, t):
        return np.cos(t / 2) * np.eye(2) - 1j * np.sin(t / 2) * p
    X = np.array([[0, 1], [1, 0]])
    Y = np.array([[0, -1j], [1j, 0]])
    Z = np.diag([1, -1])
    cnot = np.eye(4)[[0, 1, 3, 2]]
    psi = np.zeros(4, complex)
    psi[0] = 1
    psi = np.kron(rot(Y, theta[0]), rot(Y, theta[1])) @ psi
    psi = cnot @ psi
    psi = np.kron(rot(X, theta[2]), rot(Z, theta[3])) @ psi
    psi = cnot @ psi
    return np.kron(np.eye(2), rot(Y, theta[4])) @ psi


def test_metric_tensor_blocks_equal_the_exact_metric_of_a_circuit():
    config = pymorsk_config_wrapper(2)
    q = config._qubits
    layers = [lambda c, t: None,
              lambda c, t: (c.insert(pymorsk.RY(q[0], t[0])), c.insert(pymorsk.RY(q[1], t[1])),
                            c.insert(pymorsk.CNOT(q[0], q[1]))),
              lambda c, t: (c.insert(pymorsk.RX(q[0], t[2])), c.insert(pymorsk.RZ(q[1], t[3])),
                            c.insert(pymorsk.CNOT(q[0], q[1])))]

    def layer_function(upto):
        def f(cfg, params, types, bits, wires):
            c = pymorsk.Brelvic()
            for build in layers[:upto + 1]:
                build(c, params)
            c.insert(insert_pauli_for_mt(cfg._qubits, types, bits))
            p = np.array(cfg._machine.prob_run_list(c, list(cfg._qubits)))
            return p.reshape(2, 2).T.flatten()  # qubit 0 as the most significant bit
        return f

    theta = np.array([0.3, -1.1, 0.7, 0.4, 1.3])
    types, bits = [["RY", "RY"], ["RX", "RZ"], ["RY"]], [[0, 1], [0, 1], [1]]
    mt = get_metric_tensor(config, theta, types, bits, [layer_function(i) for i in range(3)], [0, 1]).to_numpy()

    h = 1e-6
    psi = _state(theta)
    d = [(_state(theta + h * e) - _state(theta - h * e)) / (2 * h) for e in np.eye(5)]
    exact = np.array([[np.real(np.vdot(a, b) - np.vdot(a, psi) * np.vdot(psi, b)) for b in d] for a in d])
    mask = block_diag([np.ones((2, 2)), np.ones((2, 2)), np.ones((1, 1))])
    np.testing.assert_allclose(mt, exact * mask, atol=1e-7)
    assert abs(mt[2, 3]) > 0.02  # the two gates of the entangled layer covary


@pytest.mark.parametrize("kinds, wires", [
    (["RX", "RX"], [0, 0]),            # a second H undid the first: Z was measured for X
    (["RY", "RY"], [0, 0]),
    (["RX", "RY", "RX"], [0, 1, 0]),
    (["RY", "RX", "RY"], [1, 0, 1]),
    (["RZ", "RX", "RZ"], [1, 0, 1]),
    (["RX", "RX", "RX"], [1, 1, 1]),  # an odd count of H changed the basis right before too
])
def test_metric_tensor_of_commuting_gates_sharing_a_wire(kinds, wires):
    # gates of one kind on one wire commute, so the block is the exact metric of the whole layer
    config = pymorsk_config_wrapper(2)
    q = config._qubits
    gates = {"RX": pymorsk.RX, "RY": pymorsk.RY, "RZ": pymorsk.RZ}

    def before(c):
        c.insert(pymorsk.RY(q[0], 0.7))
        c.insert(pymorsk.RX(q[0], -0.4))
        c.insert(pymorsk.RY(q[1], 1.1))
        c.insert(pymorsk.RZ(q[1], 0.3))
        c.insert(pymorsk.RX(q[1], 0.5))

    def layer(cfg, params, types, bits, _wires):
        c = pymorsk.Brelvic()
        before(c)
        c.insert(insert_pauli_for_mt(cfg._qubits, types, bits))
        p = np.array(cfg._machine.prob_run_list(c, list(cfg._qubits)))
        return p.reshape(2, 2).T.flatten()  # qubit 0 as the most significant bit

    def state(theta):
        c = pymorsk.Brelvic()
        before(c)
        for kind, w, t in zip(kinds, wires, theta, strict=True):
            c.insert(gates[kind](q[w], float(t)))
        prog = pymorsk.QProg()
        prog.insert(c)
        config._machine.directly_run(prog)
        return np.array(config._machine.get_qstate())

    theta = np.linspace(0.2, 1.0, len(kinds))
    mt = get_metric_tensor(config, theta, [kinds], [wires], [layer], [0, 1]).to_numpy()
    h = 1e-6
    psi = state(theta)
    d = [(state(theta + h * e) - state(theta - h * e)) / (2 * h) for e in np.eye(len(kinds))]
    exact = np.array([[np.real(np.vdot(a, b) - np.vdot(a, psi) * np.vdot(psi, b)) for b in d] for a in d])
    np.testing.assert_allclose(mt, exact, atol=1e-7)


def test_insert_pauli_for_mt():
    config = pymorsk_config_wrapper(3)
    q = config._qubits
    c = insert_pauli_for_mt(q, ["RX", "RY"], [0, 2])
    ref = pymorsk.Brelvic()
    for g in (pymorsk.H(q[0]), pymorsk.Z(q[2]), pymorsk.S(q[2]), pymorsk.H(q[2])):
        ref.insert(g)
    assert str(c) == str(ref)
    assert str(insert_pauli_for_mt(q, ["RZ", "rx"], [0, 1])) == str(pymorsk.Brelvic())
    assert insert_pauli_for_mt(q, "RX", [0]) is None
    assert str(insert_pauli_for_mt(q, ["RX", "RZ", "RX"], [1, 1, 1])) == str(insert_pauli_for_mt(q, ["RX"], [1]))
    with pytest.raises(ValueError, match="an RX and an RY act on wire 2 in one layer"):
        insert_pauli_for_mt(q, ["RY", "RZ", "RX"], [2, 0, 2])


def test_marginal_prob():
    p = np.array([0.1, 0.2, 0.3, 0.4])
    np.testing.assert_allclose(marginal_prob(p, 0), [0.3, 0.7])
    np.testing.assert_allclose(marginal_prob(p, [1]), [0.4, 0.6])
    np.testing.assert_allclose(marginal_prob(np.array([0.2, 0.8]), 5), [0.2, 0.8])
    p3 = np.arange(8.0) / 28
    np.testing.assert_allclose(marginal_prob(p3, [2, 0]), p3.reshape(2, 2, 2).sum(axis=1).flatten())


def test_diag_and_block_diag():
    np.testing.assert_array_equal(diag([0.5, 0.25]), [[0.5, 0], [0, 0.25]])
    np.testing.assert_array_equal(diag(np.arange(3.0), 1)[0, 1], 0.0)
    assert diag(np.ones((3, 3))).shape == (3,)
    a = np.ones((2, 2), np.float32)
    m = block_diag([a, np.array([1.0, 2.0, 3.0]), np.full((1, 1), 7.0)])
    assert m.shape == (4, 6) and m.dtype == np.float64
    assert list(m[2, 2:5]) == [1, 2, 3] and m[3, 5] == 7 and m.sum() == 4 + 6 + 7
    single = block_diag([a])
    assert single.dtype == np.float32 and single is not a
    with pytest.raises(ValueError):
        block_diag([])


def test_apply_grad():
    x = np.arange(6.0).reshape(2, 3)
    g = np.ones((2, 3))
    np.testing.assert_allclose(apply_grad(g, x, 0.1, np.eye(6)), x - 0.1)
    mt = np.diag([2.0] * 6).reshape(2, 3, 2, 3)
    out = apply_grad(QTensor(g), QTensor(x), 0.5, QTensor(mt))
    assert isinstance(out, np.ndarray) and out.shape == (2, 3)
    np.testing.assert_allclose(out, x - 0.25)
    np.testing.assert_array_equal(apply_grad(g, x, 0, np.eye(6)), x)
    with pytest.raises(np.linalg.LinAlgError):
        apply_grad(g, x, 0.1, np.zeros((6, 6)))
    with pytest.raises(TypeError):
        apply_grad(g, x, 0.1, np.ones(6))
    arr = np.ones(2)
    assert valid_input(arr) is arr
