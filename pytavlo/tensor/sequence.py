"""Batches of sequences of different lengths: padding, and packing time-major for the recurrent
layers."""
from collections import namedtuple

from pytavlo.backends import global_backend  # rebound by set_backend

__all__ = ["PackedSequence", "pack_pad_sequence", "pad_packed_sequence", "pad_sequence"]


class PackedSequence(namedtuple("PackedSequence", ["data", "batch_sizes", "sorted_indice", "unsorted_indice"])):
    """A batch of sequences of different lengths packed time-major.

    `data` holds one row per time step and running sequence (the rows of step 0 first),
    `batch_sizes` the number of running sequences per step (non-increasing), and `sorted_indice` /
    `unsorted_indice` the permutation from the caller's batch order to the packed order (longest
    first) and back, or None when the batch came sorted.
    """

    __slots__ = ()


def pack_pad_sequence(input, lengths, batch_first=False, enforce_sorted=True):
    """Packs the padded batch `input` ([T, B, *] or, with `batch_first`, [B, T, *]) whose sequence
    b has `lengths[b]` steps. Without `enforce_sorted` the lengths may come in any order."""
    data, batch_sizes, sorted_indice, unsorted_indice = global_backend.pack_padded_sequence(
        input, list(lengths), batch_first, enforce_sorted)
    return PackedSequence(data, batch_sizes, sorted_indice, unsorted_indice)


def pad_packed_sequence(sequence, batch_first=False, padding_value=0.0, total_length=None):
    """The padded batch of a `PackedSequence`, in the caller's batch order, and the lengths.

    Returns (padded, lengths): padded is [T, B, *] ([B, T, *] with `batch_first`), T the longest
    length or `total_length`, and lengths holds the B sequence lengths.
    """
    return global_backend.pad_packed_sequence(sequence.data, sequence.batch_sizes, sequence.sorted_indice,
                                              sequence.unsorted_indice, batch_first, padding_value, total_length)


def pad_sequence(qtensor_list, batch_first=False, padding_value=0):
    """The sequences of `qtensor_list` ([T_i, *] each) padded into one [T, B, *] tensor ([B, T, *]
    with `batch_first`)."""
    return global_backend.pad_sequence(list(qtensor_list), batch_first, padding_value)
