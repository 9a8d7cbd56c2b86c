import threading

import numpy as np
import pytest

from pytavlo import _core
from tests.gradcheck import check_grad

T = _core.Tensor
tv = _core.tavlo
ad = tv.autograd

NP_TYPES = [np.bool_, np.uint8, np.int8, np.int16, np.int32, np.int64,
            np.float32, np.float64, np.complex64, np.complex128]


@pytest.mark.parametrize("code,np_type", list(enumerate(NP_TYPES)))
def test_numpy_round_trip_keeps_type_and_values(code, np_type):
    a = (np.arange(12).reshape(3, 4) % 3).astype(np_type)
    t = T(a, None, -1)
    assert int(t.dtype) == code and t.shape == [3, 4] and t.size == 12
    b = np.array(t)
    assert b.dtype == a.dtype
    np.testing.assert_array_equal(b, a)


def test_bfloat16_stores_rounded_values_and_refuses_numpy_export():
    # 1 + 2**-8 lies halfway between two bfloat16 values: ties go to the even one
    t = T(np.array([1.0, 1.00390625, 1.005, 3.14159], dtype=np.float32), None, _core.QTensorDtype.kbfloat16)
    assert t.dtype == _core.QTensorDtype.kbfloat16
    back = np.array(t.toDtype(_core.QTensorDtype.kfloat32))
    np.testing.assert_array_equal(back, np.array([1.0, 1.0, 1.0078125, 3.140625], dtype=np.float32))
    with pytest.raises(TypeError):
        np.array(t)


def test_numpy_views_share_memory_and_copies_do_not():
    t = T(np.zeros(4), None, -1)
    view = np.array(t, copy=False)
    view[1] = 7.0
    assert np.array(t)[1] == 7.0
    copy = np.array(t)
    copy[2] = 5.0
    assert np.array(t)[2] == 0.0


def test_dtype_values_compare_and_hash_as_codes():
    d = _core.QTensorDtype(8)
    assert d == 8 and d == _core.QTensorDtype.kcomplex64 and d != 9
    assert {d: "x"}[_core.QTensorDtype(8)] == "x" and int(d) == 8
    assert "kcomplex64" in str(d)


@pytest.mark.parametrize("sa,sb", [((2, 3), (3,)), ((2, 1), (1, 4)), ((), (3,)), ((4, 1, 2), (3, 1)), ((0, 3), (3,))])
@pytest.mark.parametrize("op", ["add", "sub", "mul", "div"])
def test_broadcasting_operators_match_numpy(sa, sb, op, rng):
    a = rng.standard_normal(sa)
    b = rng.standard_normal(sb) + 3.0
    fn = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide}[op]
    pyop = {"add": lambda x, y: x + y, "sub": lambda x, y: x - y, "mul": lambda x, y: x * y,
            "div": lambda x, y: x / y}[op]
    got = np.array(pyop(T(a, None, -1), T(b, None, -1)))
    np.testing.assert_allclose(got, fn(a, b), rtol=1e-12)
    np.testing.assert_allclose(np.array(pyop(T(a, None, -1), 2.5)), fn(a, 2.5), rtol=1e-12)
    np.testing.assert_allclose(np.array(pyop(2.5, T(b, None, -1))), fn(2.5, b), rtol=1e-12)


@pytest.mark.parametrize("a,b,want", [
    (np.float32, np.float64, np.float64), (np.int32, np.float32, np.float32), (np.uint8, np.int8, np.int16),
    (np.float64, np.complex64, np.complex128), (np.int64, np.complex64, np.complex64), (np.bool_, np.int8, np.int8),
])
def test_type_promotion(a, b, want):
    r = T(np.ones(2, a), None, -1) + T(np.ones(2, b), None, -1)
    assert np.array(r).dtype == want


def test_scalars_keep_the_tensor_precision():
    t = T(np.ones(3, np.float32), None, -1)
    assert np.array(t * 2.5).dtype == np.float32
    assert np.array(t * 1j).dtype == np.complex64
    assert np.array(T(np.ones(3, np.int32), None, -1) / 2).dtype == np.float32


def test_non_broadcastable_shapes_raise_value_error():
    with pytest.raises(ValueError, match="broadcast"):
        T(np.ones((2, 3)), None, -1) + T(np.ones((4,)), None, -1)


def test_gradient_of_a_small_real_expression():
    check_grad(lambda a, b: ad.sum((a * b - a / (b * b + 1.0)) * 3.0, [1], False),
               [np.linspace(-1, 1, 6).reshape(2, 3), np.array([0.5, -2.0, 1.5])])


def test_gradient_of_a_complex_expression_with_conjugation():
    a = np.array([1 + 2j, -0.5 + 0.3j, 2 - 1j])
    b = np.array([0.3 - 1j, 1.5 + 0.5j, -1 + 0.2j])
    check_grad(lambda x, y: ad.conj(x) * y / (y + 2.0) - ad.real(x) * ad.imag(y), [a, b])


def test_gradient_through_mixed_real_and_complex_inputs():
    check_grad(lambda x, z: x * z + ad.astype(x, _core.QTensorDtype.kcomplex128),
               [np.array([0.5, -1.0]), np.array([1 + 1j, 2 - 0.5j])])


def test_backward_twice_needs_retain_graph_and_accumulates():
    x = T(np.array([1.0, 2.0]), None, -1)
    x.requires_grad = True
    y = ad.sum(x * x)
    one = T(np.array(1.0), None, -1)
    ad.backward([y], [one], True, False, [])
    ad.backward([y], [one], False, False, [])
    np.testing.assert_allclose(np.array(x.grad), [4.0, 8.0])
    with pytest.raises(RuntimeError, match="retain_graph"):
        ad.backward([y], [one], False, False, [])


def _leaf(a):
    t = T(np.ascontiguousarray(a), None, -1)
    t.requires_grad = True
    return t


def test_a_gradient_the_pass_computed_becomes_the_leaf_gradient_without_a_copy():
    """The one large block a backward of exp allocates is its gradient, kept as the leaf's."""
    if not tv._block_cache_stats()["enabled"]:
        pytest.skip("the block cache is off")
    v = np.linspace(-2, 2, 1 << 16).astype(np.float32)  # 256 KB blocks: counted by the cache
    x, seed = _leaf(v), T(np.ones_like(v), None, -1)
    y = ad.exp(x)
    before = tv._block_cache_stats()
    ad.backward([y], [seed], False, False, [])
    after = tv._block_cache_stats()
    assert (after["hits"] + after["misses"]) - (before["hits"] + before["misses"]) == 1
    np.testing.assert_allclose(np.array(x.grad), np.exp(v), rtol=1e-6)


def test_a_thread_takes_back_the_block_it_freed_before_one_another_thread_freed_since():
    """Threads side by side keep reusing their own blocks (warm in their own core's cache): an
    allocation takes the latest block of its class that its thread freed, not the latest of all."""
    if not tv._block_cache_stats()["enabled"]:
        pytest.skip("the block cache is off")
    nbytes = 1_234_567  # a size class of its own in this test
    freed = threading.Event()
    theirs = []

    def other():
        z = T.zeros([nbytes], None, _core.QTensorDtype.kuint8)
        theirs.append(z.data_ptr())
        freed.wait(60)
        del z  # freed after this thread's block, so the latest of the class

    mine = T.zeros([nbytes], None, _core.QTensorDtype.kuint8)
    t = threading.Thread(target=other)
    t.start()
    while not theirs and t.is_alive():
        t.join(0.001)
    my_ptr = mine.data_ptr()
    del mine
    freed.set()
    t.join(60)
    assert theirs and theirs[0] != my_ptr
    again = T.zeros([nbytes], None, _core.QTensorDtype.kuint8)
    assert again.data_ptr() == my_ptr


# (variable, value) -> the cache's (bound in bytes, switched on) as the core reads them when it loads,
# or the start of the refusal its import raises; "default" is the bound without the variable
CACHE_SETTINGS = [
    (("PYTAVLO_BLOCK_CACHE_MB", " 64 "), (64 << 20, True)),
    (("PYTAVLO_BLOCK_CACHE_MB", "0"), (0, True)),
    # past what the bytes of a size_t count: the largest bound, never one wrapped round to 0
    (("PYTAVLO_BLOCK_CACHE_MB", str(2 ** 44)), (2 ** 64 - 1, True)),
    (("PYTAVLO_BLOCK_CACHE_MB", "99999999999999999999"), (2 ** 64 - 1, True)),
    (("PYTAVLO_BLOCK_CACHE_MB", ""), ("default", True)),
    (("PYTAVLO_BLOCK_CACHE_MB", "-1"), 'PYTAVLO_BLOCK_CACHE_MB="-1": the bound of the block cache must be'),
    (("PYTAVLO_BLOCK_CACHE_MB", "1e3"), 'PYTAVLO_BLOCK_CACHE_MB="1e3"'),
    (("PYTAVLO_BLOCK_CACHE_MB", "64MB"), 'PYTAVLO_BLOCK_CACHE_MB="64MB"'),
    (("PYTAVLO_BLOCK_CACHE", " False "), ("default", False)),
    (("PYTAVLO_BLOCK_CACHE", "OFF"), ("default", False)),
    (("PYTAVLO_BLOCK_CACHE", "1"), ("default", True)),
]


def test_the_block_cache_settings_are_read_whole_or_refused():
    import os
    import subprocess
    import sys

    code = ("from pytavlo import _core; s = _core.tavlo._block_cache_stats(); "
            "print(s['limit_bytes'], s['enabled'])")
    base = {k: v for k, v in os.environ.items() if not k.startswith("PYTAVLO_BLOCK_CACHE")}

    def start(extra):
        return subprocess.Popen([sys.executable, "-c", code], env={**base, **extra}, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    runs = [start({})] + [start(dict([setting])) for setting, _ in CACHE_SETTINGS]
    outs = [r.communicate(timeout=120) for r in runs]
    default = int(outs[0][0].split()[0])
    for (setting, want), run, (out, err) in zip(CACHE_SETTINGS, runs[1:], outs[1:], strict=True):
        if isinstance(want, str):
            assert run.returncode != 0 and "ImportError: " + want in err, (setting, out, err[-2000:])
            continue
        assert run.returncode == 0, (setting, err[-2000:])
        bound, on = out.split()
        assert (int(bound), on == "True") == (default if want[0] == "default" else want[0], want[1]), setting


@pytest.mark.parametrize("case", ["seed given to a leaf", "one gradient to two leaves", "same leaf twice"])
def test_a_gradient_someone_else_holds_is_copied_into_the_leaf(case):
    """Writing into the leaf's gradient afterwards changes nothing else (the seed, the other leaf)."""
    v = np.array([1.0, -2.0, 3.0])
    seed_np = np.array([0.5, 1.5, -1.0])
    seed = T(seed_np, None, -1)
    a, b = _leaf(v), _leaf(2 * v)
    if case == "seed given to a leaf":
        ad.backward([a], [seed], False, False, [])
        others = []
    elif case == "one gradient to two leaves":
        ad.backward([a + b], [seed], False, False, [])
        others = [b]
    else:
        ad.backward([ad.sum(a + a)], [T(np.array(1.0), None, -1)], False, False, [])
        seed_np = np.full(3, 1.0)  # each use of a gives ones, summed: 2
        others = []
    a.grad.add_(100.0)
    np.testing.assert_array_equal(np.array(seed), [0.5, 1.5, -1.0])
    for o in others:
        np.testing.assert_array_equal(np.array(o.grad), seed_np)
    want = 2 * seed_np if case == "same leaf twice" else seed_np
    np.testing.assert_array_equal(np.array(a.grad), want + 100.0)


def test_backward_of_a_tensor_without_grad_raises():
    x = T(np.array([1.0]), None, -1)
    with pytest.raises(RuntimeError, match="does not require grad"):
        ad.backward([x * 2.0], [T(np.array([1.0]), None, -1)], False, False, [])


def test_recording_flag_is_per_thread():
    seen = {}

    def worker():
        seen["initial"] = tv.is_grad_enabled()
        tv.set_grad_enabled(False)
        seen["after"] = tv.is_grad_enabled()

    assert tv.is_grad_enabled()
    th = threading.Thread(target=worker)
    th.start()
    th.join()
    assert seen == {"initial": True, "after": False}
    assert tv.is_grad_enabled()
    tv.set_grad_enabled(False)
    try:
        x = T(np.array([1.0]), None, -1)
        x.requires_grad = True
        assert not (x * 2.0).requires_grad
    finally:
        tv.set_grad_enabled(True)


def test_gpu_devices_raise_a_clear_error():
    with pytest.raises(RuntimeError, match="no GPU"):
        T.zeros([2], tv.DEV_GPU_0, None)
    with pytest.raises(RuntimeError, match="no GPU"):
        T.zeros([2], None, None).toGPU(tv.DEV_GPU_0)


def test_masked_fill_and_copy():
    t = T.zeros([2, 3], None, None)
    mask = T(np.array([True, False, True]), None, -1)
    tv.masked_fill_(t, mask, 2.5)
    np.testing.assert_array_equal(np.array(t), [[2.5, 0, 2.5]] * 2)
    dst = T.zeros([2, 3], None, _core.QTensorDtype.kfloat64)
    tv.copyTensor(t, dst)
    np.testing.assert_array_equal(np.array(dst), np.array(t))
    with pytest.raises(ValueError):
        tv.copyTensor(T.zeros([4], None, None), dst)
    with pytest.raises(TypeError):
        tv.masked_fill_(t, T.zeros([3], None, None), 1.0)


@pytest.mark.parametrize("cached", [True, False], ids=["cache on", "cache off"])
def test_storage_is_64_byte_aligned_and_zeroed_at_every_size(cached):
    # small blocks come from malloc moved up to the boundary, large ones from the block cache or
    # aligned_alloc; both must keep the alignment the vector kernels rely on, zero what zeros()
    # hands out and give every block back to the allocator it came from
    was = tv._block_cache_set_enabled(cached)
    try:
        for nbytes in (1, 8, 63, 64, 65, 1000, 1024, 2048, 40000, (64 << 10) - 1, 64 << 10, 200000, 5 << 20):
            held = []
            for _ in range(3):
                z = T.zeros([nbytes], None, _core.QTensorDtype.kuint8)
                assert z.data_ptr() % 64 == 0, nbytes
                assert not np.array(z).any(), nbytes
                z.fill_(255)
                c = ad.clone(z)
                assert c.data_ptr() % 64 == 0 and np.array(c).all(), nbytes
                held.append((z, c))
            del held
    finally:
        tv._block_cache_set_enabled(was)


# the ops whose bindings make the Python object of their new result directly
NEW_RESULT_ROADS = {
    "detach": lambda c: c.detach(),
    "clone": lambda c: ad.clone(c),
    "narrow": lambda c: ad.narrow(c, 1, 1, 2),
    "select_ndim": lambda c: ad.select_ndim(c, [":", "1:3:1"], False),
}


@pytest.mark.parametrize("road", list(NEW_RESULT_ROADS))
def test_new_result_objects_are_the_ones_the_core_hands_back(road):
    # the objects must be registered as pybind11's own: an op returning the same tensor gives the
    # same object, attributes stay on it, and a dropped object leaves no entry that a later tensor
    # at the same address would be handed
    base = T(np.arange(12.0).reshape(3, 4), None, -1)
    make = NEW_RESULT_ROADS[road]
    want = np.asarray(base)[:, 1:3] if road in ("narrow", "select_ndim") else np.asarray(base)
    for _ in range(200):
        x = make(base)
        x.note = road
        back = ad.set_select_ndim(x, ["0"], ad.clone(ad.select_ndim(x, ["0"], False)), False)
        assert back is x and back.note == road
        del x, back
        for _ in range(3):  # new tensors of the ordinary binding road, likely at the address just freed
            y = ad.reshape(base, [12])
            assert y.shape == [12] and not hasattr(y, "note")
            del y
    np.testing.assert_array_equal(np.asarray(make(base)), want)
