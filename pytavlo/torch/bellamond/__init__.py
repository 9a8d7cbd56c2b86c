"""Pauli-word expectations on the GPU: loads the operator library `bellamond` (the file
`libbellamond.so` of this package's directory, operators of the namespace `expval_hami_cuda`) and
offers `expval_pauli`, differentiable with respect to the state through the library's backward
operators."""
import math

from pytavlo.torch._oplib import load_operator_library
from pytavlo._extras import needs_extra

with needs_extra:
    import torch

load_operator_library(__file__, "libbellamond.so", "expval_hami_cuda", "x_max_forward")


def word_masks(observables, wires):
    """(x-mask, z-mask, number of Y letters) of a Pauli word, masks in wire order (bit w for wire w).
    Identity letters add nothing; a wire named twice, an unknown letter or a number of letters other
    than the number of wires is refused."""
    observables, wires = list(observables), list(wires)
    if len(observables) != len(wires):
        raise ValueError(f"expval_pauli: {len(observables)} Pauli letters for {len(wires)} wires")
    x_mask = z_mask = ny = 0
    seen = set()
    for letter, wire in zip(observables, wires, strict=False):
        p = str(letter).upper()
        if p not in "IXYZ" or len(p) != 1:
            raise ValueError(f"expval_pauli: unknown Pauli letter {letter!r}")
        w = int(wire)
        if w in seen:
            raise ValueError(f"expval_pauli: wire {w} appears twice in one Pauli word")
        seen.add(w)
        if p in "XY":
            x_mask |= 1 << w
        if p in "ZY":
            z_mask |= 1 << w
        ny += p == "Y"
    return x_mask, z_mask, ny


def _ops():
    return torch.ops.expval_hami_cuda


class _PauliWord(torch.autograd.Function):
    @staticmethod
    def forward(ctx, qstates, c, x_max, x_mask, z_mask):
        ctx.save_for_backward(qstates)
        ctx.word = (c, x_max, x_mask, z_mask)
        if x_mask == 0:
            return _ops().x_max_forward(qstates, c.real, c.imag, z_mask)
        return _ops().default_forward(qstates, c.real, c.imag, x_max, x_mask, z_mask)

    @staticmethod
    def backward(ctx, grad):
        (qstates,) = ctx.saved_tensors
        c, x_max, x_mask, z_mask = ctx.word
        grad = grad.contiguous()
        if x_mask == 0:
            g = _ops().x_max_backward(qstates, grad, c.real, c.imag, z_mask)
        else:
            g = _ops().default_backward(qstates, grad.to(qstates.dtype), c.real, c.imag, x_max, x_mask, z_mask)
        return g, None, None, None, None


def expval_pauli(qstates, observables, wires, coefficient):
    """coefficient · <psi|P|psi> per batch row of `qstates` ([B, 2^n] or [B, 2, ..., 2]) for the Pauli
    word with `observables[i]` on `wires[i]`."""
    q = qstates.reshape(qstates.shape[0], -1).contiguous()
    n = int(math.log2(q.shape[1]))
    x_mask, z_mask, ny = word_masks(observables, wires)
    if (x_mask | z_mask) >> n:
        raise ValueError(f"expval_pauli: a wire of the word is not below the state's {n} qubits")
    c = complex(coefficient) * (-1j) ** ny
    x_max = x_mask.bit_length() - 1 if x_mask else 0
    return _PauliWord.apply(q, c, x_max, x_mask, z_mask)
