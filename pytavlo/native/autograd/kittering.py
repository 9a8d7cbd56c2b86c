"""Switches of gradient recording: `no_grad`, `enable_grad` and `set_grad_enabled`.

They switch the gradient-recording flag of the native core, which is per thread, and while the torch
backend is current also torch's grad mode, so that a computation under `no_grad` records nothing on
either side. Each switch is a context manager and can also decorate a function.
"""
import sys
import threading
from typing import Any

from pytavlo._core import tavlo
from pytavlo.utils._contextlib import F, _DecoratorContextManager, _NoParamDecoratorContextManager

__all__ = ["no_grad", "enable_grad", "set_grad_enabled"]

_TORCH_NAMES = ("torch", "torch-native")


def _torch_if_current():
    """The torch module while the torch backend is current, else None."""
    backends = sys.modules.get("pytavlo.backends")
    if backends is None or getattr(backends, "global_backend_name", None) not in _TORCH_NAMES:
        return None
    return sys.modules.get("torch")


def _current():
    """The flags to restore later: the native core's, and torch's while the torch backend is current."""
    torch = _torch_if_current()
    return tavlo.is_grad_enabled(), (torch.is_grad_enabled() if torch is not None else None)


def _force(flag):
    tavlo.set_grad_enabled(flag)
    torch = _torch_if_current()
    if torch is not None:
        torch.set_grad_enabled(flag)


def _restore(saved):
    native, torch_flag = saved if isinstance(saved, tuple) else (saved, None)
    tavlo.set_grad_enabled(native)
    torch = sys.modules.get("torch") if torch_flag is not None else None
    if torch is not None:
        torch.set_grad_enabled(torch_flag)


def _enter_forcing(switch, flag):
    """Saves the current flags on the switch's stack (so the same object may be re-entered) and forces `flag`;
    `prev` is the native core's flag. Each entry is marked with its thread: the flags are per thread, and one
    object entered by two threads at once must give each thread back its own flags."""
    prev = _current()
    stack = switch.__dict__.get("_prev_stack")
    if stack is None:
        stack = switch._prev_stack = []
    stack.append((threading.get_ident(), prev))
    switch.prev = prev[0]
    _force(flag)


def _exit_restoring(switch):
    """Restores the flags saved by this thread's latest entry (the latest entry of all when this thread made
    none: a block in a generator that another thread resumed)."""
    stack = switch.__dict__.get("_prev_stack")
    if not stack:
        _restore(switch.prev)
        return
    me = threading.get_ident()
    for i in range(len(stack) - 1, -1, -1):
        if stack[i][0] == me:
            _restore(stack.pop(i)[1])
            return
    _restore(stack.pop()[1])


class no_grad(_NoParamDecoratorContextManager):
    r"""Context-manager that disables gradient calculation.

    Disabling gradient calculation is useful for inference, when you are sure that you will not call
    the tensor's backward pass. It reduces memory consumption for computations that would otherwise
    record gradients.

    In this mode, the result of every computation has `requires_grad` False, even when the inputs
    have `requires_grad` True. Factory functions that create a new tensor and take a `requires_grad`
    argument are not affected.

    This context manager is thread local; it will not affect computation in other threads.

    Also functions as a decorator.
    """

    def __init__(self) -> None:
        self.prev = False
        self._prev_stack = []

    def __enter__(self) -> None:
        _enter_forcing(self, False)

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        _exit_restoring(self)


class enable_grad(_NoParamDecoratorContextManager):
    r"""Context-manager that enables gradient calculation.

    Enables gradient calculation if it has been disabled via `no_grad` or `set_grad_enabled`.

    This context manager is thread local; it will not affect computation in other threads.

    Also functions as a decorator.
    """

    def __enter__(self) -> None:
        _enter_forcing(self, True)

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        _exit_restoring(self)


class set_grad_enabled(_DecoratorContextManager):
    r"""Context-manager that sets gradient calculation on or off.

    `set_grad_enabled` enables or disables gradients according to its argument `mode`. It can be
    used as a context manager or as a function.

    This context manager is thread local; it will not affect computation in other threads.

    Args:
        mode (bool): Flag whether to enable gradients (``True``), or disable them (``False``).
    """

    def __init__(self, mode: bool) -> None:
        mode = True if mode else False
        self._saved = _current()
        self.prev = self._saved[0]
        self.mode = mode
        _force(mode)

    def __call__(self, orig_func: F) -> F:
        _restore(self._saved)
        return super().__call__(orig_func)

    def __enter__(self) -> None:
        _force(self.mode)

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        _restore(self._saved)

    def clone(self) -> "set_grad_enabled":
        r"""Create a copy of this class"""
        return self.__class__(self.mode)
