"""The torch variant of the state-vector machine: the native `Corvane` that is also a torch module."""
try:
    import torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from pytavlo._typecheck import typechecked
from pytavlo.dtype import kcomplex64
from pytavlo.nn.torch import TorchModule
from pytavlo.qnn.vqc.sv.native.corvane import Corvane as NCorvane
from pytavlo.qnn.vqc.sv.native.corvane import add_params_infos as _register
from pytavlo.tensor import tensor  # noqa: F401


def add_params_infos(self, params):
    """Registers `params` on the machine `self`; a tensor whose data is exactly a
    `torch.nn.Parameter` is a weight ("param"), anything else an input."""
    return _register(self, params, lambda given, registered: type(registered.data) is torch.nn.Parameter)


class Corvane(TorchModule, NCorvane):
    """Simulator for variational quantum computing under the torch backend; its `states` attribute
    holds the state vectors of a quantum circuit. It derives from `pytavlo.nn.torch.TorchModule` and
    from the native `pytavlo.qnn.vqc.Corvane`, so that it can be added to a torch model as a submodule
    of `torch.nn.Module`.

    :param num_wires: the number of qubits.
    :param dtype: the data type of the states, default `pytavlo.kcomplex64`, whose parameters are
        `pytavlo.kfloat32`.
    :param kittering: the gradient mode: "adjoint", or the empty default for automatic differentiation.
        The torch backend has no adjoint layer: a machine of "adjoint" runs its circuits without
        gradients, and refuses a gate angle that requires them while gradients are recorded.
    :param save_ir: save the operations as `haldenir` text when true, default False.
    """

    @typechecked
    def __init__(self, num_wires: int, dtype=kcomplex64, kittering: str = "", save_ir: bool = False):
        TorchModule.__init__(self)
        NCorvane.__init__(self, num_wires, dtype, kittering, save_ir)
        self.is_torch_qm = True

    def __setattr__(self, name, value):
        # the fields the gate path replaces on every gate are never parameters, buffers or child
        # modules: stored without torch's registry checks, as the native machine stores them
        if name in NCorvane._PLAIN_FIELDS:
            object.__setattr__(self, name, value)
        else:
            TorchModule.__setattr__(self, name, value)

    def add_params_infos(self, params):
        return add_params_infos(self, params)


def _register_direct_road():
    from pytavlo.qnn.vqc.common import brelvic

    try:
        from pytavlo.qnn.vqc.sv.torch._direct import direct_gate
    except ImportError:  # without torch the machine has no torch states to serve
        return

    brelvic.direct_roads[Corvane] = direct_gate


_register_direct_road()
