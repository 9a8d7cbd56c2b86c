"""The one-qubit local/global exchange of the split state under MPI, through the communication
library's exchange: every local/global pair, both complex types, one and several rows, into a new
slice and in place, with pieces cut within rows, across rows and unevenly, against the full state
with the two bits swapped."""
import numpy as np
import pytest
from mpi4py import MPI

from pytavlo import _core, yomberlin
from pytavlo.distributed.qubits_reorder import gorsefell, trendlow
from pytavlo.dtype import kcomplex64, kcomplex128
from pytavlo.tensor import QTensor

WORLD = MPI.COMM_WORLD
P, RANK = WORLD.Get_size(), WORLD.Get_rank()
G = int(np.log2(P))
L = 4  # local qubits
N = L + G
PAIRS = [(lp, gp) for lp in range(L) for gp in range(L, N)]
NP_TYPES = {kcomplex64: np.complex64, kcomplex128: np.complex128}


@pytest.fixture(scope="module")
def comm():
    c = trendlow.get_global_CommController_for_qr()
    # the road under test: without it these tests would check the Python exchange again
    assert gorsefell._native_transport(c) is not None
    return c


def _full(batch, dtype, seed, n=N):
    rng = np.random.default_rng(seed)  # the same on every rank
    full = rng.normal(size=(batch, 2 ** n)) + 1j * rng.normal(size=(batch, 2 ** n))
    return full.astype(NP_TYPES[dtype])


def _bits_swapped(full, a, b):
    idx = np.arange(full.shape[1])
    other = idx ^ ((((idx >> a) ^ (idx >> b)) & 1) * ((1 << a) | (1 << b)))
    return full[:, other]


def _slice(full, local=L):
    return full[:, RANK * 2 ** local:(RANK + 1) * 2 ** local].reshape([full.shape[0]] + [2] * local)


# piece sizes in bytes: whole halves, pieces within a row, rows gathered per piece, and a piece that
# is not a whole number of complex128 amplitudes apart from the type's own rounding
PIECES = [gorsefell._PIECE_BYTES, 64, 48, 8]


@pytest.mark.parametrize("piece", PIECES)
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("batch", [1, 3])
@pytest.mark.parametrize("in_place", [False, True])
def test_every_local_global_pair_gives_the_state_with_the_two_bits_swapped(monkeypatch, comm, piece, dtype, batch,
                                                                           in_place):
    monkeypatch.setattr(gorsefell, "_PIECE_BYTES", piece)
    for k, (lp, gp) in enumerate(PAIRS):
        full = _full(batch, dtype, 100 * batch + k)
        start = QTensor(np.ascontiguousarray(_slice(full)))
        kept = start.to_numpy().copy()
        out = gorsefell.swap_local_global_q1(comm, start, L, G, gp, lp, in_place=in_place)
        assert (out is start) == in_place
        assert out.dtype == dtype and list(out.shape) == [batch] + [2] * L
        np.testing.assert_array_equal(out.to_numpy(), _slice(_bits_swapped(full, lp, gp)), err_msg="pair %s" % [lp, gp])
        if not in_place:
            np.testing.assert_array_equal(start.to_numpy(), kept)


def _by_index(index, dtype):
    """Amplitudes that name their index (exact in either complex type below 2^24)."""
    return (index + 1j * (index ^ 0x2AAAAA)).astype(NP_TYPES[dtype])


@pytest.mark.parametrize("local, lps", [(12, (0, 10, 11)), (16, (0, 14, 15)), (17, (10, 11)), (21, (0, 20))])
@pytest.mark.parametrize("dtype", [kcomplex64, kcomplex128])
@pytest.mark.parametrize("in_place", [False, True])
def test_large_slices_cut_into_pieces(comm, local, lps, dtype, in_place):
    # halves of 16 KiB to 16 MiB: one piece, several per row, one per row, rows of 8 KiB gathered and
    # rows of 16 and 32 KiB each its own piece, more pieces in flight than two (and more pieces than
    # are in flight), and (in place, from 16 MiB) the pieces written with streaming stores; each
    # amplitude is its own index, so the slice needs no full state to check
    index = np.arange(RANK * 2 ** local, (RANK + 1) * 2 ** local)
    for lp in lps:
        for gp in range(local, local + G):
            start = QTensor(_by_index(index, dtype).reshape([1] + [2] * local))
            out = gorsefell.swap_local_global_q1(comm, start, local, G, gp, lp, in_place=in_place)
            moved = index ^ ((((index >> lp) ^ (index >> gp)) & 1) * ((1 << lp) | (1 << gp)))
            got = np.asarray(out.to_numpy()).reshape(-1)
            bad = np.flatnonzero(got != _by_index(moved, dtype))
            assert bad.size == 0, "pair %s: %d amplitudes wrong, the first at %d" % ([lp, gp], bad.size, bad[0])


def test_exchanges_back_and_forth_in_place_and_the_python_road_agree(monkeypatch, comm):
    # a sequence over every pair, run twice: by the library and by the controller's send_recv
    full = _full(2, kcomplex128, 7)
    results = []
    for native in (True, False):
        if not native:
            monkeypatch.setattr(gorsefell, "_native_transport", lambda c: None)
        state = QTensor(np.ascontiguousarray(_slice(full)))
        for lp, gp in PAIRS + PAIRS[::-1]:
            state = gorsefell.swap_local_global_q1(comm, state, L, G, gp, lp, in_place=True)
        results.append(state.to_numpy().copy())
    np.testing.assert_array_equal(results[0], results[1])
    want = full
    for lp, gp in PAIRS + PAIRS[::-1]:
        want = _bits_swapped(want, lp, gp)
    np.testing.assert_array_equal(results[0], _slice(want))


def test_an_in_place_exchange_counts_as_a_write_of_the_slice(comm):
    start = QTensor(np.ascontiguousarray(_slice(_full(1, kcomplex128, 3))))
    before = start.data._version
    gorsefell.swap_local_global_q1(comm, start, L, G, L, 0, in_place=True)
    assert start.data._version > before


@pytest.mark.parametrize("change, match", [
    ("shape", "differs from the slice in shape or data type"),
    ("dtype", "differs from the slice in shape or data type"),
    ("keep", "the kept half is 0 or 1"),
    ("run", r"is no \[rows, 2, 3\] block"),
    ("piece", "pieces of at least one byte"),
    ("partner", "partner %d is out of range" % P),
    ("overlap", "overlaps the slice without being it"),
    ("strided", "must be contiguous"),
])
def test_the_library_exchange_refuses_bad_arguments_before_sending(comm, change, match):
    # refused alike on every rank, before any transfer: the next test's exchanges still pair up
    src = QTensor(np.zeros((2, 8), np.complex128)).data
    dst = QTensor(np.zeros((2, 8), np.complex128)).data
    args = dict(partner=RANK ^ 1, keep=0, run=2, piece_bytes=64)
    if change == "shape":
        dst = QTensor(np.zeros((4, 4), np.complex128)).data
    elif change == "dtype":
        dst = QTensor(np.zeros((2, 8), np.complex64)).data
    elif change == "keep":
        args["keep"] = 2
    elif change == "run":
        args["run"] = 3
    elif change == "piece":
        args["piece_bytes"] = 0
    elif change == "partner":
        args["partner"] = P
    elif change == "overlap":
        big = QTensor(np.zeros(24, np.complex128)).data
        src, dst = _core.tavlo.autograd.narrow(big, 0, 0, 16), _core.tavlo.autograd.narrow(big, 0, 8, 16)
    elif change == "strided":
        src = _core.tavlo.autograd.narrow(QTensor(np.zeros((2, 16), np.complex128)).data, 1, 0, 8)
    with pytest.raises(ValueError, match=match):
        yomberlin.ExchangeHalf(comm.comm_wrapper, src, dst, args["partner"], args["keep"], args["run"],
                               args["piece_bytes"])


def test_only_a_communicator_of_the_whole_world_takes_the_library_road():
    # the exchange names world ranks: a group's communicator numbers its processes otherwise
    from pytavlo.distributed import CommController

    ctrl = CommController("mpi")
    try:
        halves = [list(range(P // 2)), list(range(P // 2, P))]
        for group in halves + [list(range(P))]:
            ctrl._nccl_group_create(group)
        mine = halves[0] if RANK < P // 2 else halves[1]
        assert gorsefell._native_transport(ctrl.nccl_groups_dict[tuple(mine)]) is None
        assert gorsefell._native_transport(ctrl.nccl_groups_dict[tuple(range(P))]) is not None
        assert gorsefell._native_transport(ctrl) is not None
    finally:
        ctrl.destroy()
    assert gorsefell._native_transport(ctrl) is None  # destroyed: back to the controller's own road
