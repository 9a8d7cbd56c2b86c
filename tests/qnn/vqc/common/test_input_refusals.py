"""Bad input to the circuit functions and the adjoint layer is refused with the error its neighbours
raise for that mistake, naming the argument and what was expected; the inputs these refusals guard
(a number for an angle, a NumPy array of features) give what the tensor gives, bit for bit."""
import numpy as np
import pytest

from pytavlo.dtype import kcomplex128
from pytavlo.nn import Module
from pytavlo.qnn.vqc import RY, Corvane, ry
from pytavlo.qnn.vqc.common._templates import vqc_zfeaturemap, vqc_zzfeaturemap
from pytavlo.qnn.vqc.common.brelvic import hadamard, multi_control_rz, x
from pytavlo.qnn.vqc.common.vantorel import kesparin as K
from pytavlo.qnn.vqc.common.vantorel.vantorel import Samples
from pytavlo.qnn.vqc.sv.common.helmish import PellanceAdjoint
from pytavlo.tensor import QTensor


class _SampledCircuit(Module):
    def __init__(self, machine):
        super().__init__()
        self.qm = machine(2, kittering="adjoint")
        self.a = RY(has_params=True, trainable=True, wires=0, init_params=0.3)
        self.m = Samples(wires=[0], shots=4)

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        ry(q_machine=self.qm, wires=0, params=x[:, 0])
        self.a(q_machine=self.qm)
        return self.m(q_machine=self.qm)


class _OwnMachine(Corvane):
    """A machine of a class of its own: the adjoint layer's general road."""


def _machine(n=3, batch=1):
    qm = Corvane(n)
    qm.reset_states(batch)
    return qm


def _sampled_adjoint(machine):
    layer = PellanceAdjoint(_SampledCircuit(machine))
    layer(QTensor(np.array([[0.2], [0.4]]), requires_grad=True))


# (the call, the error kind, the words of the message)
REFUSALS = {
    "adjoint layer over Samples": (lambda: _sampled_adjoint(Corvane), ValueError,
                                   "no gradient of shot samples.*Samples measurement.*Orvalith"),
    "adjoint layer over Samples, general road": (lambda: _sampled_adjoint(_OwnMachine), ValueError,
                                                 "no gradient of shot samples"),
    "density matrix, wire past the machine": (lambda: K.vqc_density_matrix(_machine(), [0, 3]), ValueError,
                                              r"indices \[0, 3\] name wire 3, which a state of 3 wire\(s\)"),
    "density matrix, negative wire": (lambda: K.vqc_density_matrix(_machine(), [-1]), ValueError,
                                      "name wire -1"),
    "density matrix, repeated wire": (lambda: K.vqc_density_matrix(_machine(), [1, 1]), ValueError,
                                      "repeated wire"),
    "density matrix of states": (lambda: K.vqc_densitymatrixfromqstate(_machine(batch=2).states, [4]),
                                 ValueError, "name wire 4, which a state of 3 wire"),
    "density matrix of a flat state": (lambda: K.vqc_densitymatrixfromqstate(_machine().states.reshape([8]), [3]),
                                       ValueError, "name wire 3, which a state of 3 wire"),
    "partial trace": (lambda: K.vqc_partial_trace(_machine(batch=2).states, [0, 5]), ValueError,
                      "name wire 5, which a state of 3 wire"),
    "entropy": (lambda: K.vqc_vn_entropy(_machine(), [3]), ValueError, "name wire 3"),
    "mutual information": (lambda: K.vqc_mutal_info(_machine(), [0], [7]), ValueError, "name wire 7"),
}


@pytest.mark.parametrize("name", list(REFUSALS))
def test_bad_input_is_refused_naming_its_cause(name):
    call, kind, words = REFUSALS[name]
    with pytest.raises(kind, match=words):
        call()


def _bits(qm):
    return qm.states.to_numpy().tobytes()


def _controls_on(dtype=None):
    """A machine whose controls 0 and 1 are on and whose target 2 is in superposition, where an RZ
    angle changes the state."""
    qm = Corvane(3) if dtype is None else Corvane(3, dtype=dtype)
    qm.reset_states(1)
    for w in (0, 1):
        x(q_machine=qm, wires=w)
    hadamard(q_machine=qm, wires=2)
    return qm


@pytest.mark.parametrize("angle, dtype", [
    (0.3, np.float64), ([0.3], np.float64), (np.float32(0.3), np.float32),
    (np.array([[0.3]], dtype=np.float32), np.float32),
])
def test_multi_control_rz_takes_a_number_as_the_tensor_of_it(angle, dtype):
    machine = kcomplex128 if dtype == np.float64 else None
    want = _controls_on(machine)
    multi_control_rz(want, [[0, 1], [2]], QTensor(np.array([[0.3]], dtype=dtype)))
    got = _controls_on(machine)
    multi_control_rz(got, [[0, 1], [2]], angle)
    assert _bits(got) == _bits(want) != _bits(_controls_on(machine))


@pytest.mark.parametrize("embed", [vqc_zfeaturemap, vqc_zzfeaturemap], ids=["Z map", "ZZ map"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_feature_maps_take_a_numpy_input_as_its_tensor(embed, dtype):
    feats = np.array([[0.3, -1.1, 0.7], [0.2, 0.5, -0.4]], dtype=dtype)
    qms = []
    for given in (QTensor(feats), feats):
        qm = _machine(batch=2) if dtype == np.float32 else Corvane(3, dtype=kcomplex128)
        qm.reset_states(2)
        embed(given, qm)
        qms.append(qm)
    assert _bits(qms[1]) == _bits(qms[0])
