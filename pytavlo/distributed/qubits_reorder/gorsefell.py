"""Slice exchanges of a state vector split over 2^g processes.

Layout: n = local + global qubit positions; position 0 is the least significant bit of an amplitude's
index. Positions 0 .. local-1 index the process's slice (position p is tensor axis -1-p of the slice
[batch, 2, ..., 2]); global position local+k is bit k of the rank. Both exchanges return the new slice
and never modify the tensor they are given, unless the caller gives it up (`in_place`).
"""
import math
import threading

import numpy as np

from pytavlo import _core
from pytavlo.backends import check_not_default_backend
from pytavlo.tensor import tensor

CoreTensor = _core.Tensor

__all__ = ["check_bit", "check_map", "check_mpi_np", "swap_global_global_q1", "distributed_swap_and_select",
           "swap_local_global_q1", "compute_source_destination", "calc_dst_source"]


def _as_int(value, name):
    if isinstance(value, bool) or not isinstance(value, (int, float)) and not hasattr(value, "__index__"):
        raise TypeError("Argument '%s' has incorrect type (expected int, got %s)" % (name, type(value).__name__))
    return int(value)


def check_bit(variable, position):
    """Whether bit `position` of `variable` is set (false for a negative position or one beyond the
    bit length)."""
    variable = _as_int(variable, "variable")
    position = _as_int(position, "position")
    if position < 0 or position >= variable.bit_length():
        return False
    return (variable >> position) & 1 == 1


def check_map(N, new_map):
    bad = [e for e in new_map if e < 0 or e >= N]
    if bad:
        raise ValueError("new_map include index not in range(%d) : [%s]" % (N, ", ".join(str(int(b)) for b in bad)))


def check_mpi_np(mpi_np, global_qubits_num):
    if mpi_np != 2 ** global_qubits_num:
        raise AssertionError("mpi parallel process num should be %d(2**global_qubits_num), got %d"
                             % (2 ** global_qubits_num, mpi_np))


def compute_source_destination(num_qubits, num_ranks, myrank, old_inverse_map, new_direct_map, new_inverse_map,
                               old_direct_map):
    """(the rank whose slice this rank receives, the rank this rank's slice goes to)."""
    M = int(math.log2(num_ranks))
    L = num_qubits - M
    local_size = 2 ** L
    glb_start = myrank * local_size
    source = destination = 0
    for pos in range(L, num_qubits):
        if check_bit(glb_start, pos):
            source += 2 ** (new_direct_map[old_inverse_map[pos]] - L)
            destination += 2 ** (old_direct_map[new_inverse_map[pos]] - L)
    return source, destination


def calc_dst_source(num_qubits, cur_map, new_map, num_ranks, i):
    return compute_source_destination(num_qubits=num_qubits, num_ranks=num_ranks, myrank=i,
                                      old_inverse_map=cur_map.imap, new_direct_map=new_map.map,
                                      new_inverse_map=new_map.imap, old_direct_map=cur_map.map)


def _check_global_only(cur_map, new_map, local_qubits_num):
    # a step that moves a local position's contents cannot be made by exchanging whole slices; refused
    # alike on every rank before anything is sent
    for p in range(local_qubits_num):
        if cur_map.map[p] != new_map.map[p]:
            raise ValueError("swap_global_global_q1 moves global positions only, but local position %d changes "
                             "from %d to %d" % (p, cur_map.map[p], new_map.map[p]))
    for p in range(local_qubits_num, len(new_map.map)):
        if new_map.map[p] < local_qubits_num:
            raise ValueError("swap_global_global_q1 moves global positions only, but global position %d takes "
                             "local contents %d" % (p, new_map.map[p]))


def swap_global_global_q1(Comm, data, cur_map, new_map, local_qubits_num=3, global_qubits_num=2):
    """Permutes the global positions from `cur_map` to `new_map` by sending whole slices; returns `data`
    itself when this rank's slice stays where it is."""
    rank = Comm.get_rank()
    n = local_qubits_num + global_qubits_num
    check_map(n, new_map.imap)
    check_map(n, new_map.map)
    check_mpi_np(Comm.get_size(), global_qubits_num)
    _check_global_only(cur_map, new_map, local_qubits_num)
    src, dst = calc_dst_source(n, cur_map, new_map, 2 ** global_qubits_num, rank)
    if dst == rank and src == rank:
        return data
    recv_buffer = tensor.empty(data.shape, data.device, data.dtype)
    Comm.send_recv(send_buffer=_contiguous(data), dest=dst, recv_buffer=recv_buffer, source=src)
    return recv_buffer


def _contiguous(t):
    data = getattr(t, "data", t)
    return t if getattr(data, "is_contiguous", lambda: True)() else t.contiguous()


def _host_view(core):
    """A NumPy array over the memory of a contiguous CPU core tensor (not a conjugate view), else None."""
    if type(core) is not CoreTensor or core.device != 0 or core.is_conj() or not core.is_contiguous():
        return None
    return np.asarray(core)


def _host_array(t):
    """A NumPy array over the memory of a contiguous CPU tensor of the native core, else None."""
    return _host_view(getattr(t, "data", None))


def _merge_on_host(data, recv_buffer, bit, axis):
    # in the receive buffer, which belongs to this exchange alone: one pass over [rows, 2, run] views
    # with the local axis in the middle (the partner's kept half moves over, then the own half in)
    own, other = _host_array(data), _host_array(recv_buffer)
    if own is None or other is None:
        return None
    run = 2 ** (-1 - axis)
    dst = other.reshape(-1, 2, run)
    dst[:, 1 - bit, :] = dst[:, bit, :]
    dst[:, bit, :] = own.reshape(-1, 2, run)[:, bit, :]
    return recv_buffer


def distributed_swap_and_select(data, recv_buffer, rank, local_size, swap_global_index, swap_local_index_tensor):
    a = swap_local_index_tensor
    merged = _merge_on_host(data, recv_buffer, 1 if check_bit(rank * local_size, swap_global_index) else 0, a)
    if merged is not None:
        return merged
    if check_bit(rank * local_size, swap_global_index):
        own = tensor.select_1dim(data, a, 1)
        other = tensor.select_1dim(recv_buffer, a, 1)
        return tensor.stack([other, own], dim=a)
    own = tensor.select_1dim(data, a, 0)
    other = tensor.select_1dim(recv_buffer, a, 0)
    return tensor.stack([own, other], dim=a)


def swap_local_global_q1(Comm, data, local_qubits_num=3, global_qubits_num=2, swap_global_index=4,
                         swap_local_index=0, in_place=False):
    """Exchanges global position `swap_global_index` with local position `swap_local_index` between
    partner ranks; returns the new slice. With `in_place` the caller gives `data` up: the new slice
    may be written into its memory (and `data` returned)."""
    # raised, not asserted: under python -O a position out of range would name a partner rank that
    # is not in the run
    if not (global_qubits_num >= 1 and local_qubits_num >= 1
            and local_qubits_num <= swap_global_index < local_qubits_num + global_qubits_num):
        raise AssertionError("swap_global_index %d local_qubits_num %d global_qubits_num %d"
                             % (swap_global_index, local_qubits_num, global_qubits_num))
    if not 0 <= swap_local_index < local_qubits_num:
        raise AssertionError("swap_local_index %d local_qubits_num %d" % (swap_local_index, local_qubits_num))
    rank = Comm.get_rank()
    d = 1 << (swap_global_index - local_qubits_num)
    high = rank & d != 0  # the rank's bit of the exchanged global position
    partner_rank = rank - d if high else rank + d
    bit, run = 1 if high else 0, 1 << swap_local_index
    out = _swap_halves_native(Comm, data, partner_rank, bit, run, in_place)
    if out is None and in_place:
        out = _swap_halves_in_place(Comm, data, partner_rank, bit, run)
    if out is None:
        out = _swap_halves(Comm, data, partner_rank, bit, run)
    if out is not None:
        return out
    recv_buffer = tensor.empty(data.shape, data.device, data.dtype)
    Comm.send_recv(send_buffer=_contiguous(data), dest=partner_rank, recv_buffer=recv_buffer, source=partner_rank)
    return distributed_swap_and_select(data, recv_buffer, rank, 2 ** local_qubits_num, swap_global_index,
                                       -1 - swap_local_index)


def _native_transport(Comm):
    """The core's MPI communicator behind `Comm` when `Comm` is the MPI controller of the native
    backend and its communicator spans the world (the ranks the exchanges name), else None (other
    controllers exchange through their own send_recv)."""
    if getattr(Comm, "backend", None) != "mpi" or check_not_default_backend():
        return None
    wrapper = getattr(Comm, "comm_wrapper", None)
    if wrapper is None or _exchange_half() is None:
        return None
    seen = _world_wrappers.get(id(wrapper))
    if seen is None or seen[0] is not wrapper:
        if len(_world_wrappers) >= 8:
            _world_wrappers.clear()
        # a group's communicator is smaller than the world on every one of its ranks alike
        seen = _world_wrappers[id(wrapper)] = (wrapper, _yomberlin[0].getSize(wrapper) == Comm.get_size())
    return wrapper if seen[1] else None


_world_wrappers = {}  # id -> (communicator, whether it spans the world), the communicator held
_yomberlin = []
_exchange_fn = []


def _exchange_half():
    """The communication library's exchange, or None in a build without it."""
    if not _exchange_fn:
        try:
            from pytavlo import yomberlin

            _yomberlin.append(yomberlin)
            _exchange_fn.append(yomberlin.ExchangeHalf)
        except (ImportError, AttributeError):
            _exchange_fn.append(None)
    return _exchange_fn[0]


def _swap_halves_native(Comm, data, partner, bit, run, in_place):
    """The one-qubit exchange in the communication library, in one call: the outgoing half goes piece
    by piece from where it lies, and each received piece is written to its place together with the
    kept half (into a new slice) or through one reused piece buffer (in place). None when `Comm` is
    not the native MPI controller or `data` is not a contiguous CPU slice of the native core."""
    wrapper = _native_transport(Comm)
    core = getattr(data, "data", None)
    if (wrapper is None or type(core) is not CoreTensor or core.device != 0 or core.is_conj()
            or not core.is_contiguous()):
        return None
    # a half of tens of KiB to a few MiB still sits in the caches when it is written over the piece
    # the partner has just read from there; a new slice is then the faster way (the caller, who has
    # given `data` up, takes the slice returned)
    if in_place and not _NEW_SLICE_FROM <= core.numel() * _itemsize(core.dtype) // 2 < _IN_PLACE_FROM:
        out, out_core = data, core
    else:
        out_core = CoreTensor.empty(core.shape, 0, core.dtype)
        out = tensor.to_tensor(out_core)
    _exchange_fn[0](wrapper, core, out_core, partner, bit, run, _PIECE_BYTES)
    return out


# the moved half (bytes) from which an exchange given `in_place` writes a new slice all the same, and
# from which it writes in place again (measured on 128 KiB to 1 MiB: a new slice 1.3-1.5x a bare
# transfer wherever the two processes ran, in place 1.3x on some pairs of cores and 1.8-1.9x on others)
_NEW_SLICE_FROM = 64 << 10
_IN_PLACE_FROM = 2 << 20
_ITEMSIZE = {0: 1, 1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 4, 7: 8, 8: 8, 9: 16, 10: 2}  # by dtype number


def _itemsize(dtype):
    return _ITEMSIZE[int(dtype)]


# the run (bytes) of the moved half from which the library's exchange moves it at about the cost of
# one block of the same bytes (1.1-1.3x, where runs of 16 B to 8 KiB take 2.3-3x: the own core then
# gathers and scatters the half, which the transport otherwise reads and writes where it lies)
LARGE_RUN_BYTES = 64 << 10


# the piece of the half moved by one transfer of the library's exchange: large enough for the cost of
# each transfer (a few microseconds) not to show, small enough for a received piece to be copied
# into place from the processor core's own cache (measured best among 128 KiB to 1 MiB)
_PIECE_BYTES = 512 << 10


# receive (and pack) buffers of the exchanges, one per shape and dtype, reused call after call; a
# buffer never leaves the exchange that fills it. Per thread: ranks may be threads of one process.
_buffers = threading.local()


def _buffer(shape, dtype, role):
    cache = _buffers.__dict__.setdefault("by_key", {})
    key = (role, tuple(shape), int(dtype))
    buf = cache.get(key)
    if buf is None:
        if len(cache) >= 8:
            cache.clear()
        buf = cache[key] = CoreTensor.empty(list(shape), 0, dtype)
    return buf


def _swap_halves(Comm, data, partner, bit, run):
    """The one-qubit exchange of a CPU slice of the native core, or None for other tensors. Seen as
    [rows, 2, run] with the exchanged local bit in the middle, this rank keeps the half at `bit` and
    swaps the other half with the partner's: only that half is sent. The new slice is written in one
    pass: the kept half copied, the received half landing in place when it is one block (else through
    a reused buffer)."""
    own = _host_array(data)
    if own is None:
        return None
    core = data.data
    rows = own.size // (2 * run)
    src = own.reshape(rows, 2, run)
    out = tensor.empty(data.shape, data.device, data.dtype)
    dst = np.asarray(out.data).reshape(rows, 2, run)
    if rows == 1:
        flat = _core.tavlo.autograd.reshape(core, [2, run])
        send = _core.tavlo.autograd.select_1dim(flat, 0, 1 - bit)
        recv = _core.tavlo.autograd.select_1dim(_core.tavlo.autograd.reshape(out.data, [2, run]), 0, 1 - bit)
    else:
        send = _buffer((rows, run), core.dtype, "send")
        recv = _buffer((rows, run), core.dtype, "recv")
        np.copyto(np.asarray(send), src[:, 1 - bit, :])
    Comm.send_recv(send_buffer=tensor.to_tensor(send), dest=partner, recv_buffer=tensor.to_tensor(recv), source=partner)
    dst[:, bit, :] = src[:, bit, :]
    if rows != 1:
        dst[:, 1 - bit, :] = np.asarray(recv)
    return out


# the piece of the half moved by one call of the in-place exchange: small enough for the received piece
# to be copied into place from the cache, large enough for the calls' own cost not to show
_CHUNK_BYTES = 1 << 20


def _swap_halves_in_place(Comm, data, partner, bit, run):
    """`_swap_halves` into `data`'s own memory, or None for other tensors. The outgoing half goes
    piece by piece: each piece is sent from where it lies and the partner's piece received into a
    reused buffer, then copied over the piece just sent (both ranks cut the half the same way)."""
    own = _host_array(data)
    if own is None:
        return None
    ad = _core.tavlo.autograd
    core = data.data
    isz = own.itemsize
    rows = own.size // (2 * run)
    half = own.reshape(rows, 2, run)[:, 1 - bit, :]
    if rows == 1 or run * isz >= _CHUNK_BYTES:
        # pieces within a row: each one block of memory, sent as it lies
        step = max(1, _CHUNK_BYTES // isz)
        rows_view = ad.select_1dim(ad.reshape(core, [rows, 2, run]), 1, 1 - bit)
        recv = _buffer((min(step, run),), core.dtype, "piece")
        for r in range(rows):
            row = ad.select_1dim(rows_view, 0, r)
            for a in range(0, run, step):
                m = min(step, run - a)
                rb = recv if m == recv.shape[0] else ad.narrow(recv, 0, 0, m)
                Comm.send_recv(send_buffer=tensor.to_tensor(ad.narrow(row, 0, a, m)), dest=partner,
                               recv_buffer=tensor.to_tensor(rb), source=partner)
                half[r, a:a + m] = np.asarray(rb)
        return data
    # short runs: several rows per piece, gathered into a reused send buffer
    k = max(1, _CHUNK_BYTES // (run * isz))
    send = _buffer((k, run), core.dtype, "piece-send")
    recv = _buffer((k, run), core.dtype, "piece-recv")
    for r0 in range(0, rows, k):
        m = min(k, rows - r0)
        sb = send if m == k else ad.narrow(send, 0, 0, m)
        rb = recv if m == k else ad.narrow(recv, 0, 0, m)
        np.copyto(np.asarray(sb), half[r0:r0 + m])
        Comm.send_recv(send_buffer=tensor.to_tensor(sb), dest=partner, recv_buffer=tensor.to_tensor(rb),
                       source=partner)
        half[r0:r0 + m] = np.asarray(rb)
    return data
