"""Bases of context managers that also decorate functions.

A subclass defines `__enter__` and `__exit__`; an instance used as a decorator returns a wrapper that
runs each call of the function inside a fresh copy of the context manager (made by `clone`). For a
generator function the context is re-entered around every step of the generator, so code inside
the generator always runs under the context and the caller's code between steps does not.
"""
import functools
import inspect
from typing import Any, Callable, TypeVar, cast

F = TypeVar("F", bound=Callable[..., Any])

__all__ = ["F", "_DecoratorContextManager", "_NoParamDecoratorContextManager"]


def _wrap_generator(ctx_factory, gen_func):
    @functools.wraps(gen_func)
    def generator_context(*args, **kwargs):
        gen = gen_func(*args, **kwargs)
        try:
            with ctx_factory():
                response = gen.send(None)
            while True:
                try:
                    request = yield response
                except GeneratorExit:
                    with ctx_factory():
                        gen.close()
                    raise
                except BaseException as exc:
                    with ctx_factory():
                        response = gen.throw(exc)
                else:
                    with ctx_factory():
                        response = gen.send(request)
        except StopIteration as stop:
            return stop.value

    return generator_context


def _wrap_function(ctx_factory, func):
    if inspect.isgeneratorfunction(func):
        return _wrap_generator(ctx_factory, func)

    @functools.wraps(func)
    def decorate_context(*args, **kwargs):
        with ctx_factory():
            return func(*args, **kwargs)

    return decorate_context


class _DecoratorContextManager:
    """Context manager that can also decorate a function: each call runs inside `clone()`."""

    def __call__(self, orig_func: F) -> F:
        return cast(F, _wrap_function(self.clone, orig_func))

    def __enter__(self) -> None:
        raise NotImplementedError

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> None:
        raise NotImplementedError

    def clone(self):
        """Create a copy of this class"""
        return self.__class__()


class _NoParamDecoratorContextManager(_DecoratorContextManager):
    """A decorating context manager without parameters: usable as `@ctx` as well as `@ctx()`."""

    def __new__(cls, orig_func=None):
        if orig_func is None:
            return super().__new__(cls)
        return cls()(orig_func)
