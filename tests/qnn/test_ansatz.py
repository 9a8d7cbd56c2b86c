"""The hardware-efficient ansatz builder."""
import numpy as np
import pymorsk
import pytest

from pytavlo.qnn.ansatz import HardwareEfficientAnsatz
from pytavlo.tensor import ones


@pytest.fixture
def qubits():
    machine = pymorsk.CPUQVM()
    machine.init_qvm()
    yield machine.qAlloc_many(4)
    machine.finalize()


def _circuit(*gates):
    c = pymorsk.Brelvic()
    for g in gates:
        c.insert(g)
    return str(c)


def test_worked_example(qubits):
    hea = HardwareEfficientAnsatz(4, ["rx", "RY", "rz"], qubits, entangle_gate="cnot", entangle_rules="linear")
    assert hea.get_para_num() == 24
    w = np.arange(24.0) / 10
    rot = [pymorsk.RX, pymorsk.RY, pymorsk.RZ]
    layer = lambda off: [rot[g](qubits[i], w[off + 3 * i + g]) for i in range(4) for g in range(3)]  # noqa: E731
    expected = _circuit(*layer(0), *[pymorsk.CNOT(qubits[i], qubits[i + 1]) for i in range(3)], *layer(12))
    assert _circuit(hea.create_ansatz(w)) == expected
    assert str(hea.create_ansatz(ones([24]))) == str(hea.create_ansatz(ones([24])))
    with pytest.raises(AssertionError, match="Hardware Efficient Ansatz need param number is 24"):
        hea.create_ansatz(np.zeros(23))


def test_entangle_rules(qubits):
    make = lambda rules, gate="CNOT": HardwareEfficientAnsatz(4, ["ry"], qubits, gate, rules)  # noqa: E731
    assert make("all")._entangle_rules == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    assert make("linear")._entangle_rules == [(0, 1), (1, 2), (2, 3)]
    hea = make([(0, 2), (3, 1)])
    assert hea._entangle_rules == [(2, 0), (1, 3)]
    assert _circuit(hea._build_entangle("CNOT", hea._entangle_rules)) == _circuit(
        pymorsk.CNOT(qubits[2], qubits[0]), pymorsk.CNOT(qubits[1], qubits[3]))
    cz = make("linear", "Cz")
    assert cz._entangle_gate == "Cz"
    assert _circuit(cz._build_entangle("Cz", [(0, 1)])) == _circuit(pymorsk.CZ(qubits[0], qubits[1]))
    one = HardwareEfficientAnsatz(1, ["rx", "rz"], qubits, depth=3)
    assert one.get_para_num() == 8 and one._entangle_rules == []


@pytest.mark.parametrize("kwargs, error, message", [
    ({"entangle_rules": ((0, 1),)}, ValueError, "entangle_rules can only be 'all' or 'linear'"),
    ({"entangle_rules": [[0, 1]]}, TypeError, r"Element of entangle_rules need a tuple, but get \[0, 1\]"),
    ({"entangle_rules": [(0, 1, 2)]}, ValueError, r"entanglement only act on two qubits, but get \(0, 1, 2\)"),
    ({"entangle_rules": "Linear"}, ValueError, "or a list of tuple of the qubits"),
    ({"entangle_gate": "swap"}, ValueError, "entangle gate supports cnot and cz gate, but get swap"),
    ({"entangle_gate": None}, ValueError, "entangle gate supports cnot and cz gate, but get None"),
    ({"depth": 0}, ValueError, "depth requires a positive int, but get 0"),
    ({"depth": 2.0, "entangle_gate": "swap"}, ValueError, "depth requires a positive int, but get 2.0"),
])
def test_refused_settings(qubits, kwargs, error, message):
    with pytest.raises(error, match=message):
        HardwareEfficientAnsatz(4, ["rx"], qubits, **kwargs)


def test_depth_true_counts_as_one(qubits):
    assert HardwareEfficientAnsatz(4, ["rx"], qubits, depth=True).get_para_num() == 8
