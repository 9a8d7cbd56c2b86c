"""Results with the same bits on every run, under any load and any thread count: each road runs under
the settings of tests/samebits.py, in child processes."""
import numpy as np
import pytest

from tests import samebits


def _ct(a):
    from pytavlo import _core

    return _core.Tensor(np.ascontiguousarray(a), None, -1)


def road_sum():
    from pytavlo import _core

    x = _ct(np.random.default_rng(5).standard_normal(1 << 20))
    ad = _core.tavlo.autograd
    return [ad.sum(x), ad.mse_loss(x, _ct(np.zeros(1 << 20)))]


ROADS = {"sum and mse of 2^20 float64": road_sum}


@pytest.fixture(scope="module")
def bits():
    return samebits.run(__file__, ROADS)


@pytest.mark.parametrize("road", ROADS)
def test_same_bits(bits, road):
    bits.check(road)
