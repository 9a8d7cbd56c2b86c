"""Token sampling for language-model inference.

Each entry point draws one token index per row of a batch of probabilities (batch_size, vocab_size)
in kfloat32, kfloat64 or kbfloat16, under top-k, top-p (nucleus), min-p or joint top-k and top-p
filtering; `top_k_top_p_sampling_from_logits` first divides logits by a temperature and applies a
softmax. They are pure inference operations: no autograd node is recorded.

The kernels live in the native core and are called directly, whichever backend is selected, so the
tensors handed in must hold native core tensors. A threshold is either one number for every row or
a tensor of shape (batch_size,) with one value per row; it crosses to a kernel as a pair (per-row
tensor or the empty core tensor, scalar value). The neutral values are top_k 0, top_p 1.0 and
min_p 0.0. The kernels draw from the package's global random seed
(`pytavlo.utils.initializer.set_random_seed`): the same seed gives the same tokens.

Every function returns (sampled_tokens, valid): the token of each row (kint64, shape (batch_size,))
and a per-row flag (kbool) that is False for a row that could not be sampled (a negative or
non-finite entry, or no positive mass); such a row's token is -1.
"""
from typing import Tuple, Union

from pytavlo import _core
from pytavlo.tensor import QTensor, to_tensor

__all__ = [
    "top_k_top_p_sampling_from_logits",
    "top_k_top_p_sampling_from_probs",
    "top_p_sampling_from_probs",
    "top_k_sampling_from_probs",
    "min_p_sampling_from_probs",
]


def _to_tensor_or_sentinel(value, dtype_hint):
    """The threshold pair of `value`: (its core tensor, placeholder) for a tensor, else (the empty
    core tensor, `value` unchanged). The placeholder is 0 for the hint "int" and 0.0 otherwise."""
    if isinstance(value, QTensor):
        return (value.data, 0) if dtype_hint == "int" else (value.data, 0.0)
    return _core.Tensor(), value


def _sample_one(kernel, probs, threshold, dtype_hint, deterministic):
    """Calls the core kernel named `kernel` with the probabilities, the threshold pair of
    `threshold` and `deterministic`, and wraps the two tensors it returns."""
    arr, val = _to_tensor_or_sentinel(threshold, dtype_hint)
    output, valid = getattr(_core.tavlo, kernel)(probs.data, arr, val, deterministic)
    return to_tensor(output), to_tensor(valid)


def top_k_top_p_sampling_from_logits(logits: QTensor, temperature: Union[QTensor, float] = 1.0,
                                     top_k: Union[QTensor, int] = 0, top_p: Union[QTensor, float] = 1.0,
                                     deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Samples from logits scaled by `temperature` (a number, a 0-d tensor, or one value per row),
    softmaxed over the last dimension, under joint top-k and top-p filtering."""
    deterministic = True if deterministic else False
    from pytavlo.nn.functional import softmax

    if isinstance(temperature, QTensor):
        if temperature.ndim > 0:
            # one temperature per row: a (batch_size, 1) divisor broadcast over the vocabulary
            logits = logits / temperature.reshape(-1, 1)
        else:
            logits = logits / temperature
    elif temperature != 1.0:
        logits = logits / temperature
    probs = softmax(logits, dim=-1)
    return top_k_top_p_sampling_from_probs(probs, top_k, top_p, deterministic)


def top_k_top_p_sampling_from_probs(probs: QTensor, top_k: Union[QTensor, int] = 0,
                                    top_p: Union[QTensor, float] = 1.0,
                                    deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Samples among the tokens kept by both the top-k and the top-p rule."""
    deterministic = True if deterministic else False
    top_k_arr, top_k_val = _to_tensor_or_sentinel(top_k, "int")
    top_p_arr, top_p_val = _to_tensor_or_sentinel(top_p, "float")
    output, valid = _core.tavlo.top_k_top_p_sampling_from_probs(probs.data, top_k_arr, top_k_val, top_p_arr,
                                                                top_p_val, deterministic)
    return to_tensor(output), to_tensor(valid)


def top_p_sampling_from_probs(probs: QTensor, top_p: Union[QTensor, float] = 1.0,
                              deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Samples among the shortest run of most probable tokens whose mass reaches `top_p`."""
    deterministic = True if deterministic else False
    return _sample_one("top_p_sampling_from_probs", probs, top_p, "float", deterministic)


def top_k_sampling_from_probs(probs: QTensor, top_k: Union[QTensor, int] = 0,
                              deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Samples among the `top_k` most probable tokens."""
    deterministic = True if deterministic else False
    return _sample_one("top_k_sampling_from_probs", probs, top_k, "int", deterministic)


def min_p_sampling_from_probs(probs: QTensor, min_p: Union[QTensor, float] = 0.0,
                              deterministic: bool = True) -> Tuple[QTensor, QTensor]:
    """Samples among the tokens whose probability is at least `min_p` times the row's largest."""
    deterministic = True if deterministic else False
    return _sample_one("min_p_sampling_from_probs", probs, min_p, "float", deterministic)
