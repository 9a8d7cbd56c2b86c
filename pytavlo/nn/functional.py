"""Functional forms of neural-network operations.

Each function hands its arguments to the operation of the same role on the current backend, read at
every call, so a backend selected later with `set_backend` is the one used. Only `rope` validates its
arguments; the others convert at most their scalar arguments and check nothing. The token-sampling
functions of `pytavlo.nn._sampling` are importable from here under the same names.
"""
from pytavlo.backends import check_not_default_backend, get_backend, global_backend  # noqa: F401
from pytavlo.tensor import mul, randu, to_tensor, where, zeros  # noqa: F401
from pytavlo.dtype import kfloat32
from pytavlo.nn._sampling import (  # noqa: F401
    min_p_sampling_from_probs,
    top_k_sampling_from_probs,
    top_k_top_p_sampling_from_logits,
    top_k_top_p_sampling_from_probs,
    top_p_sampling_from_probs,
)
from pytavlo._typecheck import typechecked


def adaptive_avg_pool2d(x, size):
    return global_backend.adaptive_avg_pool2d(x, size)


def linear(x, w, b):
    return global_backend.functional_linear(x, w, b)


def softmax(x, dim):
    return global_backend.softmax(x, dim)


@typechecked
def dropout(x, p: "float" = 0.5, training: "bool" = True):
    return global_backend.dropout(x, p, training)


def functional_conv2d(x, weight, bias, stride=(1, 1), padding=(0, 0), dilation=(1, 1), groups=1):
    """Applies a 2-D convolution over an input made of several input planes.

    Args:
        x: input tensor, 4-D (batch, in_channels, height, width).
        weight: filters, 4-D (out_channels, in_channels / groups, kh, kw).
        bias: 1-D bias of out_channels entries, or None.
        stride: the stride pair, default (1, 1).
        padding: a pair of ints giving the implicit padding, or one of the words "valid" and
            "same"; default (0, 0).
        dilation: the dilation pair, default (1, 1).
        groups: the number of groups, default 1.

    Returns:
        The output tensor.
    """
    return global_backend.functional_conv2d(x, weight, bias, stride, padding, dilation, groups)


def rope(q, k, cos, sin):
    """Applies rotary position embedding to query and key tensors.

    The operation is documented for tensors on a CUDA device; the native backend also runs it on
    the CPU.

    Args:
        q: queries (batch, num_q_heads, seq_len, head_dim), head_dim even.
        k: keys (batch, num_kv_heads, seq_len, head_dim); the head count may differ from q's.
        cos: cosine table (seq_len, head_dim // 2) or (1 or batch, seq_len, head_dim // 2), kfloat32.
        sin: sine table of exactly the shape of cos, kfloat32.

    Returns:
        The pair (out_q, out_k), of the shapes of q and k.

    Raises:
        ValueError: when the ranks, sizes or data types do not fit together.
    """
    if q.ndim != 4:
        raise ValueError(f"q must be 4D (batch, num_heads, seq_len, head_dim), got shape {q.shape}")
    if k.ndim != 4:
        raise ValueError(f"k must be 4D (batch, num_heads, seq_len, head_dim), got shape {k.shape}")
    if q.shape[0] != k.shape[0]:
        raise ValueError(f"q and k must have same batch size, got {q.shape[0]} vs {k.shape[0]}")
    if q.shape[2] != k.shape[2]:
        raise ValueError(f"q and k must have same seq_len, got {q.shape[2]} vs {k.shape[2]}")
    if q.shape[3] != k.shape[3]:
        raise ValueError(f"q and k must have same head_dim, got {q.shape[3]} vs {k.shape[3]}")
    head_dim = q.shape[3]
    if head_dim % 2 != 0:
        raise ValueError(f"head_dim must be even, got {head_dim}")
    half = head_dim // 2
    if cos.dtype is not kfloat32 or sin.dtype is not kfloat32:
        raise ValueError(f"cos and sin must be float32, got {cos.dtype} and {sin.dtype}")
    seq_len = q.shape[2]
    if cos.ndim == 2:
        if cos.shape != [seq_len, half]:
            raise ValueError(f"cos 2D shape must be (seq_len, half)=({seq_len},{half}), got {cos.shape}")
    elif cos.ndim == 3:
        if cos.shape[0] != 1 and cos.shape[0] != q.shape[0]:
            raise ValueError(f"cos batch dim must be 1 or match q batch ({q.shape[0]}), got {cos.shape[0]}")
        if cos.shape[1] != seq_len or cos.shape[2] != half:
            raise ValueError(
                f"cos 3D shape must be (1 or batch, seq_len, half)=({cos.shape[0]},{seq_len},{half}), got {cos.shape}")
    else:
        raise ValueError(f"cos must be 2D or 3D, got ndim={cos.ndim} shape {cos.shape}")
    if sin.shape != cos.shape:
        raise ValueError(f"sin shape {sin.shape} must match cos shape {cos.shape}")
    return global_backend.rope_forward(q, k, cos, sin)


def fused_moe(input, fc1_weight, fc2_weight, probs, indices, num_experts):
    """Grouped mixture-of-experts MLP: permute the tokens by expert, apply the first weight, apply
    SiLU multiplied by the routing probabilities, apply the second weight, unpermute.

    Needs tensors on a CUDA device.

    Args:
        input: [num_tokens, hidden_size].
        fc1_weight: [num_experts, hidden_size, ffn_hidden * 2].
        fc2_weight: [num_experts, ffn_hidden, hidden_size].
        probs: [num_tokens], kfloat32: the routing probabilities.
        indices: [num_tokens], kint32: the expert of each token.
        num_experts: the number of experts, an int.

    Returns:
        [num_tokens, hidden_size].
    """
    return global_backend.fused_moe(input, fc1_weight, fc2_weight, probs, indices, num_experts)


def swiglu(gate, up):
    """SiLU(gate) * up.

    Args:
        gate: a tensor of any shape.
        up: a tensor of the same shape.
    """
    return global_backend.swiglu(gate, up)


@typechecked
def scaled_softmax(input, scale: "float"):
    """Softmax of input * scale over the last dimension.

    Args:
        input: [..., sq, sk].
        scale: the scale factor.

    Returns:
        A tensor of the shape of input.
    """
    return global_backend.scaled_softmax(input, scale)


@typechecked
def scaled_masked_softmax(input, mask, scale: "float"):
    """Scale, mask and softmax over the last dimension.

    Args:
        input: [..., sq, sk], typically [b, np, sq, sk].
        mask: broadcastable to input, kuint8; a 1 means that position is masked out.
        scale: the scale factor.

    Returns:
        A tensor of the shape of input.
    """
    return global_backend.scaled_masked_softmax(input, mask, scale)


@typechecked
def scaled_upper_triang_masked_softmax(input, scale: "float"):
    """Scale, causal mask and softmax for self-attention: the upper triangle of the last two
    dimensions above the main diagonal (diagonal offset 1) is masked out.

    Args:
        input: [attn_batches, sq, sk].
        scale: the scale factor.

    Returns:
        A tensor of the shape of input.
    """
    return global_backend.scaled_upper_triang_masked_softmax(input, scale)
