import numpy as np
import pytest

from pytavlo.dtype import kbfloat16, kfloat32, kfloat64
from pytavlo.optim.rotosolve import Rotosolve
from pytavlo.tensor import QTensor


def sinusoid_cost(a, b, c):
    """sum_d a[d] sin(theta_d + b[d]) + c, counting its calls; built from tensor ops."""
    calls = []

    def cost(theta):
        calls.append(1)
        t = QTensor(np.asarray(theta, dtype=np.float64))
        return float((QTensor(a) * (t + QTensor(b)).sin()).sum().item()) + c

    return cost, calls


def wrap(angle):
    """Into (-pi, pi]."""
    a = (angle + np.pi) % (2 * np.pi) - np.pi
    return np.where(a <= -np.pi, a + 2 * np.pi, a)


@pytest.mark.parametrize("a, b, expect", [
    (1.0, 0.3, -np.pi / 2 - 0.3),       # a > 0: minimiser -pi/2 - b
    (-2.0, 0.3, np.pi / 2 - 0.3),       # a < 0: minimiser pi/2 - b
    (1.5, -2.5, -np.pi / 2 + 2.5),
    (0.7, np.pi, np.pi / 2),            # minimiser brought into (-pi, pi]
    (1.0, np.pi / 2, np.pi),            # M+ == M-, value1 > 0: -pi moves up to pi
    (0.0, 0.0, -np.pi / 2),             # no dependence: -pi/2
])
def test_one_angle_closed_form(a, b, expect):
    cost, _ = sinusoid_cost(np.array([a]), np.array([b]), 0.25)
    arr = np.array([1.234])
    Rotosolve()._rotosolve(0, arr, cost)
    assert arr[0] == pytest.approx(float(wrap(expect)), abs=1e-12)
    assert -np.pi < arr[0] <= np.pi


def test_minimize_counts_costs_and_writes_angles_back():
    a, b = np.array([1.0, -0.5]), np.array([0.2, 1.1])
    cost, calls = sinusoid_cost(a, b, 0.0)
    params = QTensor(np.array([0.3, 0.25]), dtype=kfloat64)
    opt = Rotosolve(max_iter=5)
    costs = opt.minimize(params, cost)
    assert costs is opt.total_cost and len(costs) == 5 and len(calls) == 1 + 5 * 7
    assert costs[0] == opt.cost_last_iter and opt.dtype == kfloat64
    np.testing.assert_allclose(params.to_numpy(), wrap(np.array([-np.pi / 2, np.pi / 2]) - b), atol=1e-12)
    assert cost(params.to_numpy()) == pytest.approx(-np.abs(a).sum())
    assert opt.minimize(params, cost) is costs and len(costs) == 10


def test_bfloat16_and_parameter_angles_are_written_back():
    from pytavlo.nn.parameter import Parameter

    cost, _ = sinusoid_cost(np.array([1.0]), np.array([0.5]), 0.0)
    p16 = QTensor(np.array([0.1], dtype=np.float32)).astype(kbfloat16)
    Rotosolve(max_iter=2).minimize(p16, cost)
    assert p16.dtype == kbfloat16
    assert p16.astype(kfloat32).to_numpy()[0] == pytest.approx(-np.pi / 2 - 0.5, abs=1e-2)
    p = Parameter([1], dtype=kfloat32)
    Rotosolve(max_iter=1).minimize(p, cost)
    assert p.to_numpy()[0] == pytest.approx(-np.pi / 2 - 0.5, abs=1e-6) and p.requires_grad


def test_refusals_and_empty_runs():
    cost, calls = sinusoid_cost(np.zeros(0), np.zeros(0), 3.0)
    opt = Rotosolve(max_iter=0)
    assert opt.minimize(QTensor(np.array([0.1])), cost) == [] and len(calls) == 1
    assert Rotosolve(max_iter=3).minimize(QTensor(np.zeros(0)), cost) == [3.0, 3.0, 3.0]
    for bad in (QTensor(np.zeros((2, 2))), QTensor(np.float64(1.0))):
        with pytest.raises(ValueError, match="params should be 1 dim"):
            Rotosolve().minimize(bad, cost)
    opt = Rotosolve()
    with pytest.raises(ValueError, match="params should be QTensor"):
        opt.minimize(np.zeros(2), cost)
    assert opt.dtype == np.zeros(2).dtype


def test_failing_cost_leaves_caller_tensor():
    def cost(theta):
        if cost.n == 3:
            raise RuntimeError("device lost")
        cost.n += 1
        return float(np.sin(theta).sum())

    cost.n = 0
    params = QTensor(np.array([0.4, 0.6]))
    with pytest.raises(RuntimeError, match="device lost"):
        Rotosolve().minimize(params, cost)
    np.testing.assert_array_equal(params.to_numpy(), [0.4, 0.6])
