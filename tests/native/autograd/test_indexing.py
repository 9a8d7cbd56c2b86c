"""Indexing of the native backend: reads and writes against NumPy, the planner's worked values,
the slice-string road, boolean masks, and the safe handling of bad indices."""
import numpy as np
import pytest

import pytavlo.tensor as tensor_module
from pytavlo.dtype import kfloat32, kfloat64, kint32
from pytavlo.native.autograd import _dornath as D
from pytavlo.native.autograd import _shape_ops as S
from pytavlo.native.autograd._dornath import Tavlo_Native_Autograd_Impl_Backend as B
from pytavlo.native.utils import _parse_slice_string
from pytavlo.tensor import QTensor

A3 = np.arange(120.0).reshape(4, 5, 6)
FULL = slice(None)
M4 = np.array([True, False, True, True])

# keys as written at the call site, valid for a tensor of shape (4, 5, 6)
KEYS = [
    2, -1, slice(1, 3), slice(None, None, -2), [0, 2], [3, 3, 0], [-1, -4], [[0, 1], [2, 3]],
    [True, False, True, False],
    (0, 1), (1, -2, 3), (Ellipsis, 0), (0, Ellipsis), (None, 0), (None,), (Ellipsis,), (slice(1, None), None, 2),
    (FULL, [0, 2]), ([0, 2], FULL, [1, 3]), ([0, 2], [1, 3]), (slice(1, 3), [0, 3], None, FULL), (None, [0, 1]),
    ([1, -1], Ellipsis, [2]), (0, [1, 2]), ([0, 1], None, [1, 2]), (FULL, FULL, [5, -6, 0]),
    ([[0], [3]], FULL, [[1, 2]]),
    (Ellipsis, [0, 0]), ([2], 1), (slice(3, 1), [0]), (slice(None, None, -1), [1, 2], FULL), (M4,), (M4, 0),
    (FULL, np.array([1, 4])), (np.array([0, 3]), None), (A3[..., 0] > 50,), (A3 > 100,), ((0, 1), [2, 3]),
    (range(1, 3),),
    None, Ellipsis, np.array([[1, 2]]), (0, Ellipsis, [1]), (None, [0, 1], Ellipsis, 0),
    ([0, 2], slice(1, None, 2**63 - 1)), (slice(None, None, -(2**63)), [1]), range(3, 0, -2),
]


def _np_key(k):
    if isinstance(k, range):
        return list(k)
    return tuple(list(x) if isinstance(x, range) else x for x in k) if isinstance(k, tuple) else k


def _ids(k):
    s = repr(k).replace("slice(None, None, None)", ":")
    return s if len(s) < 50 else s[:47] + "..."


@pytest.mark.parametrize("key", KEYS, ids=_ids)
def test_read_matches_numpy_with_gradient(key):
    want = A3[_np_key(key)]
    t = QTensor(A3.copy(), requires_grad=True)
    r = t[key]
    np.testing.assert_array_equal(r.to_numpy(), want)
    w = np.random.default_rng(0).standard_normal(want.shape)
    r.backward(QTensor(w))
    g = np.zeros_like(A3)
    np.add.at(g, _np_key(key), w)
    np.testing.assert_allclose(t.grad.to_numpy(), g)


@pytest.mark.parametrize("key", KEYS, ids=_ids)
@pytest.mark.parametrize("kind", ["tensor", "number", "row"])
def test_write_matches_numpy(key, kind):
    a = A3.copy()
    region = a[_np_key(key)].shape
    if kind == "tensor":
        v = np.random.default_rng(1).standard_normal(region)
        value = QTensor(v)
    elif kind == "number":
        v = value = 2.5
    else:
        if not region or region[-1] == 0:
            pytest.skip("no trailing axis to fill with a row")
        v = list(np.arange(region[-1], dtype=float) - 7)
        value = v
    a[_np_key(key)] = v
    t = QTensor(A3.copy())
    data = t.data
    assert B.setitem(t, key, value) is None
    np.testing.assert_array_equal(t.to_numpy(), a)
    assert t.data is data


@pytest.mark.parametrize("key",
                         [[3, 2, 1, 0], slice(None, None, -1), (FULL, [4, 3, 2, 1, 0]),
                          (Ellipsis, slice(None, None, -1))],
                         ids=_ids)
def test_write_of_the_target_itself_reads_the_value_first(key):
    a = A3.copy()
    a[_np_key(key)] = a.copy()
    t = QTensor(A3.copy())
    t[key] = t
    np.testing.assert_array_equal(t.to_numpy(), a)


def test_write_records_the_value_gradient():
    base = QTensor(np.zeros((4, 5)), requires_grad=True)
    y = base * 1.0
    v = QTensor(np.ones((2, 5)), requires_grad=True)
    y[[0, 2]] = v
    w = np.arange(20.0).reshape(4, 5)
    y.backward(QTensor(w))
    np.testing.assert_array_equal(v.grad.to_numpy(), w[[0, 2]])
    g = w.copy()
    g[[0, 2]] = 0
    np.testing.assert_array_equal(base.grad.to_numpy(), g)


@pytest.mark.parametrize("key, vshape", [((1, 0), (1,)), ((1, 0), (1, 1)), (0, (1, 5)), ([0, 2], (1, 1, 5)),
                                         (FULL, (1, 1, 5)), ((FULL, [1, 3]), (1, 4, 1))], ids=_ids)
def test_a_value_with_leading_size_one_axes_gets_a_gradient_of_its_own_shape(key, vshape):
    # the write drops the value's leading size-1 axes (as NumPy's assignment does); its gradient
    # has the value's shape again, summed over the axes the value was broadcast along
    y = QTensor(np.zeros((4, 5)), requires_grad=True) * 1.0
    v = QTensor(np.arange(1.0, 1.0 + np.prod(vshape)).reshape(vshape), requires_grad=True)
    y[key] = v
    w = np.arange(20.0).reshape(4, 5)
    y.backward(QTensor(w))
    np.testing.assert_array_equal(v.grad.to_numpy(), _region_sum(w, key, vshape))


def _region_sum(w, key, vshape):
    """The value's gradient by hand: the output gradient over the written region, summed to the value's
    shape with its leading axes put back."""
    g = w[_np_key(key)]
    stripped = vshape[len(vshape) - g.ndim:] if len(vshape) > g.ndim else vshape
    axes = tuple(i for i, n in enumerate(stripped) if n == 1 and g.shape[i] != 1)
    return g.sum(axis=axes, keepdims=True).reshape(vshape)


# ---- planner worked values ------------------------------------------------------------------
def _np(ts):
    return [t.to_numpy().tolist() for t in ts]


def test_planner_separated_items():
    idcs, new_axes = D._get_bdshape_for_slice(([0, 2], FULL, [1, 3], FULL), (4, 5, 6, 7), 0)
    assert [t.shape for t in idcs] == [[2, 5]] * 3
    assert _np(idcs) == [[[0] * 5, [2] * 5], [list(range(5))] * 2, [[1] * 5, [3] * 5]]
    assert new_axes == ()
    assert all(t.dtype == kint32 for t in idcs)


def test_planner_adjacent_items_and_none():
    idcs, new_axes = D._get_bdshape_for_slice((slice(1, 3), [0, 3], None, FULL), (4, 5, 6), 0)
    assert _np(idcs) == [[[1, 1], [2, 2]], [[0, 3], [0, 3]]]
    assert new_axes == (2,)


@pytest.mark.parametrize(
    "key, shape, bshape, new_axes",
    [
        (([0, 1], None, [1, 2]), (3, 4), [2], (1,)),
        ((None, [0, 1], FULL), (3, 4), [2], (0,)),
        (([0, 1], FULL), (3, 4), [2], ()),
        ((0, [1, 2]), (3, 4), [2], ()),
        ((0, 1), (3, 4), [], ()),
        ((np.array(0), 1), (3, 4), [], ()),
    ],
)
def test_planner_edge_cases(key, shape, bshape, new_axes):
    idcs, axes = D._get_bdshape_for_slice(key, shape, 0)
    assert all(t.shape == bshape for t in idcs) and axes == new_axes


def test_slices_and_ranges_become_positions():
    assert D._advanced_index_to_array_tavlo(slice(None, None, -1), 5, 0).to_numpy().tolist() == [4, 3, 2, 1, 0]
    assert D._advanced_index_to_array_tavlo(slice(3, 1), 5, 0).to_numpy().tolist() == []
    assert D._advanced_index_to_array_tavlo(range(0, 9, 4), 5, 0).to_numpy().tolist() == [0, 4, 8]
    assert D._advanced_index_to_array_tavlo(-2, 5, 0).to_numpy().tolist() == -2
    with pytest.raises(RuntimeError, match="illegal index type"):
        D._advanced_index_to_array_tavlo(1.5, 5, 0)


@pytest.mark.parametrize(
    "key, exc, msg",
    [
        (([0], FULL), RuntimeError,
         "too few indices after normalization: expected `ndim` (3) but got 2. This is a bug, please report it!"),
        (([0], FULL, FULL, Ellipsis), IndexError, "too many indices (4) for array with 3 dimensions"),
        (([0], Ellipsis, FULL), RuntimeError, "illegal index type <class 'ellipsis'>"),
        (([0, 1], [[0, 1, 2]], FULL), ValueError, "shape1=(2,) is not broadcastable to shape2=[1, 3]"),
    ],
)
def test_planner_errors(key, exc, msg):
    with pytest.raises(exc) as e:
        D._get_bdshape_for_slice(key, (4, 5, 6), 0)
    assert str(e.value) == msg


def test_gather_bookkeeping():
    assert D._get_indices_for_adv_indexing((1, 2, 3), (4, 5, 6), 1) == ([2, 3, 5, 6], [4], [30], 30)
    assert D._get_indices_for_adv_indexing((2, 7), (4, 5, 6), 2) == ([7, 6], [4, 5], [30, 6], 6)
    assert D._get_indices_for_adv_indexing((3, 7), (4, 5, 6), 3) == ([7], [4, 5, 6], [30, 6, 1], 1)
    assert D._fun_get_oshape_of_gather_nd_op((4, 5, 6), (2, 7)) == (7, 6)
    assert D._fun_get_oshape_of_gather_nd_op((4, 5, 6), (3, 7)) == (7,)
    assert D._fun_get_oshape_of_gather_nd_op((4, 5, 6), (5, 7)) == (7,)
    with pytest.raises(AssertionError):
        D._fun_get_oshape_of_gather_nd_op((), (2,))


@pytest.mark.parametrize(
    "item, want, adv",
    [
        ((Ellipsis, 0), (FULL, FULL, 0), False),
        ((0, Ellipsis), (0, FULL, FULL), False),
        ((None, 0), (None, 0, FULL, FULL), False),
        ((0, 1, 2, 3), (0, 1, 2, 3), False),
    ],
)
def test_key_normalisation(item, want, adv):
    assert D._just_if_advance_index(item, [2, 3, 4], 0) == (want, adv)


def test_key_normalisation_of_arrays_and_masks():
    key, adv = D._just_if_advance_index(([0, 1], Ellipsis), [2, 3, 4], 0)
    assert adv is True and key[0].tolist() == [0, 1] and key[1:] == (FULL, FULL)
    key, adv = D._just_if_advance_index((QTensor(np.array([True, False])), 0), [2, 3, 4], 0)
    assert key[0].tolist() == [0] and key[1:] == (0, FULL)
    with pytest.raises(IndexError, match=r"Cannot use more than one ellipsis \(`...`\) for indexing"):
        D._just_if_advance_index((Ellipsis, Ellipsis), [2, 3], 0)


# ---- the slice-string road ------------------------------------------------------------------
def test_select_builds_texts(core_spy):
    t = QTensor(np.zeros((2, 3, 4)))
    assert B.select(t, [":", 1]).shape == [2, 4]
    B.select(t, [QTensor(np.array([0, 1]))])
    B.select(t, ["0,1"])
    assert core_spy.args_of("select_ndim") == [([":", "1"], False), (["0,1,"], True), (["0,1"], True)]


@pytest.mark.parametrize("index", [(":", 1), None, [slice(0, 2), "1"], [1.5], [None]])
def test_select_refuses_what_it_cannot_place(index):
    with pytest.raises(TypeError):
        B.select(QTensor(np.zeros((2, 3))), index)


def test_set_select(core_spy):
    t = QTensor(np.zeros((3, 4)))
    assert B.set_select(t, [2], QTensor(np.ones(1))) is None
    B.set_select(t, ["0:2:1", 1], QTensor(np.full(1, 2.0)))
    B.set_select(t, [QTensor(np.array([0, 2]))], QTensor(np.full(1, 3.0)))
    B.set_select(t, ["1,2"], QTensor(np.full(1, 4.0)))
    texts = [(a[0], a[2]) for a in core_spy.args_of("set_select_ndim")]
    assert texts == [(["2"], False), (["0:2:1", "1"], False), (["0,2,"], True), (["1,2"], True)]
    want = np.zeros((3, 4))
    want[2], want[0:2, 1], want[[0, 2]] = 1, 2, 3
    want[[1, 2]] = 4
    np.testing.assert_array_equal(t.to_numpy(), want)
    with pytest.raises(TypeError):
        B.set_select(t, [slice(0, 1), 1], QTensor(np.ones(1)))


def test_set_select_dtype_mismatch():
    t = QTensor(np.zeros(3), dtype=kfloat32)
    with pytest.raises(ValueError) as e:
        B.set_select(t, [0], QTensor(np.ones(1, dtype=np.int64)))
    assert str(e.value).startswith("set_select() requires the source  ") and str(e.value).endswith(" match.")
    assert t.to_numpy().tolist() == [0, 0, 0]


def test_narrow(core_spy):
    t = QTensor(np.arange(24.0).reshape(4, 6))
    for dim, start in ((1, 2), (-1, 2), (1, -4)):
        np.testing.assert_array_equal(B.narrow(t, dim, start, 3).to_numpy(), t.to_numpy()[:, 2:5])
    assert core_spy.args_of("select_ndim")[0] == ([":", "2:5:1"], False)
    for start, length, msg in ((0, 0, "length must be positive, got 0"),
                               (4, 3, r"start \(4\) \+ length \(3\) exceeds dimension size 6")):
        with pytest.raises(AssertionError, match=msg):
            B.narrow(t, 1, start, length)


@pytest.mark.parametrize(
    "s, n", [(slice(1, 3), 5), (slice(None, None, -1), 5), (slice(-10, None, -1), 5), (slice(-2, None), 5),
             (slice(None, -7), 5), (slice(4, 0, -2), 5), (slice(None), 0), (slice(1, 5, 2**63 - 1), 5),
             (slice(None, None, -(2**63 - 1)), 5), (slice(4, None, -(2**63)), 5)],
)
def test_slice_texts_read_back_as_the_same_positions(s, n):
    t = QTensor(np.arange(float(n)))
    text = _parse_slice_string(t, 0, s)
    assert "," not in text
    np.testing.assert_array_equal(B.select(t, [text]).to_numpy(), np.arange(float(n))[s])


# keys of ints, bools and slices alone, which the core reads in one call, for a (4, 5, 6) tensor
PLAIN_KEYS = [
    1, -4, True, slice(None), slice(3, 1), slice(-100, 100), slice(2**70, None), slice(None, -(2**70), -1),
    slice(None, None, -(2**63)), slice(1, None, 2**63 - 1), (), (FULL, 1), (0, slice(5, 0, -2), slice(None, None, 4)),
    (False, FULL, -1), (-1, -1, -1), (slice(1, 1), 2), (FULL, FULL, slice(2, 3)),
]


def _ints_for_bools(key):
    """The NumPy key this backend reads a plain key as: a bool entry is the position 0 or 1."""
    if isinstance(key, tuple):
        return tuple(int(k) if isinstance(k, bool) else k for k in key)
    return int(key) if isinstance(key, bool) else key


@pytest.mark.parametrize("key", PLAIN_KEYS, ids=_ids)
def test_plain_keys_take_one_core_call_and_agree_with_the_general_road(key, monkeypatch):
    t = QTensor(A3.copy(), requires_grad=True)
    want = D._getitem_with_qtensor_in_index(t, key if isinstance(key, tuple) else (key,))
    np_key = _ints_for_bools(key)
    np.testing.assert_array_equal(want.to_numpy(), A3[np_key])

    def general_road(*args):
        raise AssertionError("a plain key went the general road")

    monkeypatch.setattr(S, "_getitem_with_qtensor_in_index", general_road)
    monkeypatch.setattr(S.Tavlo_Native_Autograd_Impl_Backend, "select", general_road)
    r = t[key]
    assert r.shape == want.shape
    np.testing.assert_array_equal(r.to_numpy(), A3[np_key])
    w = np.random.default_rng(1).standard_normal(want.shape)
    r.backward(QTensor(w))
    g = np.zeros_like(A3)
    g[np_key] += w  # a plain key names no position twice
    np.testing.assert_allclose(t.grad.to_numpy(), g)


def test_plain_keys_of_many_axes_read_as_numpy_does():
    # eight entries are read in one call; more go the general road
    a = np.arange(2.0**10).reshape((2,) * 10)
    t = QTensor(a)
    for key in ((1, 0, FULL, 1, 0, 1, slice(None, None, -1), 0), (1, 0, FULL, 1, 0, 1, slice(None, None, -1), 0, 1, 0)):
        np.testing.assert_array_equal(t[key].to_numpy(), a[key])


@pytest.mark.parametrize("source", ["tensor", "parameter", "leaf"])
@pytest.mark.parametrize("key", [(FULL, 1), 2, (slice(1, 3), FULL, 0), (FULL, [1]), (slice(1, 3), [0, 0])], ids=_ids)
def test_plain_key_results_are_new_plain_tensors_holding_a_copy(source, key):
    from pytavlo.nn.parameter import Parameter

    if source == "parameter":
        t = Parameter(A3.shape, dtype=kfloat64)
    else:
        t = QTensor(A3.copy(), requires_grad=source == "leaf")
    a = t.to_numpy()
    version = t.data._version
    r = t[key]
    assert type(r) is QTensor and type(r.data) is type(t.data) and r.data is not t.data
    assert r.requires_grad == t.requires_grad and r.is_leaf == (not t.requires_grad)
    # a copy: writing into either leaves the other as it was
    np.testing.assert_array_equal(r.to_numpy(), a[key])
    with tensor_module.no_grad():
        r.data.fill_(7.0)
    np.testing.assert_array_equal(t.to_numpy(), a)
    assert t.data._version == version
    assert vars(r).keys() == {"data"}  # made as to_tensor makes its results, without running __init__


@pytest.mark.parametrize(
    "key, exc, msg",
    [((slice(None, None, 0),), ValueError, "slice step cannot be zero"), (slice(0, 2, 0), ValueError, "cannot be zero"),
     ((0, 0, 0, 0), ValueError, "numbers of indexing item 4 should not more than input dimension 3"),
     ((FULL, 5), IndexError, "out of bounds for axis 1 with size 5"), (2**63, IndexError, "out of bounds for axis 0"),
     ((0, -(2**63) - 1), IndexError, "out of bounds for axis 1")],
    ids=_ids,
)
def test_plain_keys_are_refused_as_on_the_general_road(key, exc, msg):
    t = QTensor(A3.copy())
    with pytest.raises(exc, match=msg):
        t[key]
    with pytest.raises(exc, match=msg):
        D._getitem_with_qtensor_in_index(t, key if isinstance(key, tuple) else (key,))


def test_basic_key_functions():
    t = QTensor(np.zeros((2, 3, 4)))
    with pytest.raises(ValueError, match="^numbers of indexing item 4 should not more than input dimension 3$"):
        D._process_select_with_basic_indexings((0, 0, 0, 0), t)
    with pytest.raises(ValueError, match="^only support slice and integar index$"):
        D._process_select_with_basic_indexings((None,), t)
    with pytest.raises(ValueError, match="^only support slice and integar index, got: 1.5$"):
        D._process_set_select_with_basic_indexings((1.5,), t, QTensor(np.ones(1)))
    assert D._process_select_with_basic_indexings((1, FULL), t).shape == [3, 4]


def test_small_helpers():
    assert D._just_item(2, 2) is None
    with pytest.raises(ValueError, match="^numbers of indexing item 3 should not more than input dimension 2$"):
        D._just_item(2, 3)
    for idx in (3, True, [0, 1], (0,), np.array([1]), QTensor(np.array([1])), range(2)):
        assert D._is_advanced_index(idx) is True
    for idx in (slice(1), None):
        assert D._is_advanced_index(idx) is False
    for idx in (Ellipsis, 1.5, "a", np.int64(1)):
        with pytest.raises(RuntimeError, match="^illegal index type ") as e:
            D._is_advanced_index(idx)
        assert str(e.value) == "illegal index type {}".format(type(idx))
    # a user's key still gets the hint for a NumPy scalar
    with pytest.raises(RuntimeError, match=r"illegal index type <class 'numpy.int64'>; the NumPy scalar"):
        D._get_bdshape_for_slice((np.array([0]), np.int64(1)), [2, 3], 0)
    arr = np.array([1])
    assert D._drop_slice_none_at_end((arr, FULL, FULL)) == (arr,)
    assert D._drop_slice_none_at_end((FULL, arr, slice(1, None))) == (FULL, arr, slice(1, None))
    assert D._drop_slice_none_at_end((arr, slice(None, None, 1))) == (arr, slice(None, None, 1))


# ---- entry points, masks, value preparation -------------------------------------------------
def test_list_holding_a_slice_reads_entry_by_entry():
    t = QTensor(A3.copy())
    np.testing.assert_array_equal(t[[0, slice(1, 3)]].to_numpy(), A3[0, 1:3])


def test_full_shape_mask_goes_to_the_mask_selection(core_spy):
    t = QTensor(A3[0].copy())
    m = A3[0] > 10
    np.testing.assert_array_equal(t[QTensor(m)].to_numpy(), A3[0][m])
    assert len(core_spy.args_of("bool_mask_select")) == 1
    one_d = QTensor(np.arange(5.0))
    np.testing.assert_array_equal(one_d[QTensor(np.arange(5) % 2 == 0)].to_numpy(), [0.0, 2.0, 4.0])
    empty = QTensor(np.zeros((4, 5)))[QTensor(np.zeros(4, bool))]
    assert empty.shape == [0, 5]
    t2 = QTensor(np.zeros((3, 4)))
    mask = np.zeros((3, 4), bool)
    mask.flat[[0, 3, 5, 6, 11]] = True
    t2[QTensor(mask)] = QTensor(np.array([7.0]))
    assert t2.to_numpy()[mask].tolist() == [7.0] * 5 and t2.to_numpy().sum() == 35


def test_mask_of_the_wrong_length_is_refused():
    with pytest.raises(IndexError, match="boolean index did not match indexed array along axis 0; size of axis is 4"):
        QTensor(A3.copy())[QTensor(np.array([True, False]))]
    with pytest.raises(IndexError, match="along axis 1"):
        QTensor(A3.copy())[FULL, [True, False]]


def test_index_select():
    t = QTensor(np.arange(6.0).reshape(2, 3))
    np.testing.assert_array_equal(B.index_select(t, -1, QTensor(np.array([2, 0, 2, 1]))).to_numpy(),
                                  t.to_numpy()[:, [2, 0, 2, 1]])
    np.testing.assert_array_equal(B.index_select(t, 0, 1).to_numpy(), [3.0, 4.0, 5.0])
    np.testing.assert_array_equal(B.index_select(t, 1, [1]).to_numpy(), t.to_numpy()[:, [1]])


def test_setitem_value_normalisation():
    t = QTensor(np.zeros((2, 3), np.float32))
    B.setitem(t, 0, 5)
    assert t.to_numpy()[0].tolist() == [5, 5, 5] and t.dtype == kfloat32
    v = QTensor(np.ones(3))
    t[1] = v
    assert v.dtype == kfloat64 and t.to_numpy()[1].tolist() == [1, 1, 1]
    with pytest.raises(ValueError, match="^set value should be QTensor $") as e:
        t[0] = "abc"
    assert e.value.__cause__ is not None


def test_prepare_value():
    t = QTensor(np.zeros((2, 3), np.float32))
    for v in (2.5, np.float64(2.5)):
        r = D._fun_prepare_value_nd(t, v, (2, 3))
        assert r.shape == [2, 3] and r.dtype == kfloat32 and r.to_numpy().tolist() == [[2.5] * 3] * 2
    with pytest.raises(TypeError) as e:
        D._fun_prepare_value_nd(t, "a", (2, 3))
    assert str(e.value) == ("<class 'str'> does not support assignment with non-array-like object a "
                            "of type <class 'str'>")
    with pytest.raises(TypeError):
        D._fun_prepare_value_nd(t, 1j, (2, 3))
    assert D._fun_prepare_value_nd(t, QTensor(np.ones((1, 2, 3))), (2, 3)).shape == [2, 3]
    assert D._fun_prepare_value_nd(t, QTensor(np.ones((2, 1, 3))), (2, 3), squeeze_axes=(1,)).shape == [2, 3]
    assert D._fun_prepare_value_nd(t, QTensor(np.ones(0)), (0, 3)).shape == [0, 3]


# ---- bad indices: raised where they occur, nothing out of bounds, nothing printed -----------
def test_integers_past_the_index_type_raise_index_error():
    t = QTensor(A3.copy())
    for key in (([0], 2**70), (FULL, [1], -(2**64))):
        with pytest.raises(IndexError, match="out of bounds"):
            t[key]
        with pytest.raises(IndexError, match="out of bounds"):
            t[key] = 1.0
    np.testing.assert_array_equal(t.to_numpy(), A3)


@pytest.mark.parametrize(
    "key, axis, size",
    [(4, 0, 4), (-5, 0, 4), ([0, 4], 0, 4), ((FULL, [5]), 1, 5), ((0, 0, -7), 2, 6), ((FULL, FULL, [0, 6]), 2, 6),
     (QTensor(np.array([9])), 0, 4), ((np.array([0]), FULL, 6), 2, 6), ((slice(1, 3), [-6]), 1, 5), ([[4]], 0, 4),
     (2**70, 0, 4), ((0, -(2**64)), 1, 5)],
    ids=_ids,
)
def test_out_of_range_indices_raise_index_error(key, axis, size, capsys):
    t = QTensor(A3.copy())
    with pytest.raises(IndexError, match=f"out of bounds for axis {axis} with size {size}"):
        t[key]
    assert capsys.readouterr().out == ""
    with pytest.raises(IndexError, match=f"out of bounds for axis {axis} with size {size}"):
        t[key] = 1.0
    np.testing.assert_array_equal(t.to_numpy(), A3)
    # a write with tensor or list entries reports its failure on one line before raising it
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) <= 1 and all(f"out of bounds for axis {axis}" in line for line in lines)


@pytest.mark.parametrize(
    "key", [QTensor(np.array([0.5])), [0.5, 1.0], (FULL, np.array([1.0])), (QTensor(np.array([1.0])), 0)], ids=_ids,
)
def test_floating_indices_are_refused(key):
    t = QTensor(A3.copy())
    with pytest.raises(IndexError, match="integer"):
        t[key]
    with pytest.raises(IndexError, match="integer"):
        t[key] = 1.0


def test_reads_fail_silently_and_writes_print_their_failure_first(capsys):
    t = QTensor(A3[:3, :4, 0].copy())
    with pytest.raises(IndexError, match="more than one ellipsis"):
        t[Ellipsis, 0, Ellipsis]
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError, match=r"\[3, 2, 4\]") as e:
        t[[0, 2]] = QTensor(np.ones((3, 2, 4)))
    assert capsys.readouterr().out == str(e.value) + "\n"
    with pytest.raises(IndexError, match="more than one ellipsis"):
        t[Ellipsis, 0, Ellipsis] = 1.0
    assert capsys.readouterr().out == "Cannot use more than one ellipsis (`...`) for indexing\n"
    np.testing.assert_array_equal(t.to_numpy(), A3[:3, :4, 0])


@pytest.mark.parametrize("write, key, value", [
    (D._setitem_with_qtensor_as_index, QTensor(np.array([0, 2])), QTensor(np.ones((3, 2, 4)))),
    (D._setitem_with_qtensor_in_index, ([0, 2], FULL), QTensor(np.ones((3, 2, 4)))),
    (D._setitem_with_qtensor_in_index, (QTensor(np.array([7])),), QTensor(np.ones((1, 4)))),
])
def test_tensor_index_writes_print_one_line_then_raise_and_leave_the_target(write, key, value, capsys):
    t = QTensor(A3[:3, :4, 0].copy())
    with pytest.raises((ValueError, IndexError)) as e:
        write(t, key, value)
    assert capsys.readouterr().out == str(e.value) + "\n"
    np.testing.assert_array_equal(t.to_numpy(), A3[:3, :4, 0])


def test_a_failed_write_of_a_basic_key_is_retried_on_the_basic_road(monkeypatch, capsys):
    t = QTensor(A3[:3, :4, 0].copy())

    def broken(*args):
        raise RuntimeError("planner down")

    from pytavlo.native.autograd import _shape_ops

    monkeypatch.setattr(_shape_ops, "_just_if_advance_index", broken)
    D._setitem_with_qtensor_in_index(t, (1, FULL), QTensor(np.full((1, 4), 9.0)))
    assert capsys.readouterr().out == "planner down\n"
    want = A3[:3, :4, 0].copy()
    want[1] = 9.0
    np.testing.assert_array_equal(t.to_numpy(), want)


def test_mask_write_returns_the_target():
    t = QTensor(np.zeros((2, 2)))
    m = QTensor(np.array([[True, False], [False, True]]))
    assert D.bool_mask_select_set(t, m, QTensor(np.array([1.0, 2.0]))) is t
    assert D._setitem_with_qtensor_as_index(t, m, QTensor(np.array([3.0]))) is t
    assert t.to_numpy().tolist() == [[3.0, 0.0], [0.0, 3.0]]


def _general_reads(monkeypatch):
    """Every key read by the backend's general road: the core's one-call reads turned off, both the
    tensor class's own and the backend's."""
    from pytavlo.tensor import tensor as tensor_impl

    monkeypatch.setattr(QTensor, "__getitem__", tensor_impl._getitem_road)
    monkeypatch.setattr(S, "_select_plain_key", lambda *a: None)


def test_list_guard_lets_interrupts_through(monkeypatch):
    class Interrupting(QTensor):
        def __init__(self, *a, **k):
            raise KeyboardInterrupt

    class Failing(QTensor):
        def __init__(self, *a, **k):
            raise RuntimeError("cannot build")

    t = QTensor(A3.copy())
    _general_reads(monkeypatch)  # the guard sits on the general road
    monkeypatch.setattr(tensor_module, "QTensor", Failing)
    np.testing.assert_array_equal(t[[0, 1]].to_numpy(), A3[0, 1])  # falls back to entry-by-entry
    monkeypatch.setattr(tensor_module, "QTensor", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        t[[0, 1]]


def test_gather_read_hands_the_core_one_int32_index_tensor(core_spy, monkeypatch):
    _general_reads(monkeypatch)
    t = QTensor(np.zeros((4, 5)))
    assert t[FULL, [0, 2]].shape == [4, 2]
    (call,) = core_spy.args_of("adv_indexing_helper")
    n, m, k, mshape, strides, c_indice, oshape = call
    assert (n, m, k, mshape, strides, oshape) == (8, 2, 1, [4, 5], [5, 1], [4, 2])
    assert c_indice.shape == [2, 4, 2] and c_indice.dtype == kint32


# ---- element writes a type cannot hold, NumPy integer keys -------------------------------------------
@pytest.mark.parametrize(
    "dt,value,error,text",
    [
        (np.int8, 300, OverflowError, "Python integer 300 out of bounds for int8"),
        (np.int8, -129, OverflowError, "out of bounds for int8"),
        (np.uint8, -1, OverflowError, "out of bounds for uint8"),
        (np.int32, 2**31, OverflowError, "out of bounds for int32"),
        (np.int64, 2**63, OverflowError, "out of bounds for int64"),
        (np.int16, float("nan"), ValueError, "cannot convert float NaN to integer"),
        (np.int32, float("inf"), OverflowError, "cannot convert float infinity to integer"),
        (np.int64, float("-inf"), OverflowError, "cannot convert float infinity to integer"),
    ],
)
def test_element_write_refuses_what_the_type_cannot_hold(dt, value, error, text):
    t = QTensor(np.zeros(3, dt))
    with pytest.raises(error, match=text):
        t[1] = value
    assert t.to_numpy().tolist() == [0, 0, 0]


@pytest.mark.parametrize("dt", [np.float64, np.float32, np.int64])
@pytest.mark.parametrize("key", [1, slice(0, 2), [0, 2], (FULL, 1), Ellipsis, np.array([True, False, True])],
                         ids=_ids)
def test_a_complex_value_is_not_written_into_a_real_tensor(dt, key):
    # the imaginary parts would be lost without a word, as copies and in-place arithmetic refuse
    t = QTensor(np.arange(9).reshape(3, 3).astype(dt))
    before = t.to_numpy().copy()
    shape = np.empty((3, 3))[key].shape
    value = QTensor(np.full(shape, 1 + 2j))
    qkey = QTensor(key) if isinstance(key, np.ndarray) else key
    with pytest.raises(ValueError, match="complex to non-complex"):
        t[qkey] = value
    np.testing.assert_array_equal(t.to_numpy(), before)
    t[qkey] = value.real()  # the real part, asked for, is written
    want = before.copy()
    want[key] = 1
    np.testing.assert_array_equal(t.to_numpy(), want)


def test_element_writes_that_fit_are_unchanged():
    t = QTensor(np.zeros(3, np.int8))
    t[1] = 127
    t[2] = -128
    f = QTensor(np.zeros(2))
    f[0] = float("nan")
    f[1] = 2**40
    assert t.to_numpy().tolist() == [0, 127, -128] and np.isnan(f.to_numpy()[0]) and f.to_numpy()[1] == 2.0**40


@pytest.mark.parametrize("key", [np.int64(1), (np.int64(1), 0), (0, np.int32(1))])
@pytest.mark.parametrize("write", [False, True])
def test_numpy_integer_index_error_asks_for_a_python_int(key, write):
    t = QTensor(A3[:2, :3, 0].copy())
    with pytest.raises((TypeError, ValueError), match="a Python int is expected"):
        if write:
            t[key] = 1.0
        else:
            t[key]


def test_plain_key_core_call_checks_its_arguments():
    t = QTensor(A3.copy())
    with pytest.raises(TypeError, match="takes 3 arguments"):
        S._select_plain_key(t.data, 1)
    with pytest.raises(TypeError, match="the wrapper must be a class"):
        S._select_plain_key(t.data, 1, None)
    # anything but a core tensor, and any other key, is handed back to the general road
    assert S._select_plain_key(A3, 1, QTensor) is None
    assert S._select_plain_key(t.data, [True], QTensor) is None
    with pytest.raises(IndexError, match="out of bounds for axis 0"):
        S._select_plain_key(t.data, 4, QTensor)


# ---- one list of ints among slices: the core's one call against the general road ----------------
ONE_LIST_KEYS = [
    [0], [3, 3, 0], [-1, -4], (FULL, [2]), (FULL, [1, 3, 3]), (FULL, [-5, 4, -5]), (FULL, FULL, [5, -6, 0, 5]),
    (slice(1, 3), [0, 3]), (slice(None, None, -1), [1, 2], FULL), (FULL, slice(1, None, 2), [0, 5, 0]),
    (slice(3, 1), [0]), ([2],), (slice(1, None), [4], slice(None, None, 2)),
]


def _general_road(t, key):
    """The road of any other list key: the planning in Python and the core's adv_indexing gather."""
    if isinstance(key, list):
        return D._getitem_with_qtensor_as_index(t, QTensor(np.array(key), dtype=kint32))
    return D._getitem_with_qtensor_in_index(t, key)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
@pytest.mark.parametrize("key", ONE_LIST_KEYS, ids=_ids)
def test_one_list_keys_match_the_general_road_and_torch(key, dtype):
    torch = pytest.importorskip("torch")
    a = (A3 + 1j * A3[::-1] if np.iscomplexobj(dtype(0)) else A3).astype(dtype)
    t, ref = QTensor(a.copy(), requires_grad=True), QTensor(a.copy(), requires_grad=True)
    assert S._select_plain_key(t.data, key, QTensor) is not None  # the key takes the core's one call
    r, want = t[key], _general_road(ref, key)
    assert r.shape == want.shape and r.dtype == want.dtype
    np.testing.assert_array_equal(r.to_numpy(), want.to_numpy())
    np.testing.assert_array_equal(r.to_numpy(), a[key if isinstance(key, list) else tuple(key)])
    # repeated positions add their gradients, with the general road's bits
    w = np.random.default_rng(2).standard_normal(want.shape).astype(dtype)
    r.backward(QTensor(w))
    want.backward(QTensor(w))
    np.testing.assert_array_equal(t.grad.to_numpy(), ref.grad.to_numpy())
    if any(isinstance(k, slice) and (k.step or 1) < 0 for k in (key if isinstance(key, tuple) else ())):
        return  # torch takes no negative steps
    tt = torch.tensor(a, requires_grad=True)
    rt = tt[key if isinstance(key, list) else tuple(key)]
    rt.backward(torch.tensor(w))
    np.testing.assert_array_equal(r.to_numpy(), rt.detach().numpy())
    np.testing.assert_allclose(t.grad.to_numpy(), tt.grad.numpy(), rtol=1e-6)


def test_one_list_key_of_a_parameter_as_a_gate_angle():
    from pytavlo.nn import Parameter

    p = Parameter([1, 6])
    angles = p.to_numpy()
    loss = (p[:, [2]] * 2.0).sum() + (p[:, [4]] * 3.0).sum() + (p[:, [2]] * 0.5).sum()
    # the same roundings in the same order: a float32 loss of random angles is not the sum of
    # exact products (a tolerance under float32's own step failed for some draws)
    a, b = angles[0, 2], angles[0, 4]
    want = (a * angles.dtype.type(2.0) + b * angles.dtype.type(3.0)) + a * angles.dtype.type(0.5)
    assert loss.item() == want
    loss.backward()
    np.testing.assert_array_equal(p.grad.to_numpy(), [[0, 0, 2.5, 0, 3.0, 0]])


@pytest.mark.parametrize(
    "key, msg",
    [([4], "index 4 is out of bounds for axis 0 with size 4"), ((FULL, [-6]), "index -6 is out of bounds for axis 1"),
     ((FULL, FULL, [0, 6]), "index 6 is out of bounds for axis 2 with size 6"),
     ((FULL, [2**40]), "index 1099511627776 is out of bounds for the 32-bit index type")],
    ids=_ids,
)
def test_one_list_keys_out_of_range_are_refused_by_the_general_road(key, msg):
    t = QTensor(A3.copy())
    assert S._select_plain_key(t.data, key, QTensor) is None
    with pytest.raises(IndexError, match=msg):
        t[key]


@pytest.mark.parametrize(
    "key",
    [[], (FULL, []), [True], (FULL, [np.int64(1)]), (0, [1]), ([0], [1]), (None, [0]), (Ellipsis, [0]),
     (FULL, FULL, FULL, [0]), [[0, 1]], (FULL, [1.0]), (FULL, (1, 2))],
    ids=_ids,
)
def test_other_keys_keep_the_general_road(key):
    t = QTensor(A3.copy())
    assert S._select_plain_key(t.data, key, QTensor) is None
