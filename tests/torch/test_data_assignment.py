"""Assigning `data` of a parameter under the torch backend, where `data` is a torch tensor."""
import pytest

from tests.tensor import test_data_assignment as native

# the idioms of the native table but an in-place product of a leaf's data, which torch itself refuses,
# and a core tensor assigned
IDIOMS = [i for i in native.IDIOMS if i[0] not in (native._inplace, native._fresh_core)]


@pytest.mark.parametrize("idiom,values,keeps_grad", IDIOMS, ids=[i[0].__name__.strip("_") for i in IDIOMS])
def test_assigned_data_keeps_training_under_torch(torch_backend, idiom, values, keeps_grad):
    native.test_assigned_data_keeps_training("parameter", idiom, values, keeps_grad)
