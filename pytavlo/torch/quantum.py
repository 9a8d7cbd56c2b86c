"""Quantum functions of the torch backend on batched state vectors held as torch tensors.

- Gate forwards: one rotation, CNOT or layer of like controlled gates through the GPU gate
  operators (`pytavlo.torch.ostrakin.ops`, imported at the first forward, so this module imports
  without the operator library).
- Gate matrices (`ry_matrix`, `crz_matrix`) and the batched matrix application `_apply_unitary_bmm`.
- Measurements: `probs`, `marginal_prob` and the Pauli-word expectation `expval_pauli`.

Every function takes the package's tensor or a torch tensor and returns plain torch tensors.
"""
import numpy as np

from ._tensor import bmm
from .utils import _binary_operators_preprocess, _unary_operators_preprocess

try:
    import torch
except Exception:
    from pytavlo.backends_mock import TorchMock

    torch = TorchMock()

from ._tensor import FLOAT_2_COMPLEX, unary_operators_preprocess
from pytavlo.native.autograd._quantum_ops import _valid_wire_order  # the wire check of both backends

_EXPVAL_HAMI_AVAILABLE = False
try:
    from .bellamond import expval_pauli as _expval_pauli_cuda

    _EXPVAL_HAMI_AVAILABLE = True
except Exception:
    _expval_pauli_cuda = None


# ---- gate matrices and the batched unitary ----------------------------------------------------------
def ry_matrix(params):
    """[[cos θ/2, -sin θ/2], [sin θ/2, cos θ/2]] per row of `params` ([batch, 1] or [batch]):
    [batch, 2, 2], or [2, 2] for a batch of one; complex of the angle's precision."""
    theta = unary_operators_preprocess(params)
    batch_size = theta.shape[0]
    theta_half = theta.reshape(batch_size, -1)[:, 0] * 0.5
    co = torch.cos(theta_half)
    si = torch.sin(theta_half)
    # one stack instead of four slice writes: fewer graph nodes for autograd to replay
    matrix = FLOAT_2_COMPLEX(torch.stack((co, -si, si, co), -1).view(batch_size, 2, 2))
    if batch_size == 1:
        matrix = matrix.squeeze(0)
    return matrix


def crz_matrix(params):
    """diag(1, 1, e^(-iθ/2), e^(iθ/2)) per row of `params`, control the most significant qubit:
    [batch, 4, 4], or [4, 4] for a batch of one; complex64 for float32 angles, else complex128."""
    theta = unary_operators_preprocess(params)
    batch_size = theta.shape[0]
    complex_dtype = torch.complex64 if theta.dtype == torch.float32 else torch.complex128
    matrix = torch.zeros((batch_size, 4, 4), dtype=complex_dtype, device=theta.device)
    matrix[:, 0, 0] = 1
    matrix[:, 1, 1] = 1
    exp_val = torch.exp(complex(-0.0, -0.5) * theta.to(complex_dtype)).squeeze(-1)
    matrix[:, 2, 2] = exp_val
    matrix[:, 3, 3] = torch.conj(exp_val)
    if batch_size == 1:
        matrix = matrix.squeeze(0)
    return matrix


def _apply_unitary_bmm(mat, state, permute_to, permute_back, original_shape, name):
    """`mat` ([n, n] or [Bm, n, n], Bm 1 or the state's batch) applied to the wires that
    `permute_to` brings behind the batch axis; the result has `original_shape` and the state's own
    wire order (a permuted view of the product)."""

    def _may_convert_mat_batch_size_before_unitary_bmm(mat, state, name=""):
        if mat.ndim > 2 and mat.shape[0] != state.shape[0]:
            if mat.shape[0] != 1:
                raise ValueError("Quantum operator [" + str(name) + "] 's matrix batch_size is " + str(mat.shape[0])
                                 + ", Corvane's states batch_size is " + str(state.shape[0]) + ".\nAt the "
                                 "beginning of the forward function, use Corvane.reset_states(batch_size: int).")
            mat = torch.broadcast_to(mat, [state.shape[0]] + list(mat.shape[1:]))
        return mat

    mat, state = _binary_operators_preprocess(mat, state)
    permuted = state.permute(tuple(permute_to)).reshape([original_shape[0], mat.shape[-1], -1])
    if len(mat.shape) > 2:
        mat = _may_convert_mat_batch_size_before_unitary_bmm(mat, permuted, name)
        new_state = bmm(mat, permuted)
    else:
        new_mat = torch.broadcast_to(mat, [permuted.shape[0]] + list(mat.shape))
        new_state = bmm(new_mat, permuted)
    return new_state.view(list(original_shape)).permute(tuple(permute_back))


# ---- probabilities, marginals, Pauli expectations -----------------------------------------------------
def probs(q_state, num_wires, wires):
    """[batch, 2^len(wires)] probabilities of the measured `wires` (a wire or a sequence; the first
    listed wire is the most significant bit), of the amplitudes' precision."""
    q_state = _unary_operators_preprocess(q_state)
    dim = int(2 ** num_wires)
    if isinstance(wires, int):
        wires = [wires]
    batch_size = q_state.shape[0]
    flat_state = torch.reshape(q_state, (batch_size, dim))
    real_state = torch.real(flat_state)
    imag_state = torch.imag(flat_state)
    return marginal_prob(real_state ** 2 + imag_state ** 2, num_wires, wires)


def marginal_prob(prob, num_wires, wires):
    """`prob` ([batch, 2^num_wires]) reduced to `wires`, in their order. Only the identity order over
    every wire hands `prob` back itself; any other full-length order is permuted. Wires out of
    range or repeated are refused as the native backend refuses them (ValueError)."""
    prob = _unary_operators_preprocess(prob)
    wires = _valid_wire_order(num_wires, wires)
    if wires == list(range(num_wires)):
        return prob
    inactive_wires = set(range(num_wires)) - set(wires)
    desired_axes = np.argsort(np.argsort(wires))
    shape = [2] * num_wires
    shape.insert(0, prob.shape[0])
    desired_axes = np.insert(desired_axes + 1, 0, 0)
    inactive_wires = [t + 1 for t in inactive_wires]
    prob = torch.reshape(prob, shape)
    if inactive_wires:
        prob = torch.sum(prob, dim=inactive_wires)
    prob = torch.permute(prob, tuple(int(a) for a in desired_axes))
    return torch.flatten(prob, 1)


_PAULI_LETTERS = ("Z", "X", "Y", "x", "y", "z", "i", "I")


def expval_pauli(self, q_machine, obs):
    """The expectation of one parsed Pauli word `obs` ("wires", "observables", "coefficient") over the
    machine's states. `self` is the measurement object: on a CUDA state with the expectation
    operators available its `_process_pauli_op_product_cpp` answers; otherwise one single-wire
    observable per letter with a nonzero coefficient, scaled by the first coefficient. The machine's
    in-measurement flag is cleared on every way out."""
    from pytavlo.qnn.vqc.common.vantorel import expval
    from pytavlo.torch.felgrim import Felgrim

    q_machine.set_if_op_within_measure_proc(True)
    try:
        if (_EXPVAL_HAMI_AVAILABLE and any(o != "I" for o in obs["observables"])
                and not q_machine.use_qr and q_machine.states.is_cuda):
            if not hasattr(self, "_process_pauli_op_product_cpp"):
                raise TypeError("expval_pauli: the GPU expectation needs the measurement object as its first "
                                "argument (one with _process_pauli_op_product_cpp), got "
                                + type(self).__name__)
            return self._process_pauli_op_product_cpp(q_machine, obs)
        observables = []
        observables_wires = []
        classes = None
        for wire, observable, coeff in zip(obs["wires"], obs["observables"], obs["coefficient"], strict=False):
            if coeff != 0 and observable in _PAULI_LETTERS:
                if classes is None:
                    classes = Felgrim.op_class_dict()
                observables_wires.append(wire)
                observables.append(classes[observable](wires=[wire], coeff=coeff))
        if not observables:
            raise ValueError("expval_pauli: the Pauli word has no X, Y, Z or I letter with a nonzero coefficient")
        result = expval(q_machine, observables_wires, observables)
        return result * obs["coefficient"][0]
    finally:
        q_machine.set_if_op_within_measure_proc(False)


# ---- gate forwards through the GPU gate operators -----------------------------------------------------
def _get_ops():
    from pytavlo.torch.ostrakin import ops

    return ops


def _rotation_forward(wrapper):
    def forward(state, theta, obj_qubit, ctrl_qubits=None):
        state = _unary_operators_preprocess(state)
        theta = _unary_operators_preprocess(theta)
        ctrls = ctrl_qubits if ctrl_qubits else []
        return getattr(_get_ops(), wrapper)(state, theta, obj_qubit, ctrls)

    return forward


def _layer_forward(wrapper):
    def forward(state, thetas, obj_qubits, ctrls):
        state = _unary_operators_preprocess(state)
        thetas = _unary_operators_preprocess(thetas)
        state = state.contiguous()
        thetas = thetas.contiguous()
        ops = _get_ops()
        return getattr(ops, wrapper)(state, thetas, list(obj_qubits), ctrls)

    return forward


def _named(fn, name, doc):
    fn.__name__ = fn.__qualname__ = name
    fn.__doc__ = doc
    return fn


_ROTATIONS = (("bs_1p_rx_forward", "single_qubit_gate_1p_rx_apply", "RX"),
              ("bs_1p_ry_forward", "single_qubit_gate_1p_ry_apply", "RY"),
              ("bs_1p_rz_forward", "single_qubit_gate_1p_rz_apply", "RZ"),
              ("bs_1p_crx_forward", "crx_apply", "RX under the controls"),
              ("bs_1p_cry_forward", "cry_apply", "RY under the controls"),
              ("bs_1p_crz_forward", "single_qubit_gate_1p_crz_apply", "RZ under the controls"))
_LAYERS = (("bs_1p_fused_crx_forward", "fused_crx_apply", "CRX"),
           ("bs_1p_fused_cry_forward", "fused_cry_apply", "CRY"),
           ("bs_1p_fused_linear_crz_forward", "fused_linear_crz_apply", "CRZ"))

for _name, _wrapper, _gate in _ROTATIONS:
    globals()[_name] = _named(_rotation_forward(_wrapper), _name,
                              f"{_gate}(theta) on `obj_qubit` of the batched state (one angle, or one per row).")
for _name, _wrapper, _gate in _LAYERS:
    globals()[_name] = _named(_layer_forward(_wrapper), _name,
                              f"A layer of {_gate} gates, gate g on (ctrls[g], obj_qubits[g]) with angle thetas[g].")
del _name, _wrapper, _gate


def cnot_forward(state, obj_qubit, ctrl_qubits):
    """CNOT on `obj_qubit` under the controls `ctrl_qubits` (None or empty: an uncontrolled X)."""
    state = _unary_operators_preprocess(state)
    ctrls = ctrl_qubits if ctrl_qubits else []
    return _get_ops().cnot_apply(state, obj_qubit, ctrls)


def bs_fused_cnot_forward(state, obj_qubits, ctrls):
    """A layer of CNOTs, gate g on (ctrls[g], obj_qubits[g]), in list order."""
    state = _unary_operators_preprocess(state)
    ops = _get_ops()
    return ops.fused_cnot_apply(state, list(obj_qubits), ctrls)
