"""Quantum state operations of the native backend: gate application on batched state vectors,
probabilities, marginals and Pauli expectations."""
import sys

from ._backend_common import *  # noqa: F401,F403

# The composed backend class; `_dornath` binds it here once it exists, so that operations of
# this family can call operations of the others through it.
Tavlo_Native_Autograd_Impl_Backend = None


_PAIRED = {int(kfloat32): kcomplex64, int(kbfloat16): kcomplex64, int(kfloat64): kcomplex128}


def _half_angle_core(params):
    """The core tensor of params / 2 in the paired complex type (the backend's message for others)."""
    dt = params.data.dtype
    target = _PAIRED.get(int(dt))
    if target is None:
        if dt in (kcomplex64, kcomplex128):
            return tavlo_ad.mul(params.data, 0.5)
        raise ValueError("data type of complex or float is supported,got " + str(get_readable_dtype_str(dt)))
    return tavlo_ad.mul(tavlo_ad.astype(params.data, target), 0.5)


_REAL_CODES = (int(kfloat32), int(kfloat64))
_tensor_module = None  # `pytavlo.tensor`, which imports this backend: looked up at the first call


def native_rotation_matrix(params, kind, n_controls=0, squeeze=False):
    """The matrices of a rotation ("x", "y", "z", or "p" for the phase gate), with `n_controls`
    (0 or 1) control wires, from the core's builder in one call: [rows, 2^k, 2^k], axis 0 squeezed
    for one row when `squeeze`. None where the builder does not take `params` (a tensor of another
    backend, a shape other than [rows, 1], another dtype): the caller then builds them itself."""
    global _tensor_module
    if _tensor_module is None:
        import pytavlo.tensor as _tensor_module
    if type(params) is not _tensor_module.QTensor:
        return None
    d = params.data
    if type(d) is not CoreTensor:
        return None
    shape = d.shape
    if len(shape) != 2 or shape[1] != 1 or int(d.dtype) not in _REAL_CODES:
        return None
    out = to_tensor(tavlo_core._rotation_matrix(d, kind, n_controls))
    return _tensor_module.tensor.squeeze(out, 0) if squeeze and shape[0] == 1 else out


class QuantumOps:
    # The builders run on the core tensors directly: one core call per step, no wrapper per step.
    @staticmethod
    def ry_matrix(params):
        """[[cos θ/2, -sin θ/2], [sin θ/2, cos θ/2]] per row of `params` ([B, 1]): [B, 2, 2]."""
        native = native_rotation_matrix(params, "y")
        if native is not None:
            return native
        h = _half_angle_core(params)
        co, si = tavlo_ad.cos(h), tavlo_ad.sin(h)
        rows = [tavlo_ad.cat([co, tavlo_ad.neg(si)], -1), tavlo_ad.cat([si, co], -1)]
        return to_tensor(tavlo_ad.stack(rows, -2))

    @staticmethod
    def crz_matrix(params):
        """diag(1, 1, e^(-iθ/2), e^(iθ/2)) per row of `params` ([B, 1]): [B, 4, 4]."""
        native = native_rotation_matrix(params, "z", 1)
        if native is not None:
            return native
        h = _half_angle_core(params)
        em = tavlo_ad.exp(tavlo_ad.mul(h, -1j))
        ep = tavlo_ad.exp(tavlo_ad.mul(h, 1j))
        one = CoreTensor.ones(em.shape, em.device, em.dtype)
        zero = CoreTensor.zeros(em.shape, em.device, em.dtype)
        entries = [one, zero, zero, zero, zero, one, zero, zero, zero, zero, em, zero, zero, zero, zero, ep]
        return to_tensor(tavlo_ad.reshape(tavlo_ad.cat(entries, -1), [em.shape[0], 4, 4]))


# the module of the adjoint layer's forward (`qadjoint_forward`)
_HELMISH = "pytavlo.qnn.vqc.sv.common.helmish"


def _forward_hook(module_path, func_name):
    """A hook that imports `func_name` of `pytavlo.<module_path>` when called and forwards (self, x)."""

    def hook(self, x):
        import importlib

        mod = importlib.import_module("..." + module_path, __package__)
        try:
            target = getattr(mod, func_name)
        except AttributeError:
            try:
                target = importlib.import_module(mod.__name__ + "." + func_name)
            except ImportError:
                raise ImportError(f"cannot import name {func_name!r} from {mod.__name__!r}") from None
        return target(self, x)

    hook.__name__ = func_name.replace("_v2", "") if func_name != "forward_v2" else "qae_forward"
    return staticmethod(hook)


def _rotation_kernel(core_name):
    """A backend operation (state, angle(s), wire(s), controls) over the core kernel `core_name`."""

    def op(t, theta, obj_qubit, ctrls):
        if theta.dtype != kfloat32:
            theta = theta.astype(kfloat32)
        return to_tensor(getattr(tavlo_ad, core_name)(t.data, theta.data, obj_qubit, ctrls))

    return op


def _cnot_kernel(core_name):
    """A backend operation (state, wire(s), controls) over the core kernel `core_name`."""

    def op(t, obj_qubit, ctrls):
        return to_tensor(getattr(tavlo_ad, core_name)(t.data, obj_qubit, ctrls))

    return op


def _valid_wire_order(num_wires, wires):
    """`wires` as a list of distinct wire numbers in range (ValueError otherwise)."""
    wires = list(wires)
    for w in wires:
        if isinstance(w, bool) or not isinstance(w, integer_types) or not 0 <= int(w) < num_wires:
            raise ValueError(f"wire {w!r} is out of range for {num_wires} wires")
    if len(set(int(w) for w in wires)) != len(wires):
        raise ValueError(f"wires {wires} hold a repeated wire")
    return [int(w) for w in wires]


def _on_gpu(t):
    flag = getattr(t, "is_cuda", None)
    return bool(flag) if flag is not None else t.device >= DEV_GPU_0


class QuantumStateOps:
    # ---- generic batched application ----
    @staticmethod
    def _apply_unitary_bmm(mat, state, permute_to, permute_back, shape, name):
        B = Tavlo_Native_Autograd_Impl_Backend

        def _may_convert_mat_batch_size_before_unitary_bmm(mat, state, name=""):
            if mat.ndim > 2 and mat.shape[0] != state.shape[0]:
                if mat.shape[0] == 1:
                    return B.broadcast_to(mat, [state.shape[0]] + list(mat.shape[1:]))
                raise ValueError(
                    "Quantum operator [" + str(name) + "] 's matrix batch_size is " + str(mat.shape[0])
                    + ", Corvane's states batch_size is " + str(state.shape[0]) + ".\n"
                    + "At the beginning of the forward function , use Corvane.reset_states(batch_size: int) . ")
            return mat

        permuted = B.permute(state, permute_to)
        permuted2 = permuted.reshape([shape[0], mat.shape[-1], -1])
        if mat.ndim > 2:
            new_mat = _may_convert_mat_batch_size_before_unitary_bmm(mat, permuted2, name)
        else:
            new_mat = B.broadcast_to(mat, [permuted2.shape[0]] + list(mat.shape))
        new_state = B.bmm(new_mat, permuted2)
        new_state = B.reshape(new_state, list(shape))
        return B.permute(new_state, permute_back)

    # ---- one-qubit kernel path ----
    @staticmethod
    def _apply_1q_gate(state, mat, qubit):
        """Backend-specific: fast kernel for CUDA+complex64, else bmm fallback."""
        from pytavlo.qnn.vqc.common.utils import apply_unitary_bmm

        if (_on_gpu(state) and state.dtype == kcomplex64 and mat.dtype == kcomplex64
                and (mat.ndim == 2 or mat.shape[0] == 1)):
            if getattr(mat, "is_conj", False) or not getattr(mat, "is_contiguous", True):
                mat = mat.clone()
            if not _on_gpu(mat):
                mat = to_tensor(tavlo_ad.copy_to_device(mat.data, state.data.device))
            return to_tensor(tavlo_ad.apply_1q_gate_forward(state.data, mat.data, qubit, []))
        return apply_unitary_bmm(state, mat, [qubit])

    @staticmethod
    def apply_1q_gate_forward(t, gate, obj_qubit, ctrls):
        """Apply an arbitrary 2x2 gate matrix to a single qubit on CUDA.

        Uses the native bit-indexing kernel, avoiding the permute, reshape and batched-product path
        of apply_unitary_bmm; gate shape [1, 2, 2] (complex64)."""
        return to_tensor(tavlo_ad.apply_1q_gate_forward(t.data, gate.data, obj_qubit, ctrls))

    # ---- one-parameter rotations and CNOTs ----
    bs_1p_rx_forward = staticmethod(_rotation_kernel("bs_1p_rx_forward"))
    bs_1p_ry_forward = staticmethod(_rotation_kernel("bs_1p_ry_forward"))
    bs_1p_rz_forward = staticmethod(_rotation_kernel("bs_1p_rz_forward"))
    bs_1p_crx_forward = staticmethod(_rotation_kernel("bs_1p_rx_forward"))
    bs_1p_cry_forward = staticmethod(_rotation_kernel("bs_1p_ry_forward"))
    bs_1p_crz_forward = staticmethod(_rotation_kernel("bs_1p_rz_forward"))
    bs_1p_fused_crx_forward = staticmethod(_rotation_kernel("bs_1p_fused_crx_forward"))
    bs_1p_fused_cry_forward = staticmethod(_rotation_kernel("bs_1p_fused_cry_forward"))
    bs_1p_fused_linear_crz_forward = staticmethod(_rotation_kernel("bs_1p_fused_linear_crz_forward"))
    cnot_forward = staticmethod(_cnot_kernel("cnot_forward"))
    bs_fused_cnot_forward = staticmethod(_cnot_kernel("bs_fused_cnot_forward"))

    # ---- probabilities ----
    @staticmethod
    def probs(q_state, num_wires, wires):
        B = Tavlo_Native_Autograd_Impl_Backend
        dim = int(2 ** num_wires)
        if isinstance(wires, int):
            wires = [wires]
        batch_size = q_state.shape[0]
        flat_state = B.reshape(q_state, (batch_size, dim))
        squared = B.square_sum(B.real(flat_state), B.imag(flat_state))
        return B.marginal_prob(squared, num_wires, wires)

    @staticmethod
    def marginal_prob(prob, num_wires, wires):
        B = Tavlo_Native_Autograd_Impl_Backend
        wires = _valid_wire_order(num_wires, wires)
        if wires == list(range(num_wires)):
            return prob
        inactive = set(range(num_wires)) - set(wires)
        ranks = np.argsort(np.argsort(wires))
        shape = [prob.shape[0]] + [2] * num_wires
        desired_axes = np.insert(ranks + 1, 0, 0)
        inactive_axes = [w + 1 for w in inactive]
        prob = B.reshape(prob, shape)
        if inactive_axes:
            prob = B.sums(prob, dim=inactive_axes)
        prob = B.transpose(prob, [int(a) for a in desired_axes])
        return B.flatten(prob, 1)

    # ---- Pauli words ----
    @staticmethod
    def expval_pauli(measurements, q_machine, obs):
        observables = obs["observables"]
        if any(o != "I" for o in observables) and not q_machine.use_qr:
            return measurements._process_pauli_op_product_cpp(q_machine, obs)
        return measurements._process_pauli_op_product(q_machine, obs)

    @staticmethod
    def exp_pauli(reshape_qstates, obs, **kwargs):
        kernel = tavlo_ad.expval_pauli
        args = (reshape_qstates.data, obs["observables"], obs["wires"], obs["coefficient"][0])
        return to_tensor(kernel(*args))

    # ---- forward hooks of the quantum layers ----
    pqc_forward = _forward_hook("qnn.pqc.pqc", "pqc_forward_v2")
    qae_forward = _forward_hook("qnn.qae.qae", "forward_v2")
    quan_forward = _forward_hook("qnn.qcnn.ambrile", "quan_forward_v2")
    qcnn_forward = _forward_hook("qnn.qcnn.ambrile", "qcnn_forward_v2")
    qdrl_forward = _forward_hook("qnn.qdrl.tavlo_model", "qdrl_forward_v2")
    qgan_forward = _forward_hook("qnn.qgan.lorbent", "qgan_forward_v2")
    ballendry_forward = _forward_hook("qnn.ballendry.ballendry", "ballendry_forward_v2")
    # cirq_forward and qiskit_forward: the circuit-layer family
    vorp2_base_default_forward = _forward_hook("qnn.pellance", "vorp2_base_default_forward_v2")
    vorp2_noise_default_forward = _forward_hook("qnn.pellance", "vorp2_noise_default_forward_v2")
    vorp2_qlayer_forward = _forward_hook("qnn.pellance", "vorp2_qlayer_forward_v2")
    vorp2_qlayerv2_forward = _forward_hook("qnn.pellance", "vorp2_qlayerv2_forward_v2")

    @staticmethod
    def qadjoint_forward(self, common_func, x, *args, **kwargs):
        # the module once loaded is read from `sys.modules` (the import machinery costs microseconds a step)
        mod = sys.modules.get(_HELMISH)
        if mod is None:
            import importlib

            mod = importlib.import_module(_HELMISH)
        try:
            target = mod.qadjoint_forward_v2
        except AttributeError:
            raise ImportError(f"cannot import name 'qadjoint_forward_v2' from {mod.__name__!r}") from None
        return target(self, common_func, x, *args, **dict(kwargs))
