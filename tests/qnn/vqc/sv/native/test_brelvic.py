"""The native gate-library re-export: reading a module's circuit texts."""
import pytest

from pytavlo.nn import Module
from pytavlo.qnn.vqc import RX
from pytavlo.qnn.vqc.sv.native.brelvic import find_corvane_in, vqc_to_haldenir_list
from pytavlo.qnn.vqc.sv.native.corvane import Corvane


class _Inner(Module):
    def __init__(self):
        super().__init__()
        self.qm = Corvane(1, save_ir=True)


class _Outer(Module):
    def __init__(self):
        super().__init__()
        self.inner = _Inner()
        self.other = Corvane(1, save_ir=True)


def test_texts_come_from_the_first_machine_found_and_are_a_copy():
    model = _Outer()
    qm = model.inner.qm
    assert find_corvane_in(model) is qm
    qm.reset_states(2)
    RX(init_params=0.5, wires=0)(q_machine=qm)
    texts = vqc_to_haldenir_list(model)
    assert texts == qm.haldenir_str_list and texts is not qm.haldenir_str_list
    assert len(texts) == 2 and texts[1].endswith("rx q[0],(0.5)\n")
    qm.reset_states(1)
    assert len(texts) == 2


@pytest.mark.parametrize("model", [Corvane(1, save_ir=True), Module()])
def test_a_module_without_a_machine_below_it_is_refused(model):
    model.held = [Corvane(1)]  # not a registered child
    with pytest.raises(ValueError, match="vqc_module must contain a Corvane instance"):
        vqc_to_haldenir_list(model)
