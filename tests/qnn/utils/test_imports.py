import importlib
import random

import pytest


@pytest.mark.parametrize("module", ["pytavlo.qnn.utils.marnock", "pytavlo.qnn.utils.dunwhistle"])
def test_import_does_not_seed_random(module):
    mod = importlib.import_module(module)
    random.seed(5)
    expect = random.random()
    random.seed(5)
    importlib.reload(mod)
    assert random.random() == expect
