"""Configuration readers, the duplicate-key check and the scientific-notation JSON encoder."""
import json
import math

import pytest

from pytavlo.distributed.pp import pendrick
from pytavlo.distributed.pp.pendrick import (DeepSpeedConfigObject, ScientificNotationEncoder,
                                             dict_raise_error_on_duplicate_keys, get_dict_param, get_list_param,
                                             get_scalar_param)


def enc(o, **kw):
    return json.dumps(o, cls=ScientificNotationEncoder, **kw)


def test_worked_examples():
    o = {"a": 5, "b": 12345.0, "c": True, "d": [1, 2000], "e": {"f": 1.5}}
    assert enc(o) == ('{\n    "a": 5, \n    "b": 1.234500e+04, \n    "c": true, \n    "d": [1, 2.000000e+03], '
                      '\n    "e": {\n        "f": 1.5\n    }\n}')
    o = {"stages": [{"id": 1, "n": None}], "name": "pp", "lr": 0.001, "big": -5000, "k": 1000}
    assert enc(o) == ('{\n    "stages": [{\n    "id": 1, \n    "n": null\n}], \n    "name": "pp", \n'
                      '    "lr": 0.001, \n    "big": -5000, \n    "k": 1000\n}')


@pytest.mark.parametrize("value,text", [
    (1000, "1000"), (1000.0, "1000.0"), (1001, "1.001000e+03"), (1000.5, "1.000500e+03"),
    (-1e9, "-1000000000.0"), (0.001, "0.001"), (True, "true"), (False, "false"),
    ((1, 2), "[1, 2]"), (b"ab", "[97, 98]"), ({}, "{\n}"), ([], "[]"), ("x", '"x"'), (None, "null"),
])
def test_values(value, text):
    assert enc(value) == text


@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan, [1, math.nan], {"a": {"b": math.inf}}])
def test_non_finite_numbers_refused(value):
    with pytest.raises(ValueError, match="not JSON compliant"):
        enc(value)


@pytest.mark.parametrize("key,text", [
    (3, '"3"'), ('a"b', r'"a\"b"'), ("back\\slash", r'"back\\slash"'), ("line\nbreak", r'"line\nbreak"'),
    ("é", r'"\u00e9"'),
])
def test_keys_escaped(key, text):
    out = enc({key: 1}, indent=0)
    assert out == "{\n" + text + ": 1\n}"
    assert json.loads(out) == {str(key): 1}


def test_indent_and_failures():
    assert enc({"a": {"b": 1}}, indent=2) == '{\n  "a": {\n    "b": 1\n  }\n}'
    with pytest.raises(TypeError):
        enc({1, 2})
    with pytest.raises(TypeError):
        enc({"a": 1}, indent="  ")
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        enc(loop)


def test_config_object():
    cfg = DeepSpeedConfigObject()
    cfg.zeta = 2
    cfg.alpha = 5000
    assert repr(cfg) == '{\n    "alpha": 5.000000e+03, \n    "zeta": 2\n}'
    cfg.repr()["beta"] = "b"
    assert cfg.beta == "b"
    assert json.loads(repr(cfg)) == {"alpha": 5000.0, "beta": "b", "zeta": 2}


def test_readers():
    d = {"a": None, "b": [1]}
    for reader in (get_scalar_param, get_list_param, get_dict_param):
        assert reader(d, "a", 7) is None
        assert reader(d, "z", 7) == 7
        assert reader(param_dict=d, param_name="b", param_default_value=0) == [1]
    with pytest.raises(AttributeError):
        get_scalar_param([], "a", 1)


@pytest.mark.parametrize("pairs,dups", [
    ([("a", 1), ("b", 2), ("a", 3)], "['a']"),
    ([(1, "x"), (True, "y")], "[1]"),
    ([("k", 1), ("k", 2), ("k", 3), ("j", 0)], "['k']"),
])
def test_duplicate_keys(pairs, dups):
    with pytest.raises(ValueError) as err:
        dict_raise_error_on_duplicate_keys(pairs)
    assert str(err.value) == "Duplicate keys in DeepSpeed config: " + dups


def test_pairs_without_duplicates():
    assert dict_raise_error_on_duplicate_keys([]) == {}
    assert dict_raise_error_on_duplicate_keys([("a", 1), ("b", 2)]) == {"a": 1, "b": 2}
    assert json.loads('{"a": 1}', object_pairs_hook=dict_raise_error_on_duplicate_keys) == {"a": 1}
    with pytest.raises(ValueError, match="Duplicate"):
        json.loads('{"a": 1, "a": 2}', object_pairs_hook=pendrick.dict_raise_error_on_duplicate_keys)
    with pytest.raises(TypeError):
        dict_raise_error_on_duplicate_keys(iter([("a", 1)]))
