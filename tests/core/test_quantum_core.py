"""The gate-application kernel against the permute/reshape/matmul road built from core ops."""
import numpy as np
import pytest

from pytavlo import _core
from pytavlo.tensor import no_grad
from tests.gradcheck import check_grad

T = _core.Tensor
tv = _core.tavlo
ad = tv.autograd

TOL = {np.complex64: 1e-6, np.complex128: 1e-12}


def ct(a):
    return T(np.ascontiguousarray(a), None, -1)


def crand(shape, dtype, rng):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


def road(x, op, wires, controls, dagger, diag):
    """The gate by permuting the gated wires to the front, a matmul (or product) on the block where
    every control is 1, and the inverse permutation."""
    B, n = x.shape[0], len(x.shape) - 1
    order = list(controls) + list(wires)
    rest = [q for q in range(n) if q not in order]
    perm = [0] + [1 + q for q in order + rest]
    c, k = len(controls), len(wires)
    K, C = 2 ** k, 2 ** c
    y = ad.reshape(ad.permute(x, perm), [B, C, K, -1])
    blk = ad.narrow(y, 1, C - 1, 1)
    if diag:
        d = ad.conj(op) if dagger else op
        nb = ad.mul(ad.reshape(d, [-1, 1, K, 1]), blk)
    else:
        m = ad.adjoint(op) if dagger else op
        nb = ad.matmul(ad.reshape(m, [-1, 1, K, K]), blk)
    y = ad.cat([ad.narrow(y, 1, 0, C - 1), nb], 1) if c else nb
    y = ad.reshape(y, [B] + [2] * n)
    inv = [perm.index(i) for i in range(n + 1)]
    return ad.contiguous(ad.permute(y, inv))


def random_case(rng, n, k, c, B, per_row, diag, dtype):
    qs = rng.permutation(n)
    wires, controls = [int(q) for q in qs[:k]], [int(q) for q in qs[k:k + c]]
    x = crand([B] + [2] * n, dtype, rng)
    K = 2 ** k
    shape = ([B] if per_row else []) + ([K] if diag else [K, K])
    return x, crand(shape, dtype, rng), wires, controls


CASES = [  # n, k, c, B, per_row
    (1, 1, 0, 1, False), (3, 1, 0, 4, False), (4, 1, 2, 3, True), (5, 2, 0, 2, True),
    (5, 2, 1, 1, False), (6, 3, 1, 3, False), (6, 4, 0, 2, True), (7, 5, 1, 2, False),
    (15, 1, 0, 2, False), (15, 2, 1, 1, True), (16, 3, 2, 1, False),
    # small states in a batch big enough to spread the rows over threads
    (8, 1, 1, 80, True), (8, 2, 0, 70, False), (8, 1, 0, 65, True),
]


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("diag", [False, True])
@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("n,k,c,B,per_row", CASES)
def test_forward_and_backward_match_the_road(n, k, c, B, per_row, dagger, diag, dtype):
    rng = np.random.default_rng(n * 100 + k * 10 + c + 7 * dagger + 3 * diag)
    x, op, wires, controls = random_case(rng, n, k, c, B, per_row, diag, dtype)
    w = crand(x.shape, dtype, rng)
    results = []
    for use_kernel in (True, False):
        # the road runs in double precision: the kernel's single-precision error is measured alone
        xs, ops = (ct(x), ct(op)) if use_kernel else (ct(x.astype(np.complex128)), ct(op.astype(np.complex128)))
        xs.requires_grad = True
        ops.requires_grad = True
        if use_kernel:
            fn = tv.qapply_diag if diag else tv.qapply
            out = fn(xs, ops, wires, controls, dagger)
        else:
            out = road(xs, ops, wires, controls, dagger, diag)
        ad.backward([out], [ct(w)], False, False, [])
        results.append((np.array(out), np.array(xs.grad), np.array(ops.grad)))
    for got, want, what in zip(results[0], results[1], ("output", "state grad", "operator grad"), strict=False):
        # relative to the largest entry: sums of many terms round differently in the two roads
        err = np.max(np.abs(got - want)) / np.max(np.abs(want))
        assert err <= TOL[dtype], (what, err)


@pytest.mark.parametrize("diag", [False, True])
@pytest.mark.parametrize("dagger", [False, True])
@pytest.mark.parametrize("k,c,per_row", [(1, 0, False), (1, 1, True), (2, 0, True), (2, 1, False), (3, 0, False)])
def test_gradients_against_finite_differences(k, c, per_row, dagger, diag):
    rng = np.random.default_rng(11)
    x, op, wires, controls = random_case(rng, 4, k, c, 2, per_row, diag, np.complex128)
    fn = tv.qapply_diag if diag else tv.qapply
    check_grad(lambda s, m: fn(s, m, wires, controls, dagger), [x, op])


@pytest.mark.parametrize("diag", [False, True])
def test_in_place_forms_equal_the_out_of_place_ones(diag):
    rng = np.random.default_rng(3)
    x, op, wires, controls = random_case(rng, 6, 2, 1, 3, True, diag, np.complex128)
    fn, fn_ = (tv.qapply_diag, tv.qapply_diag_) if diag else (tv.qapply, tv.qapply_)
    want = np.array(fn(ct(x), ct(op), wires, controls, True))
    s = ct(x)
    assert fn_(s, ct(op), wires, controls, True) is s
    np.testing.assert_allclose(np.array(s), want, atol=1e-13)


def test_strided_and_conjugated_states():
    rng = np.random.default_rng(5)
    x = crand([2, 2, 2, 2], np.complex128, rng)
    u = crand([2, 2], np.complex128, rng)
    want = np.array(tv.qapply(ct(np.conj(np.transpose(x, (0, 2, 1, 3)))), ct(u), [1]))
    view = ad.conj(ad.permute(ct(x), [0, 2, 1, 3]))  # non-contiguous, lazily conjugated
    out = tv.qapply(view, ct(u), [1])
    assert out.is_contiguous()
    np.testing.assert_allclose(np.array(out), want, atol=1e-13)
    # in place through the view writes the underlying data
    base = ct(x)
    view = ad.conj(ad.permute(base, [0, 2, 1, 3]))
    tv.qapply_(view, ct(u), [1])
    np.testing.assert_allclose(np.array(view), want, atol=1e-13)


def test_worked_values():
    # CNOT on |10> gives |11>; a controlled phase only touches |11>
    x = np.zeros([1, 2, 2], np.complex128)
    x[0, 1, 0] = 1
    X = np.array([[0, 1], [1, 0]], np.complex128)
    out = np.array(tv.qapply(ct(x), ct(X), [1], [0]))
    assert out[0, 1, 1] == 1 and np.abs(out).sum() == 1
    plus = np.full([1, 2, 2], 0.5, np.complex128)
    out = np.array(tv.qapply_diag(ct(plus), ct(np.array([1, 1j])), [1], [0]))
    np.testing.assert_allclose(out.reshape(-1), [0.5, 0.5, 0.5, 0.5j])
    # a matrix row/column index has wires[0] as its most significant bit
    swap_order = np.array(tv.qapply(ct(x), ct(np.kron(np.eye(2), X).astype(np.complex128)), [1, 0]))
    assert swap_order[0, 0, 0] == 1 and np.abs(swap_order).sum() == 1


@pytest.mark.parametrize("args,exc,msg", [
    (dict(wires=[3]), ValueError, "out of range"),
    (dict(wires=[-1]), ValueError, "out of range"),
    (dict(wires=[0, 0], m=4), ValueError, "repeated"),
    (dict(wires=[0], controls=[0]), ValueError, "repeated"),
    (dict(wires=[0], controls=[5]), ValueError, "out of range"),
    (dict(wires=[]), ValueError, "at least one wire"),
    (dict(wires=[0], m=4), ValueError, "shape"),
    (dict(wires=[0], mdtype=np.complex64), TypeError, "dtype"),
    (dict(wires=[0], sdtype=np.float64), TypeError, "complex"),
    (dict(wires=["a"]), TypeError, "integers"),
])
def test_errors(args, exc, msg):
    sdt = args.get("sdtype", np.complex128)
    state = ct(np.ones([2, 2, 2, 2], sdt))
    m = args.get("m", 2)
    mat = ct(np.eye(m, dtype=args.get("mdtype", np.complex128)))
    with pytest.raises(exc, match=msg):
        tv.qapply(state, mat, args["wires"], args.get("controls", []))


def test_wrong_batch_of_matrices_and_diag_shape():
    state = ct(np.ones([3, 2, 2], np.complex128))
    with pytest.raises(ValueError, match="shape"):
        tv.qapply(state, ct(np.ones([2, 2, 2], np.complex128)), [0])
    with pytest.raises(ValueError, match="shape"):
        tv.qapply_diag(state, ct(np.ones([2, 2], np.complex128)), [0])


def test_in_place_refuses_a_recorded_state():
    s = ct(np.ones([1, 2], np.complex128))
    s.requires_grad = True
    with pytest.raises(RuntimeError, match="in place"):
        tv.qapply_(s, ct(np.eye(2, dtype=np.complex128)), [0])
    tv.set_grad_enabled(False)
    try:
        tv.qapply_(s, ct(np.eye(2, dtype=np.complex128)), [0])
    finally:
        tv.set_grad_enabled(True)


@pytest.mark.parametrize("inplace", ["qapply_", "qapply_diag_"])
def test_in_place_gate_refuses_what_it_cannot_record(inplace):
    # an in-place gate records nothing: a view (taken under no_grad) of a state with history would
    # keep that history without the gate, and an operator that requires grad would get no gradient
    op = np.array([[0, 1], [1, 0]], np.complex128) if inplace == "qapply_" else np.array([1, -1], np.complex128)
    x = ct(np.array([1.0 + 0j, 2.0]))
    x.requires_grad = True
    y = ad.mul(x, 1.0)
    with no_grad():
        view = ad.reshape(y, [1, 2])
    with pytest.raises(RuntimeError, match="view of a tensor that requires grad"):
        getattr(tv, inplace)(view, ct(op), [0])
    np.testing.assert_array_equal(np.array(y), [1, 2])
    matrix = ct(op)
    matrix.requires_grad = True
    plain = ct(np.array([[1.0 + 0j, 2.0]]))
    with pytest.raises(RuntimeError, match="operator requires grad"):
        getattr(tv, inplace)(plain, matrix, [0])
    np.testing.assert_array_equal(np.array(plain), [[1, 2]])
    with no_grad():  # nothing records: both are plain writes
        getattr(tv, inplace)(view, matrix, [0])
    assert not np.array_equal(np.array(y), [1, 2])


@pytest.mark.parametrize("inplace", ["qapply_", "qapply_diag_"])
def test_in_place_gate_on_a_saved_state_is_caught_at_backward(inplace):
    # a state saved by a recorded product, then changed by an in-place gate: backward refuses
    s = ct(np.ones([1, 2], np.complex128))
    w = ct(np.full([1, 2], 2.0 + 0j))
    w.requires_grad = True
    y = ad.mul(w, s)
    op = np.eye(2, dtype=np.complex128) if inplace == "qapply_" else np.ones(2, np.complex128)
    getattr(tv, inplace)(s, ct(op), [0])
    with pytest.raises(RuntimeError, match="modified by an in-place operation"):
        ad.backward([y], [ct(np.ones([1, 2], np.complex128))], False, False, [])
    # a broadcast state aliases its elements: writing it in place is refused
    b = ad.expand(ct(np.ones([1, 1], np.complex128)), [2, 2])
    with pytest.raises(RuntimeError):
        getattr(tv, inplace)(b, ct(op), [0])


def test_shared_matrix_gradient_sums_over_rows_and_keeps_a_leading_one():
    rng = np.random.default_rng(2)
    x = crand([3, 2, 2], np.complex128, rng)
    m = ct(crand([1, 2, 2], np.complex128, rng))
    m.requires_grad = True
    out = tv.qapply(ct(x), m, [1])
    ad.backward([out], [ct(np.ones(x.shape, np.complex128))], False, False, [])
    g = np.array(m.grad)
    assert g.shape == (1, 2, 2)
    want = np.einsum("bri,brj->ij", np.ones((3, 2, 2)), np.conj(x))
    np.testing.assert_allclose(g[0], want, atol=1e-12)


@pytest.mark.parametrize("n,wires,controls",
                         [(3, [2], []), (5, [0], []), (5, [4], [0]), (6, [1], [3, 5]), (15, [7], [])])
@pytest.mark.parametrize("inplace", [False, True])
def test_pauli_x_takes_the_swap_road(n, wires, controls, inplace):
    rng = np.random.default_rng(n)
    x = crand([2] + [2] * n, np.complex128, rng)
    X = np.array([[0, 1], [1, 0]], np.complex128)
    want = np.array(road(ct(x), ct(X), wires, controls, False, False))
    if inplace:
        s = ct(x)
        tv.qapply_(s, ct(X), wires, controls)
        got = np.array(s)
    else:
        xs, m = ct(x), ct(X)
        xs.requires_grad = True
        m.requires_grad = True
        out = tv.qapply(xs, m, wires, controls)
        got = np.array(out)
        w = crand(x.shape, np.complex128, rng)
        ad.backward([out], [ct(w)], False, False, [])
        xr, mr = ct(x), ct(X)
        xr.requires_grad = True
        mr.requires_grad = True
        ad.backward([road(xr, mr, wires, controls, False, False)], [ct(w)], False, False, [])
        np.testing.assert_allclose(np.array(xs.grad), np.array(xr.grad), atol=1e-12)
        np.testing.assert_allclose(np.array(m.grad), np.array(mr.grad), atol=1e-9)
    np.testing.assert_array_equal(got, want)
