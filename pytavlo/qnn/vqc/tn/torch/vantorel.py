"""Measurement modules of torch models, for state-vector and tensor-network machines alike.

Each class is a torch module and the common measurement of the same kind: a machine that carries a
tensor-network circuit (`_tn_cir` set) is measured on that circuit, any other machine by the common
measurement. On tensor-network machines the results are torch tensors.
"""
from pytavlo.nn.torch import TorchModule
from pytavlo.qnn.vqc.common.vantorel import HermitianExpval as NHermitianExpval
from pytavlo.qnn.vqc.common.vantorel import Orvalith as NOrvalith
from pytavlo.qnn.vqc.common.vantorel import Probability as NProbability
from pytavlo.qnn.vqc.common.vantorel import Samples as NSamples
from pytavlo.qnn.vqc.common.vantorel import VQC_VarMeasure
from pytavlo.qnn.vqc.common.vantorel.utils import append_measure_proc
from pytavlo.qnn.vqc.common.vantorel.vantorel import measure_hermitian, sample_machine_state
from pytavlo.tensor import QTensor

__all__ = ["HermitianExpval", "Orvalith", "Probability", "Samples", "VQC_DensityMatrixFromQstate", "VQC_Purity",
           "VQC_VarMeasure"]


def _measure(common, module, q_machine):
    """The tensor-network measurement for a machine with a circuit, else the common class's."""
    if q_machine._tn_cir is not None:
        from pytavlo.qnn.vqc.tn.common.utils import _tn_measure_wrapper

        return _tn_measure_wrapper(q_machine, module)
    # torch's placeholder `forward` comes before the common class's in the method order
    return common.forward(module, q_machine)


class HermitianExpval(TorchModule, NHermitianExpval):
    """Expectation of a dense Hermitian matrix: `obs` is {"wires": wires, "observables": H}.

    H is [2**k, 2**k] for k wires. Called with a machine: on a state-vector machine a real tensor
    [batch, 1]; on a tensor-network machine (no batch axis) the result is a torch tensor of shape
    [1].
    """

    def __init__(self, obs, name=""):
        TorchModule.__init__(self)
        NHermitianExpval.__init__(self, obs=obs, name=name)

    def forward(self, q_machine):
        return _measure(NHermitianExpval, self, q_machine)

    forward = append_measure_proc(forward)

    def measure_fun(self, q_machine, obs):
        """The expectation [batch, 1]; on a tensor-network machine the leading axis of a batch of one
        is dropped and the torch tensor returned."""
        out = measure_hermitian(q_machine, obs)
        if isinstance(out, tuple) or q_machine._tn_cir is None:
            return out
        z = out.squeeze(0) if out.shape[0] == 1 else out
        return z.data if isinstance(z, QTensor) else z


class Orvalith(TorchModule, NOrvalith):
    """Expectations of Pauli words and Hamiltonians given as dictionaries (or a list of them).

    Called with a machine: on a state-vector machine a real tensor [batch, 1] for one sum or an
    observable class, [batch, n_obs] for a list of n_obs sums; on a tensor-network machine (no batch
    axis) the result is a torch tensor: 0-D for one sum or class, [n_obs] for a list.
    """

    def __init__(self, obs, name=""):
        TorchModule.__init__(self)
        NOrvalith.__init__(self, obs=obs, name=name)

    def forward(self, q_machine):
        return _measure(NOrvalith, self, q_machine)

    forward = append_measure_proc(forward)


class Probability(TorchModule, NProbability):
    """Probabilities of the basis states of `wires`.

    Called with a machine: on a state-vector machine a real tensor [batch, 2**len(wires)]; on a
    tensor-network machine (no batch axis) the result is a torch tensor of shape [2**len(wires)].
    """

    def __init__(self, wires, name=""):
        TorchModule.__init__(self)
        NProbability.__init__(self, wires=wires, name=name)

    def forward(self, q_machine):
        return _measure(NProbability, self, q_machine)

    forward = append_measure_proc(forward)


class Samples(TorchModule, NSamples):
    """`shots` samples of `wires` (None: every wire of the machine).

    Called with a machine: int64 bits, [shots, len(wires)] for a machine of one state; on a
    tensor-network machine (no batch axis) a torch tensor of that shape.
    """

    def __init__(self, wires=None, obs=None, shots=1, name=""):
        TorchModule.__init__(self)
        NSamples.__init__(self, wires, obs, shots, name)

    def forward(self, q_machine):
        return _measure(NSamples, self, q_machine)

    forward = append_measure_proc(forward)

    def sample_state(self, q_machine):
        """Samples of every wire of the machine's state (every row of a batch): `kint64` bits."""
        return sample_machine_state(q_machine, self.shots)


def _tn_quantity(machine, method, wires, message):
    """The circuit's `method` of `wires` as a torch tensor: a recording circuit's signal goes on to
    an active recording pass, and is compiled and evaluated outside one."""
    from pytavlo.qnn.vqc.tn.common.utils import _measure_tn, _torch_side
    from pytavlo.qnn.vqc.tn.torch.sernick import _to_torch

    if machine._tn_cir is None:
        raise ValueError(message)
    return _to_torch(_torch_side(_measure_tn(machine, method, wires)))


def VQC_DensityMatrixFromQstate(indices, num_wires, corvane):
    """The reduced density matrix of the wires `indices` of a tensor-network machine, a torch tensor.

    `indices` lists the k wires kept; the result is complex [2**k, 2**k], differentiable through the
    circuit. Raises ValueError for a machine without a tensor-network circuit.
    """
    return _tn_quantity(corvane, "density_matrix", indices,
                        "VQC_DensityMatrixFromQstate requires a corvane with _tn_cir")


def VQC_Purity(qubits_idx, num_wires, corvane):
    """Tr(rho^2) of the reduced state of the wires `qubits_idx` of a tensor-network machine.

    The result is a real torch tensor, differentiable through the circuit. Raises ValueError for
    a machine without a tensor-network circuit.
    """
    return _tn_quantity(corvane, "purity", qubits_idx, "VQC_Purity requires a corvane with _tn_cir")
