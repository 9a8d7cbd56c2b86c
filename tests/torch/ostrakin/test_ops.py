"""The operator wrappers and their backward rules, through the fake `ostrakin` library in complex128."""
import numpy as np
import pytest
import torch
from torch.autograd import gradcheck

RNG = np.random.default_rng(11)


def state(b=3, n=3, grad=True):
    psi = torch.tensor(RNG.normal(size=(b, 2 ** n)) + 1j * RNG.normal(size=(b, 2 ** n)))
    return psi.requires_grad_(grad)


def angles(k, grad=True):
    return torch.tensor(RNG.uniform(-2, 2, size=k)).requires_grad_(grad)


ROTATIONS = ["single_qubit_gate_1p_rx_apply", "single_qubit_gate_1p_ry_apply", "single_qubit_gate_1p_rz_apply",
             "single_qubit_gate_1p_crz_apply", "crx_apply", "cry_apply"]


@pytest.mark.parametrize("name", ROTATIONS)
@pytest.mark.parametrize("theta_shape", [(1,), (1, 1), (3,), (3, 1), (2,)])
def test_rotation_rule_gradchecks_for_shared_and_per_row_angles(ops, name, theta_shape):
    theta = angles(int(np.prod(theta_shape))).detach().reshape(theta_shape).requires_grad_()
    fn = getattr(ops, name)
    assert gradcheck(lambda s, t: fn(s, t, 1, [0]), (state(), theta))
    assert gradcheck(lambda s, t: fn(s, t, 2, []), (state(), theta))


def test_rotation_angle_gradient_has_the_shape_of_theta(ops):
    for shape in [(1, 1), (3,), (3, 1), (1,)]:
        theta = torch.full(shape, 0.3, dtype=torch.float64, requires_grad=True)
        ops.single_qubit_gate_1p_ry_apply(state(grad=False), theta, 0, []).abs().sum().backward()
        assert theta.grad.shape == shape


def test_shared_angle_gradient_is_the_sum_of_per_row_gradients(ops):
    psi = state(grad=False)
    shared = torch.tensor([0.4], dtype=torch.float64, requires_grad=True)
    per_row = torch.full((3,), 0.4, dtype=torch.float64, requires_grad=True)
    for t in (shared, per_row):
        (ops.single_qubit_gate_1p_rx_apply(psi, t, 1, [2]).abs() ** 2 * torch.arange(8.0)).sum().backward()
    torch.testing.assert_close(shared.grad, per_row.grad.sum().reshape(1))


@pytest.mark.parametrize("gate_shape", [(2, 2), (1, 2, 2), (3, 2, 2)])
def test_arbitrary_gate_rule_gradchecks_per_row_and_shared(ops, gate_shape):
    gate = torch.tensor(RNG.normal(size=gate_shape) + 1j * RNG.normal(size=gate_shape), requires_grad=True)
    assert gradcheck(lambda s, g: ops.single_qubit_gate_apply(s, g, 1, [0]), (state(), gate))
    assert gradcheck(lambda s, g: ops.single_qubit_gate_apply(s, g, 0, []), (state(), gate))


@pytest.mark.parametrize("name", ["fused_crx_apply", "fused_cry_apply", "fused_linear_crz_apply"])
@pytest.mark.parametrize("targets,ctrls", [([1, 2, 0], [0, 1, 2]), ([2, 2], [0, 1]), ([], [])])
def test_fused_rule_gradchecks(ops, name, targets, ctrls):
    fn = getattr(ops, name)
    assert gradcheck(lambda s, t: fn(s, t, targets, ctrls), (state(), angles(len(targets))))


@pytest.mark.parametrize("layer", [False, True])
def test_cnot_rule_gradchecks_and_saves_nothing(ops, layer):
    if layer:
        fn = lambda s: ops.fused_cnot_apply(s, [1, 0, 2], [0, 2, 1])  # noqa: E731
    else:
        fn = lambda s: ops.cnot_apply(s, 2, [0, 1])  # noqa: E731
    assert gradcheck(fn, (state(),))
    out = fn(state())
    assert out.grad_fn.saved_tensors == ()  # the context keeps no tensor alive


def test_contexts_hold_the_inputs_themselves(ops):
    psi, thetas, targets, ctrls = state(), angles(2), [1, 2], [0, 1]
    out = ops.fused_crx_apply(psi, thetas, targets, ctrls)
    ctx = out.grad_fn
    assert ctx.saved_tensors[0] is psi and ctx.saved_tensors[1] is thetas
    # the dispatcher hands the setup function its own copies of the lists
    assert ctx.obj_qubit == targets and ctx.ctrls == ctrls
    out = ops.fused_cnot_apply(psi, targets, ctrls)
    assert out.grad_fn.obj_qubits == targets and not hasattr(out.grad_fn, "obj_qubit")
    only_angle = angles(1)
    out = ops.single_qubit_gate_1p_rz_apply(state(grad=False), only_angle, 0, [])
    assert out.grad_fn.saved_tensors[1] is only_angle and out.grad_fn.obj_qubit == 0


def test_rotation_rule_calls_only_what_is_needed(ops, monkeypatch):
    calls = []
    real = ops._op
    monkeypatch.setattr(ops, "_op", lambda name: calls.append(name) or real(name))
    theta = angles(1)
    ops.single_qubit_gate_1p_ry_apply(state(grad=False), theta, 1, []).abs().sum().backward()
    assert calls[1:] == ["single_qubit_gate_1p_ry_apply_backward"]
    calls.clear()
    keep = theta.detach().clone()
    ops.single_qubit_gate_1p_ry_apply(state(), theta.detach(), 1, []).abs().sum().backward()
    assert calls[1:] == ["single_qubit_gate_1p_ry_apply"]
    assert torch.equal(theta.detach(), keep)


@pytest.mark.parametrize("value,passed", [(2, 2), (2.0, 2), (2.7, 2), (np.int64(2), 2), (torch.tensor(2), 2)])
def test_target_converts_numbers(ops, monkeypatch, value, passed):
    seen = []
    monkeypatch.setattr(ops, "_op", lambda name: lambda *a: seen.append(a) or "out")
    assert ops.single_qubit_gate_1p_ry_apply("s", "t", value, []) == "out"
    assert type(seen[0][2]) is int and seen[0][2] == passed


@pytest.mark.parametrize("call,name,expected", [
    (lambda o: o.single_qubit_gate_1p_ry_apply("s", "t", "2", []), "obj_qubit", "int"),
    (lambda o: o.single_qubit_gate_1p_ry_apply("s", "t", None, []), "obj_qubit", "int"),
    (lambda o: o.crx_apply("s", "t", 1, (0,)), "ctrls", "list"),
    (lambda o: o.fused_cry_apply("s", "t", (1,), [0]), "obj_qubits", "list"),
    (lambda o: o.fused_cnot_apply("s", [1], None), "ctrls", "list"),
    (lambda o: o.cnot_apply("s", 1, type("L", (list,), {})([0])), "ctrls", "list"),
])
def test_wrappers_refuse_wrong_qubit_types_before_the_operator(ops, monkeypatch, call, name, expected):
    monkeypatch.setattr(ops, "_op", lambda n: pytest.fail("operator called"))
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type \\(expected {expected}, got"):
        call(ops)


def test_keyword_names_of_the_wrappers(ops):
    psi = state(grad=False)
    out = ops.cnot_apply(states=psi, obj_qubit=0, ctrls=[])
    assert out.shape == psi.shape
    with pytest.raises(TypeError):
        ops.cnot_apply(state=psi, obj_qubit=0, ctrls=[])


def test_operator_errors_reach_the_caller(ops):
    with pytest.raises(RuntimeError, match="Invalid gate: ctrl equals obj at index 1"):
        ops.fused_crx_apply(state(), angles(2), [1, 2], [0, 2])
