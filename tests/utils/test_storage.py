import errno
import io
import os
import pathlib
import pickle
import stat
import threading
from collections import OrderedDict

import numpy as np
import pytest

from pytavlo import dtype as D
from pytavlo.tensor import QTensor
from pytavlo.utils import storage as S


def _t(values, dtype=None, requires_grad=False):
    return QTensor(np.asarray(values), requires_grad=requires_grad, dtype=dtype)


def _state():
    return OrderedDict(
        [
            ("fc.weight", _t(np.arange(6, dtype=np.float32).reshape(2, 3))),
            ("fc.bias", _t(np.array([1.5, -2.0]))),
            ("enc.z", _t(np.array([1 + 2j, 3 - 1j], dtype=np.complex64))),
            ("count", _t(np.array([3, 4], dtype=np.int64))),
        ]
    )


def _assert_same(loaded, state):
    assert type(loaded) is dict and list(loaded) == list(state)
    for k, v in state.items():
        assert isinstance(loaded[k], QTensor)
        assert loaded[k].dtype == v.dtype and loaded[k].shape == v.shape
        np.testing.assert_array_equal(loaded[k].to_numpy(), v.to_numpy())


@pytest.mark.parametrize("as_path", [str, pathlib.Path])
def test_parameters_round_trip_through_path(tmp_path, as_path):
    f = as_path(tmp_path / "model.pkl")
    assert S.save_parameters(_state(), f) is None
    raw = (tmp_path / "model.pkl").read_bytes()
    assert raw[:2] == b"\x80\x02"
    _assert_same(S.load_parameters(f), _state())
    assert os.listdir(tmp_path) == ["model.pkl"]


def test_parameters_round_trip_keeps_flags_and_bfloat16():
    state = {"w": _t(np.ones((2, 2), np.float32), requires_grad=True), "h": _t(np.array([1.0, 2.5]), dtype=D.kbfloat16)}
    buf = io.BytesIO()
    S.save_parameters(state, buf)
    buf.seek(0)
    loaded = S.load_parameters(buf)
    assert loaded["w"].requires_grad is True and loaded["h"].requires_grad is False
    assert loaded["h"].dtype == D.kbfloat16
    np.testing.assert_array_equal(loaded["h"].astype(D.kfloat32).to_numpy(), [1.0, 2.5])


def test_empty_mapping(tmp_path):
    S.save_parameters({}, tmp_path / "e")
    assert S.load_parameters(tmp_path / "e") == {}
    S.save_optim(OrderedDict(), tmp_path / "o")
    assert S.load_optim(tmp_path / "o") == {}


def test_caller_stream_positions_and_stays_open():
    buf = io.BytesIO()
    buf.write(b"head")
    S.save_parameters({"a": _t([1.0])}, buf)
    S.save_parameters({"b": _t([2.0])}, buf)
    assert not buf.closed
    buf.seek(4)
    assert list(S.load_parameters(buf)) == ["a"]
    assert list(S.load_parameters(buf)) == ["b"]
    assert buf.read() == b"" and not buf.closed


def test_protocol_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(S, "DEFAULT_PROTOCOL", 4)
    buf = io.BytesIO()
    S.save_parameters({"a": _t([1.0])}, buf)
    assert buf.getvalue()[:2] == b"\x80\x04"
    buf.seek(0)
    assert list(S.load_parameters(buf)) == ["a"]


class _ForeignTensor(QTensor):
    """A tensor class defined outside the package."""


@pytest.mark.parametrize("bad", [5, 1.5, "text", [1.0, 2.0], None, _ForeignTensor(np.zeros(2))])
def test_unsupported_value_names_key_and_keeps_old_file(tmp_path, bad):
    # the error keeps the kind of the backend's data-kind test (AttributeError), which callers catch
    f = tmp_path / "model.pkl"
    S.save_parameters(_state(), f)
    before = f.read_bytes()
    with pytest.raises(AttributeError, match="'broken'"):
        S.save_parameters(OrderedDict([("ok", _t([1.0])), ("broken", bad)]), f)
    assert f.read_bytes() == before
    assert os.listdir(tmp_path) == ["model.pkl"]


def test_failed_save_keeps_old_file(tmp_path):
    f = tmp_path / "model.pkl"
    S.save_parameters(_state(), f)
    before = f.read_bytes()
    with pytest.raises(AttributeError, match="items"):
        S.save_parameters(None, f)
    with pytest.raises((pickle.PicklingError, AttributeError)):
        S.save_optim({"f": lambda: 0}, f)  # the pickle writer refuses a local function
    assert f.read_bytes() == before and os.listdir(tmp_path) == ["model.pkl"]


def _new_state():
    return OrderedDict((k, _t(v.to_numpy() * 2)) for k, v in _state().items())


@pytest.mark.parametrize("save, load", [(S.save_parameters, S.load_parameters), (S.save_optim, S.load_optim)])
def test_save_interrupted_at_any_line_leaves_the_old_or_the_new_file_and_nothing_else(tmp_path, save, load):
    from tests.interrupts import Interrupt, interrupted_at

    f = tmp_path / "model.pkl"
    old, new = _state(), _new_state()

    def read():
        got = load(f)
        return [np.array(got[k].to_numpy() if isinstance(got[k], QTensor) else got[k]) for k in old]

    save(old, f)
    old_values = read()
    lines = interrupted_at(None, lambda: save(new, f))
    new_values = read()
    for at in range(lines):
        save(old, f)
        try:
            interrupted_at(at, lambda: save(new, f))
        except Interrupt:
            pass  # the error dropped here, as a caller that goes on would drop it
        else:
            raise AssertionError(f"no interrupt at line {at}")
        got = read()
        assert (all(np.array_equal(a, b) for a, b in zip(got, old_values, strict=True))
                or all(np.array_equal(a, b) for a, b in zip(got, new_values, strict=True))), at
        assert os.listdir(tmp_path) == ["model.pkl"], f"interrupted at line {at}"


class _FullDisk:
    """A file whose disk fills up: half of the first write reaches it, then writing fails."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, data):
        self._stream.write(bytes(data[: len(data) // 2]))
        self._stream.flush()
        raise OSError(errno.ENOSPC, "No space left on device")

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _no_space(*args):
    raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("save", [S.save_parameters, S.save_optim])
@pytest.mark.parametrize("failing", ["write", "fsync"])
def test_save_on_a_full_disk_keeps_the_old_file(tmp_path, monkeypatch, save, failing):
    f = tmp_path / "model.pkl"
    save(_state(), f)
    before = f.read_bytes()
    if failing == "write":
        fdopen = os.fdopen
        monkeypatch.setattr(S.os, "fdopen", lambda *a, **k: _FullDisk(fdopen(*a, **k)))
    else:
        monkeypatch.setattr(S.os, "fsync", _no_space)
    with pytest.raises(OSError, match="No space left"):
        save(_new_state(), f)
    assert f.read_bytes() == before and os.listdir(tmp_path) == ["model.pkl"]


@pytest.mark.parametrize("save", [S.save_parameters, S.save_optim])
def test_replacing_save_keeps_the_file_permissions(tmp_path, save):
    f = tmp_path / "model.pkl"
    f.write_bytes(b"old")
    os.chmod(f, 0o600)
    save(_state(), f)
    assert f.stat().st_mode & 0o777 == 0o600 and f.read_bytes() != b"old"


def test_save_to_a_pipe_writes_into_it(tmp_path):
    # a path that is not a regular file is written as it is, never renamed over
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
    reader.start()
    S.save_parameters(_state(), fifo)
    reader.join(10)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and os.listdir(tmp_path) == ["pipe"]
    _assert_same(S.load_parameters(io.BytesIO(got[0])), _state())


def test_save_into_missing_folder_fails(tmp_path):
    with pytest.raises(FileNotFoundError):
        S.save_parameters({}, tmp_path / "no" / "such")
    with pytest.raises(FileNotFoundError):
        S.load_parameters(tmp_path / "missing")


class _Evil:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, ("touch " + str(self.marker),))


def _evil_payloads(marker):
    yield pickle.dumps({"w": _Evil(marker)}, protocol=2)
    # a global that exists in the package but is not part of the format
    yield b"\x80\x02cpytavlo.utils.storage\nsave_parameters\nq\x00."
    yield b"cbuiltins\neval\n(S'1+1'\ntR."
    yield b"\x80\x02c__builtin__\ngetattr\nq\x00."


class _Reduce:
    def __init__(self, *reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


class _Dtype:
    """A data type pickled with its state replaced, as a crafted file may hold it."""

    def __init__(self, dtype, flags=None):
        self.dtype, self.flags = dtype, flags

    def __reduce__(self):
        f, args, state = self.dtype.__reduce__()
        if self.flags is not None:
            state = state[:7] + (self.flags,)
        return f, args, state


def _numpy_payloads():
    # NumPy arrays whose elements are object pointers read from raw bytes: touching them would
    # dereference an address chosen by the file
    raw = b"\x41" * 8
    multiarray = np.array([]).__reduce__()[0]  # _reconstruct
    empty = (np.ndarray, (0,), b"b")
    yield _Reduce(np.ndarray, ((1,), np.dtype("O"), raw))
    yield _Reduce(np.ndarray, ((1,), np.dtype([("a", "O")]), raw))
    # object field hidden by clearing the data type's flags
    yield _Reduce(multiarray, empty, (1, (1,), _Dtype(np.dtype([("a", "O")]), flags=0), False, raw))
    yield _Reduce(multiarray, empty, (1, (1,), np.dtype("O"), False, raw))
    yield _Reduce(np.float64(0).__reduce__()[0], (np.dtype("O"), raw))


@pytest.mark.parametrize("payload", list(_numpy_payloads()),
                         ids=["ndarray-obj", "ndarray-struct", "flags", "state-obj", "scalar-obj"])
def test_numpy_values_with_raw_object_pointers_are_refused(payload):
    data = pickle.dumps({"w": payload}, protocol=2)
    for loader in (S.load_parameters, S.load_optim):
        with pytest.raises(pickle.UnpicklingError, match="refusing to load"):
            loader(io.BytesIO(data))


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_optim_numpy_values_load_as_numpy_would(protocol):
    state = {
        "n": {"step": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
              "b": [np.float64(2.5), np.int64(7), np.bool_(True)]},
        "d": np.dtype(">f8"),
    }
    loaded = S.load_optim(io.BytesIO(pickle.dumps(state, protocol=protocol)))
    step = loaded["n"]["step"]
    assert type(step) is np.ndarray and step.flags.f_contiguous
    np.testing.assert_array_equal(step, state["n"]["step"])
    assert (loaded["n"]["b"] == state["n"]["b"]
            and [type(v) for v in loaded["n"]["b"]] == [np.float64, np.int64, np.bool_])
    assert loaded["d"] == np.dtype(">f8")


@pytest.mark.parametrize("loader", [S.load_parameters, S.load_optim])
def test_malicious_file_is_refused(tmp_path, loader):
    marker = tmp_path / "pwned"
    for i, payload in enumerate(_evil_payloads(marker)):
        f = tmp_path / "evil{}.pkl".format(i)
        f.write_bytes(payload)
        with pytest.raises(pickle.UnpicklingError, match="refusing to load"):
            loader(f)
    assert not marker.exists()


def test_open_file_like_modes(tmp_path):
    buf = io.BytesIO()
    assert isinstance(S._open_file_like(buf, "rw"), S._open_buf_writer)
    assert isinstance(S._open_file_like(buf, "r"), S._open_buf_reader)
    assert isinstance(S._open_file_like(buf, "wb"), S._open_buf_writer)
    with pytest.raises(RuntimeError) as e:
        S._open_file_like(buf, "a")
    assert str(e.value) == "Expected 'r' or 'w' in mode but got a"
    assert S._is_path(type("P", (str,), {})("x")) and not S._is_path(b"x")
    with pytest.raises(AttributeError):
        S.save_parameters({}, b"bytes-name")
    (tmp_path / "f").write_bytes(b"")
    opener = S._open_file_like(str(tmp_path / "f"), "rb")
    with pytest.raises(KeyError):
        with opener:
            raise KeyError("inside")
    assert opener.file_like.closed


def test_optim_top_level_tensors_become_arrays():
    buf = io.BytesIO()
    S.save_optim({"m": _t(np.array([1.0, 2.0])), "lr": 0.1}, buf)
    raw = pickle.loads(buf.getvalue())
    assert isinstance(raw["m"], np.ndarray) and raw["lr"] == 0.1
    buf.seek(0)
    loaded = S.load_optim(buf)
    assert isinstance(loaded["m"], QTensor) and loaded["m"].to_numpy().tolist() == [1.0, 2.0]


def test_optim_nested_structure():
    step = np.array([5])
    state = OrderedDict(
        [
            ("state", {0: {"step": step, "exp_avg": _t([1.0, 2.0], requires_grad=True), "other": np.array([1.0])}}),
            ("groups", [{"lr": 0.01, "params": [0, 1], "name": "enc", "raw": b"\x00\x01"}]),
            ("pair", (_t([3.0]), np.array([4.0]))),
            ("tags", {"a", "b"}),
            ("step", np.array([2])),
            ("none", None),
        ]
    )
    buf = io.BytesIO()
    S.save_optim(state, buf)
    buf.seek(0)
    out = S.load_optim(buf)
    inner = out["state"][0]
    assert type(out["state"]) is dict and list(out["state"]) == [0]
    assert isinstance(inner["step"], np.ndarray) and inner["step"].tolist() == [5]
    assert isinstance(inner["exp_avg"], QTensor) and inner["exp_avg"].requires_grad is True
    assert isinstance(inner["other"], QTensor)
    group = out["groups"][0]
    assert group["name"] == "enc" and group["raw"] == b"\x00\x01" and group["params"] == [0, 1]
    assert type(out["pair"]) is tuple and all(isinstance(x, QTensor) for x in out["pair"])
    assert out["tags"] == {"a", "b"}
    assert isinstance(out["step"], QTensor)  # the exemption holds only below a dictionary key
    assert out["none"] is None


def test_parameters_and_their_gradients_round_trip(tmp_path):
    from pytavlo.backends import global_backend
    from pytavlo.nn.parameter import Parameter

    p = Parameter((2, 3))
    global_backend.sums(p * 2.0).backward()
    S.save_parameters({"p": p}, tmp_path / "p")
    back = S.load_parameters(tmp_path / "p")["p"]
    assert type(back) is Parameter and back.requires_grad is True
    np.testing.assert_array_equal(back.to_numpy(), p.to_numpy())
    np.testing.assert_array_equal(back.grad.to_numpy(), np.full((2, 3), 2.0, np.float32))


@pytest.mark.parametrize("protocol", [0, 1, 4, 5])
def test_other_protocols_load_back(monkeypatch, protocol):
    monkeypatch.setattr(S, "DEFAULT_PROTOCOL", protocol)
    buf = io.BytesIO()
    S.save_parameters(_state(), buf)
    S.save_optim({"m": _t([1.0]), "nested": OrderedDict([("t", _t([2.0])), ("s", {1, 2}), ("c", 1j)])}, buf)
    buf.seek(0)
    _assert_same(S.load_parameters(buf), _state())
    out = S.load_optim(buf)
    assert out["nested"]["s"] == {1, 2} and out["nested"]["c"] == 1j and isinstance(out["nested"]["t"], QTensor)


def test_save_over_a_folder_fails_and_leaves_nothing(tmp_path):
    (tmp_path / "d").mkdir()
    with pytest.raises(OSError):
        S.save_parameters({"a": _t([1.0])}, tmp_path / "d")
    assert sorted(os.listdir(tmp_path)) == ["d"] and os.listdir(tmp_path / "d") == []


# ---- hostile files: bounded work and memory, checked objects ---------------------------------------
def _shared_tree(depth):
    """A list holding one list twice, which holds one list twice, ... `depth` levels: a few hundred
    bytes in a file, 2**depth leaves once expanded."""
    node = [1.0]
    for _ in range(depth):
        node = [node, node]
    return node


def _newobj(cls, state):
    """An object of `cls` that `_dumps` writes as made without its constructor and given `state`."""
    obj = cls.__new__(cls)
    obj.__dict__["_crafted_state"] = state
    return obj


class _CraftingPickler(pickle.Pickler):
    def reducer_override(self, obj):
        import copyreg

        if isinstance(obj, QTensor) and "_crafted_state" in obj.__dict__:
            return copyreg.__newobj__, (type(obj),), obj.__dict__["_crafted_state"]
        return NotImplemented


def _dumps(obj, protocol=2):
    buf = io.BytesIO()
    _CraftingPickler(buf, protocol).dump(obj)
    return buf.getvalue()


def _hostile_files():
    from pytavlo._core import Tensor as CoreTensor
    from pytavlo.nn.parameter import Parameter

    f64 = np.zeros(2)
    # constructors called with a size instead of data
    yield "bytearray-size", _Reduce(bytearray, (2 * 10**9,)), "bytearray built from int"
    yield "bytes-size", _Reduce(bytes, (2 * 10**9,)), "bytes built from int"
    yield "set-of-range", _Reduce(set, (_Reduce(bytearray, (10**9,)),)), "bytearray built from int"
    yield "parameter-call", _Reduce(Parameter, ([2**20, 2**20],)), "tensor without its values"
    yield "tensor-call", _Reduce(QTensor, (_shared_tree(40),)), "tensor without its values"
    yield "core-from-list", _Reduce(CoreTensor, (_shared_tree(40), 0, 7)), "core tensor not rebuilt"
    yield "rebuild-from-list", _Reduce(S._rebuild_tensor,
                                       ("tensor", _shared_tree(40), 7, 0, False, None)), "malformed tensor"
    yield "encode-other", _Reduce(__import__("codecs").encode, ("ab", "utf-16")), "latin-1"
    # rebuilt objects whose state is not a tensor's
    yield "qtensor-str-data", _newobj(QTensor, {"data": "not a tensor"}), "must be a core tensor"
    yield "qtensor-flag", _newobj(QTensor, {"data": CoreTensor(f64, 0, 7), "requires_grad": "yes"}), "must be a bool"
    yield "parameter-flag", _newobj(Parameter, {"data": CoreTensor(f64, 0, 7), "dtype": 7, "device": 0, "shape": [2],
                                                "requires_grad": "yes"}), "must be a bool"
    yield "parameter-size", _newobj(Parameter, {"data": CoreTensor(f64, 0, 7), "dtype": 7, "device": 0,
                                                "shape": [2**40]}), "differs from the shape"
    yield "int8-grad", _Reduce(S._rebuild_tensor, ("parameter", f64, 7, 0, True, (np.zeros(2, np.int8), 2))), "kint8"


_HOSTILE = list(_hostile_files())


@pytest.mark.parametrize("loader", [S.load_parameters, S.load_optim])
@pytest.mark.parametrize("payload,msg", [h[1:] for h in _HOSTILE], ids=[h[0] for h in _HOSTILE])
def test_hostile_file_is_refused_without_large_allocation(loader, payload, msg):
    data = _dumps({"w": payload})
    with pytest.raises((pickle.UnpicklingError, ValueError, TypeError), match=msg):
        loader(io.BytesIO(data))


def test_parameters_refuse_a_file_that_expands_past_its_size():
    data = pickle.dumps({"w": _shared_tree(40)}, protocol=2)
    assert len(data) < 400
    with pytest.raises(pickle.UnpicklingError, match="expand to more than"):
        S.load_parameters(io.BytesIO(data))
    # the same structure expanded to a size the file may hold loads as before
    small = pickle.dumps({"w": _shared_tree(3)}, protocol=2)
    assert S.load_parameters(io.BytesIO(small))["w"].shape == [2] * 3 + [1]


def test_optim_rebuilds_shared_references_as_shared():
    shared = [np.array([1.0]), 2]
    data = pickle.dumps({"tree": _shared_tree(40), "a": shared, "b": {"x": shared}, "big": bytearray(10**6)},
                        protocol=2)
    out = S.load_optim(io.BytesIO(data))
    node = out["tree"]
    for _ in range(40):
        assert node[0] is node[1]
        node = node[0]
    assert node == [1.0]
    assert out["a"] is out["b"]["x"] and isinstance(out["a"][0], QTensor)
    assert type(out["big"]) is bytearray and len(out["big"]) == 10**6


def test_optim_self_referencing_containers():
    looped = []
    looped.append(looped)
    holder = {"self": None}
    holder["self"] = holder
    out = S.load_optim(io.BytesIO(pickle.dumps({"l": looped, "d": holder}, protocol=2)))
    assert out["l"][0] is out["l"] and out["d"]["self"] is out["d"]
    t = ([],)
    t[0].append(t)
    with pytest.raises(pickle.UnpicklingError, match="contains itself"):
        S.load_optim(io.BytesIO(pickle.dumps({"t": t}, protocol=2)))


@pytest.mark.parametrize("protocol", [0, 1, 2, 5])
def test_plain_pickled_tensors_still_load(protocol):
    from pytavlo.nn.parameter import Parameter

    state = {"t": _t([1.0, 2.0], requires_grad=True), "p": Parameter([2, 2])}
    data = pickle.dumps(state, protocol=protocol)  # the tensor types' own pickling, not the package's
    out = S.load_parameters(io.BytesIO(data))
    assert out["t"].requires_grad is True and out["t"].to_numpy().tolist() == [1.0, 2.0]
    assert type(out["p"]) is Parameter and out["p"].shape == [2, 2]
    np.testing.assert_array_equal(out["p"].to_numpy(), state["p"].to_numpy())
