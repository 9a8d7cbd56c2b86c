import inspect
from fractions import Fraction
from typing import Any

import numpy as np
import pytest

from pytavlo._typecheck import typechecked


@typechecked
def f_int(x: int, y: int = None, z: "int" = 3):
    return x, y, z


@typechecked
def f_float(x: float, y: "float" = None):
    return x, y


@typechecked
def f_bool(x: bool, y: bool = None, z: "bool" = True):
    return x, y, z


@typechecked
def f_str_tuple(s: str, t: tuple, u: "str" = None, v: "tuple" = None, w: str = "a"):
    return s, t, u, v, w


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [(5, 5), (2.9, 2), (-2.9, -2), (True, 1), (np.int64(7), 7), (np.float32(3.5), 3), (Fraction(7, 2), 3)],
)
def test_int_takes_numbers_converted(value, expected):
    x, _, _ = f_int(value)
    assert x == expected and type(x) is int


@pytest.mark.parametrize(
    "value, expected", [(2.5, 2.5), (3, 3.0), (False, 0.0), (np.float32(0.5), 0.5), (np.int32(4), 4.0)]
)
def test_float_takes_numbers_converted(value, expected):
    x, _ = f_float(value)
    assert x == expected and type(x) is float


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: f_int("3"), "Argument 'x' has incorrect type (expected int, got str)"),
        (lambda: f_int(None), "Argument 'x' has incorrect type (expected int, got NoneType)"),
        (lambda: f_int(1, 2j), "Argument 'y' has incorrect type (expected int, got complex)"),
        (lambda: f_int(1, 2, None), "Argument 'z' has incorrect type (expected int, got NoneType)"),
        (lambda: f_int([1]), "Argument 'x' has incorrect type (expected int, got list)"),
        (lambda: f_float("1.0"), "Argument 'x' has incorrect type (expected float, got str)"),
        (lambda: f_float(None), "Argument 'x' has incorrect type (expected float, got NoneType)"),
        (lambda: f_float(1.0, 1j), "Argument 'y' has incorrect type (expected float, got complex)"),
        (lambda: f_bool(1, 1), "Argument 'y' has incorrect type (expected bool, got int)"),
        (lambda: f_bool(1, np.bool_(True)), "Argument 'y' has incorrect type (expected bool, got numpy.bool)"),
        (lambda: f_str_tuple(np.str_("a"), ()), "Argument 's' has incorrect type (expected str, got numpy.str_). "
                                                "Subclasses of built-in types are refused: pass an exact str"),
        (lambda: f_str_tuple(b"a", ()), "Argument 's' has incorrect type (expected str, got bytes)"),
        (lambda: f_str_tuple(StrSub("a"), ()), "Argument 's' has incorrect type (expected str, got StrSub). "
                                               "Subclasses of built-in types are refused: pass an exact str"),
        (lambda: f_str_tuple("a", [1]), "Argument 't' has incorrect type (expected tuple, got list)"),
        (lambda: f_str_tuple("a", TupleSub()), "Argument 't' has incorrect type (expected tuple, got TupleSub). "
                                               "Subclasses of built-in types are refused: pass an exact tuple"),
        (lambda: f_str_tuple(None, ()), "Argument 's' has incorrect type (expected str, got NoneType)"),
        (lambda: f_str_tuple("a", (), w=None), "Argument 'w' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_violations_raise_fixed_message(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_none_passes_only_where_it_is_the_default():
    assert f_int(1) == (1, None, 3)
    assert f_float(1.5, None) == (1.5, None)
    assert f_str_tuple("a", (1,), None, None) == ("a", (1,), None, None, "a")
    assert f_bool(0, None, None) == (False, None, False)


@pytest.mark.parametrize("value, truth", [(0, False), (2, True), ("", False), ([0], True), (None, False)])
def test_bool_takes_any_value_by_truth(value, truth):
    x, _, z = f_bool(value, None, value)
    assert x is truth and z is truth


def test_bool_truth_error_propagates():
    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        f_bool(NoTruth())


def test_conversions_come_before_exact_type_tests():
    @typechecked
    def g(name: str, n: int):
        return name, n

    # both arguments are wrong: the numeric conversion is reported first
    with pytest.raises(TypeError, match="Argument 'n'"):
        g(1, "x")


def test_signature_and_argument_errors_are_the_originals():
    class Holder:
        @staticmethod
        @typechecked
        def op(t, k: int, *rest, key: float = 1.0, **extra):
            return t, k, rest, key, extra

    assert Holder.op("t", 2.2, 3, 4, key=2, more=5) == ("t", 2, (3, 4), 2.0, {"more": 5})
    assert str(inspect.signature(Holder.op)) == "(t, k: int, *rest, key: float = 1.0, **extra)"
    assert Holder.op.__name__ == "op" and Holder.op.__wrapped__.__name__ == "op"
    with pytest.raises(TypeError, match=r"op\(\) missing 1 required positional argument: 'k'"):
        Holder.op("t")
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        typechecked(lambda a, b: None)(1, c=2)


def test_positional_only_and_keyword_only_parameters():
    @typechecked
    def g(a: int, /, b: float, *, c: tuple = None):
        return a, b, c

    assert g(1.5, 2, c=(1,)) == (1, 2.0, (1,))
    with pytest.raises(TypeError):
        g(a=1, b=2)
    with pytest.raises(TypeError, match="expected tuple, got list"):
        g(1, 2, c=[1])


def test_decorating_a_staticmethod_object_and_unchecked_functions():
    class Holder:
        @typechecked
        @staticmethod
        def op(n: int):
            return n

    assert Holder.op(3.0) == 3

    def untouched(a, b: list, c: "Any" = None):
        return a

    assert typechecked(untouched) is untouched


def test_defaults_are_the_same_objects():
    sentinel = object()

    @typechecked
    def g(n: int, marker=sentinel):
        return marker

    assert g(1) is sentinel


def test_subclass_of_str_is_refused_with_a_note():
    from pytavlo._typecheck import typechecked

    class Name(str):
        pass

    @typechecked
    def f(key: str):
        return key

    with pytest.raises(TypeError) as err:
        f(Name("a"))
    msg = str(err.value)
    assert msg.startswith("Argument 'key' has incorrect type (expected str, got Name). ")
    with pytest.raises(TypeError) as err:
        f(3)
    assert str(err.value) == "Argument 'key' has incorrect type (expected str, got int)"


def test_parameters_named_like_builtins():
    @typechecked
    def g(type: str, int: "int" = None, str=None, tuple=None, float: float = 1.0):
        return type, int, str, tuple, float

    assert g("a", 2.7, str=3, tuple=4, float=2) == ("a", 2, 3, 4, 2.0)
    with pytest.raises(TypeError, match=r"Argument 'type' has incorrect type \(expected str, got int\)"):
        g(5)
