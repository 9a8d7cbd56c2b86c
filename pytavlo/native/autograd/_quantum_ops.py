"""Quantum state operations of the native backend: gate application on batched state vectors,
probabilities, marginals and Pauli expectations."""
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


class QuantumOps:
    # The builders run on the core tensors directly: one core call per step, no wrapper per step.
    @staticmethod
    def ry_matrix(params):
        """[[cos θ/2, -sin θ/2], [sin θ/2, cos θ/2]] per row of `params` ([B, 1]): [B, 2, 2]."""
        from pytavlo.tensor import to_tensor

        h = _half_angle_core(params)
        co, si = tavlo_ad.cos(h), tavlo_ad.sin(h)
        rows = [tavlo_ad.cat([co, tavlo_ad.neg(si)], -1), tavlo_ad.cat([si, co], -1)]
        return to_tensor(tavlo_ad.stack(rows, -2))

    @staticmethod
    def crz_matrix(params):
        """diag(1, 1, e^(-iθ/2), e^(iθ/2)) per row of `params` ([B, 1]): [B, 4, 4]."""
        from pytavlo.tensor import to_tensor

        h = _half_angle_core(params)
        em = tavlo_ad.exp(tavlo_ad.mul(h, -1j))
        ep = tavlo_ad.exp(tavlo_ad.mul(h, 1j))
        one = CoreTensor.ones(em.shape, em.device, em.dtype)
        zero = CoreTensor.zeros(em.shape, em.device, em.dtype)
        entries = [one, zero, zero, zero, zero, one, zero, zero, zero, zero, em, zero, zero, zero, zero, ep]
        return to_tensor(tavlo_ad.reshape(tavlo_ad.cat(entries, -1), [em.shape[0], 4, 4]))
