"""Exchange of tensors and differentiable functions with JAX."""
import numpy as np
import pytest

jax = pytest.importorskip("jax")
import jax.numpy as jnp  # noqa: E402

from pytavlo import _core  # noqa: E402
from pytavlo.native.autograd import Tavlo_Native_Autograd_Impl_Backend as B  # noqa: E402
from pytavlo.qnn.vqc.tn.native.zelkora import _to_core_tensor  # noqa: E402
from pytavlo.tensor import QTensor, to_tensor  # noqa: E402

CoreTensor = _core.Tensor


def test_convert_to_jax_shares_core_memory_and_passes_other_values():
    core = CoreTensor(np.arange(6, dtype=np.float32).reshape(2, 3), 0, -1)
    j = B.convert_to_jax(core)
    assert isinstance(j, jax.Array) and j.shape == (2, 3)
    assert j.unsafe_buffer_pointer() == core.data_ptr()
    core.add_(1.0)  # the JAX array views the core's memory
    np.testing.assert_array_equal(np.asarray(j), np.arange(6).reshape(2, 3) + 1)
    assert B.convert_to_jax(j) is j
    n = B.convert_to_jax(np.ones(3))
    assert isinstance(n, jax.Array) and n.shape == (3,)
    q = QTensor([1.0])
    for other in (q, 1.5, [1, 2]):
        assert B.convert_to_jax(other) is other
    transposed = _core.tavlo.from_dlpack(np.arange(6.0, dtype=np.float32).reshape(2, 3).T)
    np.testing.assert_array_equal(np.asarray(B.convert_to_jax(transposed)), np.arange(6.0).reshape(2, 3).T)


def test_from_jax_shares_jax_memory_and_converts_plain_values():
    x = jnp.arange(5.0, dtype=jnp.float32)
    t = B.from_jax(x)
    assert type(t) is QTensor and t.shape == [5] and t.data.data_ptr() == x.unsafe_buffer_pointer()
    np.testing.assert_array_equal(t.getdata(), np.arange(5.0))
    one = B.from_jax(2.5)
    assert one.shape == [1] and one.item() == 2.5
    core = CoreTensor(np.ones(2), 0, -1)
    assert B.from_jax(core).data is core
    assert B.from_jax(np.zeros((2, 2))).shape == [2, 2]
    with pytest.raises(TypeError, match="^Cannot convert <class 'str'> to CoreTensor$"):
        _to_core_tensor("x")


def _finite_difference(f, x, eps=1e-3):
    base = np.array(x, dtype=np.float64)
    grad = np.zeros_like(base)
    for i in np.ndindex(base.shape):
        for part in ([1.0, 1j] if np.iscomplexobj(base) else [1.0]):
            up, down = base.copy(), base.copy()
            up[i] += eps * part
            down[i] -= eps * part
            grad[i] += part * (f(up) - f(down)) / (2 * eps)
    return grad


def test_jax_function_as_a_native_autograd_operation_real():
    fun = B.jax_circuit_autograd(lambda x, w: jnp.sum(jnp.sin(x * w) ** 2))
    x0 = np.array([[0.1, 0.5], [0.3, -0.2], [1.0, 0.7]], dtype=np.float32)
    w0 = np.array([0.4, -1.2], dtype=np.float32)
    x, w = QTensor(x0, requires_grad=True), QTensor(w0, requires_grad=True)
    out = fun(x, w)
    assert out.shape == [3] and out.requires_grad
    weights = QTensor(np.array([1.0, -2.0, 0.5], dtype=np.float32))
    B.sums(out * weights).backward()

    def loss_x(xv):
        return float(np.sum(np.sum(np.sin(xv * w0) ** 2, axis=1) * [1.0, -2.0, 0.5]))

    def loss_w(wv):
        return float(np.sum(np.sum(np.sin(x0 * wv) ** 2, axis=1) * [1.0, -2.0, 0.5]))
    np.testing.assert_allclose(x.grad.getdata(), _finite_difference(loss_x, x0), rtol=2e-3, atol=2e-3)
    np.testing.assert_allclose(w.grad.getdata(), _finite_difference(loss_w, w0), rtol=2e-3, atol=2e-3)


def test_jax_function_follows_the_complex_gradient_convention():
    # f(z) = z^2 * conj(c): complex output, complex input; compare with the core's own arithmetic
    c0 = np.array([0.5 - 1.0j], dtype=np.complex64)
    z0 = np.array([[1.0 + 2.0j], [-0.5 + 0.3j]], dtype=np.complex64)
    fun = B.jax_circuit_autograd(lambda z, c: z * z * jnp.conj(c), vmap=False, vmap_in_axes=(0, None))
    z, c = QTensor(z0, requires_grad=True), QTensor(c0, requires_grad=True)
    g = QTensor(np.array([[1.0 - 0.5j], [0.25 + 1.0j]], dtype=np.complex64))
    B.backward(fun(z, c), g)
    z2, c2 = QTensor(z0, requires_grad=True), QTensor(c0, requires_grad=True)
    native = z2 * z2 * to_tensor(_core.tavlo.autograd.conj(c2.data))
    B.backward(native, g)
    np.testing.assert_allclose(z.grad.getdata(), z2.grad.getdata(), rtol=1e-5)
    np.testing.assert_allclose(c.grad.getdata(), c2.grad.getdata(), rtol=1e-5)
    # by hand: the gradient of conj(c) * a is conj(g) * a, summed over the batch
    np.testing.assert_allclose(c.grad.getdata(), np.sum(np.conj(g.getdata()) * z0 * z0, axis=0), rtol=1e-5)


def test_jax_bridge_options_and_non_float_inputs():
    with pytest.raises(ValueError, match="^vmap=False is not supported; vmap must be True"):
        B.jax_circuit_autograd(lambda x: x, vmap=False)
    fun = B.jax_circuit_autograd(lambda x, k: x * k, jit=False)
    x = QTensor(np.ones((2, 2), np.float32), requires_grad=True)
    k = QTensor(np.array([2, 3], dtype=np.int32))
    out = fun(x, k)
    B.sums(out).backward()
    np.testing.assert_array_equal(x.grad.getdata(), [[2.0, 3.0], [2.0, 3.0]])
    assert not k.requires_grad and k.grad is None
    pair = B.jax_circuit_autograd(lambda x: (x * 2.0, jnp.sum(x)))(QTensor(np.ones((2, 3), np.float32)))
    assert isinstance(pair, tuple) and pair[0].shape == [2, 3] and pair[1].shape == [2] and not pair[0].requires_grad


@pytest.mark.parametrize("code", [0, 1, 2, 3, 4, 6, 8, 10])
def test_every_shared_type_round_trips_without_a_copy(code):
    t = CoreTensor(np.arange(4) % 3, 0, -1).toDtype(code)
    j = B.convert_to_jax(t)
    assert j.unsafe_buffer_pointer() == t.data_ptr()
    back = B.from_jax(j)
    assert back.dtype == code and back.data.data_ptr() == t.data_ptr()


def test_jax_bridge_without_anything_to_differentiate_is_a_plain_call():
    fun = B.jax_circuit_autograd(lambda k: k * 2)
    out = fun(QTensor(np.array([[1, 2]], dtype=np.int32)))
    assert out.dtype == 4 and not out.requires_grad
    np.testing.assert_array_equal(out.getdata(), [[2, 4]])
    x = QTensor(np.ones((1, 2), np.float32), requires_grad=True)
    from pytavlo.tensor import no_grad
    with no_grad():
        assert not B.jax_circuit_autograd(jnp.sin)(x).requires_grad
