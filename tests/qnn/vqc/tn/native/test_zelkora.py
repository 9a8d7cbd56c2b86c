import jax
import jax.numpy as jnp
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.dtype import kbfloat16, kcomplex64, kcomplex128, kfloat32, kfloat64
from pytavlo.qnn.vqc.common import brelvic as b
from pytavlo.qnn.vqc.common.vantorel.orvalith import Orvalith
from pytavlo.qnn.vqc.sv.native.corvane import Corvane
from pytavlo.qnn.vqc.tn.native import zelkora as z
from pytavlo.tensor import QTensor, to_tensor
from tests.qnn.vqc.tn.circuit_cases import X64_SETTINGS, tn_expectation, x64_child_fixture

CoreTensor = _core.Tensor


def _np(t):
    return np.asarray((to_tensor(t) if isinstance(t, CoreTensor) else t).to_numpy())


def test_converters():
    a = jnp.arange(3.0)
    assert z._to_jax_array(a) is a
    c = CoreTensor(np.arange(4.0))
    assert z._to_core_tensor(c) is c
    assert z._to_jax_array(2.5).shape == ()
    one = z._to_core_tensor(2.5)
    assert list(one.shape) == [1] and _np(one).tolist() == [2.5]
    np.testing.assert_array_equal(np.asarray(z._to_jax_array(c)), np.arange(4.0))
    np.testing.assert_array_equal(_np(z._to_core_tensor(jnp.arange(3.0))), np.arange(3.0))
    assert int(z._to_jax_array(True)) == 1
    for bad in (1j, [1.0], (1.0,), None, QTensor(np.zeros(1))):
        for conv, target in ((z._to_jax_array, " to jax.Array"), (z._to_core_tensor, " to CoreTensor")):
            if bad.__class__ is QTensor and hasattr(bad, "__dlpack__"):
                continue
            with pytest.raises(TypeError, match="Cannot convert " + str(type(bad)).replace("(", ".").replace(")", ".")
                               + target):
                conv(bad)
    n = np.ones(2)
    t = z._tree_to_jax((c, n, 3))
    assert isinstance(t[0], jax.Array) and t[1] is n and t[2] == 3
    d = z._tree_to_core({"a": jnp.ones(2), "b": jnp.zeros(1)})
    assert set(d) == {"a", "b"} and all(isinstance(v, CoreTensor) for v in d.values())


@pytest.mark.parametrize("dtype, want", [(kfloat32, True), (kfloat64, True), (6, True), (7.0, True),
                                         (kcomplex64, False), (kbfloat16, False), (5, False)])
def test_is_floating(dtype, want):
    assert z._is_floating(dtype) is want


def test_is_floating_refuses_text():
    with pytest.raises(TypeError, match="Argument 'dtype' has incorrect type \\(expected int, got str\\)"):
        z._is_floating("6")


def test_automatic_axes_rule():
    class Exporter:
        def __dlpack__(self):
            pass

    assert z._auto_axes((np.ones(2), 1.0, CoreTensor(np.ones(2)), [1.0], Exporter(), jnp.ones(1))) == \
        (0, None, 0, None, 0, 0)
    assert z._auto_axes(()) == ()


def test_wrap_options():
    with pytest.raises(ValueError, match="vmap=False is not supported; vmap must be True \\(the vmap=False is "
                                         "deprecated\\). Use vmap_in_axes to control batching, or rely on the "
                                         "default auto-vmap."):
        z.jax_circuit_tavlo_autograd(lambda x: x, vmap=False)
    w = z.jax_circuit_tavlo_autograd(lambda x: 2 * x, jit=False, vmap=False, vmap_in_axes=(0,))
    np.testing.assert_allclose(_np(w(CoreTensor(np.arange(3.0)))), [0, 2, 4])
    assert z.tavlo_interface is z.jax_circuit_tavlo_autograd
    assert z.jax_circuit_tavlo_autograd(np.sin)._TavloJaxFunction is not \
        z.jax_circuit_tavlo_autograd(np.sin)._TavloJaxFunction
    with pytest.raises(TypeError):
        w(x=CoreTensor(np.ones(1)))


def _tn_expectation(x, w):
    return tn_expectation(Corvane(2, dtype=kcomplex128), x, w)


def _sv_expectation(x, w):
    """The same circuit on the state-vector machine, differentiated by the native autograd."""
    out = []
    for row in range(len(x)):
        qm = Corvane(2, dtype=kcomplex128)
        b.rx(qm, 0, QTensor(np.array([[x[row]]])))
        b.ry(qm, 1, w[0:1].reshape([1, 1]))
        b.cnot(qm, [0, 1])
        b.rz(qm, 0, w[1:2].reshape([1, 1]), use_dagger=True)
        b.ry(qm, 0, w[2:3].reshape([1, 1]))
        out.append(Orvalith({"Z0": 1.0, "X1": 0.5})(qm))
    return out


def test_gradients_equal_finite_differences_and_the_state_vector_machine():
    xs = np.array([0.1, -0.7])
    w0 = np.array([0.3, 0.8, -0.5])
    wrap = z.jax_circuit_tavlo_autograd(_tn_expectation)
    W = QTensor(w0, requires_grad=True)
    y = wrap(QTensor(xs), W)
    assert list(y.shape) == [2]
    y.sum().backward()
    got = _np(W.grad)

    def plain(w):
        return float(np.sum(np.asarray(jax.vmap(_tn_expectation, in_axes=(0, None))(jnp.asarray(xs), jnp.asarray(w)))))

    eps = 1e-6
    fd = [(plain(w0 + eps * e) - plain(w0 - eps * e)) / (2 * eps) for e in np.eye(3)]
    np.testing.assert_allclose(got, fd, atol=1e-7)

    Wsv = QTensor(w0, requires_grad=True)
    outs = _sv_expectation(xs, Wsv)
    np.testing.assert_allclose(_np(y), [float(o.to_numpy().reshape(-1)[0]) for o in outs],
                               atol=1e-10)
    total = outs[0].sum()
    for o in outs[1:]:
        total = total + o.sum()
    total.backward()
    np.testing.assert_allclose(got, _np(Wsv.grad), atol=1e-10)


@pytest.mark.parametrize("data_grad", [False, True])
def test_weights_as_many_as_the_batch_are_shared(data_grad):
    # two samples and two weights: only the data is split over the batch
    wrap = z.jax_circuit_tavlo_autograd(lambda x, w, k: jnp.sum(x) * w[0] + w[1] + jnp.sum(k))
    W = QTensor(np.array([2.0, 5.0]), requires_grad=True)
    X = QTensor(np.array([[1.0, 1.0], [3.0, 0.0]]), requires_grad=data_grad)
    y = wrap(X, W, np.array([0.5, 0.5]))
    np.testing.assert_allclose(_np(y), [10.0, 12.0])
    y.sum().backward()
    np.testing.assert_allclose(_np(W.grad), [5.0, 2.0])
    if data_grad:
        np.testing.assert_allclose(_np(X.grad), [[2.0, 2.0], [2.0, 2.0]])


@pytest.mark.parametrize("in_dtypes, out_dtype", [
    ((kfloat64, kfloat32), kfloat64),
    ((kfloat32, kfloat64), kfloat32),
    ((kfloat32, kfloat32), kfloat32),
])
def test_dtype_round_trip(in_dtypes, out_dtype):
    wrap = z.jax_circuit_tavlo_autograd(lambda a, c: jnp.sin(a) * c, vmap_in_axes=(0, 0))
    a = QTensor(np.array([0.2, 0.4]), dtype=in_dtypes[0], requires_grad=True)
    c = QTensor(np.array([1.5, -2.0]), dtype=in_dtypes[1], requires_grad=True)
    y = wrap(a, c)
    assert y.dtype == out_dtype
    y.sum().backward()
    assert (a.grad.dtype, c.grad.dtype) == in_dtypes
    np.testing.assert_allclose(_np(a.grad), np.cos([0.2, 0.4]) * [1.5, -2.0], rtol=1e-6)
    np.testing.assert_allclose(_np(c.grad), np.sin([0.2, 0.4]), rtol=1e-6)


def test_complex_input_and_tuple_results():
    def f(v, w):
        return jnp.real(jnp.vdot(v, v)) * w[0], (w[1] * 2).astype(jnp.int64) if False else jnp.abs(v[0]) * w[1]

    wrap = z.jax_circuit_tavlo_autograd(f, vmap_in_axes=(0, None))
    v = QTensor(np.array([[1 + 1j, 0.5j]]), dtype=kcomplex128, requires_grad=True)
    w = QTensor(np.array([0.5, 3.0]), dtype=kfloat32, requires_grad=True)
    p, q = wrap(v, w)
    assert (p.dtype, q.dtype) == (kfloat32, kfloat32)
    (p.sum() + q.sum()).backward()
    assert v.grad.dtype == kcomplex128 and w.grad.dtype == kfloat32
    np.testing.assert_allclose(_np(w.grad), [2.25, np.sqrt(2)], rtol=1e-6)
    # |v|^2 w0 + |v0| w1 against the conjugate-derivative convention of the core: 2 w0 v + w1 v0/|v0|
    want = 2 * 0.5 * np.array([1 + 1j, 0.5j]) + np.array([3.0 * (1 + 1j) / np.sqrt(2), 0])
    np.testing.assert_allclose(_np(v.grad).reshape(-1), want, rtol=1e-5)


def test_non_tensor_and_integer_arguments_get_no_gradient():
    seen = []

    def f(x, k, s):
        seen.append((x.dtype, k.dtype))
        return jnp.sum(x) * s + k

    wrap = z.jax_circuit_tavlo_autograd(f, jit=False, vmap_in_axes=(0, 0, None))
    x = CoreTensor(np.ones(2))
    x.requires_grad = True
    k = CoreTensor(np.array([1, 2], dtype=np.int64))
    fn = wrap._TavloJaxFunction
    from pytavlo.native.autograd.function import FunctionCtx

    ctx = FunctionCtx()
    out = fn.forward(ctx, x, k, 3.0)
    np.testing.assert_allclose(_np(out), [4.0, 5.0])
    assert ctx.diff_tensor_indices == {0} and ctx.total_args == 3 and ctx._ref_float_dtype == kfloat64
    grads = fn.backward(ctx, CoreTensor(np.ones(2)))
    assert len(grads) == 3 and grads[1] is None and grads[2] is None
    np.testing.assert_allclose(_np(grads[0]), [3.0, 3.0])


@pytest.mark.parametrize("written", [0, 1])
def test_an_in_place_write_before_the_backward_is_refused(written):
    from pytavlo.native.autograd.kittering import no_grad

    wrap = z.jax_circuit_tavlo_autograd(lambda x, w: jnp.sin(x * w))
    x = QTensor(np.array([[0.1, 0.2]]), requires_grad=True)
    w = QTensor(np.array([0.5, 0.7]), requires_grad=True)
    y = wrap(x, w).sum()
    with no_grad():
        (x, w)[written].fill_(9.0)
    with pytest.raises(RuntimeError, match="one of the values needed for gradient computation has been modified "
                                           "by an in-place operation: argument " + str(written)):
        y.backward()
    # the write made after a backward pass is fine
    x = QTensor(np.array([[0.1, 0.2]]))
    w = QTensor(np.array([0.5, 0.7]), requires_grad=True)
    wrap(x, w).sum().backward()
    with no_grad():
        w.fill_(9.0)
    np.testing.assert_allclose(_np(w.grad), [0.1 * np.cos(0.05), 0.2 * np.cos(0.14)], rtol=1e-12)


@pytest.mark.parametrize("kind", [list, tuple])
def test_several_results_keep_their_container(kind):
    wrap = z.jax_circuit_tavlo_autograd(lambda x, w: kind([x * w, x + w]))
    out = wrap(QTensor(np.ones((2, 1))), QTensor(np.array([3.0]), requires_grad=True))
    assert type(out) is kind and len(out) == 2
    assert type(wrap(CoreTensor(np.ones((2, 1))), CoreTensor(np.array([3.0])))) is kind


_X64_CHILD = """
import os, sys
import numpy as np
import jax.numpy as jnp
from pytavlo.qnn.vqc.tn.native.zelkora import jax_circuit_tavlo_autograd
from pytavlo.dtype import kcomplex128, kfloat64
from pytavlo.tensor import QTensor
assert "pytavlo.qnn.vqc.tn.tn_core.jax_tn.circuit" not in sys.modules
x = np.array([[0.3], [1.1]])
f = jax_circuit_tavlo_autograd(lambda x: 1e8 * jnp.sin(x))
g = jax_circuit_tavlo_autograd(lambda v: v * (1 + 1e-12j))
try:
    y = f(QTensor(x, dtype=kfloat64))
    v = g(QTensor(np.array([[1.0 + 1.0j]]), dtype=kcomplex128))
except TypeError as e:
    print("refused |", e)
else:
    print("error |", float(np.max(np.abs(y.to_numpy() - 1e8 * np.sin(x)))), y.dtype == kfloat64,
          v.dtype == kcomplex128, float(np.imag(v.to_numpy()).ravel()[0] - 1.0))
"""


x64_child = x64_child_fixture(_X64_CHILD)


@pytest.mark.parametrize("env_x64", X64_SETTINGS)
def test_double_inputs_are_computed_in_double_or_refused(x64_child, env_x64):
    kind, text = x64_child(env_x64)
    if env_x64 is None:
        err, f64, c128, im = text.split()
        assert kind == "error" and float(err) < 1e-6 and f64 == "True" and c128 == "True"
        assert abs(float(im) - 1e-12) < 1e-15
    else:
        assert kind == "refused"
        assert text.startswith("jax_circuit_tavlo_autograd: argument 0 is kfloat64 but JAX's 64-bit mode is off")


def test_the_memory_budget_counts_the_batch_the_bridge_maps_over():
    from pytavlo.qnn.vqc.tn.tn_core.jax_tn import circuit as C

    wrap = z.jax_circuit_tavlo_autograd(lambda x, w: jnp.real(C.JAXCircuit(10).rx(0, x[0]).ry(1, w).state()))
    before = C.set_memory_budget(64 * 1024 * 8)  # 64 states of 1024 complex64 amplitudes
    try:
        assert list(wrap(QTensor(np.ones((64, 1))), QTensor(np.array(0.3))).shape) == [64, 1024]
        with pytest.raises(MemoryError, match="10-qubit circuit for a batch of 65 "):
            wrap(QTensor(np.ones((65, 1))), QTensor(np.array(0.3)))
    finally:
        C.set_memory_budget(before)
