"""The direct road of the common gates on the torch machine.

RX, RY and RZ (daggered or not, one angle per gate or one per row) and CNOT on a torch `Corvane`
whose states are a torch tensor of the machine's dtype: the gate function hands them here before
any checking, recording or conversion. A rotation is built from the half angles in a few torch ops
and applied by one batched product on the gate wire's axis (RZ as its diagonal); CNOT is one index
permutation. The result, and what autograd records, is that of the general road. Any other argument
form answers False, and the general road takes the gate (and gives the errors).
"""

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.qnn.vqc.common.utils import _package_tensor, _torch_cnot
from pytavlo.qnn.vqc.common import brelvic
from pytavlo.tensor import QTensor
from pytavlo.torch import _quantum_hooks
from pytavlo.torch.felgrim import Felgrim
from pytavlo._extras import needs_extra

with needs_extra:
    import torch

# the torch backend's state update as it stands: the road is taken only while neither is rebound
_BACKEND_APPLY = Felgrim._apply_operation
_HOOK_APPLY = _quantum_hooks._apply_operation

# machine dtype -> (torch complex dtype of the states, torch real dtype of the angles)
_DTYPES = {kcomplex64: (torch.complex64, torch.float32), kcomplex128: (torch.complex128, torch.float64)}
_ROTATIONS = frozenset(("rx", "ry", "rz"))


_constants = {}


def _constant(name, use_dagger, complex_dtype, device):
    """The fixed factor of a rotation's operator (read only, cached per dtype and device): the RZ
    exponents -i/2, i/2 (conjugated for the dagger), -iX for RX (iX for its dagger)."""
    key = (name, use_dagger, complex_dtype, device)
    hit = _constants.get(key)
    if hit is None:
        sign = -1 if use_dagger else 1
        if name == "rz":
            value = [complex(0.0, -0.5 * sign), complex(0.0, 0.5 * sign)]
        else:
            value = [[0, complex(0.0, -sign)], [complex(0.0, -sign), 0]]
        with torch.inference_mode(False):  # a cached inference tensor would refuse every later backward
            hit = _constants[key] = torch.tensor(value, dtype=complex_dtype, device=device)
    return hit


def rotation_operator(name, theta, use_dagger, complex_dtype):
    """The operator of RX/RY ([rows, 2, 2]) or the diagonal of RZ ([rows, 2]) for the angles `theta`
    ([rows, 1], real), daggered when `use_dagger`."""
    if name == "rz":
        # the diagonal exp(∓iθ/2), exp(±iθ/2), computed as the general road computes it
        return torch.exp(theta * _constant("rz", use_dagger, complex_dtype, theta.device))
    h = theta * 0.5
    c, s = torch.cos(h), torch.sin(h)
    rows = theta.shape[0]
    if name == "ry":
        if use_dagger:
            return torch.cat((c, s, -s, c), 1).to(complex_dtype).view(rows, 2, 2)
        return torch.cat((c, -s, s, c), 1).to(complex_dtype).view(rows, 2, 2)
    # RX = cos(θ/2) I - i sin(θ/2) X
    return torch.cat((c, torch.zeros_like(c), torch.zeros_like(c), c), 1).view(rows, 2, 2) + \
        s.view(rows, 1, 1) * _constant("rx", use_dagger, complex_dtype, theta.device)


def direct_gate(gate_name, q_machine, ws, st, params, use_dagger):
    """Applies the gate on the torch machine and returns True, or returns False (nothing done) when
    the road does not serve this call. The caller has checked the machine's modes, the wires `ws`
    (a tuple of distinct wires on the machine) and that the states `st` are a package tensor."""
    if gate_name != "cnot" and gate_name not in _ROTATIONS:
        return False
    if (brelvic.global_backend._apply_operation is not _BACKEND_APPLY
            or _quantum_hooks._apply_operation is not _HOOK_APPLY):
        return False
    num = q_machine.num_wires
    s = st.data
    dtypes = _DTYPES.get(q_machine.dtype)
    if not isinstance(s, torch.Tensor) or dtypes is None or s.dtype != dtypes[0] or s.ndim != num + 1:
        return False
    if gate_name == "cnot":
        if params is not None:
            return False
        q_machine.states = _torch_cnot(st, num, ws[0], ws[1])  # its own inverse: the dagger is the same
        return True
    if not isinstance(params, QTensor):  # a weight is a package tensor as well
        return False
    p = params.data
    batch = s.shape[0]
    if (not isinstance(p, torch.Tensor) or p.dtype != dtypes[1] or p.ndim != 2 or p.shape[1] != 1
            or (p.shape[0] != 1 and p.shape[0] != batch) or p.device != s.device):
        return False
    op = rotation_operator(gate_name, p, use_dagger, dtypes[0])
    view = s.reshape(batch, 2 ** ws[0], 2, -1)
    if gate_name == "rz":
        out = view * op.view(-1, 1, 2, 1)
    else:
        out = torch.matmul(op.view(-1, 1, 2, 2), view)
    q_machine.states = _package_tensor(out.view(s.shape))
    q_machine.add_train_params_indice(params)
    return True
