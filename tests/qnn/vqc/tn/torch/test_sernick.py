
import jax.numpy as jnp
import numpy as np
import pytest
import torch

from pytavlo.qnn.vqc.tn.torch import sernick as s
from tests.qnn.vqc.tn.circuit_cases import X64_SETTINGS, tn_expectation, x64_child_fixture


def test_converters():
    a = jnp.arange(3.0)
    t = torch.ones(2, requires_grad=True)
    assert s._to_jax(a) is a and s._to_torch(t) is t and t.requires_grad
    assert int(s._to_jax(True)) == 1 and s._to_torch(True).item() is True
    with pytest.raises(TypeError, match="Cannot convert <class 'complex'> to jax.Array"):
        s._to_jax(1j)
    with pytest.raises(TypeError, match="Cannot convert <class 'list'> to torch.Tensor"):
        s._to_torch([1.0])
    n = np.zeros(3)
    tn = s._to_torch(n)
    tn[0] = 5.0
    assert n[0] == 5.0  # shares the array's memory
    base = torch.arange(6.0).reshape(2, 3)
    strided = base.t()
    j = s._to_jax(strided)
    base[0, 0] = 100.0
    np.testing.assert_array_equal(np.asarray(j), np.arange(6.0).reshape(2, 3).T)
    tree = {"a": jnp.ones(2), "b": 3, "c": n}
    out = s._tree_to_torch(tree)
    assert isinstance(out["a"], torch.Tensor) and out["b"] == 3 and out["c"] is n
    assert s._tree_to_jax(None) is None
    assert isinstance(s._tree_to_jax((torch.ones(1), [torch.zeros(1)])), tuple)
    assert s.torch_interface is s.jax_circuit_torch_autograd


def test_dlpack_refusals(monkeypatch):
    monkeypatch.setattr(s.jax_dlpack, "from_dlpack", lambda x: (_ for _ in ()).throw(BufferError("no")))
    np.testing.assert_array_equal(np.asarray(s._to_jax(torch.arange(3.0))), [0, 1, 2])
    monkeypatch.setattr(s.torch_dlpack, "from_dlpack", lambda x: (_ for _ in ()).throw(RuntimeError("no")))
    assert s._to_torch(jnp.arange(2.0)).tolist() == [0.0, 1.0]
    monkeypatch.setattr(s.torch_dlpack, "from_dlpack", lambda x: (_ for _ in ()).throw(BufferError("no")))
    with pytest.raises(BufferError):
        s._to_torch(jnp.arange(2.0))


def test_batching_options():
    with pytest.raises(ValueError, match="vmap=False is not supported; vmap must be True \\(the vmap=False is "
                                         "deprecated\\). Pass vmap_in_axes to control batching.$"):
        s.jax_circuit_torch_autograd(lambda x: x, vmap=False)
    # without axes the function sees the whole batch; with axes it sees one row
    shapes = []
    whole = s.jax_circuit_torch_autograd(lambda x: (shapes.append(x.shape), jnp.sum(x))[1], jit=False)
    assert whole(torch.ones(3, 2)).item() == 6.0 and shapes == [(3, 2)]
    rows = s.jax_circuit_torch_autograd(lambda x: jnp.sum(x), vmap=False, vmap_in_axes=(0,))
    assert rows(torch.ones(3, 2)).tolist() == [2.0, 2.0, 2.0]
    with pytest.raises(TypeError):
        rows(x=torch.ones(1))


class _Machine:
    dtype = "complex128"


def _tn_expectation(x, w):
    return tn_expectation(_Machine(), x, w)


def _torch_state_vector(x, w):
    """The same circuit as dense torch matrices."""
    c = torch.complex128

    def rx(t):
        co, si = torch.cos(t / 2).to(c), torch.sin(t / 2).to(c)
        return torch.stack([torch.stack([co, -1j * si]), torch.stack([-1j * si, co])])

    def ry(t):
        co, si = torch.cos(t / 2).to(c), torch.sin(t / 2).to(c)
        return torch.stack([torch.stack([co, -si]), torch.stack([si, co])])

    def rz(t):
        e = torch.exp(-0.5j * t.to(c))
        z0 = torch.zeros((), dtype=c)
        return torch.stack([torch.stack([e, z0]), torch.stack([z0, e.conj()])])

    eye = torch.eye(2, dtype=c)
    cnot = torch.tensor([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]], dtype=c)
    zz = torch.tensor([[1, 0], [0, -1]], dtype=c)
    xx = torch.tensor([[0, 1], [1, 0]], dtype=c)
    obs = torch.kron(zz, eye) + 0.5 * torch.kron(eye, xx)
    out = []
    for row in x:
        psi = torch.zeros(4, dtype=c)
        psi[0] = 1
        for u in (torch.kron(rx(row), eye), torch.kron(eye, ry(w[0])), cnot, torch.kron(rz(-w[1]), eye),
                  torch.kron(ry(w[2]), eye)):
            psi = u @ psi
        out.append(torch.real(psi.conj() @ obs @ psi))
    return torch.stack(out)


def test_gradients_equal_finite_differences_and_a_torch_state_vector():
    xs = torch.tensor([0.1, -0.7], dtype=torch.float64)
    w0 = torch.tensor([0.3, 0.8, -0.5], dtype=torch.float64)
    wrap = s.jax_circuit_torch_autograd(_tn_expectation, vmap_in_axes=(0, None))
    w = w0.clone().requires_grad_(True)
    y = wrap(xs, w)
    y.sum().backward()
    assert torch.autograd.gradcheck(lambda v: wrap(xs, v), (w0.clone().requires_grad_(True),), eps=1e-6, atol=1e-6)
    wr = w0.clone().requires_grad_(True)
    want = _torch_state_vector(xs, wr)
    want.sum().backward()
    torch.testing.assert_close(y, want, atol=1e-10, rtol=0)
    torch.testing.assert_close(w.grad, wr.grad, atol=1e-10, rtol=0)


def test_a_second_derivative_is_refused_not_zero():
    """The bridge's gradients come from JAX, outside torch's graph: under create_graph=True they keep
    their values, and differentiating them again (a Hessian, a gradient penalty) raises where it gave
    zeros, and a penalty's gradient without its penalty term."""
    xs = torch.tensor([0.1, -0.7], dtype=torch.float64)
    w0 = torch.tensor([0.3, 0.8, -0.5], dtype=torch.float64)
    wrap = s.jax_circuit_torch_autograd(_tn_expectation, vmap_in_axes=(0, None))
    w = w0.clone().requires_grad_(True)
    y = wrap(xs, w).sum()
    (g,) = torch.autograd.grad(y, w, create_graph=True)
    wr = w0.clone().requires_grad_(True)
    torch.testing.assert_close(g.detach(), torch.autograd.grad(_torch_state_vector(xs, wr).sum(), wr)[0],
                               atol=1e-10, rtol=0)
    refused = "gives first derivatives only"
    with pytest.raises(RuntimeError, match=refused):
        (y + g.square().sum()).backward()
    with pytest.raises(RuntimeError, match=refused):
        torch.autograd.functional.hessian(lambda v: wrap(xs, v).sum(), w0.clone())


@pytest.mark.parametrize("dtypes, out_dtype", [
    ((torch.float64, torch.float32), torch.float64),
    ((torch.float32, torch.float64), torch.float32),
])
def test_dtype_round_trip(dtypes, out_dtype):
    wrap = s.jax_circuit_torch_autograd(lambda a, c: jnp.sin(a) * c, vmap_in_axes=(0, 0))
    a = torch.tensor([0.2, 0.4], dtype=dtypes[0], requires_grad=True)
    c = torch.tensor([1.5, -2.0], dtype=dtypes[1], requires_grad=True)
    y = wrap(a, c)
    assert y.dtype == out_dtype
    y.sum().backward()
    assert (a.grad.dtype, c.grad.dtype) == dtypes
    torch.testing.assert_close(a.grad.double(), torch.cos(a.detach().double()) * c.detach().double(), rtol=1e-6,
                               atol=1e-7)


def test_float32_result_of_float64_inputs():
    wrap = s.jax_circuit_torch_autograd(lambda a: jnp.sin(a).astype(jnp.float32))
    a = torch.tensor([0.2, 0.4], dtype=torch.float64, requires_grad=True)
    y = wrap(a)
    assert y.dtype == torch.float64
    y.sum().backward()
    assert a.grad.dtype == torch.float64
    torch.testing.assert_close(a.grad, torch.cos(a.detach()), rtol=1e-6, atol=1e-7)


def test_complex_gradients_follow_torch():
    def f(v, w):
        return jnp.real(jnp.sum(jnp.conj(v) * v)) * w[0], jnp.abs(v[0]) * w[1]

    wrap = s.jax_circuit_torch_autograd(f)
    v0 = torch.tensor([1 + 1j, 0.5j], dtype=torch.complex128)
    w0 = torch.tensor([0.5, 3.0], dtype=torch.float32)
    v, w = v0.clone().requires_grad_(True), w0.clone().requires_grad_(True)
    p, q = wrap(v, w)
    assert isinstance((p, q), tuple) and p.dtype == torch.float64
    (p + q).backward()
    vr, wr = v0.clone().requires_grad_(True), w0.clone().requires_grad_(True)
    (torch.real(torch.sum(vr.conj() * vr)) * wr[0] + torch.abs(vr[0]) * wr[1]).backward()
    torch.testing.assert_close(v.grad, vr.grad)
    torch.testing.assert_close(w.grad, wr.grad)
    assert w.grad.dtype == torch.float32


def test_argument_kinds():
    seen = {}

    def f(x, k, j, n):
        seen["k"] = k.dtype
        return jnp.sum(x) * n + jnp.sum(k) + jnp.sum(j)

    wrap = s.jax_circuit_torch_autograd(f, jit=False)
    x = torch.ones(2, dtype=torch.float64)  # requires_grad false: still differentiated
    k = torch.tensor([1, 2])
    y = wrap(x.requires_grad_(False), k, jnp.ones(1), 2.0)
    assert y.item() == 8.0 and seen["k"] == jnp.int64
    x.requires_grad_(True)
    y = wrap(x, k, jnp.ones(1), 2.0)
    y.backward()
    assert x.grad.tolist() == [2.0, 2.0]


def test_an_in_place_write_before_the_backward_is_refused():
    wrap = s.jax_circuit_torch_autograd(lambda x, w: jnp.sin(x * w))
    x = torch.tensor([0.1, 0.2], dtype=torch.float64)
    w = torch.tensor([0.5, 0.7], dtype=torch.float64, requires_grad=True)
    y = wrap(x, w).sum()
    with torch.no_grad():
        w.fill_(9.0)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        y.backward()
    w = torch.tensor([0.5, 0.7], dtype=torch.float64, requires_grad=True)
    wrap(x, w).sum().backward()
    np.testing.assert_allclose(w.grad.numpy(), [0.1 * np.cos(0.05), 0.2 * np.cos(0.14)], rtol=1e-12)


_X64_CHILD = """
import sys
import numpy as np
import jax.numpy as jnp
import torch
from pytavlo.qnn.vqc.tn.torch.sernick import jax_circuit_torch_autograd
assert "pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit" not in sys.modules
x = torch.tensor([0.3, 1.1], dtype=torch.float64)
try:
    y = jax_circuit_torch_autograd(lambda x: 1e8 * jnp.sin(x))(x)
except TypeError as e:
    print("refused |", e)
else:
    print("error |", float((y - 1e8 * torch.sin(x)).abs().max()), y.dtype)
"""


x64_child = x64_child_fixture(_X64_CHILD)


@pytest.mark.parametrize("env_x64", X64_SETTINGS)
def test_double_inputs_are_computed_in_double_or_refused(x64_child, env_x64):
    kind, text = x64_child(env_x64)
    if env_x64 is None:
        err, dtype = text.split()
        assert kind == "error" and float(err) < 1e-6 and dtype == "torch.float64"
    else:
        assert kind == "refused"
        assert text.startswith("jax_circuit_torch_autograd: argument 0 is torch.float64 but JAX's 64-bit mode is off")
