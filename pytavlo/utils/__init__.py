"""Utilities of the package: parameter initializers, model storage and helpers."""


def to_2tuple(x):
    """(x, x) for a single value; an iterable (other than a string) as a tuple."""
    import collections.abc

    if isinstance(x, collections.abc.Iterable) and not isinstance(x, str):
        return tuple(x)
    return (x, x)
