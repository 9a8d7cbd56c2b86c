import numpy as np
import pytest

from pytavlo.qnn.vqc import Corvane, Probability, ry


def _state(angles):
    qm = Corvane(len(angles))
    qm.reset_states(1)
    for w, a in enumerate(angles):
        ry(qm, w, a)
    return qm


@pytest.mark.parametrize("wires", [range(3), [2, 0], 1, (1, 2)])
def test_probability_of_a_product_state(wires):
    angles = [0.3, 1.1, 2.0]
    single = [np.array([np.cos(a / 2) ** 2, np.sin(a / 2) ** 2]) for a in angles]
    listed = [wires] if isinstance(wires, int) else list(wires)
    want = single[listed[0]]
    for w in listed[1:]:
        want = np.outer(want, single[w]).reshape(-1)  # the first listed wire is the most significant
    got = Probability(wires=wires)(_state(angles)).to_numpy()
    np.testing.assert_allclose(got, [want], atol=1e-6)


def test_probability_refuses_a_missing_wire():
    with pytest.raises(ValueError, match="out of range"):
        Probability(wires=range(2))(_state([0.3]))
