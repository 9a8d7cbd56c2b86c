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
    for k, (a, x) in enumerate(zip(arrays, xs)):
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
