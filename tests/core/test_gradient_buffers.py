"""The gradients a backward pass gathers for each node: several gradients of one input summed in the
order the pass makes them, and the product with a number scaling a gradient in its own memory only
when nothing else holds it. Gradients to the bit against the product with the number as a 0-d tensor
(whose backward makes a new tensor) and against NumPy sums in the pass's order; a gradient handed to
two nodes, a seed the caller keeps, retained graphs, inputs that need no gradient, several roots; and
a circuit's angles, where nodes that hand back the list of gradients they were given meet others."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.tensor import QTensor

T = _core.Tensor
ad = _core.tavlo.autograd
K = _core.QTensorDtype

NP = {K.kfloat32: np.float32, K.kfloat64: np.float64, K.kcomplex128: np.complex128}
DTYPES = list(NP)
DTYPE_IDS = ["float32", "float64", "complex128"]


def core(values, dtype):
    return T(np.asarray(values), None, dtype)


def leaf(values, dtype):
    t = core(values, dtype)
    t.requires_grad = True
    return t


def bits(t):
    return np.ascontiguousarray(np.array(t)).reshape(-1).view(np.uint8)


def by_number(t, c):
    return ad._mul_number(t, c, QTensor).data


def by_tensor(t, c):
    """The product with the number as a 0-d tensor of the type it takes beside `t`."""
    return ad.mul(t, core(np.array(c, dtype=NP[t.dtype]), t.dtype))


def backward(roots, dtype, retain=False):
    seeds = [core(np.ones(r.shape), dtype) for r in roots]
    ad.backward(roots, seeds, retain, False, [])
    return seeds


# graphs of products with numbers, written over a product road `m`: the gradient entering a product
# is made by the node before it (chain), handed to two nodes at once by a sum (shared), or the seed
GRAPHS = {
    "chain": lambda x, m: m(m(m(x, 2.6), -0.3), 1.0 / 3.0),
    "shared by a sum": lambda x, m: m(ad.add(m(x, 2.6), m(x, -1.7)), 0.3),
    "shared, then a chain": lambda x, m: m(m(ad.add(m(m(x, 1.1), 0.7), x), 3.0), -2.5),
    "seed alone": lambda x, m: m(x, 1.0 / 7.0),
    "beside a product needing no gradient": lambda x, m: ad.add(m(m(x, 0.9), 1.3),
                                                                m(core([[0.5, -2.0, 4.0]], x.dtype), 3.0)),
    "beside a tensor product": lambda x, m: m(ad.mul(m(x, 0.45), core([[1.5, -0.25, 3.0]], x.dtype)), 7.0),
}


@pytest.mark.parametrize("graph", GRAPHS.values(), ids=GRAPHS.keys())
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_gradients_through_products_with_numbers_match_the_tensor_product(graph, dtype):
    values = [[0.3, -1.25, 2.0]] if dtype != K.kcomplex128 else [[0.3 + 1j, -1.25, 2.0 - 0.5j]]
    grads = []
    for m in (by_number, by_tensor):
        x = leaf(values, dtype)
        y = graph(x, m)
        seeds = backward([y], dtype, retain=True)
        backward([y], dtype)  # a retained graph runs again and adds to the gradient
        np.testing.assert_array_equal(np.array(seeds[0]), np.ones(y.shape))  # the caller's seed is not written
        grads.append(x.grad)
    assert grads[0].dtype == grads[1].dtype == dtype
    np.testing.assert_array_equal(bits(grads[0]), bits(grads[1]))


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_gradients_of_one_input_add_up_in_the_order_of_the_pass(dtype):
    # one tensor feeding 13 products, summed: the pass runs the latest-recorded product first, so the
    # input's gradient is c12 + c11 + ... + c0, each sum rounded to the type (numbers of such sizes
    # that another order gives other bits)
    rng = np.random.default_rng(5)
    cs = rng.standard_normal(13) * 10.0 ** rng.integers(-7, 8, 13)
    x = leaf(np.ones((1, 3)), dtype)
    ys = [by_number(x, float(c)) for c in cs]
    acc = ys[0]
    for y in ys[1:]:
        acc = ad.add(acc, y)
    backward([acc], dtype, retain=True)
    want = np.full(3, NP[dtype](cs[-1]))
    for c in cs[-2::-1]:
        want = want + NP[dtype](c)
    np.testing.assert_array_equal(np.array(x.grad).reshape(-1).view(np.uint8), want.view(np.uint8))
    backward([acc], dtype)
    np.testing.assert_array_equal(np.array(x.grad).reshape(-1), want + want)


@pytest.mark.parametrize("roots,want", [
    (lambda y: [y, y], 6.0),  # the same root twice: its seeds add up, its node runs once
    (lambda y: [y, by_number(y, 2.0)], 9.0),  # one root feeding the other
    (lambda y: [by_number(y, 2.0), y], 9.0),
], ids=["same root twice", "root feeding a later one", "root fed by an earlier one"])
def test_several_roots(roots, want):
    x = leaf([[1.0, -2.0]], K.kfloat64)
    backward(roots(by_number(x, 3.0)), K.kfloat64)
    assert np.array(x.grad).tolist() == [[want, want]]


def _qaoa_gradients(road):
    """The gradient of a parameter [1, 6] through two QAOA layers on four wires (`rzz` per edge with the
    angle gamma * c, `rx` with beta * 2), gamma and beta columns of the parameter, as seen by a hook on
    the parameter after each of two backward passes of one retained graph; the angles made by the
    tensor's methods ("methods": nodes that hand back the gradient list they were handed) or by the
    general roads of indexing and of the product with a 0-d tensor ("general": nodes that make new
    lists). One layer's gamma goes through a Python function's node, and one angle is a sum with a
    product that needs no gradient."""
    from pytavlo.native.autograd import Function, _shape_ops
    from pytavlo.qnn.vqc import Corvane, Orvalith, rx, rzz

    class Same(Function):
        @staticmethod
        def forward(ctx, v):
            return ad.clone(v)

        @staticmethod
        def backward(ctx, g):
            return ad.clone(g)

    edges = [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)]
    numbers = [1.7, -0.35, 2.9e-3, 11.0, -0.9]
    p = QTensor(np.array([[0.31, -0.72, 0.05, 0.44, 1.3, -0.6]]), requires_grad=True)
    fixed = QTensor(np.array([[0.25]]))  # needs no gradient
    if road == "methods":
        column = lambda c: p[:, [c]]  # noqa: E731
        times = lambda t, c: t * c  # noqa: E731
    else:
        column = lambda c: _shape_ops._getitem_with_qtensor_in_index(p, (slice(None), [c]))  # noqa: E731
        times = lambda t, c: QTensor._to_tensor(by_tensor(t.data, c))  # noqa: E731
    seen = []
    p._register_post_accumulate_grad_hook(lambda t: seen.append(np.array(t.grad).copy()))
    qm = Corvane(4)
    qm.reset_states(1)
    for layer in range(2):
        gamma, beta = column(layer), column(3 + layer)
        if layer == 1:
            gamma = QTensor._to_tensor(Same.apply(gamma.data))
        for e, (i, j) in enumerate(edges):
            angle = times(gamma, numbers[e])
            if e == 2:
                angle = angle + times(fixed, 0.5)
            rzz(qm, [i, j], angle)
        two_beta = times(beta, 2.0)
        for q in range(4):
            rx(qm, q, two_beta)
    loss = Orvalith(obs={f"Z{i} Z{j}": 0.5 + k for k, (i, j) in enumerate(edges)})(q_machine=qm).sum()
    loss.backward(retain_graph=True)
    loss.backward()
    return float(loss.item()), seen


def test_gradients_of_a_circuits_angles_match_the_general_roads():
    # the lists of the pass handed from node to node: products, columns, a Python function's node, a
    # sum with an input that needs no gradient and the gate segment, over a retained graph, the
    # hook's views of the gradient to the bit against nodes that make a new list each
    loss, seen = _qaoa_gradients("methods")
    want_loss, want_seen = _qaoa_gradients("general")
    assert loss == want_loss and len(seen) == len(want_seen) == 2
    for got, want in zip(seen, want_seen, strict=True):
        assert got.dtype == want.dtype and np.count_nonzero(got) == 4
        np.testing.assert_array_equal(got.view(np.uint8), want.view(np.uint8))
    np.testing.assert_array_equal(seen[1], seen[0] + seen[0])
