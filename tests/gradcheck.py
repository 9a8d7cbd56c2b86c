"""Finite-difference gradient checks for core functions, real and complex.

`check_grad(f, inputs)` takes a function of core tensors returning a core tensor and numpy arrays
as inputs. It compares the gradient of L = sum(Re(w * f(x))) (w a fixed random weight, complex when
the output is complex) computed by backward with central differences. For complex inputs the
expected gradient is dL/dRe + i dL/dIm (the conjugate-Wirtinger convention of the core).
"""
import numpy as np

from pytavlo import _core

CoreTensor = _core.Tensor
ad = _core.tavlo.autograd


def _loss(f, arrays, weight):
    out = f(*[CoreTensor(a, None, -1) for a in arrays])
    o = np.array(out)
    return float(np.sum(np.real(weight * o)))


def check_grad(f, inputs, eps=1e-6, rtol=1e-5, atol=1e-6, seed=0):
    rng = np.random.default_rng(seed)
    arrays = [np.array(a, dtype=np.result_type(a, np.float64)) for a in inputs]
    xs = [CoreTensor(a, None, -1) for a in arrays]
    for x in xs:
        x.requires_grad = True
    out = f(*xs)
    o = np.array(out)
    weight = rng.standard_normal(o.shape)
    if np.iscomplexobj(o):
        weight = weight + 1j * rng.standard_normal(o.shape)
    # L = sum(Re(w * out)); dL/d(out) in the conjugate convention is conj(w)
    seed_grad = np.conj(weight).astype(o.dtype)
    ad.backward([out], [CoreTensor(seed_grad, None, -1)], False, False, [])
    for k, (a, x) in enumerate(zip(arrays, xs, strict=False)):
        got = np.array(x.grad) if not x.grad.is_undefined() else np.zeros_like(a)
        want = np.zeros_like(a)
        flat = a.reshape(-1)
        wflat = want.reshape(-1)
        for i in range(flat.size):
            parts = [1.0, 1j] if np.iscomplexobj(a) else [1.0]
            for p in parts:
                saved = flat[i]
                flat[i] = saved + eps * p
                lp = _loss(f, arrays, weight)
                flat[i] = saved - eps * p
                lm = _loss(f, arrays, weight)
                flat[i] = saved
                wflat[i] += p * (lp - lm) / (2 * eps)
        np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, err_msg=f"gradient of input {k}")


def check_module_grad(forward, tensors, eps=1e-2, rtol=2e-2, atol=2e-3, seed=0):
    """Checks the gradients that backward gives `tensors` (package tensors that require gradients: a
    model's parameters, its input) against central differences, for L = sum(w * forward()) with a
    fixed random weight w. Each entry is moved in place by +-eps and put back. The differences run
    in the tensors' own precision, so float32 models need an eps near 1e-2."""
    from pytavlo.tensor import QTensor, no_grad, sums

    rng = np.random.default_rng(seed)
    for t in tensors:
        t.grad = None
    out = forward()
    weight = rng.standard_normal(out.shape)
    sums(out * QTensor(weight, dtype=out.dtype)).backward()
    got = [np.zeros(t.shape) if t.grad is None else np.asarray(t.grad.to_numpy(), dtype=np.float64)
           for t in tensors]

    def value():
        with no_grad():
            return float(np.sum(weight * np.asarray(forward().to_numpy(), dtype=np.float64)))

    def move(t, i, step):
        d = np.zeros(t.shape)
        d.reshape(-1)[i] = step
        with no_grad():
            t.data.add_(QTensor(d, dtype=t.dtype).data)

    for k, t in enumerate(tensors):
        want = np.zeros(t.shape)
        for i in range(want.size):
            move(t, i, eps)
            lp = value()
            move(t, i, -2 * eps)
            lm = value()
            move(t, i, eps)
            want.reshape(-1)[i] = (lp - lm) / (2 * eps)
        np.testing.assert_allclose(got[k], want, rtol=rtol, atol=atol, err_msg=f"gradient of tensor {k}")
