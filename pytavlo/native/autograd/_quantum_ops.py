"""Quantum state operations of the native backend: gate application on batched state vectors,
probabilities, marginals and Pauli expectations."""
from ._backend_common import *  # noqa: F401,F403

# The composed backend class; `_dornath` binds it here once it exists, so that operations of
# this family can call operations of the others through it.
Tavlo_Native_Autograd_Impl_Backend = None


def _as_paired_complex(params):
    # float32/bfloat16 -> complex64, float64 -> complex128; the backend's own message otherwise
    return Tavlo_Native_Autograd_Impl_Backend.FLOAT_2_COMPLEX(params)


class QuantumOps:
    @staticmethod
    def ry_matrix(params):
        """[[cos θ/2, -sin θ/2], [sin θ/2, cos θ/2]] per row of `params` ([B, 1]): [B, 2, 2]."""
        from pytavlo.tensor import tensor

        x = _as_paired_complex(params)
        co, si = tensor.cos(x / 2), tensor.sin(x / 2)
        return tensor.stack([tensor.cat([co, -si], dim=-1), tensor.cat([si, co], dim=-1)], dim=-2)

    @staticmethod
    def crz_matrix(params):
        """diag(1, 1, e^(-iθ/2), e^(iθ/2)) per row of `params` ([B, 1]): [B, 4, 4]."""
        from pytavlo.tensor import tensor

        x = _as_paired_complex(params)
        em, ep = tensor.exp(-0.5j * x), tensor.exp(0.5j * x)
        one, zero = tensor.ones_like(em), tensor.zeros_like(em)
        entries = [one, zero, zero, zero, zero, one, zero, zero, zero, zero, em, zero, zero, zero, zero, ep]
        return tensor.reshape(tensor.cat(entries, dim=-1), [x.shape[0], 4, 4])
