"""Data sets, downloads with integrity checks and the mini-batch generator.

Downloaded files are trusted only after their digest was checked: a download goes to a temporary
file beside its target and is renamed into place only once it verifies, archives are unpacked member
by member after each member was checked to stay below the target folder, and the pickled CIFAR-10
batches are read with an unpickler that admits only what that format holds.
"""
import gzip
import hashlib
import math
import numbers
import os
import os.path
import pickle
import socket
import tarfile
import urllib
import uuid
import warnings
from typing import Callable, Generic, Iterable, Iterator, List, Optional, Sequence, Sized, TypeVar, Union  # noqa: F401

import numpy as np

from pytavlo._typecheck import typechecked

try:
    import urllib.error
    import urllib.request
except ImportError as exc:  # pragma: no cover - every supported interpreter has it
    raise ImportError("You should use Python 3.x") from exc

# circuit names of the SDK package, bound on first use so that loading this module does not load
# the SDK (see __getattr__ at the end of the module)
_VORP3_NAMES = ("AngleEmbeddingCircuit", "BasicEntanglerTemplate", "IQPEmbeddingCircuits",
                "StronglyEntanglingTemplate")

url_base = "https://storage.googleapis.com/cvdf-datasets/mnist/"
key_file = {
    "train_img": "train-images-idx3-ubyte.gz",
    "train_label": "train-labels-idx1-ubyte.gz",
    "test_img": "t10k-images-idx3-ubyte.gz",
    "test_label": "t10k-labels-idx1-ubyte.gz",
}
# SHA-256 of each MNIST archive, read at every call like `url_base` and `key_file`: a file without
# an entry here is never downloaded or unpacked
mnist_sha256 = {
    "train-images-idx3-ubyte.gz": "440fcabf73cc546fa21475e81ea370265605f56be210a4024d2ca8f203523609",
    "train-labels-idx1-ubyte.gz": "3552534a0a558bbed6aed32b30c495cca23d567ec52cac8be1a0730e8010255c",
    "t10k-images-idx3-ubyte.gz": "8d422c7b0a1c1c79245a5bcf07fe86e33eeafee792b84584aec276f5a2dbc4e6",
    "t10k-labels-idx1-ubyte.gz": "f7ae60f92e00ec6debd23a6088c31dbd2371eca3ffa0defaefb259924204aec6",
}

RX_ANGLE_ENCODING = "angle_encoding_rx"
RY_ANGLE_ENCODING = "angle_encoding_ry"
RZ_ANGLE_ENCODING = "angle_encoding_rz"
AMPLITUDE_ENCODING = "amplitude_encoding"
StronglyEntanglingEncoding = "strongly_entangling_encoding"
RX_BasicEntanglerEncoding = "basic_entangler_encoding_rx"
RY_BasicEntanglerEncoding = "basic_entangler_encoding_ry"
RZ_BasicEntanglerEncoding = "basic_entangler_encoding_rz"
IQP_ENCODING = "IQP_encoding"


@typechecked
def data_generator(
    inputs: "Union[np.ndarray, List]",
    labels: "Union[np.ndarray, List]",
    batch_size: int = 32,
    shuffle: bool = True,
    dtype: "np.dtype" = np.float32,
    ldtype: "np.dtype" = np.int64,
):
    """
    Serves `inputs` and `labels` as mini-batches of contiguous samples.

    inputs and labels must have the same first dimension. With `shuffle` the order of the batches is
    permuted (with numpy's global random generator), never the samples inside a batch; the last
    batch may be short.

    :param inputs: samples, a numpy array or a list
    :param labels: their labels, a numpy array or a list
    :param batch_size: samples per batch, default 32
    :param shuffle: whether to serve the batches in random order, default True
    :param dtype: element type of the input batches, default np.float32
    :param ldtype: element type of the label batches, default np.int64
    :return: a generator of (inputs batch, labels batch) numpy arrays

    Raises ValueError, at the call, for a batch size below 1 (which would serve no batch, or fail at
    the first request) and for inputs and labels of different lengths (whose batches would pair
    samples with the wrong labels, or with none).
    """
    if batch_size < 1:
        raise ValueError("data_generator: batch_size must be at least 1, got " + str(batch_size))
    if len(inputs) != len(labels):
        raise ValueError("data_generator: inputs and labels must have the same length, got {} and {}".format(
            len(inputs), len(labels)))
    return _batches(inputs, labels, batch_size, shuffle, dtype, ldtype)


def _batches(inputs, labels, batch_size, shuffle, dtype, ldtype):
    n = np.asarray(inputs).shape[0]
    indices = np.arange(0, n, batch_size)
    if shuffle:
        np.random.shuffle(indices)
    for batch_begin in indices:
        end = batch_begin + batch_size
        x = np.array(inputs[batch_begin:end], dtype=dtype)
        y = np.array(labels[batch_begin:end], dtype=ldtype)
        yield x, y


class Dataset:
    """A map from keys to data samples: subclasses override `__getitem__` (and may define `__len__`)."""

    def __getitem__(self, index):
        raise NotImplementedError


# ---- restricted loading of the pickled CIFAR-10 files ---------------------------------------------

def _safe_dtype(*args):
    dt = np.dtype(*args)
    if dt.hasobject:
        raise pickle.UnpicklingError("arrays of Python objects are not allowed in a data file")
    return dt


def _frombuffer_safe(buf, dtype, shape, order):
    return np.frombuffer(buf, dtype=dtype).reshape(shape, order=order)


def _latin1_bytes(text, encoding):
    # how a protocol-2 stream written by Python 3 spells a bytes object
    if encoding not in ("latin1", "latin-1"):
        raise pickle.UnpicklingError("encoding %r is not allowed in a data file" % (encoding,))
    return text.encode("latin1")


# the globals a CIFAR-10 pickle needs to rebuild its numpy arrays, under the module paths numpy has
# used for them; nothing else can be named by the stream
_ALLOWED_GLOBALS = {("_codecs", "encode"): _latin1_bytes}
for _mod in ("numpy.core.multiarray", "numpy._core.multiarray"):
    _ALLOWED_GLOBALS[(_mod, "_reconstruct")] = np.ndarray.__reduce__(np.zeros(1))[0]
for _mod in ("numpy.core.numeric", "numpy._core.numeric"):
    _ALLOWED_GLOBALS[(_mod, "_frombuffer")] = _frombuffer_safe
for _mod in ("numpy", "numpy.core.multiarray", "numpy._core.multiarray"):
    _ALLOWED_GLOBALS[(_mod, "ndarray")] = np.ndarray
    _ALLOWED_GLOBALS[(_mod, "dtype")] = _safe_dtype
del _mod


class _DataUnpickler(pickle.Unpickler):
    """Unpickler of data files: dicts, lists, texts, bytes, numbers and numpy arrays only."""

    def find_class(self, module, name):
        try:
            return _ALLOWED_GLOBALS[(module, name)]
        except KeyError:
            raise pickle.UnpicklingError("global '%s.%s' is not allowed in a data file" % (module, name)) from None


def _load_verified_pickle(fpath, md5):
    """Reads `fpath` once, checks its MD5 against `md5` and unpickles those same bytes.

    Returns None when the file is missing or its digest differs."""
    if not os.path.isfile(fpath):
        return None
    with open(fpath, "rb") as f:
        digest = hashlib.md5()
        for chunk in iter(lambda: f.read(1024 * 1024), b""):
            digest.update(chunk)
        if digest.hexdigest() != md5:
            return None
        f.seek(0)
        return _DataUnpickler(f, encoding="latin1").load()


class CIFAR10_Dataset(Dataset):
    """
    Loading Cifar10 dataset for training or evaluation.

    The archive is downloaded into `root` and extracted when the batch files there are missing or
    damaged.

    :param root: folder of the data set, default "./cifar10-data"
    :param mode: "train" (or "TRAIN") for the training split, "test" (or "TEST") for the test split
    :param transform: callable applied to each image, default None
    :param layout: "CHW" for [b,c,h,w] or "HWC" for [b,h,w,c], default "CHW"
    """

    base_folder = "cifar-10-batches-py"
    url = "https://www.cs.toronto.edu/~kriz/cifar-10-python.tar.gz"
    filename = "cifar-10-python.tar.gz"
    tgz_md5 = "c58f30108f718f92721af3b95e74349a"
    tgz_sha256 = "6d958be074577803d12ecdefd02955f39262c83c16fe9348329d7fe0b5c001ce"
    train_list = [
        ["data_batch_1", "c99cafc152244af753f735de768cd75f"],
        ["data_batch_2", "d4bba439e000b95fd0a9bffe97cbabec"],
        ["data_batch_3", "54ebc095f3ab1f0389bbae665268c751"],
        ["data_batch_4", "634d18415352ddfa80567beed471001a"],
        ["data_batch_5", "482c414d41f54cd18b22e5b47cb7c3cb"],
    ]
    test_list = [
        ["test_batch", "40351d587109b95175f43aff81a1287e"],
    ]
    meta = {
        "filename": "batches.meta",
        "key": "label_names",
        "md5": "5ff9c542aee3614f3951f8cda6e48888",
    }

    @typechecked
    def __init__(self, root: str = "./cifar10-data", mode: str = "train", transform=None, layout="CHW"):
        super().__init__()
        self.root = root
        if mode in ("train", "TRAIN"):
            self.train = True
        elif mode in ("test", "TEST"):
            self.train = False
        else:
            raise Exception("data mode can only be train and test.")
        self.download()
        if not self._check_integrity():
            raise RuntimeError("Dataset not found or corrupted. You can call download() to download it")
        downloaded_list = self.train_list if self.train else self.test_list
        self.data = []
        self.labels = []
        for file_name, checksum in downloaded_list:
            # the batch is verified again while it is read: the bytes unpickled are the bytes checked
            entry = _load_verified_pickle(os.path.join(self._root_dir(), self.base_folder, file_name), checksum)
            if entry is None:
                raise RuntimeError("Dataset not found or corrupted. You can call download() to download it")
            self.data.append(entry["data"])
            if "labels" in entry:
                self.labels.extend(entry["labels"])
            else:
                self.labels.extend(entry["fine_labels"])
        self.data = np.vstack(self.data).reshape(-1, 3, 32, 32)
        if layout == "CHW":
            pass
        elif layout == "HWC":
            self.data = self.data.transpose((0, 2, 3, 1))
        else:
            raise ValueError("`layout` should be `CHW` for [b,c,h,w] or `HWC` for [b,h,w,c]")
        self.labels = np.array(self.labels)
        self._load_meta()
        self.transform = transform
        if self.transform is not None and layout == "CHW":
            warnings.warn("layout == `CHW` only supports transform is None,data is tranposed to `HWC`", stacklevel=1)
            self.data = self.data.transpose((0, 2, 3, 1))

    def _root_dir(self):
        # the download expands a leading "~"; every other file access must find the same folder
        return os.path.expanduser(self.root)

    def _load_meta(self):
        path = os.path.join(self._root_dir(), self.base_folder, self.meta["filename"])
        data = _load_verified_pickle(path, self.meta["md5"])
        if data is None:
            raise RuntimeError(
                "Dataset metadata file not found or corrupted. "
                "Delete the folder " + self.base_folder + " under root and call download() to download it")
        self.classes = data[self.meta["key"]]
        self.idx_to_class = {i: _class for i, _class in enumerate(self.classes)}

    @typechecked
    def __getitem__(self, index: int):
        img, target = self.data[index], self.labels[index]
        if self.transform is not None:
            img = self.transform(img)
        return img, target

    def __len__(self):
        return len(self.data)

    def _check_integrity(self):
        root = self._root_dir()
        for fentry in self.train_list + self.test_list:
            filename, md5 = fentry[0], fentry[1]
            fpath = os.path.join(root, self.base_folder, filename)
            if not check_integrity(fpath, md5):
                return False
        return True

    def download(self):
        if self._check_integrity():
            return
        download_and_extract_archive(self.url, self.root, filename=self.filename, md5=self.tgz_md5,
                                     sha256=self.tgz_sha256)

    def extra_repr(self):
        return "Split: {}".format("Train" if self.train is True else "Test")


class IterableDataset(Dataset):
    """A data set served as an iterable of samples: subclasses override `__iter__`."""

    def __iter__(self):
        raise NotImplementedError

    def __add__(self, other: "Dataset"):
        return ChainDataset([self, other])


class ChainDataset(IterableDataset):
    """Chains stream data sets: serves every item of the first, then of the second, and so on."""

    def __init__(self, datasets: "Iterable[Dataset]") -> "None":
        super().__init__()
        self.datasets = datasets

    def __iter__(self):
        for d in self.datasets:
            assert isinstance(d, IterableDataset), "ChainDataset only supports IterableDataset"
            for x in d:
                yield x

    def __len__(self):
        total = 0
        for d in self.datasets:
            assert isinstance(d, IterableDataset), "ChainDataset only supports IterableDataset"
            total += len(d)
        return total


USER_AGENT = "tavlo/data"
# Seconds a download waits for the server at each step (the connection, the answer, each read of the
# body) before it fails; read at every download like `url_base`. A download_url keyword overrides it.
download_timeout = 60.0


# ---- downloads ------------------------------------------------------------------------------------

def _temporary_path(fpath):
    """A fresh name beside `fpath` for a download or an unpacking in progress."""
    head, tail = os.path.split(fpath)
    return os.path.join(head, "." + tail + "." + uuid.uuid4().hex[:12] + ".part")


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _digests_match(fpath, md5=None, sha256=None):
    """True when `fpath` is a regular file and every digest given matches; False without a digest."""
    if md5 is None and sha256 is None:
        return False
    if not os.path.isfile(fpath):
        return False
    if md5 is not None and not check_md5(fpath, md5):
        return False
    return sha256 is None or _calculate_digest(fpath, hashlib.sha256) == sha256


def _fetch_verified(fetch, fpath, md5=None, sha256=None):
    """Runs `fetch(temporary path)` and moves the result to `fpath` only when it verifies.

    Without a digest the fetched file is moved into place unverified (the caller asked for no check).
    On any failure the temporary file is removed and `fpath` is left as it was."""
    tmp = _temporary_path(fpath)
    try:
        fetch(tmp)
        if (md5 is not None or sha256 is not None) and not _digests_match(tmp, md5, sha256):
            raise RuntimeError("File not found or corrupted.")
        os.replace(tmp, fpath)
    finally:
        _remove_quietly(tmp)


def _download_limit(timeout):
    """`timeout`, or the module's `download_timeout` when it is None, as a positive finite float."""
    if timeout is None:
        timeout = download_timeout
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError("a download's timeout must be a number of seconds, got " + type(timeout).__name__)
    if not (math.isfinite(timeout) and timeout > 0):
        raise ValueError("a download's timeout must be a positive finite number of seconds, got " + repr(timeout))
    return float(timeout)


def _open(request, timeout):
    """urlopen(request) waiting at most `timeout` s for each step; TimeoutError naming the URL and the
    limit when the server is silent that long."""
    try:
        return urllib.request.urlopen(request, timeout=timeout)
    except urllib.error.URLError as err:
        if isinstance(err.reason, (socket.timeout, TimeoutError)):
            raise _silent(request, timeout) from err
        raise
    except (socket.timeout, TimeoutError) as err:
        raise _silent(request, timeout) from err


def _silent(request, timeout):
    return TimeoutError("The server of " + request.full_url + " did not answer within %g s (a download's limit of "
                        "each wait: the timeout keyword, default pytavlo.data.data.download_timeout)" % timeout)


@typechecked
def download_url(url: str, root: str, filename=None, md5=None, max_redirect_hops: int = 3, sha256=None,
                 timeout=None):
    """
    Downloads the file at `url` into `root`.

    A file already present is reused only when it matches a digest given here (`md5`, `sha256` or
    both); without a digest it is downloaded again. The download is written to a temporary file
    and renamed to its name once it verified, so a failed or damaged download leaves nothing behind.

    :param url: the address of the file
    :param root: the folder to store it in
    :param filename: the name to store it under, default the last part of `url`
    :param md5: expected MD5 hex digest (lower case), default None
    :param max_redirect_hops: number of redirects allowed, default 3
    :param sha256: expected SHA-256 hex digest (lower case), default None
    :param timeout: seconds to wait for the server at each step (the connection, the answer, each
        read) before the download fails with TimeoutError, a positive finite number; default None,
        the module's `download_timeout`
    """
    timeout = _download_limit(timeout)
    root = os.path.expanduser(root)
    if not filename:
        filename = os.path.basename(url)
    fpath = os.path.join(root, filename)
    os.makedirs(root, exist_ok=True)
    if _digests_match(fpath, md5, sha256):
        print("Using downloaded and verified file: " + fpath)
        return
    url = _get_redirect_url(url, max_hops=max_redirect_hops, timeout=timeout)
    print("Downloading " + url + " to " + fpath)
    _fetch_verified(lambda tmp: _urlretrieve(url, tmp, timeout=timeout), fpath, md5, sha256)


def _get_redirect_url(url, max_hops, timeout=None):
    timeout = _download_limit(timeout)
    initial_url = url
    headers = {"Method": "HEAD", "User-Agent": USER_AGENT}
    for _ in range(max_hops + 1):
        with _open(urllib.request.Request(url, headers=headers), timeout) as response:
            if response.url == url or response.url is None:
                return url
            url = response.url
    raise RecursionError(
        "Request to " + initial_url + " exceeded " + str(max_hops) + " redirects. The last redirect points to "
        + url + ".")


def _stream_to_file(request, filename, chunk_size, timeout=None):
    timeout = _download_limit(timeout)
    with open(filename, "wb") as fh:
        with _open(request, timeout) as response:
            try:
                for chunk in iter(lambda: response.read(chunk_size), b""):
                    fh.write(chunk)
            except (socket.timeout, TimeoutError) as err:
                raise _silent(request, timeout) from err


@typechecked
def _urlretrieve(url: str, filename: str, chunk_size: int = 1024, timeout=None):
    _stream_to_file(urllib.request.Request(url, headers={"User-Agent": USER_AGENT}), filename, chunk_size, timeout)


def _is_within(path, directory):
    return os.path.commonpath([path, directory]) == directory


def _check_tar_member(member, dest):
    """Refuses a member that would be written, or whose link would point, outside `dest`.

    `dest` is the real path of the target folder; paths are resolved against what is on disk now, so
    a link extracted by an earlier member is followed."""
    name = member.name
    parts = name.replace("\\", "/").split("/")
    if os.path.isabs(name) or name.startswith(("/", "\\")) or ".." in parts:
        raise RuntimeError("Refusing to extract archive member " + repr(name) + ": it leaves the target folder")
    target = os.path.realpath(os.path.join(dest, name))
    if not _is_within(target, dest):
        raise RuntimeError("Refusing to extract archive member " + repr(name) + ": it leaves the target folder")
    if member.issym() or member.islnk():
        link = member.linkname
        if os.path.isabs(link) or link.startswith(("/", "\\")):
            raise RuntimeError("Refusing to extract archive member " + repr(name) + ": its link target is absolute")
        # a symbolic link is relative to its own folder, a hard link to the archive root
        base = os.path.dirname(os.path.join(dest, name)) if member.issym() else dest
        if not _is_within(os.path.realpath(os.path.join(base, link)), dest):
            raise RuntimeError("Refusing to extract archive member " + repr(name)
                               + ": its link leaves the target folder")
    elif not (member.isfile() or member.isdir()):
        raise RuntimeError("Refusing to extract archive member " + repr(name) + ": not a file, folder or link")


def _extract_tar(from_path, to_path, compression):
    mode = "r:" + compression[1:] if compression else "r"
    os.makedirs(to_path, exist_ok=True)
    dest = os.path.realpath(to_path)
    extra = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
    with tarfile.open(from_path, mode) as tar:
        for member in tar:
            _check_tar_member(member, dest)
            tar.extract(member, to_path, **extra)


def download_and_extract_archive(url, download_root, extract_root=None, filename=None, md5=None,
                                 remove_finished=False, sha256=None, timeout=None):
    """
    Downloads the gzip-compressed tar archive at `url` (see `download_url`) and unpacks it.

    :param url: the address of the archive
    :param download_root: the folder to store it in
    :param extract_root: the folder to unpack it into, default `download_root`
    :param filename: the name to store it under, default the last part of `url`
    :param md5: expected MD5 hex digest of the archive, default None
    :param remove_finished: delete the archive once unpacked, default False
    :param sha256: expected SHA-256 hex digest of the archive, default None
    :param timeout: the download's limit of each wait for the server (see `download_url`)
    :return: the folder it was unpacked into
    """
    download_root = os.path.expanduser(download_root)
    if extract_root is None:
        extract_root = download_root
    if not filename:
        filename = os.path.basename(url)
    download_url(url, download_root, filename, md5, sha256=sha256, timeout=timeout)
    archive = os.path.join(download_root, filename)
    print("Extracting {} to {}".format(archive, extract_root))
    _extract_tar(archive, extract_root, ".gz")
    if remove_finished:
        os.remove(archive)
    return extract_root


def _calculate_digest(fpath, algorithm, chunk_size=1024 * 1024):
    h = algorithm()
    with open(fpath, "rb") as f:
        for chunk in iter(lambda: f.read(chunk_size), b""):
            h.update(chunk)
    return h.hexdigest()


@typechecked
def calculate_md5(fpath: str, chunk_size: int = 1024 * 1024):
    return _calculate_digest(fpath, hashlib.md5, chunk_size)


def check_md5(fpath, md5, **kwargs):
    return md5 == calculate_md5(fpath, **kwargs)


def check_integrity(fpath, md5=None):
    if not os.path.isfile(fpath):
        return False
    if md5 is None:
        return True
    return check_md5(fpath, md5)


# ---- MNIST ----------------------------------------------------------------------------------------

def download_mnist(dataset_dir):
    """Downloads the four MNIST archives into `dataset_dir` and unpacks each beside its archive."""
    for v in key_file.values():
        _download_mnist(dataset_dir, v)


def _gunzip_to(archive, unpacked):
    """Unpacks `archive` to `unpacked` unless that exists; a failed unpacking leaves no file."""
    if os.path.exists(unpacked):
        return

    def unpack(tmp):
        with gzip.open(archive, "rb") as f, open(tmp, "wb") as out:
            for chunk in iter(lambda: f.read(1024 * 1024), b""):
                out.write(chunk)

    _fetch_verified(unpack, unpacked)


def _download_mnist(dataset_dir, file_name):
    """Download mnist data if needed.

    The archive is checked against its SHA-256 in `mnist_sha256`; a file without a known digest is
    refused. The unpacked file is the archive's path without ".gz"."""
    file_path = dataset_dir + "/" + file_name
    unpacked = file_path[:-3].replace("\\", "/")
    sha256 = mnist_sha256.get(file_name)
    if sha256 is None:
        raise RuntimeError("No SHA-256 digest is known for " + repr(file_name) + ": the name is missing from the "
                           "digest table pytavlo.data.data.mnist_sha256 (file name to SHA-256 hex digest); "
                           "add it there to download and unpack the file")
    if _digests_match(file_path, sha256=sha256):
        _gunzip_to(file_path, unpacked)
        return
    if os.path.exists(file_path):
        print("The archive " + file_path + " does not match its SHA-256 digest in mnist_sha256: "
              "it is downloaded again and replaced")
    print("Downloading " + file_name + " ... ")
    request = urllib.request.Request(url_base + file_name)
    _fetch_verified(lambda tmp: _stream_to_file(request, tmp, 1024 * 1024), file_path, sha256=sha256)
    _gunzip_to(file_path, unpacked)
    print("Done")


def __getattr__(name):
    if name in _VORP3_NAMES:
        import pytavlo.qnn.vorp3 as vorp3

        value = getattr(vorp3, name)
        globals()[name] = value
        return value
    raise AttributeError("module " + repr(__name__) + " has no attribute " + repr(name))
