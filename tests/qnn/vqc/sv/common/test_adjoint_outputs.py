"""The adjoint layer differentiates its circuit module's measured outputs as they are: a module that
returns them unchanged (one measurement, or several concatenated or stacked in the order measured)
gets the gradients of backpropagation; one that computes on them is refused while gradients are
recorded, since the sweep's rows are the derivatives of the measured observables alone."""
import warnings

import numpy as np
import pytest

from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.nn import Module
from pytavlo.qnn.vqc import CNOT, RX, RY, Corvane, Orvalith, Probability, ry
from pytavlo.qnn.vqc.sv.common.helmish import AdjointRunningScope, PellanceAdjoint
from pytavlo.tensor import QTensor, concatenate, no_grad, stack
from tests.torch.conftest import on_backend


class _Machine(Corvane):
    """A machine of a class of its own: the layer's run takes the general road (`AdjointRunningScope`)."""


def _cat(a, b):
    return concatenate([a, b], 1)


# (post-processing of the measured outputs a, b and the input x, whether the module measures b)
ACCEPTED = {
    "one measurement": (lambda a, b, x: a, False),
    "concatenated in order": (lambda a, b, x: _cat(a, b), True),
    "stacked and reshaped": (lambda a, b, x: stack([a, b], 1).reshape([a.shape[0], 2]), True),
    "columns stacked": (lambda a, b, x: stack([a[:, 0], b[:, 0]], 1), True),
}
# (post-processing, whether b is measured, the refusal's words)
REFUSED = {
    "scaled": (lambda a, b, x: a * 0.5, False, "computed from its measured outputs"),
    "shifted": (lambda a, b, x: _cat(a, b) + 1.0, True, "computed from its measured outputs"),
    "tanh": (lambda a, b, x: a.tanh(), False, "computed from its measured outputs"),
    "swapped": (lambda a, b, x: _cat(b, a), True, "computed from its measured outputs"),
    "times an input": (lambda a, b, x: a * x[:, 0:1], False, "tensors that require gradients"),
    "one of two measured": (lambda a, b, x: b, True, r"measured 2 output\(s\) but returned 1 column"),
    "scaled in place": (lambda a, b, x: a.__imul__(0.5), False, "changed a measured output in place"),
    "one scaled in place, then both concatenated": (lambda a, b, x: _cat(a.__imul__(0.5), b), True,
                                                    "changed a measured output in place"),
}


class Circuit(Module):
    def __init__(self, kittering, post, both, dtype=kcomplex128, machine=Corvane):
        super().__init__()
        self.post, self.both = post, both
        self.qm = machine(2, dtype=dtype, kittering=kittering)
        self.a = RY(has_params=True, trainable=True, wires=0, dtype=dtype, init_params=0.3)
        self.b = RX(has_params=True, trainable=True, wires=1, dtype=dtype, init_params=-0.7)
        self.cn = CNOT(wires=[0, 1])
        self.m0 = Orvalith(obs={"Z0 Z1": 1.0, "Y0": 0.25})
        self.m1 = Orvalith(obs={"X1": 1.0})

    def forward(self, x):
        self.qm.reset_states(x.shape[0])
        ry(q_machine=self.qm, wires=0, params=x[:, 0])
        self.a(q_machine=self.qm)
        self.b(q_machine=self.qm)
        self.cn(q_machine=self.qm)
        a = self.m0(q_machine=self.qm)
        b = self.m1(q_machine=self.qm) if self.both else None
        return self.post(a, b, x)


X = np.array([[0.2], [1.3], [-0.4]])


def _step(layer, module):
    """Values, parameter gradients and input gradient of one step with a fixed output gradient."""
    x = QTensor(X, requires_grad=True)
    y = layer(x)
    w = QTensor(np.arange(1.0, 1.0 + np.prod(y.shape)).reshape(y.shape))
    (y * w).sum().backward()
    grads = [p.grad.to_numpy().copy() for p in module.parameters()]
    module.zero_grad()
    return y.to_numpy(), grads, x.grad.to_numpy()


@pytest.mark.parametrize("machine", [Corvane, _Machine])
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128], ids=["complex64", "complex128"])
@pytest.mark.parametrize("name", list(ACCEPTED))
def test_measured_outputs_as_they_are_get_the_gradients_of_backpropagation(name, dtype, machine):
    post, both = ACCEPTED[name]
    ref = Circuit("", post, both, dtype)
    want = _step(ref, ref)
    module = Circuit("adjoint", post, both, dtype, machine)
    layer = PellanceAdjoint(module)
    tol = 1e-5 if dtype is kcomplex64 else 1e-12
    for _ in range(2):  # the second step measures the sums kept by the first
        got = _step(layer, module)
        np.testing.assert_allclose(got[0], want[0], atol=tol)
        for g, r in zip(got[1], want[1], strict=True):
            np.testing.assert_allclose(g, r, atol=tol)
        np.testing.assert_allclose(got[2], want[2], atol=tol)
        assert "_measured_outputs" not in module.qm.__dict__  # the run's outputs go with the run


@pytest.mark.parametrize("machine", [Corvane, _Machine])
@pytest.mark.parametrize("name", list(REFUSED))
def test_a_module_that_computes_on_its_measurements_is_refused(name, machine):
    post, both, words = REFUSED[name]
    module = Circuit("adjoint", post, both, machine=machine)
    layer = PellanceAdjoint(module)
    for _ in range(2):
        with pytest.raises(ValueError, match="differentiates the measured outputs as they are: .*" + words):
            layer(QTensor(X, requires_grad=True))
        assert "_measured_outputs" not in module.qm.__dict__
    # with gradients off nothing is differentiated: the module's output is the layer's
    ref = Circuit("", post, both)
    with no_grad():
        np.testing.assert_array_equal(layer(QTensor(X)).to_numpy(), ref(QTensor(X)).to_numpy())


def test_a_measurement_the_sweep_does_not_differentiate_is_named():
    class Unswept(Circuit):
        def forward(self, x):
            self.qm.reset_states(x.shape[0])
            self.a(q_machine=self.qm)
            return Probability(wires=[0, 1])(self.qm)

    module = Unswept("adjoint", None, False)
    with pytest.raises(ValueError, match=r"measured no Pauli expectation \(Orvalith\).*backpropagation"):
        PellanceAdjoint(module)(QTensor(X))
    with no_grad():  # nothing differentiated: the measurement's values
        ref = Unswept("", None, False)
        np.testing.assert_allclose(PellanceAdjoint(module)(QTensor(X)).to_numpy(), ref(QTensor(X)).to_numpy())


def test_the_refusal_names_what_to_do():
    layer = PellanceAdjoint(Circuit("adjoint", REFUSED["scaled"][0], False))
    with pytest.raises(ValueError, match="return the measurements unchanged .* compute on the layer's output "
                                         "outside the circuit module"):
        layer(QTensor(X))


@pytest.mark.parametrize("machine", [Corvane, _Machine])
def test_a_run_keeps_its_outputs_only_while_it_runs(machine):
    """A module that fails in its run leaves no outputs on the machine; a run inside another keeps
    its own, and the outer run's list is back afterwards."""
    def fails(a, b, x):
        raise RuntimeError("in the module")

    module = Circuit("adjoint", fails, True, machine=machine)
    with pytest.raises(RuntimeError, match="in the module"):
        PellanceAdjoint(module)(QTensor(X))
    assert "_measured_outputs" not in module.qm.__dict__

    qm = module.qm
    outer, inner = AdjointRunningScope(qm), AdjointRunningScope(qm)
    with outer:
        qm.reset_states(1)
        first = module.m0(q_machine=qm)
        with inner:
            second = module.m1(q_machine=qm)
        third = module.m1(q_machine=qm)
    assert [id(t) for t, _ in inner.outputs] == [id(second)]
    assert [id(t) for t, _ in outer.outputs] == [id(first), id(third)]
    assert "_measured_outputs" not in qm.__dict__


@pytest.mark.parametrize("table", [ACCEPTED, REFUSED])
def test_under_the_torch_backend_the_adjoint_layer_refuses_every_module(table):
    """The adjoint road is not built on the torch backend: whatever the module returns, the layer
    raises, and no gradient comes out."""
    def run(post, both):
        layer = PellanceAdjoint(Circuit("adjoint", post, both))
        return layer(QTensor(X, requires_grad=True))

    for entry in table.values():
        with pytest.raises(NotImplementedError, match="torch backend"):
            on_backend("torch", lambda entry=entry: run(entry[0], entry[1]))


class _Recorded(Circuit):
    """The circuit on a machine that keeps its programs, for a layer over the SDK's machines."""

    def __init__(self, kittering, post=ACCEPTED["one measurement"][0], both=False):
        super().__init__(kittering, post, both, kcomplex64)
        self.qm = Corvane(2, dtype=kcomplex64, save_ir=True, kittering=kittering)


def _remote(module):
    from pytavlo.qnn.vorp3.cantrevel import CantrevelQVMLayer

    observables = [{"Z0 Z1": 1.0, "Y0": 0.25}, {"X1": 1.0}] if module.both else {"Z0 Z1": 1.0, "Y0": 0.25}
    return PellanceAdjoint(CantrevelQVMLayer(module, "cpu", observables, 1000, submit_kwargs={"test_cirro_fake": True}),
                           use_morsk=True)


@pytest.mark.parametrize("name", list(ACCEPTED))
def test_a_layer_over_the_sdk_machines_keeps_its_values_and_takes_the_local_gradients(name):
    """With `use_morsk` the circuit module is a layer whose values come from the SDK's machine and
    stand in for its module's measurement: they are not the local bits, and the layer takes them, with
    the gradients of the module's own simulation."""
    post, both = ACCEPTED[name]
    ref = _Recorded("", post, both)
    want = _step(ref, ref)
    module = _Recorded("adjoint", post, both)
    with warnings.catch_warnings():  # the machine's note that 1000 shots give the exact values here
        warnings.simplefilter("ignore", UserWarning)
        got = _step(_remote(module), module)
    assert got[0].dtype != want[0].dtype  # the SDK machine's values, not the local ones
    np.testing.assert_allclose(got[0], want[0], atol=1e-6)
    for g, r in zip(got[1], want[1], strict=True):
        np.testing.assert_allclose(g, r, atol=1e-5)
    np.testing.assert_allclose(got[2], want[2], atol=1e-5)


@pytest.mark.parametrize("name", list(REFUSED))
def test_a_module_under_a_layer_over_the_sdk_machines_that_computes_on_its_measurements_is_refused(name):
    """The layer's values stand in for its module's output, and the sweep differentiates the measured
    observables: a module computing on them (whose gradient under the layer's backpropagation
    differs, a scale, a function, a reorder, a product with an input) is refused as the module's own
    would be, not differentiated as if it returned its measurements."""
    post, both, words = REFUSED[name]
    module = _Recorded("adjoint", post, both)
    layer = _remote(module)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        for _ in range(2):
            with pytest.raises(ValueError, match="differentiates the measured outputs as they are: .*" + words):
                layer(QTensor(X, requires_grad=True))
            assert "_measured_outputs" not in module.qm.__dict__
            assert "_module_outputs" not in layer.vqc_module.__dict__
