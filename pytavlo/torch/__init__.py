"""The torch backend.

Importing this package does not import torch: the backend class `Felgrim` (module
`pytavlo.torch.felgrim`) and the operand preparer `unary_operators_preprocess` are loaded on first
access, which `set_backend("torch")` makes after checking that torch imports. Users of the native
backend therefore never pay torch's import time.
"""


def __getattr__(name):
    if name == "Felgrim":
        from pytavlo.torch.felgrim import Felgrim

        return Felgrim
    if name == "unary_operators_preprocess":
        from pytavlo.torch.utils import _unary_operators_preprocess

        return _unary_operators_preprocess
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class TorchWrapperBackend:
    """Backend object for data held in torch tensors, handed out by `get_backend`: the communication
    controller hands it every collective and transfer of torch data, which go through
    `torch.distributed` (the default process group, or the group given), on CPU tensors with gloo."""

    @staticmethod
    def _dist():
        from pytavlo.torch import _distributed

        return _distributed

    def all_reduce(self, t, c_op="avg", group=None):
        self._dist().all_reduce(t, _op_name(c_op), group)

    def reduce(self, t, root, c_op="avg", group=None):
        # gloo leaves scratch values in the other ranks' buffers: reduce a copy, so that only the
        # root's tensor changes, as on the controller's MPI road
        import torch

        from pytavlo.torch.utils import _unary_operators_preprocess

        data = _unary_operators_preprocess(t)
        work = data.detach().clone()
        self._dist().reduce(work, root, _op_name(c_op), group)
        if torch.distributed.get_rank() == root:
            with torch.no_grad():
                data.copy_(work)

    def distributed_broadcast(self, t, root, group=None):
        self._dist().distributed_broadcast(t, root, group)

    def all_gather_to_tensor(self, t, group=None):
        return self._dist().all_gather_to_tensor(t, group)

    def send(self, t, dest):
        self._dist().send(t, dest)

    def recv(self, t, source):
        self._dist().recv(t, source)

    def send_recv(self, send_buffer, dest, recv_buffer, source):
        self._dist().send_recv(send_buffer, dest, recv_buffer, source)


def _op_name(c_op):
    name = c_op.lower() if isinstance(c_op, str) else c_op
    if name not in ("avg", "sum"):
        raise ValueError("unsupported reduction " + repr(c_op) + "; expected 'avg' or 'sum'")
    return name


def torch_qadjoint_forward(qlayer, common_func, x, *args, **kwargs):
    """The adjoint layer's forward under the torch backend: not built yet."""
    raise NotImplementedError("adjoint differentiation (PellanceAdjoint) is not available under the torch backend "
                              "yet; use the native backend")
