"""Finding a model's machine and switching its recording for one forward call."""
import pytest

from pytavlo.nn import Module
from pytavlo.qnn.vqc.sv.native.corvane import AbstractCorvane, Corvane
from pytavlo.qnn.vqc.sv.native.ormsley import find_corvane, track_op_history, use_decomposition
from pytavlo.qnn.vqc.sv.torch.corvane import Corvane as TorchCorvane


class Model(Module):
    def __init__(self, *machines):
        super().__init__()
        self.layer = Module()
        for i, m in enumerate(machines):
            setattr(self, "qm%d" % i, m)

    @track_op_history
    @use_decomposition
    def forward(self, x, scale=1, fail=False):
        """Runs the model."""
        seen = (self.qm0.get_save_op_history_flag(), self.qm0.get_enable_decompose())
        if fail:
            raise RuntimeError("boom")
        return x * scale, seen


def test_find_corvane():
    qm = Corvane(1)
    assert find_corvane(Model(qm)) is qm
    assert find_corvane(Model(qm, qm)) is qm  # one machine under two names
    assert find_corvane(qunatum_model=Model(TorchCorvane(1))) is not None
    with pytest.raises(AssertionError, match="Only single Corvane in a vqc Module's members."):
        find_corvane(Model(Corvane(1), Corvane(1)))
    with pytest.raises(AssertionError, match="A Corvane is need in a vqc Module's members."):
        find_corvane(Model())
    nested = Model()
    nested.inner = Model(Corvane(1))
    with pytest.raises(AssertionError, match="A Corvane is need"):
        find_corvane(nested)

    class Other(AbstractCorvane):
        pass

    with pytest.raises(AssertionError, match="A Corvane is need"):
        find_corvane(Model(Other()))


def test_decorators_switch_for_one_call_and_restore():
    qm = Corvane(1)
    m = Model(qm)
    assert m.forward(3, scale=2) == (6, (True, True))
    assert (qm.get_save_op_history_flag(), qm.get_enable_decompose()) == (False, False)
    qm.set_save_op_history_flag(True)
    m.forward(1)
    assert qm.get_save_op_history_flag() is True
    qm.set_save_op_history_flag(False)
    with pytest.raises(RuntimeError, match="boom"):
        m.forward(1, fail=True)
    # the switches go back also when the forward raises
    assert (qm.get_save_op_history_flag(), qm.get_enable_decompose()) == (False, False)
    assert Model.forward.__name__ == "forward" and Model.forward.__doc__ == "Runs the model."
    with pytest.raises(IndexError):
        Model.forward()
