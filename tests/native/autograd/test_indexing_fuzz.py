"""Seeded random keys against NumPy: reads, writes and read gradients agree, bad keys raise
IndexError (or the broadcast ValueError), and nothing crashes or touches memory out of bounds."""
import numpy as np
import pytest

from pytavlo.tensor import QTensor

N_CASES = 400


def _rand_slice(rng, n):
    def bound():
        return None if rng.random() < 0.3 else int(rng.integers(-n - 2, n + 3))

    step = None if rng.random() < 0.5 else int(rng.choice([-3, -2, -1, 1, 2, 3]))
    return slice(bound(), bound(), step)


def _rand_int(rng, n, bad):
    if bad:
        return int(rng.choice([n, n + 3, -n - 1])) if n else 0
    return int(rng.integers(-n, n)) if n else 0


def _rand_array(rng, n, bad, kind):
    shape = tuple(int(s) for s in rng.integers(1, 3, size=int(rng.integers(1, 3))))
    vals = rng.integers(-n, n, size=shape) if n else np.zeros(shape, int)
    if bad and n:
        vals.flat[0] = n + int(rng.integers(0, 3))
    if kind == "list":
        return vals.tolist()
    if kind == "array":
        return vals
    return QTensor(vals)


def _rand_item(rng, n, bad, allow_adv):
    r = rng.random()
    if r < 0.25:
        return _rand_slice(rng, n)
    if r < 0.45:
        return _rand_int(rng, n, bad)
    if r < 0.55:
        return None
    if not allow_adv or r < 0.6:
        return slice(None)
    if r < 0.9:
        return _rand_array(rng, n, bad, str(rng.choice(["list", "array", "tensor"])))
    mask = rng.random(n) < 0.5
    return mask.tolist() if rng.random() < 0.5 else QTensor(mask)


def _rand_key(rng, shape):
    bad = rng.random() < 0.1
    nd = len(shape)
    n_items = int(rng.integers(1, nd + 1))
    axes = list(range(n_items))
    items = []
    for ax in axes:
        item = _rand_item(rng, shape[ax], bad and ax == axes[-1], True)
        items.append(item)
        if item is None:
            items.append(_rand_item(rng, shape[ax], False, False))
    if rng.random() < 0.3:
        items.insert(int(rng.integers(0, len(items) + 1)), Ellipsis)
        # an Ellipsis stands for the axes not named: drop items beyond the tensor's rank
        while sum(1 for i in items if i is not None and i is not Ellipsis) > nd:
            items.pop()
    if len(items) == 1 and rng.random() < 0.5:
        return items[0]
    return tuple(items)


def _np_key(key):
    def conv(x):
        return x.to_numpy() if isinstance(x, QTensor) else x

    return tuple(conv(x) for x in key) if isinstance(key, tuple) else conv(key)


def _ok_error(e):
    return isinstance(e, (IndexError, ValueError))


@pytest.mark.parametrize("seed", range(4))
def test_random_keys_against_numpy(seed):
    rng = np.random.default_rng(seed)
    checked = 0
    for _ in range(N_CASES // 4):
        shape = tuple(int(s) for s in rng.integers(1, 5, size=int(rng.integers(1, 4))))
        a = rng.standard_normal(shape)
        key = _rand_key(rng, shape)
        nk = _np_key(key)
        try:
            want = a[nk]
        except IndexError:
            want = None
        t = QTensor(a.copy(), requires_grad=True)
        if want is None:
            with pytest.raises((IndexError, ValueError)):
                t[key]
            w = QTensor(a.copy())
            with pytest.raises((IndexError, ValueError)):
                w[key] = 1.0
            np.testing.assert_array_equal(w.to_numpy(), a)
            continue
        got = t[key]
        np.testing.assert_array_equal(got.to_numpy(), want, err_msg=repr(key))
        g = rng.standard_normal(np.shape(want))
        got.backward(QTensor(np.array(g)))
        ref = np.zeros_like(a)
        np.add.at(ref, nk, g)
        np.testing.assert_allclose(t.grad.to_numpy(), ref, err_msg=repr(key))
        # write a value of the read's shape, then a number
        b = a.copy()
        v = rng.standard_normal(np.shape(want))
        b[nk] = v
        w = QTensor(a.copy())
        w[key] = QTensor(np.array(v))
        np.testing.assert_array_equal(w.to_numpy(), b, err_msg=repr(key))
        b[nk] = -3.0
        w[key] = -3.0
        np.testing.assert_array_equal(w.to_numpy(), b, err_msg=repr(key))
        checked += 1
    assert checked > N_CASES // 8
