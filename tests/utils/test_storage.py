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


@pytest.mark.parametrize("payload", list(_numpy_payloads()), ids=["ndarray-obj", "ndarray-struct", "flags", "state-obj", "scalar-obj"])
def test_numpy_values_with_raw_object_pointers_are_refused(payload):
    data = pickle.dumps({"w": payload}, protocol=2)
    for loader in (S.load_parameters, S.load_optim):
        with pytest.raises(pickle.UnpicklingError, match="refusing to load"):
            loader(io.BytesIO(data))


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_optim_numpy_values_load_as_numpy_would(protocol):
    state = {
        "n": {"step": np.asfortranarray(np.arange(6.0).reshape(2, 3)), "b": [np.float64(2.5), np.int64(7), np.bool_(True)]},
        "d": np.dtype(">f8"),
    }
    loaded = S.load_optim(io.BytesIO(pickle.dumps(state, protocol=protocol)))
    step = loaded["n"]["step"]
    assert type(step) is np.ndarray and step.flags.f_contiguous
    np.testing.assert_array_equal(step, state["n"]["step"])
    assert loaded["n"]["b"] == state["n"]["b"] and [type(v) for v in loaded["n"]["b"]] == [np.float64, np.int64, np.bool_]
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
