"""The rotary position embedding layer `RoPE`."""
import math
from typing import Tuple

from pytavlo._typecheck import typechecked
from pytavlo.nn.module import Module
from pytavlo.tensor import QTensor, arange, cos, kfloat32, sin

__all__ = ["RoPE"]


class RoPE(Module):
    """Rotary Position Embedding.

    Applies rotary position encoding to query and key tensors by rotating pairs of dimensions in
    the last (head_dim) axis by an angle that grows with the position.

    Args:
        head_dim: size of each attention head; must be even.
        max_seq_len: length of the precomputed cos/sin cache. Default 2048.
        base: base frequency. Default 10000.0; some pretrained models use 500000.0.
        rope_type: the frequency schedule, one of "standard", "ntk", "dynamic_ntk", "yarn".
            Default "standard".
        scale_factor: context extension scale; 4.0 means a four-fold context. Default 4.0.
        original_max_seq_len: the pretraining sequence length. Default: max_seq_len.
        beta_fast: high-frequency cutoff of "yarn" (number of rotations). Default 32.0.
        beta_slow: low-frequency cutoff of "yarn" (number of rotations). Default 1.0.

    Shape:
        - Input q: (batch, num_heads, seq_len, head_dim)
        - Input k: (batch, num_kv_heads, seq_len, head_dim)
        - Output: (out_q, out_k), of the same shapes as the inputs.

    Example::

        rope = RoPE(head_dim=64, max_seq_len=128)
        q = pytavlo.tensor.randu((2, 8, 128, 64), dtype=kfloat32)
        k = pytavlo.tensor.randu((2, 4, 128, 64), dtype=kfloat32)
        out_q, out_k = rope.forward(q, k)
    """

    @typechecked
    def __init__(self, head_dim: int, max_seq_len: int = 2048, base: float = 10000.0, rope_type: str = "standard",
                 scale_factor: float = 4.0, original_max_seq_len: int = None, beta_fast: float = 32.0,
                 beta_slow: float = 1.0):
        super().__init__()
        if head_dim % 2 != 0:
            raise ValueError(f"head_dim must be even, got {head_dim}")
        self.head_dim = head_dim
        self.max_seq_len = max_seq_len
        self.base = base
        self.rope_type = rope_type
        self.scale_factor = scale_factor
        self.original_max_seq_len = original_max_seq_len if original_max_seq_len else max_seq_len
        self.beta_fast = beta_fast
        self.beta_slow = beta_slow
        self.half_dim = head_dim // 2
        self._cos, self._sin = self._precompute_freqs(max_seq_len)
        self._cos.requires_grad = False
        self._sin.requires_grad = False

    def _compute_theta(self):
        """One rotation frequency per pair of dimensions, by the schedule `rope_type`."""
        i = arange(0, self.half_dim, dtype=kfloat32)
        e = i * 2.0 / self.head_dim
        if self.rope_type == "ntk":
            ntk_base = self.base * self.scale_factor ** (self.head_dim / (self.head_dim - 2))
            return 1.0 / ntk_base ** e
        if self.rope_type == "dynamic_ntk":
            # the scaling happens per call, in _dynamic_cos_sin
            return 1.0 / self.base ** e
        if self.rope_type == "yarn":
            def find_correction_dim(num_rot, dim, base, max_len):
                return (dim * math.log(max_len / (num_rot * 2 * math.pi))) / (2 * math.log(base))

            dim_h = find_correction_dim(self.beta_fast, self.head_dim, self.base, self.original_max_seq_len)
            dim_l = find_correction_dim(self.beta_slow, self.head_dim, self.base, self.original_max_seq_len)
            # 0 up to dim_h (standard frequencies), 1 above dim_l (NTK-scaled), linear between
            interp = ((i - dim_h) / (dim_l - dim_h + 1e-8)).clamp(0, 1)
            ntk_base = self.base * self.scale_factor ** (self.head_dim / (self.head_dim - 2))
            theta_interp = 1.0 / self.base ** e
            theta_ntk = 1.0 / ntk_base ** e
            return interp * theta_ntk + (1.0 - interp) * theta_interp
        return 1.0 / self.base ** e

    @typechecked
    def _precompute_freqs(self, seq_len: int):
        """The cosine and sine tables, shape (seq_len, half_dim), of the layer's schedule: row p,
        column i holds cos(p * theta[i]) and sin(p * theta[i])."""
        theta = self._compute_theta()
        m = arange(0, seq_len, dtype=kfloat32)
        angles = m.reshape((-1, 1)) * theta.reshape((1, -1))
        return cos(angles), sin(angles)

    @typechecked
    def _dynamic_cos_sin(self, seq_len: int):
        """The tables of one forward call over seq_len positions: recomputed with an enlarged base
        under "dynamic_ntk" beyond the pretraining length, else the first rows of the caches."""
        if self.rope_type == "dynamic_ntk" and seq_len > self.original_max_seq_len:
            scale = (seq_len / self.original_max_seq_len) ** (self.head_dim / (self.head_dim - 2))
            ntk_base = self.base * scale
            i = arange(0, self.half_dim, dtype=kfloat32)
            theta = 1.0 / ntk_base ** (i * 2.0 / self.head_dim)
            m = arange(0, seq_len, dtype=kfloat32)
            angles = m.reshape((-1, 1)) * theta.reshape((1, -1))
            return cos(angles), sin(angles)
        return self._cos[:seq_len], self._sin[:seq_len]

    def forward(self, q: QTensor, k: QTensor) -> Tuple[QTensor, QTensor]:
        from pytavlo.nn.functional import rope

        seq_len = q.shape[2]
        cos_t, sin_t = self._dynamic_cos_sin(seq_len)
        if q.isGPU():
            cos_t = cos_t.to(q.device)
            sin_t = sin_t.to(q.device)
        result = rope(q, k, cos_t, sin_t)
        if result is not None and type(result) is not tuple:
            raise TypeError(f"Expected tuple, got {type(result).__name__}")
        return result
