"""Loading of the torch operator libraries (`ostrakin`, `bellamond`).

A library is loaded from its package's own directory only: no search path, no environment variable
and no caller-given path can make the process load another file. Loading is skipped when the
operators are already registered with torch (by an earlier load, or by a library the process defined
itself), so a namespace is never registered twice.
"""
import os

from pytavlo._extras import needs_extra

with needs_extra:
    import torch


def operators_registered(namespace, probe):
    """True when torch knows the operator `namespace::probe`."""
    try:
        getattr(getattr(torch.ops, namespace), probe)
    except (AttributeError, RuntimeError):
        return False
    return True


def load_operator_library(package_file, filename, namespace, probe):
    """Loads `filename` from the directory of `package_file` unless `namespace::probe` is registered.
    A missing or unloadable file raises ImportError naming the file and the reason."""
    if operators_registered(namespace, probe):
        return
    path = os.path.join(os.path.dirname(os.path.abspath(package_file)), filename)
    if not os.path.isfile(path):
        raise ImportError(f"the torch operator library {namespace} is not installed: {path} does not exist "
                          "(it is built only on machines with CUDA; see csrc/torch_ops)")
    try:
        torch.ops.load_library(path)
    except (OSError, RuntimeError) as exc:
        raise ImportError(f"the torch operator library {path} could not be loaded: {exc}") from exc
    if not operators_registered(namespace, probe):
        raise ImportError(f"{path} was loaded but registers no operator {namespace}::{probe}")
