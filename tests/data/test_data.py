import gzip
import hashlib
import io
import os
import pathlib
import pickle
import struct
import tarfile
import urllib.error

import numpy as np
import pytest

from pytavlo.data import data as D

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def md5(b):
    return hashlib.md5(b).hexdigest()


def sha256(b):
    return hashlib.sha256(b).hexdigest()


# ---- data-set bases and chaining ---------------------------------------------------------------

class Stream(D.IterableDataset):
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


class Mapped(D.Dataset):
    def __getitem__(self, i):
        return i

    def __len__(self):
        return 4


def test_abstract_bases_raise():
    with pytest.raises(NotImplementedError):
        D.Dataset()[0]
    with pytest.raises(NotImplementedError):
        iter(D.IterableDataset())
    with pytest.raises(NotImplementedError):
        D.ChainDataset([])[0]


def test_chain_serves_members_in_order_and_nests():
    a, b, c = Stream([1, 2]), Stream([3]), Stream([4, 5])
    chain = (a + b) + c
    assert isinstance(chain.datasets[0], D.ChainDataset)
    assert list(chain) == [1, 2, 3, 4, 5]
    assert len(chain) == 5
    empty = D.ChainDataset([])
    assert list(empty) == [] and len(empty) == 0


def test_chain_checks_members_lazily():
    chain = D.ChainDataset([Stream([1, 2, 3]), Mapped()])
    it = iter(chain)
    assert [next(it) for _ in range(3)] == [1, 2, 3]
    with pytest.raises(AssertionError, match="ChainDataset only supports IterableDataset"):
        next(it)
    with pytest.raises(AssertionError, match="ChainDataset only supports IterableDataset"):
        len(chain)
    bad = Stream([7]) + 5  # accepted as it comes
    with pytest.raises(AssertionError):
        list(bad)


def test_chain_over_one_shot_iterator():
    chain = D.ChainDataset(iter([Stream([1]), Stream([2])]))
    # (list() would ask the length first, which already traverses the iterator)
    assert [x for x in chain] == [1, 2]
    assert [x for x in chain] == [] and len(chain) == 0


def test_module_constants_and_lazy_sdk_names():
    assert D.IQP_ENCODING == "IQP_encoding" and D.RY_BasicEntanglerEncoding == "basic_entangler_encoding_ry"
    assert D.USER_AGENT == "tavlo/data"
    assert list(D.key_file) == ["train_img", "train_label", "test_img", "test_label"]
    assert D.url_base.startswith("https://") and D.url_base.endswith("/")
    assert set(D.mnist_sha256) == set(D.key_file.values())
    with pytest.raises(AttributeError):
        _ = D.no_such_name


# ---- data_generator ------------------------------------------------------------------------------

def _starts(batches):
    return [int(x[0]) for x, _ in batches]


def test_generator_contiguous_batches_and_short_tail():
    x = np.arange(10)
    batches = list(D.data_generator(x, x * 10, 3, False))
    assert _starts(batches) == [0, 3, 6, 9]
    assert [len(b[0]) for b in batches] == [3, 3, 3, 1]
    assert batches[0][0].dtype == np.float32 and batches[0][1].dtype == np.int64
    np.testing.assert_array_equal(batches[1][1], [30, 40, 50])


def test_generator_shuffles_batch_order_only():
    x = np.arange(10)
    np.random.seed(3)
    batches = list(D.data_generator(x, x, 3, True))
    assert sorted(_starts(batches)) == [0, 3, 6, 9]
    for bx, _ in batches:
        assert list(np.diff(bx)) == [1] * (len(bx) - 1)
    # one permutation drawn at the first request, none at the call
    np.random.seed(3)
    state = np.random.get_state()[1].copy()
    gen = D.data_generator(x, x, 3)
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    np.random.seed(3)
    assert _starts(gen) == _starts(batches)


@pytest.mark.parametrize("n,bs,expect", [(0, 3, []), (5, 8, [5]), (5, 2.9, [2, 2, 1])])
def test_generator_sizes(n, bs, expect):
    x = list(range(n))
    assert [len(b[0]) for b in D.data_generator(x, x, bs, False)] == expect


@pytest.mark.parametrize("inputs,labels,bs,exc,msg", [
    ([1], [1], "2", TypeError, "Argument 'batch_size' has incorrect type"),
    ([1, 2], [1, 2], 0, ValueError, "batch_size must be at least 1, got 0"),
    ([1, 2], [1, 2], -1, ValueError, "batch_size must be at least 1, got -1"),
    ([1, 2], [1, 2], 0.5, ValueError, "batch_size must be at least 1, got 0"),
    (np.arange(5.0), [0, 1, 2], 2, ValueError, "inputs and labels must have the same length, got 5 and 3"),
    ([0, 1], np.zeros((3, 2)), 2, ValueError, "inputs and labels must have the same length, got 2 and 3"),
], ids=["text-size", "zero-size", "negative-size", "size-truncated-to-zero", "short-labels", "long-labels"])
def test_generator_refuses_bad_arguments_at_the_call(inputs, labels, bs, exc, msg):
    # a batch size below 1 served nothing or failed at the first request; labels of another length
    # were served beside the wrong samples, or as empty batches
    with pytest.raises(exc, match=msg):
        D.data_generator(inputs, labels, bs, False)


def test_generator_copies():
    x = np.arange(5.0)
    batches = list(D.data_generator(x, [0, 1, 2, 3, 4], 2, False))
    batches[0][0][:] = -1
    assert x[0] == 0
    raw = list(D.data_generator([1, 2], [3, 4], 2, False, None, None))
    assert raw[0][0].dtype == np.array([1, 2]).dtype


# ---- digests, redirects and downloads ------------------------------------------------------------

def test_check_integrity_and_md5(tmp_path):
    f = tmp_path / "f.bin"
    f.write_bytes(b"abc" * 1000)
    digest = md5(b"abc" * 1000)
    assert D.check_integrity(str(tmp_path)) is False
    assert D.check_integrity(str(tmp_path / "missing"), digest) is False
    assert D.check_integrity(str(f)) is True
    assert D.check_integrity(str(f), digest) is True
    assert D.check_integrity(str(f), digest.upper()) is False
    assert D.check_md5(str(f), digest, chunk_size=7)
    assert D.calculate_md5(str(f), 2.9) == digest
    assert D.check_integrity(pathlib.Path(f)) is True
    with pytest.raises(TypeError, match="Argument 'fpath' has incorrect type"):
        D.check_integrity(pathlib.Path(f), digest)


def test_download_verifies_and_reuses(server, tmp_path, capsys):
    body = os.urandom(5000)
    server.files["/d/file.bin"] = body
    root = str(tmp_path / "dl")
    D.download_url(server.url("/d/file.bin"), root, md5=md5(body))
    fpath = os.path.join(root, "file.bin")
    assert open(fpath, "rb").read() == body
    assert capsys.readouterr().out == "Downloading %s to %s\n" % (server.url("/d/file.bin"), fpath)
    heads = [h for p, h in server.requests]
    assert heads[0]["Method"] == "HEAD" and all(h["User-Agent"] == "tavlo/data" for h in heads)
    n = len(server.requests)
    assert D.download_url(server.url("/d/file.bin"), root, "", md5(body), sha256=sha256(body)) is None
    assert len(server.requests) == n
    assert capsys.readouterr().out == "Using downloaded and verified file: " + fpath + "\n"
    assert os.listdir(root) == ["file.bin"]


def test_download_replaces_stale_and_unverified_files(server, tmp_path):
    body = b"fresh"
    server.files["/f"] = body
    stale = tmp_path / "f"
    stale.write_bytes(b"stale")
    D.download_url(server.url("/f"), str(tmp_path), md5=md5(body))
    assert stale.read_bytes() == body
    # without a digest a present file is not taken as verified: it is fetched again
    stale.write_bytes(b"partial")
    n = len(server.requests)
    D.download_url(server.url("/f"), str(tmp_path))
    assert stale.read_bytes() == body and len(server.requests) > n


@pytest.mark.parametrize("case", ["digest", "uppercase", "missing", "truncated"])
def test_failed_download_leaves_nothing(server, tmp_path, case):
    body = os.urandom(4096)
    server.files["/x.bin"] = body
    digest = md5(body)
    if case == "digest":
        digest = md5(b"other")
    elif case == "uppercase":
        digest = digest.upper()
    elif case == "truncated":
        server.truncated.add("/x.bin")
    path = "/nothing" if case == "missing" else "/x.bin"
    with pytest.raises(Exception) as err:
        D.download_url(server.url(path), str(tmp_path), "x.bin", digest)
    if case in ("digest", "uppercase"):
        assert err.type is RuntimeError and str(err.value) == "File not found or corrupted."
    assert os.listdir(tmp_path) == []
    # a later call does not take a leftover for the file
    server.truncated.clear()
    if case != "missing":
        D.download_url(server.url("/x.bin"), str(tmp_path), "x.bin", md5(body))
        assert (tmp_path / "x.bin").read_bytes() == body


def test_no_https_to_http_downgrade(server, tmp_path, capsys):
    server.files["/s.bin"] = b"plain"
    url = "https://127.0.0.1:%d/s.bin" % server.port  # the server speaks no TLS: the download fails
    with pytest.raises((urllib.error.URLError, OSError)):
        D.download_url(url, str(tmp_path), md5=md5(b"plain"))
    assert server.paths() == [] or all(p != "/s.bin" for p in server.paths()[1:])
    assert "http instead" not in capsys.readouterr().out
    assert os.listdir(tmp_path) == []


def test_redirects(server, tmp_path, capsys):
    body = b"target"
    server.files["/real.bin"] = body
    server.redirects["/alias.bin"] = "/real.bin"
    D.download_url(server.url("/alias.bin"), str(tmp_path), md5=md5(body))
    assert (tmp_path / "alias.bin").read_bytes() == body
    assert "Downloading " + server.url("/real.bin") + " to " in capsys.readouterr().out
    assert D._get_redirect_url(server.url("/real.bin"), 3) == server.url("/real.bin")
    with pytest.raises(RecursionError) as err:
        D._get_redirect_url(server.url("/alias.bin"), 0)
    assert str(err.value) == ("Request to %s exceeded 0 redirects. The last redirect points to %s."
                              % (server.url("/alias.bin"), server.url("/real.bin")))
    n = len(server.requests)
    with pytest.raises(RecursionError, match="exceeded -1 redirects. The last redirect points to " + server.url("/x")):
        D._get_redirect_url(server.url("/x"), -1)
    assert len(server.requests) == n


@pytest.mark.parametrize("call", [
    lambda: D.download_url(None, "r"),
    lambda: D.download_url("u", pathlib.Path("r")),
    lambda: D.download_url("u", "r", max_redirect_hops="3"),
    lambda: D._urlretrieve("u", None),
])
def test_download_argument_types(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()


_STALLED = """
import json, os, sys
from pytavlo.data import data as D

port, root = int(sys.argv[1]), sys.argv[2]
base = "http://127.0.0.1:%d" % port
D.url_base = base + "/mnist/"
D.download_timeout = 0.4


def case(name, call, folder):
    os.makedirs(folder)
    try:
        call(folder)
        got = ("no error", "")
    except Exception as err:
        got = (type(err).__name__, str(err))
    print("CASE " + json.dumps([name, got, os.listdir(folder)]), flush=True)


case("no answer", lambda f: D.download_url(base + "/silent.bin", f, md5="0" * 32, timeout=0.3), root + "/a")
case("answer cut", lambda f: D.download_url(base + "/body.bin", f, md5="0" * 32, timeout=0.3), root + "/b")
case("archive", lambda f: D.download_and_extract_archive(base + "/silent.tgz", f, timeout=0.3), root + "/c")
case("setting", lambda f: D._download_mnist(f, "t10k-labels-idx1-ubyte.gz"), root + "/d")
"""


@pytest.fixture
def stalled_server():
    """A port on 127.0.0.1 whose connections are accepted and never answered, except under /body,
    where the headers and the first bytes of the body come and then nothing more."""
    import socket
    import threading

    listener = socket.create_server(("127.0.0.1", 0))
    held, stop = [], threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            held.append(conn)
            if conn.recv(4096).split(b" ")[1:2] == [b"/body.bin"]:
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1]
    finally:
        stop.set()
        listener.close()
        for conn in held:
            conn.close()


def test_a_download_from_a_server_that_stops_answering_fails_within_its_limit(stalled_server, tmp_path):
    import json
    import subprocess
    import sys

    script = tmp_path / "stalled.py"
    script.write_text(_STALLED)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    try:
        out = subprocess.run([sys.executable, str(script), str(stalled_server), str(tmp_path / "dl")], env=env,
                             capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as err:
        pytest.fail("a download from a silent server hung: %s" % (err.stdout,))
    assert out.returncode == 0, out.stderr[-3000:]
    cases = (json.loads(ln[5:]) for ln in out.stdout.splitlines() if ln.startswith("CASE "))
    got = {name: (kind, text, left) for name, (kind, text), left in cases}
    base = "http://127.0.0.1:%d" % stalled_server
    for name, url, limit in [("no answer", "/silent.bin", "0.3"), ("answer cut", "/body.bin", "0.3"),
                             ("archive", "/silent.tgz", "0.3"), ("setting", "/mnist/t10k-labels-idx1-ubyte.gz", "0.4")]:
        kind, text, left = got[name]
        assert kind == "TimeoutError", (name, kind, text)
        assert text.startswith("The server of %s%s did not answer within %s s " % (base, url, limit)), (name, text)
        assert left == [], name  # no partial file stays behind


@pytest.mark.parametrize("timeout, error, match", [
    (0, ValueError, "positive finite number of seconds, got 0"),
    (-1.0, ValueError, "got -1.0"),
    (float("nan"), ValueError, "got nan"),
    (float("inf"), ValueError, "got inf"),
    ("5", TypeError, "must be a number of seconds, got str"),
    (True, TypeError, "got bool"),
])
def test_a_download_timeout_that_is_no_positive_finite_number_is_refused(server, tmp_path, monkeypatch, timeout,
                                                                          error, match):
    server.files["/t.bin"] = b"body"
    with pytest.raises(error, match=match):
        D.download_url(server.url("/t.bin"), str(tmp_path), timeout=timeout)
    monkeypatch.setattr(D, "download_timeout", timeout)  # the module's setting, read at the download
    with pytest.raises(error, match=match):
        D.download_url(server.url("/t.bin"), str(tmp_path))
    assert server.requests == [] and os.listdir(tmp_path) == []


# ---- archives --------------------------------------------------------------------------------------

def _tar_bytes(members, mode="w:gz"):
    """members: list of (name, bytes) for files, (name, ('sym'|'lnk', target)) for links."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as tar:
        for name, content in members:
            info = tarfile.TarInfo(name)
            if isinstance(content, tuple):
                info.type = tarfile.SYMTYPE if content[0] == "sym" else tarfile.LNKTYPE
                info.linkname = content[1]
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


def test_extract_tar_modes(tmp_path):
    arc = tmp_path / "a.tar.bz2"
    arc.write_bytes(_tar_bytes([("d/f.txt", b"hi")], "w:bz2"))
    D._extract_tar(str(arc), str(tmp_path / "out"), ".bz2")
    assert (tmp_path / "out" / "d" / "f.txt").read_bytes() == b"hi"
    D._extract_tar(str(arc), str(tmp_path / "out2"), None)
    assert (tmp_path / "out2" / "d" / "f.txt").exists()
    with pytest.raises(tarfile.CompressionError):
        D._extract_tar(str(arc), str(tmp_path / "out3"), "gz")


@pytest.mark.parametrize("members", [
    [("/abs.txt", b"x")],
    [("d/../../up.txt", b"x")],
    [("ln", ("sym", "/etc"))],
    [("ln", ("sym", "../outside"))],
    [("hl", ("lnk", "../outside"))],
    # each link lexically inside, together they leave the folder
    [("c", ("sym", ".")), ("a", ("sym", "c/..")), ("a/up.txt", b"x")],
])
def test_extract_tar_refuses_escapes(tmp_path, members):
    arc = tmp_path / "evil.tar.gz"
    arc.write_bytes(_tar_bytes(members))
    dest = tmp_path / "inside" / "dest"
    dest.mkdir(parents=True)
    with pytest.raises(RuntimeError, match="Refusing to extract archive member"):
        D._extract_tar(str(arc), str(dest), ".gz")
    assert not (tmp_path / "inside" / "up.txt").exists() and not (tmp_path / "up.txt").exists()
    assert not (tmp_path / "outside").exists()


def test_extract_tar_keeps_links_inside(tmp_path):
    arc = tmp_path / "ok.tar.gz"
    arc.write_bytes(_tar_bytes([("sub/f.txt", b"v"), ("sub/ln", ("sym", "f.txt")), ("hl", ("lnk", "sub/f.txt"))]))
    D._extract_tar(str(arc), str(tmp_path / "o"), ".gz")
    assert (tmp_path / "o" / "sub" / "ln").read_bytes() == b"v"
    assert (tmp_path / "o" / "hl").read_bytes() == b"v"


def test_download_and_extract_archive(server, tmp_path, capsys):
    body = _tar_bytes([("folder/a.txt", b"A")])
    server.files["/pack.tgz"] = body
    root = str(tmp_path)
    out = D.download_and_extract_archive(server.url("/pack.tgz"), root, md5=md5(body), remove_finished=True)
    assert out == root
    assert (tmp_path / "folder" / "a.txt").read_bytes() == b"A"
    assert not (tmp_path / "pack.tgz").exists()
    assert "Extracting %s to %s" % (os.path.join(root, "pack.tgz"), root) in capsys.readouterr().out


# ---- CIFAR-10 ----------------------------------------------------------------------------------------

def _batch(n, offset, key="labels", protocol=2):
    data = (np.arange(n * 3072) + offset).astype(np.uint8).reshape(n, 3072)
    return pickle.dumps({"batch_label": "b", key: list(range(offset, offset + n)), "data": data}, protocol=protocol)


@pytest.fixture
def cifar(server, tmp_path, monkeypatch):
    """A small CIFAR-10 archive in the published layout served on the loopback, and the class
    attributes pointed at it."""
    files = {"data_batch_%d" % i: _batch(2, 10 * i) for i in range(1, 6)}
    files["data_batch_5"] = _batch(2, 50, key="fine_labels", protocol=4)
    files["test_batch"] = _batch(3, 100)
    files["batches.meta"] = pickle.dumps({"label_names": ["cat", "dog", "ship"]}, protocol=2)
    archive = _tar_bytes([("cifar-10-batches-py/" + k, v) for k, v in files.items()])
    server.files["/cifar/cifar-10-python.tar.gz"] = archive
    C = D.CIFAR10_Dataset
    monkeypatch.setattr(C, "url", server.url("/cifar/cifar-10-python.tar.gz"))
    monkeypatch.setattr(C, "tgz_md5", md5(archive))
    monkeypatch.setattr(C, "tgz_sha256", sha256(archive))
    monkeypatch.setattr(C, "train_list", [["data_batch_%d" % i, md5(files["data_batch_%d" % i])] for i in range(1, 6)])
    monkeypatch.setattr(C, "test_list", [["test_batch", md5(files["test_batch"])]])
    monkeypatch.setattr(C, "meta",
                        {"filename": "batches.meta", "key": "label_names", "md5": md5(files["batches.meta"])})
    return str(tmp_path / "cifar"), files


def test_cifar_downloads_then_loads_from_disk(server, cifar, capsys):
    root, files = cifar
    ds = D.CIFAR10_Dataset(root)
    out = capsys.readouterr().out
    assert "Downloading" in out and "Extracting" in out
    assert ds.data.shape == (10, 3, 32, 32) and ds.data.dtype == np.uint8
    assert ds.labels.dtype == np.int64 and list(ds.labels) == [10, 11, 20, 21, 30, 31, 40, 41, 50, 51]
    assert ds.classes == ["cat", "dog", "ship"] and ds.idx_to_class == {0: "cat", 1: "dog", 2: "ship"}
    np.testing.assert_array_equal(ds.data[1].reshape(-1), (np.arange(3072, 6144) + 10).astype(np.uint8))
    n = len(server.requests)
    test = D.CIFAR10_Dataset(root, "TEST", layout="HWC")
    assert capsys.readouterr().out == "" and len(server.requests) == n
    assert len(test) == 3 and test[0][0].shape == (32, 32, 3)
    assert test.extra_repr() == "Split: Test" and D.CIFAR10_Dataset(root, "TRAIN").extra_repr() == "Split: Train"
    img, target = test[2.7]
    assert target == 102 and test[-1][1] == 102
    with pytest.raises(TypeError, match="Argument 'index' has incorrect type"):
        test["1"]


def test_cifar_redownloads_a_damaged_batch(server, cifar):
    root, files = cifar
    D.CIFAR10_Dataset(root)
    os.remove(os.path.join(root, "cifar-10-batches-py", "data_batch_3"))
    n = len(server.requests)
    ds = D.CIFAR10_Dataset(root, "test")  # any missing batch fetches the archive again
    assert len(server.requests) == n  # the verified archive in the root is reused
    assert os.path.exists(os.path.join(root, "cifar-10-batches-py", "data_batch_3")) and len(ds) == 3


def test_cifar_transform_and_layout(cifar):
    root, _ = cifar
    with pytest.warns(UserWarning, match="layout == `CHW` only supports transform is None"):
        ds = D.CIFAR10_Dataset(root, transform=lambda im: im.astype(np.float32) / 255)
    assert ds[0][0].shape == (32, 32, 3) and ds[0][0].dtype == np.float32
    assert D.CIFAR10_Dataset(root, layout="HWC", transform=lambda im: im)[0][0].shape == (32, 32, 3)
    assert D.CIFAR10_Dataset(root)[0][0].shape == (3, 32, 32)
    with pytest.raises(ValueError, match="`layout` should be `CHW`"):
        D.CIFAR10_Dataset(root, layout="hwc")


def test_cifar_argument_and_mode_errors(cifar, server):
    root, _ = cifar
    with pytest.raises(Exception, match="data mode can only be train and test.") as err:
        D.CIFAR10_Dataset(root, "Train")
    assert err.type is Exception and server.requests == []
    with pytest.raises(TypeError, match="Argument 'root' has incorrect type"):
        D.CIFAR10_Dataset(pathlib.Path(root))
    with pytest.raises(TypeError):
        D.CIFAR10_Dataset(root, download=True)


def test_cifar_missing_metadata(cifar):
    root, _ = cifar
    D.CIFAR10_Dataset(root)
    os.remove(os.path.join(root, "cifar-10-batches-py", "batches.meta"))
    with pytest.raises(RuntimeError, match="^Dataset metadata file not found or corrupted. .*download\\(\\)"):
        D.CIFAR10_Dataset(root)


def test_cifar_unreachable_archive(cifar, monkeypatch, server):
    root, _ = cifar
    monkeypatch.setattr(D.CIFAR10_Dataset, "tgz_md5", md5(b"not the archive"))
    with pytest.raises(RuntimeError, match="File not found or corrupted."):
        D.CIFAR10_Dataset(root)
    assert not os.path.exists(os.path.join(root, "cifar-10-batches-py"))
    assert os.listdir(root) == []


class _Boom:
    def __reduce__(self):
        return (os.system, ("touch pwned",))


@pytest.mark.parametrize("payload", [
    {"data": _Boom(), "labels": [0]},
    {"data": np.array([_Boom()], dtype=object), "labels": [0]},
])
def test_cifar_batches_are_unpickled_restricted(cifar, monkeypatch, tmp_path, payload):
    root, _ = cifar
    D.CIFAR10_Dataset(root)
    evil = pickle.dumps(payload, protocol=2)
    path = os.path.join(root, "cifar-10-batches-py", "test_batch")
    with open(path, "wb") as f:
        f.write(evil)
    monkeypatch.setattr(D.CIFAR10_Dataset, "test_list", [["test_batch", md5(evil)]])
    monkeypatch.chdir(tmp_path)
    with pytest.raises(pickle.UnpicklingError, match="not allowed in a data file"):
        D.CIFAR10_Dataset(root, "test")
    assert not (tmp_path / "pwned").exists()


# ---- MNIST -------------------------------------------------------------------------------------------

def _idx(kind, shape, seed):
    rng = np.random.default_rng(seed)
    head = struct.pack(">I", 0x800 + len(shape)) + b"".join(struct.pack(">I", s) for s in shape)
    return head + rng.integers(0, 256, size=int(np.prod(shape)), dtype=np.uint8).tobytes()


@pytest.fixture
def mnist(server, monkeypatch, tmp_path):
    raw = {
        "train-images-idx3-ubyte": _idx("img", (4, 28, 28), 0),
        "train-labels-idx1-ubyte": _idx("lbl", (4,), 1),
        "t10k-images-idx3-ubyte": _idx("img", (2, 28, 28), 2),
        "t10k-labels-idx1-ubyte": _idx("lbl", (2,), 3),
    }
    gz = {k + ".gz": gzip.compress(v) for k, v in raw.items()}
    for k, v in gz.items():
        server.files["/mnist/" + k] = v
    monkeypatch.setattr(D, "url_base", server.url("/mnist/"))
    monkeypatch.setattr(D, "mnist_sha256", {k: sha256(v) for k, v in gz.items()})
    d = tmp_path / "mnist"
    d.mkdir()
    return str(d), raw, gz


def test_mnist_download_unpacks_under_one_name(mnist, server, capsys):
    d, raw, gz = mnist
    D.download_mnist(d)
    expect = "".join("Downloading %s ... \nDone\n" % f for f in D.key_file.values())
    assert capsys.readouterr().out == expect
    assert sorted(os.listdir(d)) == sorted(list(raw) + list(gz))
    for name, content in raw.items():
        assert open(os.path.join(d, name), "rb").read() == content
    n = len(server.requests)
    D.download_mnist(d)
    assert capsys.readouterr().out == "" and len(server.requests) == n
    assert sorted(os.listdir(d)) == sorted(list(raw) + list(gz))


def test_mnist_present_archive_is_verified(mnist, server, capsys):
    d, raw, gz = mnist
    name = "train-labels-idx1-ubyte.gz"
    with open(os.path.join(d, name), "wb") as f:
        f.write(gz[name][:10])  # the leftover of a broken download
    D._download_mnist(d, name)
    # the mismatching archive is reported before it is replaced
    out = capsys.readouterr().out.split("\n")
    assert "does not match its SHA-256 digest" in out[0] and os.path.join(d, name) in out[0]
    assert out[1:] == ["Downloading %s ... " % name, "Done", ""]
    assert open(os.path.join(d, name[:-3]), "rb").read() == raw[name[:-3]]
    os.remove(os.path.join(d, name[:-3]))
    D._download_mnist(d, name)  # a verified archive is unpacked again, silently
    assert capsys.readouterr().out == ""
    assert os.path.exists(os.path.join(d, name[:-3]))


@pytest.mark.parametrize("case", ["404", "digest", "unknown"])
def test_mnist_failures_are_reported(mnist, server, monkeypatch, capsys, case):
    d, raw, gz = mnist
    name = "t10k-images-idx3-ubyte.gz"
    if case == "404":
        del server.files["/mnist/" + name]
        err = urllib.error.HTTPError
    elif case == "digest":
        D.mnist_sha256[name] = sha256(b"something else")
        err = RuntimeError
    else:
        del D.mnist_sha256[name]
        err = RuntimeError
    with pytest.raises(err):
        D._download_mnist(d, name)
    assert "Done" not in capsys.readouterr().out
    assert os.listdir(d) == []
    if case == "unknown":
        assert server.requests == []
        with pytest.raises(RuntimeError, match="missing from the digest table pytavlo.data.data.mnist_sha256"):
            D._download_mnist(d, name)


def test_mnist_name_without_gz_cuts_three_characters(mnist, server, monkeypatch):
    d, raw, gz = mnist
    server.files["/mnist/labels-raw"] = gz["train-labels-idx1-ubyte.gz"]
    D.mnist_sha256["labels-raw"] = sha256(gz["train-labels-idx1-ubyte.gz"])
    D._download_mnist(d, "labels-raw")
    assert open(os.path.join(d, "labels-"), "rb").read() == raw["train-labels-idx1-ubyte"]


def test_mnist_missing_directory(mnist, tmp_path):
    with pytest.raises(FileNotFoundError):
        D._download_mnist(str(tmp_path / "absent"), "train-labels-idx1-ubyte.gz")


def test_mnist_damaged_archive_leaves_no_unpacked_file(mnist, monkeypatch):
    d, raw, gz = mnist
    name = "train-labels-idx1-ubyte.gz"
    bad = b"\x1f\x8b" + os.urandom(40)
    monkeypatch.setitem(D.mnist_sha256, name, sha256(bad))
    with open(os.path.join(d, name), "wb") as f:
        f.write(bad)
    with pytest.raises((OSError, EOFError, gzip.BadGzipFile)):
        D._download_mnist(d, name)
    assert os.listdir(d) == [name]
