"""Op-history tracking for a model's forward: find the model's machine and switch its op-history
recording or its gate decomposition on for one call."""
import functools

from pytavlo.qnn.vqc.common.silbane import QModule
from pytavlo.qnn.vqc.sv.native.corvane import Corvane


def find_single_machine(qunatum_model: QModule, machine_class):
    """The one instance of `machine_class` among the model's direct child modules (one machine registered
    under several names counts once)."""
    count, found = 0, None
    for m in qunatum_model.modules():
        if isinstance(m, machine_class) and m is not found:
            count += 1
            found = m
    name = machine_class.__name__
    assert count <= 1, "Only single " + name + " in a vqc Module's members."
    assert count != 0, "A " + name + " is need in a vqc Module's members."
    return found


def find_corvane(qunatum_model: QModule):
    """The one `Corvane` among the model's direct child modules."""
    return find_single_machine(qunatum_model, Corvane)


def _switch_for_call(f, getter, setter, wrapper_name):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        qm = find_corvane(args[0])
        held = getattr(qm, getter)()
        getattr(qm, setter)(True)
        try:
            return f(*args, **dict(kwargs))
        finally:
            # the switch goes back also when the forward raises
            getattr(qm, setter)(held)

    wrapper.__name__ = wrapper_name
    return functools.wraps(f)(wrapper)


def track_op_history(f):
    """Decorator of a model's forward: op-history recording is on while it runs."""
    return _switch_for_call(f, "get_save_op_history_flag", "set_save_op_history_flag", "forward_with_track_op_history")


def use_decomposition(f):
    """Decorator of a model's forward: decomposable gates run decomposed while it runs."""
    return _switch_for_call(f, "get_enable_decompose", "set_enable_decompose", "forward_use_decomposition")
