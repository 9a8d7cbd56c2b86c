"""Shape operations and indexing of the native backend: views, reshapes, permutations, stacking,
gather/scatter and tensor indexing.
"""
from ._backend_common import *  # noqa: F401,F403
from pytavlo.dtype import kint8, kint16, kint32, kint64, kuint8

# The composed backend class; `_dornath` binds it here once it exists, so that operations of
# this family can call operations of the others through it.
Tavlo_Native_Autograd_Impl_Backend = None
_select_plain_key = tavlo_ad._select_plain_key
# `QTensor`, bound here by the tensor module when it loads (it imports this module first)
_QTensor = None


def _inferred_shape(new_shape, size):
    """`new_shape` with its one -1 replaced by the size that keeps `size` elements, as `reshape`
    infers it (ValueError, in `reshape`'s words, where it cannot); a shape with another negative
    entry is returned as it is, for the checks of `reshape_` to refuse."""
    if any(d < -1 for d in new_shape):
        return new_shape
    if new_shape.count(-1) > 1:
        raise ValueError("reshape_: only one dimension can be inferred")
    known = 1
    for d in new_shape:
        if d != -1:
            known *= d
    if known == 0 or size % known:
        raise ValueError(f"reshape_: shape {list(new_shape)} is invalid for input of size {size}")
    return [size // known if d == -1 else d for d in new_shape]

class ShapeOps:
    # ======================================================================================
    # shape operations and indexing
    # ======================================================================================
    # -- broadcasting
    @staticmethod
    def broadcast(t1, t2):
        a, b = tavlo_ad.broadcast(t1.data, t2.data)
        return to_tensor(a), to_tensor(b)

    @staticmethod
    def broadcast_to(t, ref: _size_type):
        return to_tensor(tavlo_ad.expand(t.data, ref))

    # -- views, reshapes and element reordering
    @staticmethod
    def view(t, shape):
        return to_tensor(tavlo_ad.view(t.data, shape))

    @staticmethod
    def reshape(t, shape: _size_type):
        try:
            return to_tensor(tavlo_ad.reshape(t.data, shape))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    @staticmethod
    def reshape_(self_tensor, new_shape):
        if new_shape == self_tensor.shape:
            return None
        assert isinstance(new_shape, (list, tuple)), "second para should be list or tuple"
        if -1 in new_shape:
            new_shape = _inferred_shape(new_shape, self_tensor.size)
        size = 1
        for d in new_shape:
            assert d >= 0, "dim should > 0"
            size *= d
        assert size == self_tensor.size, "new size " + str(size) + " not equal to old size " + str(self_tensor.size)
        _core.Tensor.reshape_(self_tensor.data, new_shape)
        return None

    @staticmethod
    def squeeze(t, dim=None):
        if dim is None:
            dim = []
        if isinstance(dim, int):
            dim = [dim]
        return to_tensor(tavlo_ad.squeeze(t.data, dim))

    @staticmethod
    @typechecked
    def unsqueeze(t, dim: int):
        return to_tensor(tavlo_ad.unsqueeze(t.data, dim))

    @staticmethod
    def flip(t, flip_dims):
        return to_tensor(tavlo_ad.flip(t.data, flip_dims))

    @staticmethod
    def tile(t, reps):
        if t.ndim == 0 and t.size != 0:
            if isinstance(reps, (list, tuple)) and len(reps) == 0:
                # no repetitions: a 0-d tensor stays 0-d, as in NumPy
                return to_tensor(tavlo_ad.reshape(tavlo_ad.tile(tavlo_ad.reshape(t.data, [1]), [1]), []))
            t = t.reshape((t.size,))
        return to_tensor(tavlo_ad.tile(t.data, reps))

    @staticmethod
    def roll(t, shifts, dims):
        if isinstance(shifts, int):
            shifts = [shifts]
        if isinstance(dims, int):
            dims = [dims]
        return to_tensor(tavlo_ad.roll(t.data, shifts, dims))

    @staticmethod
    def pad(t, pad, value=0):
        return to_tensor(tavlo_ad.constant_pad_nd(t.data, pad, value))

    # -- axis permutation and unbinding
    @staticmethod
    def transpose(t, dim):
        return to_tensor(tavlo_ad.permute(t.data, dim))

    permute = transpose

    @staticmethod
    @typechecked
    def swapaxis(t, dim1: int, dim2: int):
        return to_tensor(tavlo_ad.swapaxis(t.data, dim1, dim2))

    @staticmethod
    def moveaxis(t, src, dst):
        if not isinstance(src, (list, tuple)):
            src = [src]
        if not isinstance(dst, (list, tuple)):
            dst = [dst]
        assert len(src) == len(dst), "Source and destination must have the same length"
        ndim = len(t.shape)
        normalized_src = maybe_wrap_dim(src, ndim)
        normalized_dst = maybe_wrap_dim(dst, ndim)
        if len(set(normalized_src)) < len(normalized_src):
            raise ValueError("movedim: repeated dim in `source` (" + str(src) + ")")
        if len(set(normalized_dst)) < len(normalized_dst):
            raise ValueError("movedim: repeated dim in `destination` (" + str(dst) + ")")
        if ndim == 0:
            return t
        order = [None] * ndim
        source_dims = list(range(ndim))
        destination_dims = list(range(ndim))
        for i in range(len(normalized_src)):
            s, d = normalized_src[i], normalized_dst[i]
            order[d] = s
            source_dims[s] = -1
            destination_dims[d] = -1
        source_dims = [x for x in source_dims if x != -1]
        destination_dims = [x for x in destination_dims if x != -1]
        rest_dim = ndim - len(normalized_src)
        assert len(source_dims) == rest_dim
        assert len(destination_dims) == rest_dim
        for i in range(rest_dim):
            order[destination_dims[i]] = source_dims[i]
        return t.transpose(order)

    @staticmethod
    def select_1dim(t, dim, index):
        return to_tensor(tavlo_ad.select_1dim(t.data, dim, index))

    @staticmethod
    def unbind(t, dim=0):
        dim = maybe_wrap_dim(dim, t.ndim)
        return [Tavlo_Native_Autograd_Impl_Backend.select_1dim(t, dim, i) for i in range(t.shape[dim])]

    # -- gather, scatter and masked selection
    @staticmethod
    @typechecked
    def gather(t, dim: int, index):
        return to_tensor(tavlo_ad.gather(t.data, index.data, dim))

    @staticmethod
    @typechecked
    def scatter(input, dim: int, indices, src):
        return to_tensor(tavlo_ad.scatter(input.data, indices.data, src.data, dim))

    @staticmethod
    def set_select(t, index, set_tensor):
        if t.dtype != set_tensor.dtype:
            raise ValueError(
                "set_select() requires the source  " + str(t.dtype) + " and destination dtypes "
                + str(set_tensor.dtype) + " match."
            )
        idx_string_for_select, not_basic_index = _index_texts(index, "set_select")
        tavlo_ad.set_select_ndim(t.data, idx_string_for_select, set_tensor.data, bool(not_basic_index))
        return None

    # -- basic indexing through slice strings
    @staticmethod
    def select(t, index):
        if type(index) is not list:
            raise TypeError("select(): argument 'index' must be a list, not " + type(index).__name__)
        idx_string_for_select, not_basic_index = _index_texts(index, "select")
        try:
            return to_tensor(tavlo_ad.select_ndim(t.data, idx_string_for_select, not_basic_index))
        except TypeError:
            _refuse_torch_operands(t)
            raise

    @staticmethod
    @typechecked
    def narrow(input, dim: int, start: int, length: int):
        dim = maybe_wrap_dim(dim, input.dim())
        start = maybe_wrap_dim(start, input.shape[dim])
        # raised, not asserted: under python -O a bad length would narrow to a shorter piece silently
        if length <= 0:
            raise AssertionError("narrow(): length must be positive, got {}".format(length))
        if start + length > input.shape[dim]:
            raise AssertionError(
                "narrow(): start ({}) + length ({}) exceeds dimension size {}".format(start, length, input.shape[dim]))
        idx_str = []
        for i in range(input.ndim):
            if i == dim:
                idx_str.append(str(start) + ":" + str(start + length) + ":1")
            else:
                idx_str.append(":")
        return Tavlo_Native_Autograd_Impl_Backend.select(input, idx_str)

    # -- stacking, concatenation and flattening
    @staticmethod
    @typechecked
    def stack(tensors, dim: int = 0):
        if len(tensors) == 0:
            raise ValueError("input of stack() should not be empty.")
        if len(tensors) == 1:
            return tensors[0].clone().unsqueeze(dim)
        datas = [x.data for x in tensors]
        stack_rlt = tavlo_ad.stack(datas, dim)
        return to_tensor(stack_rlt)

    @staticmethod
    @typechecked
    def concatenate(operands, dim: int = 0):
        datas = [x.data for x in operands]
        return to_tensor(tavlo_ad.cat(datas, dim))

    cat = concatenate

    @staticmethod
    @typechecked
    def flatten(t, start: int = 0, end: int = -1):
        return to_tensor(tavlo_ad.flatten(t.data, start, end))

    # -- reading with tensor indices
    @staticmethod
    @typechecked
    def index_select(t, dim: int, index):
        dim = maybe_wrap_dim(dim, t.ndim)
        item_list = [index if i == dim else py_slice(None, None, None) for i in range(t.ndim)]
        return _getitem_with_qtensor_in_index(t, tuple(item_list))

    # -- indexing entry points
    @staticmethod
    def getitem(self_tensor, item):
        # a key of ints and slices alone, or of slices and one list of ints, is read by the core in
        # one call, which gives the new QTensor itself (None: any other key)
        out = _select_plain_key(self_tensor.data, item, _QTensor)
        if out is not None:
            return out
        from pytavlo.tensor import QTensor

        if isinstance(item, int):
            return Tavlo_Native_Autograd_Impl_Backend.select(self_tensor, [str(item)])
        if type(item) is py_slice:
            item = _parse_slice_string(self_tensor, 0, item)
            return Tavlo_Native_Autograd_Impl_Backend.select(self_tensor, [item])
        if isinstance(item, QTensor):
            return _getitem_with_qtensor_as_index(self_tensor, item)
        if isinstance(item, list):
            as_tensor = _list_key_as_tensor(item, self_tensor.device)
            if as_tensor is not None:
                return _getitem_with_qtensor_as_index(self_tensor, as_tensor)
        return _getitem_with_qtensor_in_index(self_tensor, item)

    @staticmethod
    def setitem(self_tensor, key, value):
        from pytavlo.tensor import QTensor

        dtype = self_tensor.dtype
        if not isinstance(value, QTensor):
            if type(value) is int or type(value) is float:
                _check_element_fits(value, dtype)
            try:
                value = QTensor(data=[value], dtype=dtype, device=self_tensor.device)
            except Exception as e:
                raise ValueError("set value should be QTensor ") from e
        if dtype != value.dtype:
            if value.is_complex() and dtype not in tavlo_complex_dtypes:
                # refused as a copy refuses it: the cast would drop the imaginary parts silently
                raise ValueError("Can not convert complex to non-complex.")
            value = value.astype(dtype)
        if isinstance(key, int):
            Tavlo_Native_Autograd_Impl_Backend.set_select(self_tensor, [str(key)], value)
        elif isinstance(key, QTensor):
            _setitem_with_qtensor_as_index(self_tensor, key, value)
        elif type(key) is py_slice:
            slice_str = _parse_slice_string(self_tensor, 0, key)
            Tavlo_Native_Autograd_Impl_Backend.set_select(self_tensor, [slice_str], value)
        else:
            if isinstance(key, list):
                as_tensor = _list_key_as_tensor(key, self_tensor.device)
                if as_tensor is not None:
                    _setitem_with_qtensor_as_index(self_tensor, as_tensor, value)
                    return None
            _setitem_with_qtensor_in_index(self_tensor, key, value)
        return None



# ==========================================================================================
# shape operations and indexing: module-level helpers
# ==========================================================================================
_INT_RANGES = {
    kuint8: (0, 2**8 - 1),
    kint8: (-(2**7), 2**7 - 1),
    kint16: (-(2**15), 2**15 - 1),
    kint32: (-(2**31), 2**31 - 1),
    kint64: (-(2**63), 2**63 - 1),
}


def _check_element_fits(value, dtype):
    """Refuses a Python number that an integer tensor cannot hold, as NumPy does, instead of storing a
    wrapped-around integer (or 0 for NaN and infinity)."""
    bounds = _INT_RANGES.get(dtype)
    if bounds is None:
        return
    if type(value) is float:
        if value != value:
            raise ValueError("cannot convert float NaN to integer")
        if value in (float("inf"), float("-inf")):
            raise OverflowError("cannot convert float infinity to integer")
    elif not bounds[0] <= value <= bounds[1]:
        raise OverflowError("Python integer {} out of bounds for {}".format(value, str(dtype).split(".")[-1][1:]))
def _check_scalar_fits(value, dtype):
    """`_check_element_fits` for a Python (or NumPy) integer or float meeting a tensor of `dtype`;
    anything else (tensors, bools, complex numbers) is left to the operation."""
    if type(value) in (int, float) or isinstance(value, (np.integer, np.floating)):
        _check_element_fits(value.item() if isinstance(value, np.generic) else value, dtype)


_NO_AXES = type("_NoAxes", (), {"__repr__": lambda self: "<ellipsis of no axes>"})()
_INDEX_DTYPE_MSG = "arrays used as indices must be of integer (or boolean) type"
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


def _index_texts(index, op):
    """The slice-string list of `select`/`set_select` and its flag `not_basic_index`."""
    from pytavlo.tensor import QTensor

    texts = []
    not_basic_index = False
    for entry in index:
        if isinstance(entry, QTensor):
            arr = entry.to_numpy().reshape(-1)
            if arr.dtype.kind not in "biu":
                raise IndexError(op + "(): " + _INDEX_DTYPE_MSG + ", got " + str(arr.dtype))
            texts.append("".join(str(int(v)) + "," for v in arr))
            not_basic_index = True
        elif isinstance(entry, int):
            texts.append(str(entry))
        elif isinstance(entry, str):
            texts.append(entry)
            if "," in entry:
                not_basic_index = True
        else:
            raise TypeError(
                op + "(): index entries must be tensors, integers or index texts, got " + type(entry).__name__
            )
    return texts, not_basic_index


def _get_broadcast_shape(shape1, shape2):
    if shape1 == shape2:
        return shape1
    l1, l2 = len(shape1), len(shape2)
    result = list(shape1) if l1 > l2 else list(shape2)
    i = py_max(l1, l2) - 1
    for a, b in zip(reversed(shape1), reversed(shape2), strict=False):
        if a != 1 and b != 1 and a != b:
            raise ValueError("shape1=" + str(shape1) + " is not broadcastable to shape2=" + str(shape2))
        result[i] = b if a == 1 else a
        i -= 1
    return tuple(result)


def _broadcast_shapes(seq):
    shapes = [x.shape for x in seq]
    out = ()
    for s in shapes:
        out = _get_broadcast_shape(out, s)
    return out


def _broadcast_function_before_binary_op(t1, t2):
    if t1.shape != t2.shape:
        t1, t2 = Tavlo_Native_Autograd_Impl_Backend.broadcast(t1, t2)
    return t1, t2


def bool_mask_select(self, bool_mask):
    bool_mask = bool_mask.copy_to_device(self.device)
    return to_tensor(tavlo_ad.bool_mask_select(self.data, bool_mask.data))


def bool_mask_select_set(self, bool_mask, value):
    bool_mask = bool_mask.copy_to_device(self.device)
    tavlo_ad.set_bool_mask_select(self.data, bool_mask.data, value.data)
    return self


def _just_item(x_ndim, len_item):
    if len_item > x_ndim:
        raise ValueError("numbers of indexing item " + str(len_item) + " should not more than input dimension "
                         + str(x_ndim))
    return None


def _is_advanced_index(idx):
    from pytavlo.tensor import QTensor

    if isinstance(idx, np.ndarray):
        return True
    if isinstance(idx, (int, list, tuple)):
        return True
    if isinstance(idx, QTensor):
        return True
    if isinstance(idx, py_slice) or idx is None:
        return False
    if type(idx) is range:
        return True
    raise RuntimeError("illegal index type {}".format(type(idx)))


def _is_advanced_key_entry(idx):
    """`_is_advanced_index` for an entry of a user's key: a NumPy scalar gets a hint in the error."""
    try:
        return _is_advanced_index(idx)
    except RuntimeError as e:
        hint = _numpy_int_hint(idx)
        if not hint:
            raise
        raise RuntimeError(str(e) + hint) from None


# -- basic indexing through slice strings
def _basic_texts(item, x, message_with_entry):
    _just_item(x.ndim, len(item))
    parsed_slice_list = []
    for i, entry in enumerate(item):
        if type(entry) is py_slice:
            parsed_slice_list.append(_parse_slice_string(x, i, entry))
        elif isinstance(entry, int):
            parsed_slice_list.append(str(entry))
        elif message_with_entry:
            raise ValueError("only support slice and integar index, got: " + str(entry) + _numpy_int_hint(entry))
        else:
            raise ValueError("only support slice and integar index" + _numpy_int_hint(entry))
    return parsed_slice_list


def _numpy_scalar_note(entry):
    return "the NumPy scalar {!r} (a Python int is expected: convert it with int())".format(entry)


def _numpy_int_hint(entry):
    """The note added to an index error when the offending entry is a NumPy scalar."""
    return "; " + _numpy_scalar_note(entry) if isinstance(entry, np.generic) else ""


def _process_select_with_basic_indexings(item, x):
    from pytavlo.tensor import select

    return select(x, _basic_texts(item, x, False))


def _process_set_select_with_basic_indexings(key, x, value):
    parsed_slice_list = _basic_texts(key, x, True)
    Tavlo_Native_Autograd_Impl_Backend.set_select(x, parsed_slice_list, value)
    return None


def _drop_slice_none_at_end(key):
    key = list(key)
    while type(key[-1]) is py_slice and key[-1] == py_slice(None, None, None):
        key.pop()
    return tuple(key)


def _split_new_axes(key):
    """A basic key without its None items, and the result axes of those Nones."""
    rest, new_axes, pos = [], [], 0
    for entry in key:
        if entry is None:
            new_axes.append(pos)
            pos += 1
        else:
            rest.append(entry)
            if not isinstance(entry, int):
                pos += 1
    return tuple(rest), new_axes


# -- advanced-index planning
def _advanced_index_to_array_tavlo(idx, ax_len, data_device):
    from pytavlo.tensor import QTensor

    if isinstance(idx, QTensor):
        _checked_index_array(idx.to_numpy())
        return idx.astype(kint32)
    if isinstance(idx, np.ndarray):
        return QTensor(_checked_index_array(idx), dtype=kint32, device=data_device)
    if isinstance(idx, (list, tuple)):
        return QTensor(_checked_index_array(np.array(idx)), dtype=kint32, device=data_device)
    if isinstance(idx, int):
        # zero-dimensional, as NumPy broadcasts an integer among array indices
        if not _INT32_MIN <= idx <= _INT32_MAX:
            raise IndexError("index {} is out of bounds for the 32-bit index type".format(int(idx)))
        return QTensor(np.array(int(idx)), dtype=kint32, device=data_device)
    if isinstance(idx, py_slice):
        start, stop, step = idx.indices(ax_len)
        return Tavlo_Native_Autograd_Impl_Backend.arange(start, stop, step, dtype=kint32, device=data_device)
    if type(idx) is range:
        return Tavlo_Native_Autograd_Impl_Backend.arange(idx.start, idx.stop, idx.step, dtype=kint32,
                                                         device=data_device)
    raise RuntimeError("illegal index type {}".format(type(idx)) + _numpy_int_hint(idx))


def _check_int32_range(arr):
    if arr.size and (arr.min() < _INT32_MIN or arr.max() > _INT32_MAX):
        bad = arr.min() if arr.min() < _INT32_MIN else arr.max()
        raise IndexError("index {} is out of bounds for the 32-bit index type".format(int(bad)))


def _check_positions(idx, axis, size):
    """Every position of an index tensor lies in [-size, size), even where the selection is empty
    (the core checks the positions it visits)."""
    vals = idx.to_numpy()
    if vals.size:
        bad = vals[(vals < -size) | (vals >= size)]
        if bad.size:
            raise IndexError("index {} is out of bounds for axis {} with size {}".format(int(bad.flat[0]), axis, size))


def _checked_index_array(arr):
    if arr.size == 0:
        return arr.astype(np.int64)
    if arr.dtype.kind not in "iu":
        raise IndexError(_INDEX_DTYPE_MSG + ", got " + str(arr.dtype))
    _check_int32_range(arr)
    return arr


def _broadcast_advanced_indices_tavlo(arrays, block_axes):
    block_shape = _broadcast_shapes([arrays[i] for i in block_axes])
    ndim_blk = len(block_shape)
    ndim_blk_delta = ndim_blk - len(block_axes)
    ndim_lead = block_axes[0]
    ndim_trail = len(arrays) - (block_axes[-1] + 1)
    bcast_shape = (
        tuple(arrays[i].shape[0] for i in range(ndim_lead))
        + tuple(block_shape)
        + tuple(arrays[i].shape[0] for i in range(block_axes[-1] + 1, len(arrays)))
    )
    block_set = set(block_axes)
    out = [None] * len(arrays)
    for i, arr in enumerate(arrays):
        if i in block_set:
            a = Tavlo_Native_Autograd_Impl_Backend.broadcast_to(arr, list(block_shape))
            a = a.reshape([1] * ndim_lead + list(block_shape) + [1] * ndim_trail)
            out[i] = Tavlo_Native_Autograd_Impl_Backend.broadcast_to(a, list(bcast_shape))
        else:
            shape = [1] * len(bcast_shape)
            pos = i if i < ndim_lead else i + ndim_blk_delta
            shape[pos] = arr.shape[0]
            out[i] = Tavlo_Native_Autograd_Impl_Backend.broadcast_to(arr.reshape(shape), list(bcast_shape))
    return tuple(out)


def _fun_new_axes_after_advanced_indexing(key, adv_axs, bcast_adv_ndim, adv_are_adjacent):
    new_axes = [i for i, k in enumerate(key) if k is None]
    adv_axs_set = set(adv_axs)
    steps = [0 if adv_are_adjacent else bcast_adv_ndim]
    first_adv = min(adv_axs) if adv_axs else None
    for j in range(len(key)):
        if j not in adv_axs_set:
            steps.append(0 if key[j] is _NO_AXES else 1)
        elif adv_are_adjacent and j == first_adv:
            steps.append(bcast_adv_ndim)
        else:
            steps.append(0)
    cum_steps = list(np.cumsum(steps))
    return tuple(int(cum_steps[i]) for i in new_axes)


def _get_bdshape_for_slice(key, data_shape, data_device):
    key = tuple(key)
    key_nd = [k for k in key if k is not None and k is not _NO_AXES]
    if len(key_nd) < len(data_shape):
        raise RuntimeError(
            "too few indices after normalization: expected `ndim` ({}) but got {}. "
            "This is a bug, please report it!".format(
                len(data_shape), len(key_nd)
            )
        )
    if len(key_nd) > len(data_shape):
        raise IndexError("too many indices ({}) for array with {} dimensions".format(len(key_nd), len(data_shape)))
    ndim = len(key_nd)
    adv_axs = [i for i, k in enumerate(key) if k is not _NO_AXES and _is_advanced_key_entry(k)]
    adv_axs_nd = [i for i, k in enumerate(key_nd) if _is_advanced_key_entry(k)]
    adv_idcs_are_adjacent = all(b - a == 1 for a, b in zip(adv_axs[:-1], adv_axs[1:], strict=True))
    nonadv_axs_nd = [i for i in range(ndim) if i not in adv_axs_nd]
    adv_idcs_nd = [key_nd[i] for i in adv_axs_nd]
    idcs_short = _drop_slice_none_at_end(key_nd)
    dropped_axs = list(range(len(idcs_short), ndim))
    if adv_idcs_are_adjacent:
        axs_nd_permut = list(range(ndim))
        axs_nd_permut_inv = list(range(ndim))
        idcs_permut_short = idcs_short
        block_axs_nd = adv_axs_nd
    else:
        idcs_permut_short = tuple(adv_idcs_nd) + tuple(
            key_nd[i] for i in nonadv_axs_nd if i not in dropped_axs
        )
        block_axs_nd = list(range(len(adv_idcs_nd)))
        axs_nd_permut = adv_axs_nd + nonadv_axs_nd
        axs_nd_permut_inv = [axs_nd_permut.index(a) for a in range(ndim)]
    shape_nd_permut = [data_shape[a] for a in axs_nd_permut]
    converted_idcs_short = [
        _advanced_index_to_array_tavlo(idx, ax_len, data_device)
        for idx, ax_len in zip(idcs_permut_short, shape_nd_permut, strict=False)
    ]
    bcast_idcs_permut_short = _broadcast_advanced_indices_tavlo(converted_idcs_short, block_axes=block_axs_nd)
    converted_advanced_idcs = [
        _advanced_index_to_array_tavlo(key_nd[a], data_shape[a], data_device) for a in adv_axs_nd
    ]
    bcast_advanced_shape = _broadcast_shapes(converted_advanced_idcs)
    # as NumPy: integers are always checked, arrays when the broadcast selects anything
    selects = int(np.prod(bcast_advanced_shape)) > 0
    for a, idx in zip(adv_axs_nd, converted_advanced_idcs, strict=False):
        if selects or isinstance(key_nd[a], int):
            _check_positions(idx, a, data_shape[a])
    bcast_idcs_short = [
        bcast_idcs_permut_short[i] for i in axs_nd_permut_inv if axs_nd_permut[i] not in dropped_axs
    ]
    new_axes_positions = _fun_new_axes_after_advanced_indexing(
        key, adv_axs, len(bcast_advanced_shape), bool(adv_idcs_are_adjacent)
    )
    return bcast_idcs_short, new_axes_positions


# -- reading with tensor indices
def _list_key_as_tensor(item, device):
    """A list key as a kint32 index tensor, or None when the list is no index array."""
    from pytavlo.tensor import QTensor

    try:
        arr = np.array(item)
    except Exception:
        return None
    if arr.dtype.kind == "f" and arr.size:
        raise IndexError(_INDEX_DTYPE_MSG + ", got " + str(arr.dtype))
    if arr.dtype.kind not in "biuf":  # mixed entries (slices, None, ...): read entry by entry
        return None
    is_mask = arr.dtype.kind == "b"
    if not is_mask:
        arr = _checked_index_array(arr)
    try:
        return QTensor(arr, dtype=_core.QTensorDtype.kbool if is_mask else kint32, device=device)
    except Exception:
        return None


def _mask_coordinates(mask_core):
    nz = CoreTensor.nonzero(mask_core)
    arr = np.array(nz, copy=True)
    return [arr[:, a] for a in range(arr.shape[1])]


def _just_if_advance_index(item, shape, device):
    from pytavlo.tensor import QTensor

    if isinstance(item, np.ndarray) or item is None or item is Ellipsis or type(item) is range:
        item = (item,)  # one entry, as NumPy reads a key that is not a tuple
    elif isinstance(item, np.generic):
        raise TypeError("index must be a Python int, a slice, a list or a tensor, got " + _numpy_scalar_note(item))
    index_list = []
    ell_idx = None
    num_none = 0
    use_advance = False
    masks = []  # (position in index_list, mask shape)
    for entry in item:
        if isinstance(entry, QTensor) and entry.is_bool is True:
            if entry.ndim == 0:
                raise IndexError("zero-dimensional boolean masks are not supported as indices")
            masks.append((len(index_list), tuple(entry.shape)))
            index_list.extend(_mask_coordinates(entry.data))
            use_advance = True
        elif isinstance(entry, QTensor):
            arr = entry.CPU().to_numpy()
            if arr.dtype.kind not in "iu":
                raise IndexError(_INDEX_DTYPE_MSG + ", got " + str(entry.dtype))
            index_list.append(arr.astype(int))
            use_advance = True
        elif isinstance(entry, (list, tuple, np.ndarray)) or type(entry) is range:
            arr = np.array(entry)
            if arr.dtype.kind == "b":
                if arr.ndim == 0:
                    raise IndexError("zero-dimensional boolean masks are not supported as indices")
                masks.append((len(index_list), tuple(arr.shape)))
                index_list.extend(list(np.nonzero(arr)))
            else:
                index_list.append(_checked_index_array(arr))
            use_advance = True
        elif entry is Ellipsis:
            if ell_idx is not None:
                raise IndexError("Cannot use more than one ellipsis (`...`) for indexing")
            ell_idx = len(index_list)
        elif entry is None:
            index_list.append(None)
            num_none += 1
        else:
            index_list.append(entry)
    had_ellipsis = ell_idx is not None
    if ell_idx is None:
        ell_idx = len(index_list)
    n_fill = len(shape) + num_none - len(index_list)
    fill = (py_slice(None, None, None),) * py_max(n_fill, 0)
    if not fill and had_ellipsis and use_advance:
        # an Ellipsis that stands for no axis still separates advanced items, as in NumPy
        fill = (_NO_AXES,)
    widened = tuple(index_list[:ell_idx]) + fill + tuple(index_list[ell_idx:])
    if masks:
        _check_masks(index_list, widened, masks, ell_idx, len(fill), shape)
    return widened, use_advance


def _check_masks(index_list, widened, masks, ell_idx, n_fill, shape):
    for pos, mshape in masks:
        wpos = pos if pos < ell_idx else pos + n_fill
        axis = sum(1 for e in widened[:wpos] if e is not None and e is not _NO_AXES)
        for j, size in enumerate(mshape):
            if axis + j < len(shape) and shape[axis + j] != size:
                raise IndexError(
                    "boolean index did not match indexed array along axis {}; size of axis is {} but size of "
                    "corresponding boolean axis is {}".format(axis + j, shape[axis + j], size)
                )


def _get_indices_for_adv_indexing(ishape, dshape, m):
    k = 1
    for i in range(m, len(dshape)):
        k = k * dshape[i]
    strides = [0] * m
    mshape = [dshape[i] for i in range(m)]
    current_stride = k
    for i in range(m - 1, -1, -1):
        strides[i] = current_stride
        current_stride = current_stride * dshape[i]
    broadcasted_index_shape = list(ishape[1:])
    unindexed_data_shape = list(dshape[m:])
    oshape = broadcasted_index_shape + unindexed_data_shape
    return oshape, mshape, strides, k


def _fun_get_oshape_of_gather_nd_op(dshape, ishape):
    assert len(dshape) > 0 and len(ishape) > 0
    oshape = list(ishape[1:])
    if ishape[0] < len(dshape):
        oshape.extend(dshape[ishape[0]:])
    return tuple(oshape)


def _gather_read(self, key):
    bcast_idcs_short, new_axes_positions = _get_bdshape_for_slice(key, self.shape, self.device)
    indice = Tavlo_Native_Autograd_Impl_Backend.stack(bcast_idcs_short)
    c_indice = indice.data
    m = indice.shape[0]
    n = int(indice.size / m)
    oshape, mshape, strides, k = _get_indices_for_adv_indexing(indice.shape, self.shape, m)
    result = to_tensor(tavlo_ad.adv_indexing_helper(self.data, n, m, k, mshape, strides, c_indice, oshape))
    for axis in new_axes_positions:
        result = Tavlo_Native_Autograd_Impl_Backend.unsqueeze(result, axis)
    return result


def _getitem_with_qtensor_as_index(self, item):
    item = to_tensor(item)
    if item.is_bool is True and item.shape == self.shape and self.ndim > 1:
        return bool_mask_select(self, item)
    key, use_advance = _just_if_advance_index([item], self.shape, self.device)
    return _gather_read(self, tuple(key))


def _getitem_with_qtensor_in_index(self, item):
    key, use_advance = _just_if_advance_index(item, self.shape, self.device)
    if use_advance is True:
        return _gather_read(self, tuple(key))
    rest, new_axes = _split_new_axes(key)
    result = _process_select_with_basic_indexings(rest, self)
    for axis in new_axes:
        result = Tavlo_Native_Autograd_Impl_Backend.unsqueeze(result, axis)
    return result


# -- writing with tensor indices
def _advanced_write(self, parsed_slice_list, value):
    item_for_np = tuple(parsed_slice_list)
    input_shape = self.shape
    bcast_idcs_short, newaxis = _get_bdshape_for_slice(item_for_np, input_shape, self.device)
    indice = Tavlo_Native_Autograd_Impl_Backend.stack(bcast_idcs_short)
    vshape = _fun_get_oshape_of_gather_nd_op(self.shape, indice.shape)
    value_nd = _fun_prepare_value_nd(self, value, bcast_shape=vshape, squeeze_axes=newaxis)
    dshape = input_shape
    ishape = indice.shape
    m = ishape[0]
    n = int(indice.size / m)
    _, mshape, strides, k = _get_indices_for_adv_indexing(ishape, dshape, m)
    c_indice = indice.data
    tavlo_ad.set_adv_indexing_helper(self.data, n, m, k, mshape, strides, c_indice, value_nd.data)


def _fall_back_to_basic_write(error, key, self, value):
    """A failed write is reported on one line and tried once more on the basic road with the key as
    received. A key that road cannot take at all (it holds tensors, arrays, lists, None or Ellipsis)
    re-raises the first failure: the road's refusal would name the wrong cause. The target is
    changed only by a road's last step, so it is unchanged here."""
    print(str(error))
    try:
        texts = _basic_texts(key, self, True)
    except Exception:  # noqa: BLE001 - no basic key: the first failure is the one to report
        raise error from None
    Tavlo_Native_Autograd_Impl_Backend.set_select(self, texts, value)


def _setitem_with_qtensor_as_index(self, key, value):
    try:
        key = to_tensor(key)
        if key.is_bool is True and key.shape == self.shape and self.ndim > 1:
            nz = CoreTensor.nonzero(key.data)
            value = _fun_prepare_value_nd(self, value, bcast_shape=(nz.shape[0],))
            return bool_mask_select_set(self, key, value)
        key = [key]
        parsed_slice_list, _ = _just_if_advance_index(key, self.shape, self.device)
        _advanced_write(self, parsed_slice_list, value)
    except Exception as e:  # noqa: BLE001 - every failure goes to the basic road
        _fall_back_to_basic_write(e, key, self, value)
    return None


def _setitem_with_qtensor_in_index(self, key, value):
    try:
        parsed_slice_list, use_advance = _just_if_advance_index(key, self.shape, self.device)
        if use_advance is True:
            _advanced_write(self, parsed_slice_list, value)
            return None
        rest, new_axes = _split_new_axes(parsed_slice_list)
        basic_value = value
        if new_axes:
            basic_value = _drop_new_axes_of_value(value, rest, new_axes, self.ndim)
        _process_set_select_with_basic_indexings(rest, self, basic_value)
    except Exception as e:  # noqa: BLE001 - every failure goes to the basic road
        _fall_back_to_basic_write(e, key, self, value)
    return None


def _drop_new_axes_of_value(value, rest, new_axes, ndim):
    """Removes from a value shaped like the read x[key] the size-1 axes of the key's Nones."""
    from pytavlo.tensor import squeeze

    region_ndim = sum(1 for e in rest if not isinstance(e, int)) + ndim - len(rest)
    full_ndim = region_ndim + len(new_axes)
    if value.ndim < full_ndim:
        return value
    lead = value.ndim - full_ndim
    axes = [lead + a for a in new_axes if value.shape[lead + a] == 1]
    return squeeze(value, axes) if axes else value


def _fun_prepare_value_nd(self, value, bcast_shape, squeeze_axes=None):
    from pytavlo.tensor import QTensor, broadcast_to, full, reshape, squeeze

    if isinstance(value, numeric_types):
        value = full(bcast_shape, value, device=self.device, dtype=self.dtype)
    elif isinstance(value, QTensor):
        if value.dtype != self.dtype:
            value = value.astype(self.dtype)
    else:
        raise TypeError(
            "{} does not support assignment with non-array-like object {} of type {}".format(
                type(value), value, type(value))
        )
    if squeeze_axes and value.ndim > len(bcast_shape):
        axes = tuple(a for a in squeeze_axes if a < value.ndim)
        value = squeeze(value, axis=axes)
    if value.ndim > len(bcast_shape):
        s = value.ndim - len(bcast_shape)
        lead = [i for i in range(s) if value.shape[i] == 1]
        if lead:
            value = squeeze(value, lead)
    if tuple(value.shape) != tuple(bcast_shape):
        if value.size == 0:
            value = reshape(value, bcast_shape)
        else:
            value = broadcast_to(value, bcast_shape)
    return value
