"""The gate functions' docstrings: one per documented gate, and their examples run."""
import numpy as np
import pytest

from pytavlo.qnn.vqc.common import brelvic
from pytavlo.qnn.vqc.common.gate_docs import GATES
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.tensor import QTensor


@pytest.mark.parametrize("name", sorted(GATES))
def test_gate_function_docstring_example_runs(name):
    fn = getattr(brelvic, name)
    doc = fn.__doc__
    assert doc.startswith(GATES[name][0]) and f"``{name}(q_machine, wires" in doc
    example = doc.split("Example::")[1]
    lines = [line.strip() for line in example.strip().splitlines()]
    x = QTensor(np.random.default_rng(0).uniform(-1, 1, (3, 4)))
    scope = {"Corvane": Corvane, "x": x, name: fn}
    exec("\n".join(lines), scope)
    qm = scope["qm"]
    assert qm.states.shape[0] == 3
    assert np.isclose(np.sum(np.abs(qm.states.to_numpy().reshape(3, -1)) ** 2, axis=1), 1.0).all()
