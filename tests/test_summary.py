"""The model summary over small module trees.

The gate, measurement and machine classes are stand-ins with the fields the summary reads, put in
place of the package's classes for these tests."""
import pytest

import pytavlo.summary as S
from pytavlo.nn.module import Module
from pytavlo.nn.parameter import Parameter

PARAMETERIZED_OPS = [
    "RX", "RY", "RZ", "RXX", "RYY", "RZZ", "RZX", "PhaseShift", "ControlledPhaseShiftRot", "MultiRZ", "CRX",
    "CRY", "CRZ", "CRot", "U1", "U2", "U3", "CR", "CU2", "CU3", "IsingXX", "IsingYY", "IsingZZ", "IsingXY",
    "DoubleExcitation", "SingleExcitation",
]


class Operator(Module):
    parameterized_ops = PARAMETERIZED_OPS
    num_params = 0

    def __init__(self, has_params=False):
        super().__init__()
        self.name = self.__class__.__name__
        if has_params:
            self.params = Parameter((self.num_params,))


class RX(Operator):
    num_params = 1


class CRot(Operator):
    num_params = 3


class Rot(Operator):
    num_params = 3


class Hadamard(Operator):
    pass


class Measurements(Module):
    pass


class MeasureAll(Measurements):
    def __init__(self):
        super().__init__()
        self.scale = Parameter((4,))  # a measurement leaves no trace, parameters or not


class Corvane(Module):
    def __init__(self, num_wires):
        super().__init__()
        self.num_wires = num_wires


class Dense(Module):
    def __init__(self, n_in, n_out):
        super().__init__()
        self.weights = Parameter((n_in, n_out))
        self.bias = Parameter((n_out,))


class Block(Module):
    def __init__(self):
        super().__init__()
        self.fc = Dense(3, 2)
        self.qm = Corvane(5)


class Net(Module):
    def __init__(self):
        super().__init__()
        self.fc = Dense(4, 3)
        self.qm = Corvane(3)
        self.rx = RX(has_params=True)
        self.h = Hadamard()
        self.rx2 = RX()  # no parameter of its own: still counts its num_params
        self.crot = CRot()
        self.rot = Rot()  # not a parameterised gate by name
        self.measure = MeasureAll()
        self.block = Block()
        self.again = self.fc  # the same layer under a second name is counted twice
        self.own = Parameter((7,))  # registered on a module with children: not counted


@pytest.fixture(autouse=True)
def stand_ins(monkeypatch):
    monkeypatch.setattr(S, "Operator", Operator)
    monkeypatch.setattr(S, "Measurements", Measurements)
    monkeypatch.setattr(S, "Corvane", Corvane)


NET_REPORT = (
    "\n"
    "\n"
    "###################Net Summary#######################\n"
    "\n"
    "classic layers: {'Dense': 3}\n"
    "total classic parameters: 38\n"
    "\n"
    "=========================================\n"
    "qubits num: 5\n"
    "gates: {'RX': 2, 'Hadamard': 1, 'CRot': 1, 'Rot': 1}\n"
    "total quantum gates: 5\n"
    "total quantum parameter gates: 3\n"
    "total quantum parameters: 5\n"
    "#########################################################\n"
    "    "
)


def test_report_text_character_by_character():
    lines = NET_REPORT.split("\n")
    assert lines[2] == "#" * 19 + "Net Summary" + "#" * 23 and lines[7] == "=" * 41 and lines[13] == "#" * 57
    assert len(lines) == 15 and lines[14] == "    "
    assert S.summary(Net()) == NET_REPORT
    assert S.model_summary(Net()) == NET_REPORT


def test_counters_accumulate_over_calls():
    s = {}
    S.summary(Net(), s)
    assert s == {"gates": {"RX": 2, "Hadamard": 1, "CRot": 1, "Rot": 1}, "pgates": 3, "gates_num": 5, "qp_num": 5,
                 "qnum": 5, "cp_num": 38, "clayer": {"Dense": 3}}
    assert list(s) == ["gates", "pgates", "gates_num", "qp_num", "qnum", "cp_num", "clayer"]
    text = S.summary(Block(), s)
    assert "###################Block Summary" in text
    assert s["cp_num"] == 46 and s["clayer"] == {"Dense": 4} and s["qnum"] == 5


@pytest.mark.parametrize("module,clayer,cp,gates,qnum", [
    (Dense(2, 3), "{'Dense': 1}", 9, "{}", 0),
    (RX(), "{}", 0, "{'RX': 1}", 0),
    (MeasureAll(), "{}", 0, "{}", 0),
    (Corvane(4), "{}", 0, "{}", 4),
])
def test_single_leaf(module, clayer, cp, gates, qnum):
    text = S.summary(module)
    assert "classic layers: " + clayer + "\n" in text and "total classic parameters: %d\n" % cp in text
    assert "gates: " + gates + "\n" in text and "qubits num: %d\n" % qnum in text


def test_machine_order_does_not_matter():
    class Two(Module):
        def __init__(self, a, b):
            super().__init__()
            self.a, self.b = Corvane(a), Corvane(b)

    assert "qubits num: 5\n" in S.summary(Two(5, 3)) and "qubits num: 5\n" in S.summary(Two(3, 5))


def test_errors_propagate_and_keep_counts():
    s = {"gates": {}}
    with pytest.raises(KeyError):
        S.summary(Dense(1, 1), s)
    with pytest.raises(AttributeError):
        S.summary(object())


def test_binds_package_classes_when_present():
    import pytavlo.qnn.vqc as vqc

    real = getattr(vqc, "Operator", None)
    if real is None:
        pytest.skip("the quantum base classes are not in this build")
    import importlib

    fresh = importlib.reload(S)
    assert fresh.Operator is vqc.Operator and fresh.Corvane is vqc.Corvane


def test_summary_counts_the_package_quantum_modules():
    import importlib

    from pytavlo.qnn.vqc import CNOT, RY, Corvane, Orvalith

    real = importlib.reload(S)  # the module's own names, not the stand-ins of the tests above

    class Model(Module):
        def __init__(self):
            super().__init__()
            self.qm = Corvane(3)
            self.ry = RY(has_params=True, trainable=True, wires=0)
            self.cnot = CNOT(wires=[0, 1])
            self.meas = Orvalith(obs={"Z0": 1.0})

    text = real.model_summary(Model())
    assert "qubits num: 3" in text and "total quantum gates: 2" in text
    assert "classic layers: {}" in text and "total quantum parameters: 1" in text


@pytest.fixture
def torch_backend():
    pytest.importorskip("torch")
    from pytavlo.backends import set_backend

    set_backend("torch")
    try:
        yield
    finally:
        set_backend("pytavlo-ad")


def test_same_report_under_the_torch_backend(torch_backend):
    """Under the torch backend a module is a torch module, whose `modules()` walks the whole tree."""
    import torch

    net = Net()
    assert isinstance(net, torch.nn.Module)
    assert S.summary(net) == NET_REPORT
    s = {}
    S.summary(net, s)
    assert s["cp_num"] == 38 and s["clayer"] == {"Dense": 3} and s["gates_num"] == 5 and s["qnum"] == 5
